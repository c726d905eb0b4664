#pragma once

#include "VorlanAgent/UI/WindowActions.h"

namespace vorlan {

class AgentModel;
class Clock;
class Executor;

// What the window's views share: the model they show, the operations their controls start,
// and the main thread's executor and clock for their timers. Owned by the window, which the
// model, executor and clock must outlive.
struct ViewContext {
  AgentModel& model;
  WindowActions actions;
  Executor& executor;
  const Clock& clock;
};

}  // namespace vorlan

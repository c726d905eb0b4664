#pragma once

#include "VorlanAgent/UI/SetupRow.h"

namespace vorlan {

class AgentModel;
class GlassButton;
class PlainButton;
class ProminentButton;
struct ViewContext;

// Suggests opening the agent at login: "Not now" (hides the row for good) and "Turn on";
// while the system waits for the user's approval, the finishing sentence and "Allow…".
class OpenAtLoginRow final : public SetupRow {
  Q_OBJECT
 public:
  explicit OpenAtLoginRow(ViewContext& context, QWidget* parent = nullptr);
  void refresh(AgentModel& model);

 private:
  ProminentButton* allow_;
  PlainButton* notNow_;
  GlassButton* turnOn_;
};

}  // namespace vorlan

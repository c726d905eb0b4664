#pragma once

#include <memory>

#include "VorlanAgent/Model/AgentServices.h"
#include "VorlanAgent/Model/SettingsStore.h"

namespace vorlan {

// Stand-ins the app uses for components that are not wired into this build yet. Each does
// nothing the user could mistake for the real thing: the machine sleeps as usual, and no
// update is looked for.
std::unique_ptr<PowerControl> makeInactivePower(SettingsStore& settings);
std::unique_ptr<UpdaterControl> makeIdleUpdater();

}  // namespace vorlan

#pragma once

#include <functional>
#include <memory>
#include <string>

#include "VorlanAgent/Model/AgentServices.h"
#include "VorlanAgent/Model/SettingsStore.h"
#include "VorlanCore/Executor.h"

namespace vorlan {

// The keep-reachable controller on this system's parts: sysfs power supplies and thermal
// zones, a logind idle-sleep inhibitor, the X screen saver for the display, the helper's
// systemd unit and its socket.
std::unique_ptr<PowerControl> makeSystemPower(Executor& executor, SettingsStore& settings,
                                              std::function<void(const std::string&)> openURL);

// Stand-ins for components that are not wired in (the updater here; the power controller
// for the test model driver). Each does nothing the user could mistake for the real thing:
// the machine sleeps as usual, and no update is looked for.
std::unique_ptr<PowerControl> makeInactivePower(SettingsStore& settings);
std::unique_ptr<UpdaterControl> makeIdleUpdater();

}  // namespace vorlan

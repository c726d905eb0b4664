/*
 * Builds the power controller on the Linux services. The controller receives plain pointers to
 * them, plus a shared owner that keeps them alive.
 */
#include "Platform/Linux/LogindSleepInhibitor.h"
#include "Platform/Linux/SysfsPowerStatus.h"
#include "Platform/Linux/SystemdServiceManager.h"
#include "Platform/Linux/X11DisplaySleep.h"
#include "VorlanAgent/App/DefaultServices.h"
#include "VorlanAgent/Power/PowerController.h"
#include "VorlanAgent/Power/SocketPowerHelperConnection.h"
#include "VorlanPowerShared/PowerHelper.h"

namespace vorlan {
namespace {

// Kept in one heap block so that the members' addresses stay fixed while pointers to them are in
// use.
struct SystemPowerParts {
  explicit SystemPowerParts(Executor& executor) : power(executor) {}
  platform::SysfsPowerStatus power;
  platform::LogindSleepInhibitor inhibitor;
  platform::X11DisplaySleep display;
  platform::SystemdServiceManager service{PowerHelper::unitName};
};

}  // namespace

std::unique_ptr<PowerControl> makeSystemPower(Executor& executor, SettingsStore& settings,
                                              std::function<void(const std::string&)> openURL) {
  auto owned = std::make_shared<SystemPowerParts>(executor);
  PowerController::Parts parts;
  parts.executor = &executor;
  parts.settings = &settings;
  parts.power = &owned->power;
  parts.inhibitor = &owned->inhibitor;
  parts.display = &owned->display;
  parts.service = &owned->service;
  // Each call makes a new connection. The executor is captured by reference, so it must outlive
  // the controller, as must the settings store.
  parts.connect = [&executor] {
    return std::make_unique<SocketPowerHelperConnection>(executor, PowerHelper::socketPath);
  };
  parts.openURL = std::move(openURL);
  // Without this reference the block would be freed when this function returns, leaving the four
  // pointers above dangling.
  parts.owned = owned;
  return std::make_unique<PowerController>(std::move(parts));
}

}  // namespace vorlan

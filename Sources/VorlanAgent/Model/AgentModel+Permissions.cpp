/*
 * Keeps the model's two permission flags in step with the system and passes changes to signaling.
 * Requests and the one-second watch both go through refreshPermissions, which starts or stops that
 * watch after a change.
 */
#include <fmt/format.h>

#include "VorlanAgent/Model/AgentModel.h"
#include "VorlanCore/Log.h"

namespace vorlan {

using namespace std::chrono_literals;

namespace {
constexpr const char* kScreenSettingsLink =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
constexpr const char* kAccessibilitySettingsLink =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
}  // namespace

void AgentModel::refreshPermissions() {
  bool screen = deps_.screenPermission();
  bool input = deps_.accessibilityPermission();
  // With nothing changed, the repeated check sends and logs nothing.
  if (screen == screenPermission() && input == accessibilityPermission()) return;
  screenPermission.set(screen);
  accessibilityPermission.set(input);
  signaling_->setPermissions(screen, input);
  if (isOnline()) signaling_->sendAccessState();
  // Clears only the message about missing permissions; any other error stays visible.
  if (screen && input && errorMessage() == std::optional<std::string>(permissionRefusal))
    errorMessage.set(std::nullopt);
  log(fmt::format("Vorlan permission state: screen={} accessibility={}", screen, input));
  watchPermissions();
}

void AgentModel::watchPermissions() {
  if (screenPermission() && accessibilityPermission()) {
    permissionWatch_.cancel();
    permissionWatch_ = {};
    return;
  }
  // One timer is enough, so a change that leaves a permission missing keeps the running one.
  if (permissionWatch_.isActive()) return;
  permissionWatch_ = deps_.executor->repeat(1000ms, guarded([](AgentModel& m) { m.refreshPermissions(); }));
}

void AgentModel::requestScreenPermission() {
  if (deps_.requestScreenAccess) deps_.requestScreenAccess();
  refreshPermissions();
  // The settings page opens only if the permission is still missing after the request.
  if (!screenPermission() && deps_.openURL) deps_.openURL(kScreenSettingsLink);
}

void AgentModel::requestAccessibilityPermission() {
  if (deps_.requestAccessibilityAccess) deps_.requestAccessibilityAccess();
  refreshPermissions();
  if (!accessibilityPermission() && deps_.openURL) deps_.openURL(kAccessibilitySettingsLink);
}

}  // namespace vorlan

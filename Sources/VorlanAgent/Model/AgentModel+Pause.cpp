/*
 * Handles three user switches: pausing remote access, opening at login and restarting. Each
 * applies the change through a service or system hook, and the two that can fail put a message in
 * errorMessage.
 */
#include <fmt/format.h>

#include "VorlanAgent/Model/AgentModel.h"
#include "VorlanCore/Log.h"

namespace vorlan {

void AgentModel::toggleRemoteAccess() {
  bool paused = !remoteAccessPaused();
  remoteAccessPaused.set(paused);
  deps_.settings->setBool(SettingsKeys::remoteAccessPaused, paused);
  signaling_->setRemoteAccessPaused(paused);
  signaling_->sendAccessState();
  // Pausing leaves signaling connected, so the viewer can be told why the session ended.
  if (paused) endSession("session.paused", std::nullopt, std::nullopt, true);
  power_->setPaused(paused);
  power_->setEnrolled(isEnrolled());
  power_->update();
}

void AgentModel::setOpenAtLogin(bool enabled) {
  std::optional<std::string> failure =
      deps_.setLoginItem ? deps_.setLoginItem(enabled) : std::optional<std::string>("no login-item service");
  if (failure) {
    log(fmt::format("Vorlan open at login: {}", *failure));
    errorMessage.set(enabled ? openAtLoginOnFailure : openAtLoginOffFailure);
  }
  // Whatever happened, the row and the toggle show what the system now reports.
  if (deps_.openAtLoginStatus) openAtLogin.set(deps_.openAtLoginStatus());
  // Turning the item on can still need the user's approval, so the system settings are opened for
  // it.
  if (enabled && openAtLogin() == LoginItemStatus::requiresApproval) openLoginItemsSettings();
}

void AgentModel::openLoginItemsSettings() {
  if (deps_.openLoginItemsSettings) deps_.openLoginItemsSettings();
}

void AgentModel::restart() {
  // Termination is requested only once the relaunch was accepted; otherwise the app would quit
  // with nothing to replace it.
  if (!deps_.relaunch || !deps_.relaunch()) {
    errorMessage.set(restartFailure);
    return;
  }
  // The termination path ends a running session with "session.hostStopped".
  deps_.events->requestTerminate();
}

}  // namespace vorlan

/*
 * Binds the window's operations to one model: forModel() fills a set of lambdas, each of which
 * passes its arguments on to a model method, or for power and updates to the object the model
 * hands out. Nothing runs until a control calls a lambda.
 */
#include "VorlanAgent/UI/WindowActions.h"

#include "VorlanAgent/Model/AgentModel.h"

namespace vorlan {

WindowActions WindowActions::forModel(AgentModel& model) {
  WindowActions a;
  // Copied into each lambda, so the returned set can be copied freely, but the model must outlive
  // every copy.
  AgentModel* m = &model;
  a.addToAccount = [m] { m->addToAccount(); };
  a.openApprovalPage = [m] { m->openApprovalPage(); };
  a.cancelAddToAccount = [m] { m->cancelAddToAccount(); };
  a.allowCountdown = [m](std::chrono::steady_clock::time_point at) { return m->allowCountdown(at); };
  a.allowPendingComputer = [m] { m->allowPendingComputer(); };
  a.refusePendingComputer = [m](bool report) { m->refusePendingComputer(report); };
  a.report = [m](ReportReason reason) { m->report(reason); };
  a.connect = [m] { m->connect(); };
  a.endSession = [m](const std::string& event, std::optional<std::string> reason,
                     std::optional<std::string> code,
                     bool notify) { m->endSession(event, std::move(reason), std::move(code), notify); };
  a.toggleRemoteAccess = [m] { m->toggleRemoteAccess(); };
  a.refreshPermissions = [m] { m->refreshPermissions(); };
  a.requestScreenPermission = [m] { m->requestScreenPermission(); };
  a.requestAccessibilityPermission = [m] { m->requestAccessibilityPermission(); };
  a.updatePower = [m] { m->power().update(); };
  a.setOpenAtLogin = [m](bool enabled) { m->setOpenAtLogin(enabled); };
  a.openLoginItemsSettings = [m] { m->openLoginItemsSettings(); };
  a.restart = [m] { m->restart(); };
  a.setKeepReachable = [m](ReachableMode mode) { m->setKeepReachable(mode); };
  a.replaceCredential = [m] { m->replaceCredential(); };
  a.removeFromAccount = [m] { m->removeFromAccount(); };
  a.checkForUpdates = [m] { m->updater().check(); };
  // loginItemStatus, openURL and quit are still empty here; calling an empty std::function throws.
  return a;
}

}  // namespace vorlan

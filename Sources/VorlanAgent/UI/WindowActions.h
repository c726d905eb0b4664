#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "VorlanAgent/Model/AgentServices.h"
#include "VorlanAgent/Service/EnrollmentClient.h"

namespace vorlan {

class AgentModel;

// Every operation the window's controls start, as plain functions, so that the app wires
// them to the model (and tests to recorders). A control whose operation is unset does
// nothing. Called on the main thread only, from clicks, shortcuts and window events.
struct WindowActions {
  // Account operations.
  std::function<void()> addToAccount;
  std::function<void()> openApprovalPage;
  std::function<void()> cancelAddToAccount;
  // Seconds Allow stays disabled at the given moment of the monotonic clock.
  std::function<int(std::chrono::steady_clock::time_point)> allowCountdown;
  std::function<void()> allowPendingComputer;
  std::function<void(bool report)> refusePendingComputer;
  std::function<void(ReportReason)> report;
  // Session and connection.
  std::function<void()> connect;
  std::function<void(const std::string& event, std::optional<std::string> reason,
                     std::optional<std::string> code, bool notify)>
      endSession;
  std::function<void()> toggleRemoteAccess;
  // Permissions and the system.
  std::function<void()> refreshPermissions;
  std::function<void()> requestScreenPermission;
  std::function<void()> requestAccessibilityPermission;
  std::function<void()> updatePower;
  // The current status of the application's own login item, as the system reports it.
  std::function<LoginItemStatus()> loginItemStatus;
  std::function<void(bool enabled)> setOpenAtLogin;
  std::function<void()> openLoginItemsSettings;
  std::function<void()> restart;
  // The keep-reachable mode, through the power controller.
  std::function<void(ReachableMode)> setKeepReachable;
  // More account operations (the settings page).
  std::function<void()> replaceCredential;
  std::function<void()> removeFromAccount;
  // The updater's manual check.
  std::function<void()> checkForUpdates;
  // Opens an address in the default browser; the result is not used.
  std::function<void(const std::string& url)> openURL;
  // Quits the application (normal termination).
  std::function<void()> quit;

  // The operations the model offers, wired to it; the model must outlive the window. The
  // app adds what the model does not offer yet (pause, the login-item status).
  static WindowActions forModel(AgentModel& model);
};

}  // namespace vorlan

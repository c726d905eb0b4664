#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "VorlanAgent/Model/AgentPhase.h"
#include "VorlanAgent/Model/AgentServices.h"
#include "VorlanAgent/Model/KeychainStore.h"
#include "VorlanAgent/Model/Reachability.h"
#include "VorlanAgent/Model/SettingsStore.h"
#include "VorlanAgent/Service/EnrollmentClient.h"
#include "VorlanAgent/Service/EnrollmentRecords.h"
#include "VorlanAgent/Session/WebRTCSessionPort.h"
#include "VorlanCore/Clock.h"
#include "VorlanCore/Executor.h"
#include "VorlanCore/Url.h"

namespace vorlan {

class AgentModel;

// A published property of the model: every change of its value notifies the model's observers.
template <class T>
class Published {
 public:
  Published(AgentModel& owner, T initial) : owner_(owner), value_(std::move(initial)) {}
  const T& operator()() const { return value_; }
  void set(T value);
  // Called on every assignment, changed or not (for values that are also stored).
  std::function<void(const T&)> onAssign;

 private:
  AgentModel& owner_;
  T value_;
};

// The one application model: owns the signalling and enrollment clients, the power
// controller, the updater and the live session, and holds everything the window and the
// tray show. Main thread only; every callback that reaches it hops to the main thread first
// and does nothing once the model is gone.
class AgentModel {
 public:
  // Everything the model reaches outside itself, with the defaults built by the app.
  struct Dependencies {
    Executor* executor = nullptr;
    Clock* clock = nullptr;
    SettingsStore* settings = nullptr;
    KeychainStore* keychain = nullptr;
    SystemEvents* events = nullptr;
    Url serverURL;
    std::function<std::optional<std::string>()> localHostName;
    std::function<std::unique_ptr<PowerControl>()> makePower;
    std::function<std::unique_ptr<UpdaterControl>()> makeUpdater;
    std::function<void(const std::string& reason)> beginActivity;
    std::function<std::unique_ptr<SignalingPort>()> makeSignaling;
    Url appURL;
    std::function<std::unique_ptr<EnrollmentClient>(const Url& base)> makeEnrollment;
    // Brings the application and its window "main" to the front.
    std::function<void()> activateMainWindow;
    std::function<bool()> screenPermission;
    std::function<bool()> accessibilityPermission;
    std::function<void()> requestScreenAccess;         // asks the system; the answer is not used
    std::function<void()> requestAccessibilityAccess;  // asks with the system's prompt
    std::function<void(const std::string& url)> openURL;
    std::function<LoginItemStatus()> openAtLoginStatus;
    // Adds (true) or removes (false) the agent's login item: none on success, else the
    // system's error text.
    std::function<std::optional<std::string>(bool enabled)> setLoginItem;
    // Shows where the user approves login items (nothing where the system has no such place).
    std::function<void()> openLoginItemsSettings;
    // Starts what reopens the agent once this process has exited; false when it did not start.
    std::function<bool()> relaunch;
    // The current locale's name for a two-letter region code, if it has one.
    std::function<std::optional<std::string>(const std::string&)> regionName;
    // Makes the remote session for an accepted viewer from the announcement's "iceServers"
    // and "surface" (null when absent).
    std::function<std::shared_ptr<WebRTCSessionPort>(const json::Value& iceServers,
                                                     const json::Value& surface)>
        makeSession;
    bool launchedAfterRollback = false;
  };

  explicit AgentModel(Dependencies deps);
  ~AgentModel();
  AgentModel(const AgentModel&) = delete;
  AgentModel& operator=(const AgentModel&) = delete;

  // Published state.
  Published<std::string> deviceName;
  Published<std::string> deviceID;
  Published<std::string> accountEmail;
  Published<std::optional<EnrollmentCode>> pendingCode;
  Published<std::optional<EnrolledComputer>> pendingComputer;
  Published<std::optional<std::string>> viewerCountry;
  Published<std::optional<std::string>> notice;
  Published<bool> showingSettings;
  Published<bool> isOnline;
  Published<bool> sessionActive;
  Published<bool> remoteAccessPaused;
  Published<bool> isWorking;
  Published<std::optional<std::string>> errorMessage;
  Published<bool> screenPermission;
  Published<bool> accessibilityPermission;
  Published<Reachability> reachability;
  Published<LoginItemStatus> openAtLogin;
  Published<bool> openAtLoginDeclined;  // every assignment is also stored

  // Observers are called after every change of a published property.
  int observe(std::function<void()> observer);
  void unobserve(int token);

  // Computed state.
  bool isEnrolled();
  ReachableMode keepReachable() const;
  void setKeepReachable(ReachableMode mode);
  AgentPhase phase() { return AgentPhase::of(*this); }
  std::string sessionSummary() const;
  using RegionNamer = std::function<std::optional<std::string>(const std::string& regionCode)>;
  static std::string sessionSummary(const std::string& email, const std::optional<std::string>& country,
                                    const RegionNamer& regionName);

  // Operations.
  void connect();
  void endSession(const std::string& event, std::optional<std::string> reason,
                  std::optional<std::string> code, bool notify);
  void refreshPermissions();
  // Account operations: add with the device-code flow, allow or refuse, report, remove.
  void addToAccount();
  void openApprovalPage();
  void cancelAddToAccount();
  // Seconds the Allow button stays disabled, measured on the monotonic clock.
  int allowCountdown(std::chrono::steady_clock::time_point at) const;
  void allowPendingComputer();
  void refusePendingComputer(bool report);
  void report(ReportReason reason);
  void removeFromAccount();
  void replaceCredential();
  bool enrollmentRunning() const { return enrollmentTask_.isActive(); }

  // The name an enrollment is started with: trimmed, then cut to 80 characters (never
  // inside a UTF-8 sequence).
  static std::string enrollmentName(const std::string& deviceName);

  // Pauses remote access when running, resumes it when paused.
  void toggleRemoteAccess();
  // Adds or removes the login item, then reads its status back into openAtLogin.
  void setOpenAtLogin(bool enabled);
  void openLoginItemsSettings();
  // Relaunches the agent: the relaunch is started, then the application asked to quit.
  void restart();

  static constexpr const char* openAtLoginOnFailure =
      "Vorlan couldn't turn on Open at login. Try again, or add Vorlan in System Settings › General › "
      "Login Items.";
  static constexpr const char* openAtLoginOffFailure =
      "Vorlan couldn't turn off Open at login. Remove it in System Settings › General › Login Items.";
  static constexpr const char* restartFailure = "Vorlan couldn't restart. Quit and open it again.";

  void requestScreenPermission();
  void requestAccessibilityPermission();

  static constexpr const char* permissionRefusal =
      "A browser tried to connect, but Vorlan needs Screen Recording and Accessibility permission first. "
      "Allow both below, then connect again from the browser.";

  // The web application's address (what "Open in browser" opens).
  std::string appURL() const { return deps_.appURL.toString(); }

  // Parts the app and the tests reach.
  SignalingPort& signaling() { return *signaling_; }
  PowerControl& power() { return *power_; }
  UpdaterControl& updater() { return *updater_; }
  const std::optional<std::string>& activeSessionID() const { return activeSessionID_; }
  std::chrono::steady_clock::time_point confirmationStarted() const { return confirmationStarted_; }

 private:
  template <class T>
  friend class Published;
  void notifyChanged();
  // Wraps a callback so that it does nothing once the model is gone.
  std::function<void()> guarded(std::function<void(AgentModel&)> body);

  void installObservers();
  void installSignalingCallbacks();
  void handleSignal(const json::Value& message);
  void handleSignalingState(bool connected, const std::optional<std::string>& message);
  void heartbeatTick();
  void watchPermissions();
  void confirm(const EnrolledComputer& computer, const std::string& name);
  void finishAddToAccount(const EnrolledComputer& computer, const std::string& name);
  void finishRefusal(const EnrolledComputer& computer, std::string notice);
  void clearEnrollment();
  void revoked();
  void acceptViewer(const json::Value& announcement, const std::string& sessionID);
  bool isCurrentSession(const std::weak_ptr<WebRTCSessionPort>& session, const std::string& sessionID) const;
  std::optional<std::string> currentToken();

  Dependencies deps_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::map<int, std::function<void()>> observers_;
  int nextObserver_ = 1;

  std::string pendingName_;
  std::chrono::steady_clock::time_point confirmationStarted_;
  std::unique_ptr<PowerControl> power_;
  std::unique_ptr<UpdaterControl> updater_;
  std::unique_ptr<SignalingPort> signaling_;
  std::unique_ptr<EnrollmentClient> enrollment_;
  std::shared_ptr<WebRTCSessionPort> webRTC_;
  std::optional<std::string> activeSessionID_;
  TaskHandle signalingDeadline_;
  TaskHandle heartbeat_;
  TaskHandle enrollmentTask_;  // the add-to-account flow; cancelled to drop its results
  TaskHandle enrollmentCall_;  // the flow's current request
  TaskHandle permissionWatch_;
};

template <class T>
void Published<T>::set(T value) {
  if (onAssign) onAssign(value);
  if (value == value_) return;
  value_ = std::move(value);
  owner_.notifyChanged();
}

}  // namespace vorlan

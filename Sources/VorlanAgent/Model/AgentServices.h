#pragma once

#include <functional>
#include <optional>
#include <string>

#include "VorlanAgent/Model/Reachability.h"
#include "VorlanCore/Json.h"

namespace vorlan {

// What the model needs of the signalling connection. The signalling client implements it;
// tests use a recording fake. Main thread only; callbacks are delivered on the main thread.
class SignalingPort {
 public:
  virtual ~SignalingPort() = default;

  std::function<void(const json::Value&)> onMessage;
  // connected = the service said "host-ready"; false comes with a sentence for the user or none.
  std::function<void(bool connected, std::optional<std::string> message)> onState;
  std::function<void()> onRevoked;

  virtual void setRemoteAccessPaused(bool paused) = 0;
  virtual void setPermissions(bool screen, bool input) = 0;
  virtual void setActiveSessionID(std::optional<std::string> id) = 0;
  virtual void connect(const std::string& deviceID, const std::string& token) = 0;
  virtual void disconnect() = 0;
  // Goes out only while a socket exists.
  virtual void send(const json::Value& object) = 0;
  virtual void sendAccessState() = 0;
  virtual void heartbeat() = 0;
  virtual void sleep() = 0;
  virtual void wake() = 0;
};

// What the model needs of the keep-reachable policy. Main thread only.
class PowerControl {
 public:
  virtual ~PowerControl() = default;
  std::function<void(const Reachability&)> onChange;

  virtual ReachableMode mode() const = 0;
  virtual void setMode(ReachableMode mode) = 0;  // stores and applies
  virtual Reachability state() const = 0;
  virtual void setPaused(bool paused) = 0;
  virtual void setEnrolled(bool enrolled) = 0;
  virtual void update() = 0;
  virtual void sessionStarted() = 0;
  virtual void sessionEnded() = 0;
  // Why nothing keeps the computer awake although the mode asks for it (for example, no
  // logind runs here); empty otherwise. The state then reads as not active, without a reason.
  virtual std::string unavailableReason() const { return {}; }
};

// The self-updater's state as the settings page shows it. The version is the release's
// version text for downloading, ready, installing, manual and rolledBack; empty otherwise.
struct UpdaterState {
  enum class Kind { idle, checking, upToDate, failed, downloading, ready, installing, manual, rolledBack };
  Kind kind = Kind::idle;
  std::string version;
  bool operator==(const UpdaterState&) const = default;
};

// What the model and the settings page need of the self-updater. Main thread only.
class UpdaterControl {
 public:
  virtual ~UpdaterControl() = default;
  // Asked before an install: true only while nobody is connected or enrolling.
  std::function<bool()> canInstall;
  // Called after state, summary or download progress changed.
  std::function<void()> onChange;
  virtual void start() = 0;
  // A check now; does nothing while one runs or when the updater is disabled.
  virtual void check() {}
  virtual UpdaterState state() const { return {}; }
  // The running build's version text, "unknown" when it has none.
  virtual std::string version() const { return "unknown"; }
  // False for a copy that does not update itself (no channel, not an installed bundle).
  virtual bool isEnabled() const { return false; }
  // The channel's download folder address, for the manual download; none without a channel.
  virtual std::optional<std::string> channelDirectory() const { return std::nullopt; }
  // Download progress from 0 to 1 while downloading.
  virtual std::optional<double> progress() const { return std::nullopt; }
  // The sentence that describes the last update attempt.
  virtual std::string summary() const = 0;
};

// System events the model observes, and the one request it makes of the application.
// Handlers are called on the main thread.
class SystemEvents {
 public:
  virtual ~SystemEvents() = default;
  virtual void onWillTerminate(std::function<void()> handler) = 0;
  virtual void onTerminationSignal(std::function<void()> handler) = 0;  // SIGTERM
  virtual void onWillSleep(std::function<void()> handler) = 0;
  virtual void onDidWake(std::function<void()> handler) = 0;
  virtual void requestTerminate() = 0;
};

// Whether the agent opens at login, as the login-item service reports it.
enum class LoginItemStatus { notRegistered, enabled, requiresApproval, notFound };

}  // namespace vorlan

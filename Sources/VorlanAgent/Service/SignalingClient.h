#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "VorlanAgent/Service/SignalingSocket.h"
#include "VorlanCore/Clock.h"
#include "VorlanCore/Executor.h"
#include "VorlanCore/Json.h"
#include "VorlanCore/Url.h"

namespace vorlan {

// The agent's one signalling connection: opens the WebSocket with the device credential and
// the headers that describe this host, hands every received JSON object to its owner, sends
// the owner's objects, keeps the connection alive, goes offline for system sleep, and
// reconnects 3 seconds after a loss unless the device was revoked or replaced.
// One owner; every call and every callback happens on the main thread. Nothing throws:
// failures end in onState(false, sentence) or onRevoked().
class SignalingClient final {
 public:
  using MakeSocket = std::function<std::shared_ptr<SignalingSocket>(const SignalingRequest&)>;
  // Runs a work item later; the default runs it on the executor 3 seconds from now.
  using Schedule = std::function<void(std::function<void()>)>;
  // Monotonic time, so a change of the wall clock cannot trip the silence or sleep rules.
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  struct Permissions {
    bool screen = false;
    bool input = false;
  };

  static constexpr const char* replacedSentence =
      "Vorlan is also open somewhere else as this Mac, so this copy went offline. Quit the other copy, then "
      "click "
      "Reconnect.";
  static constexpr const char* lostSentence =
      "This Mac lost its connection to Vorlan, so browsers can't reach it. Vorlan keeps trying to reconnect; "
      "check "
      "this Mac's internet connection if this doesn't clear.";
  static constexpr int normalClosure = 1000;
  static constexpr int goingAway = 1001;
  static constexpr int replacedCode = 4001;
  static constexpr int revokedCode = 4003;

  // serverURL: the service base address; its scheme, path and query are replaced for the socket.
  SignalingClient(Executor& executor, Clock& clock, Url serverURL, MakeSocket makeSocket,
                  Schedule schedule = {}, Now now = {});
  ~SignalingClient();
  SignalingClient(const SignalingClient&) = delete;
  SignalingClient& operator=(const SignalingClient&) = delete;

  std::function<void(const json::Value&)> onMessage;
  // connected = the service said "host-ready"; false with a sentence after a loss, without
  // one when the owner closed the connection, for sleep, or on revocation.
  std::function<void(bool connected, std::optional<std::string> message)> onState;
  std::function<void()> onRevoked;

  // State the owner keeps current; read into the handshake headers and "access.state".
  void setRemoteAccessPaused(bool paused) { remoteAccessPaused_ = paused; }
  void setPermissions(bool screen, bool input) { permissions_ = {screen, input}; }
  void setActiveSessionID(std::optional<std::string> id) { activeSessionID_ = std::move(id); }
  bool remoteAccessPaused() const { return remoteAccessPaused_; }
  Permissions permissions() const { return permissions_; }
  const std::optional<std::string>& activeSessionID() const { return activeSessionID_; }

  void connect(const std::string& deviceID, const std::string& token);
  void disconnect();
  // Sends one JSON object as a text frame while a socket exists; otherwise drops it.
  void send(const json::Value& object);
  void sendAccessState();
  void heartbeat();  // every 15 seconds, from the owner's timer
  void sleep();
  void wake();

  // Observable state, for the owner's tests and diagnostics.
  bool hasSocket() const { return static_cast<bool>(socket_); }
  bool reconnectPending() const { return static_cast<bool>(reconnectWork_); }
  bool isSleeping() const { return sleeping_; }
  bool isIntentionallyClosed() const { return intentionallyClosed_; }
  bool hasCredentials() const { return credentials_.has_value(); }

  // The handshake request for the current credentials and state, or absent when there are
  // no credentials or they cannot be put into a request safely.
  std::optional<SignalingRequest> handshakeRequest() const;

 private:
  struct Credentials {
    std::string deviceID;
    std::string token;
  };

  void open();
  // Takes the socket by value: callers may pass socket_ itself, which this empties.
  void lost(std::shared_ptr<SignalingSocket> socket, const std::string& error);
  void received(SignalingFrame frame);
  void sendText(const std::shared_ptr<SignalingSocket>& socket, std::string text);
  void cancelReconnect();
  void reportState(bool connected, std::optional<std::string> message);

  Executor& executor_;
  Url serverURL_;
  MakeSocket makeSocket_;
  Schedule schedule_;
  Now now_;

  bool remoteAccessPaused_ = false;
  Permissions permissions_;
  std::optional<std::string> activeSessionID_;
  std::shared_ptr<SignalingSocket> socket_;
  TaskHandle reconnectWork_;
  std::optional<Credentials> credentials_;
  bool intentionallyClosed_ = false;
  bool sleeping_ = false;
  std::chrono::steady_clock::time_point sleptAt_ = std::chrono::steady_clock::time_point::min();
  std::chrono::steady_clock::time_point lastReceived_ = std::chrono::steady_clock::time_point::min();
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vorlan

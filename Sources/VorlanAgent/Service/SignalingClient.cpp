/*
 * Keeps one signalling socket open for a set of credentials and turns what happens to it into
 * onState, onMessage and onRevoked calls. connect() stores the credentials, and open() builds the
 * request, makes the socket and installs handlers; frames go to received(), while read failures,
 * send errors and a silent connection found by heartbeat() meet in lost(). lost() either forgets
 * the credentials, stays offline or schedules open() again. Late callbacks are sorted out by two
 * checks: alive_ says the client still exists, and identity with socket_ says the socket is still
 * the current one.
 */
#include "VorlanAgent/Service/SignalingClient.h"

#include <fmt/format.h>

#include "VorlanAgent/Service/ServiceIdentifiers.h"
#include "VorlanCore/Log.h"

namespace vorlan {

using namespace std::chrono_literals;

namespace {

constexpr auto kReconnectDelay = 3000ms;
// With a heartbeat every 15 seconds and the last frame at 0 s, pings go out at 15 and 30 s, and
// the tick at 45 s gives the socket up.
constexpr auto kSilenceLimit = 40s;
constexpr auto kSleepWakeLimit = 30s;
constexpr const char* kTimedOut = "The request timed out.";

const char* text(bool value) { return value ? "true" : "false"; }

}  // namespace

SignalingClient::SignalingClient(Executor& executor, Clock& clock, Url serverURL, MakeSocket makeSocket,
                                 Schedule schedule, Now now)
    : executor_(executor),
      serverURL_(std::move(serverURL)),
      makeSocket_(std::move(makeSocket)),
      schedule_(std::move(schedule)),
      now_(std::move(now)) {
  // The defaults capture the executor and the clock by reference, so both must outlive the client.
  if (!schedule_)
    schedule_ = [&executor](std::function<void()> work) {
      executor.postAfter(kReconnectDelay, std::move(work));
    };
  if (!now_) now_ = [&clock] { return clock.monotonicNow(); };
}

// Clearing the flag first turns handlers and scheduled work still queued into no-ops; no state is
// reported from here.
SignalingClient::~SignalingClient() {
  *alive_ = false;
  cancelReconnect();
  if (auto socket = std::exchange(socket_, nullptr)) socket->cancel(goingAway);
}

void SignalingClient::reportState(bool connected, std::optional<std::string> message) {
  if (onState) onState(connected, std::move(message));
}

void SignalingClient::cancelReconnect() {
  // The empty handle matters too: lost() schedules nothing while reconnectWork_ still holds an
  // item.
  reconnectWork_.cancel();
  reconnectWork_ = {};
}

void SignalingClient::connect(const std::string& deviceID, const std::string& token) {
  // Also reports onState(false) and sets intentionallyClosed_, so the flags are reset after it;
  // open() would return at once otherwise.
  disconnect();
  intentionallyClosed_ = false;
  sleeping_ = false;
  credentials_ = Credentials{deviceID, token};
  open();
}

void SignalingClient::disconnect() {
  intentionallyClosed_ = true;
  cancelReconnect();
  if (auto socket = std::exchange(socket_, nullptr)) socket->cancel(normalClosure);
  reportState(false, std::nullopt);
}

std::optional<SignalingRequest> SignalingClient::handshakeRequest() const {
  if (!credentials_) return std::nullopt;
  // Identifiers and tokens come from the service and the settings file: refuse any that
  // would change the request's path or add header lines, rather than send them.
  if (!isSafePathSegment(credentials_->deviceID) || !isSafeHeaderValue(credentials_->token))
    return std::nullopt;
  SignalingRequest request;
  request.url = serverURL_;
  request.url.scheme = "wss";
  request.url.path = "/api/devices/" + credentials_->deviceID + "/socket";
  request.url.query = "role=host";
  request.timeout = 60s;
  request.headers = {
      {"Authorization", "Bearer " + credentials_->token},
      {"X-Vorlan-Lifecycle", "1"},
      {"X-Vorlan-Heartbeat", "1"},
      {"X-Vorlan-Paused", text(remoteAccessPaused_)},
      {"X-Vorlan-Screen-Permission", text(permissions_.screen)},
      {"X-Vorlan-Input-Permission", text(permissions_.input)},
  };
  // An unfit session identifier only loses its header; the handshake still goes ahead.
  if (activeSessionID_ && isSafeHeaderValue(*activeSessionID_))
    request.headers.emplace_back("X-Vorlan-Active-Session", *activeSessionID_);
  return request;
}

void SignalingClient::open() {
  reconnectWork_ = {};  // forgotten, not cancelled: it is the item running now, or a stale one
  if (intentionallyClosed_ || sleeping_ || socket_ || !credentials_) return;
  auto request = handshakeRequest();
  if (!request) {
    log("Vorlan signaling not opened: the stored device identifier or credential cannot be sent safely");
    return;
  }
  auto socket = makeSocket_(*request);
  if (!socket) return;
  // Set before resume(), because the handlers accept events only from the socket stored here.
  socket_ = socket;
  // Silence counts from the opening; an old time would let the next heartbeat drop the new socket
  // at once.
  lastReceived_ = now_();
  std::weak_ptr<SignalingSocket> weakSocket = socket;
  auto alive = std::weak_ptr<bool>(alive_);
  SignalingSocket::Handlers handlers;
  // Handlers keep the client and the socket weakly: a socket that was replaced or dropped
  // is recognised by identity and ignored.
  handlers.onFrame = [alive, this, weakSocket](SignalingFrame frame) {
    auto a = alive.lock();
    auto s = weakSocket.lock();
    if (!a || !*a || !s || s != socket_ || intentionallyClosed_) return;
    received(std::move(frame));
  };
  handlers.onFailure = [alive, this, weakSocket](std::string description) {
    auto a = alive.lock();
    auto s = weakSocket.lock();
    if (!a || !*a || !s || s != socket_ || intentionallyClosed_) return;
    lost(s, description);
  };
  socket->resume(std::move(handlers));
}

void SignalingClient::received(SignalingFrame frame) {
  // Counted before parsing, so a frame that is not JSON still proves the connection alive.
  lastReceived_ = now_();
  auto object = json::parseObject(frame.bytes);
  if (!object) return;  // not JSON, or not an object: dropped, reading goes on
  if (json::string(*object, "type") == "host-ready") reportState(true, std::nullopt);
  if (onMessage) onMessage(*object);
}

void SignalingClient::sendText(const std::shared_ptr<SignalingSocket>& socket, std::string text) {
  std::weak_ptr<SignalingSocket> weakSocket = socket;
  auto alive = std::weak_ptr<bool>(alive_);
  socket->send(std::move(text), [alive, this, weakSocket](std::optional<std::string> error) {
    if (!error) return;
    auto a = alive.lock();
    auto s = weakSocket.lock();
    if (!a || !*a || !s || s != socket_) return;
    lost(s, *error);
  });
}

void SignalingClient::send(const json::Value& object) {
  if (!socket_ || !object.is_object()) return;
  std::string text;
  try {
    text = object.dump();  // strict: an object that is not valid UTF-8 is not sent
  } catch (const std::exception&) {
    return;
  }
  sendText(socket_, std::move(text));
}

void SignalingClient::sendAccessState() {
  send({{"type", "access.state"},
        {"paused", remoteAccessPaused_},
        {"screen", permissions_.screen},
        {"input", permissions_.input}});
}

void SignalingClient::heartbeat() {
  const auto now = now_();
  if (sleeping_ && sleptAt_ < now - kSleepWakeLimit) {
    wake();  // the wake notice may never come
    return;
  }
  if (!socket_) return;
  if (lastReceived_ < now - kSilenceLimit) {
    lost(socket_, kTimedOut);
    return;
  }
  send({{"type", "signaling.ping"}});
}

void SignalingClient::sleep() {
  if (intentionallyClosed_ || !credentials_) return;
  sleeping_ = true;
  sleptAt_ = now_();
  cancelReconnect();
  // socket_ is emptied first, so events of the closing socket are ignored; the completion holds a
  // reference that keeps it alive until the frame is out.
  if (auto socket = std::exchange(socket_, nullptr)) {
    // The service learns of the sleep first; the socket closes once that frame is out.
    socket->send(json::compact({{"type", "host.sleeping"}}),
                 [socket](std::optional<std::string>) { socket->cancel(normalClosure); });
  }
  reportState(false, std::nullopt);
}

void SignalingClient::wake() {
  // Cleared first because open() refuses to run while sleeping_ is set.
  sleeping_ = false;
  if (intentionallyClosed_ || !credentials_) return;
  cancelReconnect();
  if (auto socket = std::exchange(socket_, nullptr)) socket->cancel(goingAway);
  open();
}

void SignalingClient::lost(std::shared_ptr<SignalingSocket> socket, const std::string& error) {
  if (!socket || socket != socket_) return;  // a second report for a socket already handled
  // Emptied first, so a send error that follows a read failure finds no match above and is
  // ignored.
  socket_.reset();
  const int lossCode = socket->closeCode();
  bool revoked = false;
  if (socket->handshakeStatus() == 401) {
    socket->cancel(goingAway);
    revoked = true;
  } else {
    socket->cancel(goingAway);
    revoked = lossCode == revokedCode;
  }
  // Status 401 at the handshake and close code 4003 both mean revoked; without credentials neither
  // wake() nor open() can try again.
  if (revoked) {
    credentials_.reset();
    cancelReconnect();
    reportState(false, std::nullopt);
    if (onRevoked) onRevoked();
    return;
  }
  const bool replaced = lossCode == replacedCode;
  log(fmt::format("Vorlan signaling lost (close code {}, replaced={}): {}", lossCode, text(replaced),
                  logSafe(error)));
  reportState(false, std::string(replaced ? replacedSentence : lostSentence));
  // A replaced client stays offline, as reconnecting would compete with the other copy; a pending
  // item means one retry is already on its way.
  if (intentionallyClosed_ || sleeping_ || replaced || reconnectWork_) return;
  auto work = TaskHandle::make();
  reconnectWork_ = work;
  schedule_([alive = std::weak_ptr<bool>(alive_), this, work] {
    auto a = alive.lock();
    // Cancelled by connect(), disconnect(), sleep() or wake() in the meantime; open() checks the
    // remaining conditions itself.
    if (!a || !*a || work.isCancelled()) return;
    open();
  });
}

}  // namespace vorlan

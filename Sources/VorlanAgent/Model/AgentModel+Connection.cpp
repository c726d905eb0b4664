/*
 * Signs in to signaling with the stored token and steers the active session by what signaling
 * reports. A viewer-ready message replaces the current session and, if access and permissions
 * allow, leads to acceptViewer; answers and candidates are handed to the running session. End
 * messages and a lasting loss of signaling lead to endSession, the shared teardown. The active
 * session identifier decides which messages and timers still apply.
 */
#include <fmt/format.h>

#include "VorlanAgent/Model/AgentModel.h"
#include "VorlanAgent/Service/ServiceIdentifiers.h"
#include "VorlanCore/Log.h"

namespace vorlan {

using namespace std::chrono_literals;

namespace {

void logSessionLine(const std::string& id, const std::string& event, const std::string& reason) {
  log(fmt::format("Vorlan session {} {} {}", logSafe(id), event, logSafe(reason)));
}

bool isSessionEndType(const std::string& type) {
  for (auto* t : {"session.replaced", "session.viewerStopped", "session.hostStopped", "session.paused",
                  "session.expired", "session.failed", "session.revoked"})
    if (type == t) return true;
  return false;
}

}  // namespace

void AgentModel::connect() {
  auto token = deps_.keychain->read(deviceID(), KeychainStore::deviceService);
  if (!token) {
    errorMessage.set("Add this Mac to your account first.");
    return;
  }
  // Clears an older message, so a caller that wants to show an error after reconnecting has to set
  // it after this call.
  errorMessage.set(std::nullopt);
  signaling_->connect(deviceID(), *token);
}

void AgentModel::installSignalingCallbacks() {
  // Each callback tests this before it touches the model, so signaling may call late without
  // reaching a destroyed object.
  auto alive = std::weak_ptr<bool>(alive_);
  signaling_->onMessage = [alive, this](const json::Value& message) {
    if (!alive.expired()) handleSignal(message);
  };
  signaling_->onState = [alive, this](bool connected, std::optional<std::string> message) {
    if (!alive.expired()) handleSignalingState(connected, message);
  };
  signaling_->onRevoked = [alive, this] {
    if (!alive.expired()) revoked();
  };
}

void AgentModel::handleSignalingState(bool connected, const std::optional<std::string>& message) {
  isOnline.set(connected);
  if (connected) {
    errorMessage.set(std::nullopt);
    // Signaling came back in time, so the session it was counting down for carries on.
    signalingDeadline_.cancel();
    signalingDeadline_ = {};
    signaling_->sendAccessState();
    signaling_->send(power_->state().payload());
    return;
  }
  if (message) errorMessage.set(*message);
  // An active deadline is not restarted. If signaling drops and a second drop is reported 5
  // seconds later, the session still ends 8 seconds after the first.
  if (activeSessionID_ && !signalingDeadline_.isActive()) {
    logSessionLine(*activeSessionID_, "session.recovering", "signaling");
    auto id = *activeSessionID_;
    signalingDeadline_ = deps_.executor->postAfter(8000ms, guarded([id](AgentModel& m) {
                                                     // Leaves a session alone that has taken the place of
                                                     // the one this timer was set for.
                                                     if (m.activeSessionID_ == id)
                                                       m.endSession("session.failed", "signaling-timeout",
                                                                    "signaling-timeout", true);
                                                   }));
  }
}

void AgentModel::handleSignal(const json::Value& message) {
  auto type = json::string(message, "type");
  auto sessionID = json::string(message, "sessionID");
  // An identifier that could not travel in the handshake's session header (control
  // characters, or absurdly long) is as malformed as an empty one.
  if (!type || !sessionID || !isSafeHeaderValue(*sessionID)) return;

  if (*type == "viewer-ready") {
    // A repeated announcement of the running session must not tear it down.
    if (activeSessionID_ == *sessionID) return;
    if (json::integer(message, "lifecycleVersion") != 1) return;
    // Comes before the checks below, so the earlier session ends even when the new viewer is then
    // refused.
    endSession("session.replaced", std::nullopt, std::nullopt, false);
    if (remoteAccessPaused()) {
      signaling_->sendAccessState();
      return;
    }
    // The permission watch stops once both are granted, so a permission withdrawn since then is
    // noticed by this fresh reading.
    refreshPermissions();
    if (!(screenPermission() && accessibilityPermission())) {
      errorMessage.set(permissionRefusal);
      signaling_->send({{"type", "session.failed"}, {"sessionID", *sessionID}, {"reason", "permissions"}});
      return;
    }
    acceptViewer(message, *sessionID);
    return;
  }
  if (*type == "answer" || *type == "ice-candidate") {
    if (activeSessionID_ == *sessionID && webRTC_) webRTC_->handleSignal(message);
    return;
  }
  // The end was announced by the message itself, so it is not sent back.
  if (isSessionEndType(*type) && activeSessionID_ == *sessionID)
    endSession(*type, std::nullopt, std::nullopt, false);
}

// The reason goes only to the log, and the code only into the message to the other side. With no
// active session the state is still reset, but nothing is logged or sent.
void AgentModel::endSession(const std::string& event, std::optional<std::string> reason,
                            std::optional<std::string> code, bool notify) {
  auto id = activeSessionID_;
  activeSessionID_.reset();
  signaling_->setActiveSessionID(std::nullopt);
  signalingDeadline_.cancel();
  signalingDeadline_ = {};
  // The identifier and webRTC_ are both cleared before stop() runs, so anything that stop()
  // triggers finds no current session and cannot end it twice.
  if (auto session = std::move(webRTC_)) {
    webRTC_.reset();
    session->stop();
  }
  power_->sessionEnded();
  sessionActive.set(false);
  viewerCountry.set(std::nullopt);
  if (!id) return;
  logSessionLine(*id, event, reason.value_or(""));
  if (notify) {
    json::Value out{{"type", event}, {"sessionID", *id}};
    if (code) out["reason"] = *code;
    signaling_->send(out);
  }
}

std::string AgentModel::sessionSummary() const {
  return sessionSummary(accountEmail(), viewerCountry(), deps_.regionName);
}

std::string AgentModel::sessionSummary(const std::string& email, const std::optional<std::string>& country,
                                       const RegionNamer& regionName) {
  std::string out = email.empty() ? "A browser signed in to your account is" : email + " is";
  out += " viewing and controlling this Mac";
  if (!email.empty()) out += " from a browser";
  out += ".";
  // Only a two-character code is looked up. "NL" named as "Netherlands" adds " Location:
  // Netherlands."; without a name the sentence about location is left out.
  if (country && country->size() == 2 && regionName) {
    if (auto name = regionName(*country)) out += " Location: " + *name + ".";
  }
  return out;
}

}  // namespace vorlan

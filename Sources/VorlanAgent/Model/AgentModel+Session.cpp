/*
 * Creates the remote session for an accepted viewer and connects its signals, state and end to the
 * model. Callbacks are posted to the executor and dropped if their session has been replaced by
 * then. What passes goes out through signaling, updates the visible state or ends in endSession.
 */
#include <fmt/format.h>

#include "VorlanAgent/Model/AgentModel.h"
#include "VorlanCore/Log.h"

// Accepting a viewer: the new remote session and its three callbacks.

namespace vorlan {

namespace {

void logSessionLine(const std::string& id, const std::string& event, const std::string& reason) {
  log(fmt::format("Vorlan session {} {} {}", logSafe(id), event, logSafe(reason)));
}

json::Value memberOrNull(const json::Value& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? json::Value() : *it;
}

}  // namespace

// Both the object and the identifier must match, so work queued by an ended session is ignored.
bool AgentModel::isCurrentSession(const std::weak_ptr<WebRTCSessionPort>& session,
                                  const std::string& sessionID) const {
  auto current = session.lock();
  return current && current == webRTC_ && activeSessionID_ == sessionID;
}

void AgentModel::acceptViewer(const json::Value& announcement, const std::string& id) {
  if (!deps_.makeSession) {
    log(fmt::format("Vorlan session {} refused: remote sessions are not available in this build",
                    logSafe(id)));
    return;
  }
  errorMessage.set(std::nullopt);
  // Set before the session is created, so that endSession has an identifier to report if creation
  // fails.
  activeSessionID_ = id;
  signaling_->setActiveSessionID(id);
  std::optional<std::string> country;
  if (auto viewer = json::object(announcement, "viewer")) country = json::string(*viewer, "country");
  viewerCountry.set(country);
  power_->sessionStarted();

  auto session =
      deps_.makeSession(memberOrNull(announcement, "iceServers"), memberOrNull(announcement, "surface"));
  if (!session) {
    endSession("session.failed", "the session could not be created", "negotiation-failed", true);
    return;
  }

  // Each callback runs its work as a later main-thread task, after the session's own call
  // returns, and only while this session is still the current one.
  std::weak_ptr<WebRTCSessionPort> weak = session;
  // Holds the model weakly: a session that outlives the model reaches nothing.
  auto later = [alive = std::weak_ptr<bool>(alive_), model = this, executor = deps_.executor, weak,
                id](std::function<void(AgentModel&)> work) {
    executor->post([alive, model, weak, id, work = std::move(work)] {
      if (!alive.expired() && model->isCurrentSession(weak, id)) work(*model);
    });
  };
  session->onSignal = [later, id](const json::Value& message) {
    if (!message.is_object()) return;
    later([message, id](AgentModel& m) {
      auto out = message;
      // Tells the receiver which session the signal belongs to, replacing any identifier already
      // in the message.
      out["sessionID"] = id;
      m.signaling_->send(out);
    });
  };
  session->onState = [later, id](bool connected, std::optional<std::string> detail) {
    later([connected, detail, id](AgentModel& m) {
      // Losing the connection only changes the shown state; the session ends through onEnd.
      m.sessionActive.set(connected);
      if (detail) m.errorMessage.set(*detail);
      if (connected) logSessionLine(id, "session.started", "");
    });
  };
  session->onEnd = [later](const std::string& event, const std::string& message, const std::string& code) {
    later([event, message, code](AgentModel& m) {
      m.errorMessage.set(message);
      m.endSession(event, message, code, true);
    });
  };

  // Must be stored before start(), because callbacks from a session that is not in webRTC_ are
  // dropped.
  webRTC_ = session;
  session->start();
}

}  // namespace vorlan

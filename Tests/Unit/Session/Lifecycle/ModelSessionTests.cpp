/*
 * Drives an AgentModel with signalling messages, system events and the callbacks of a fake
 * session, and checks the model's state, the messages sent to the service and the log. A
 * viewer-ready message makes the model create and start a session, whose callbacks then report
 * signals, state and its end. Those callbacks take effect only when the executor runs its pending
 * work, so tests call runPending before checking them. By then the session may have been replaced
 * or the model destroyed, and the callback must do nothing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ModelFakes.h"
#include "VorlanCore/Log.h"

// The model's side of a session: accepting a viewer, forwarding signalling, the deferred and
// identity-checked session callbacks, and every way a session ends.

using namespace vorlan;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using vorlan::fakes::FakeSession;
using vorlan::fakes::ModelHarness;

namespace {

// A complete announcement that the model accepts. lifecycleVersion has to be the number 1; tests
// below show that leaving it out or sending it as text gets the announcement ignored.
json::Value viewerReady(const std::string& id) {
  return {{"type", "viewer-ready"},
          {"sessionID", id},
          {"lifecycleVersion", 1},
          {"viewer", {{"country", "DE"}}},
          {"iceServers", json::Value::array({{{"urls", "turn:127.0.0.1:3478?transport=udp"}}})},
          {"surface", {{"width", 1280}, {"height", 720}}}};
}

// An enrolled, online model with one accepted viewer "s1".
struct Running {
  ModelHarness h;
  // Points into the model that the harness owns, so it dangles once h.model is reset.
  AgentModel* m = nullptr;
  // Shared ownership keeps the fake alive after the model lets go of it, so tests can still fire
  // its late callbacks.
  std::shared_ptr<FakeSession> session;

  explicit Running(const std::string& id = "s1") {
    h.enroll();
    m = &h.make();
    h.signaling->onState(true, std::nullopt);
    // Cleared after going online, so that sent holds only what the session causes.
    h.signaling->sent.clear();
    h.signaling->onMessage(viewerReady(id));
    session = h.sessions.back();
  }
};

}  // namespace

TEST(ModelSession, AcceptingAViewerStartsASessionWithTheAnnouncedServersAndSurface) {
  ModelHarness h;
  h.enroll();
  auto& m = h.make();
  // A leftover error, so that the check further down shows that accepting a viewer clears it.
  m.errorMessage.set("an older sentence");
  h.journal.clear();
  auto announcement = viewerReady("s1");
  h.signaling->onMessage(announcement);

  // The order matters: permissions are read and power management is told before the session is
  // created and started.
  EXPECT_THAT(h.journal, ElementsAre("read.screen", "read.accessibility", "power.sessionStarted",
                                     "create.session", "session.start"));
  ASSERT_EQ(h.sessions.size(), 1u);
  EXPECT_EQ(h.sessions[0]->iceServers, announcement["iceServers"]);
  EXPECT_EQ(h.sessions[0]->surface, announcement["surface"]);
  EXPECT_EQ(m.activeSessionID(), "s1");
  EXPECT_EQ(h.signaling->activeSessionID, "s1");
  EXPECT_EQ(m.viewerCountry(), "DE");
  EXPECT_FALSE(m.errorMessage());
  // Having an identifier is not the same as being active: that waits until the session reports
  // that it is connected.
  EXPECT_FALSE(m.sessionActive());
  EXPECT_TRUE(h.signaling->sent.empty()) << "accepting sends nothing by itself";
  EXPECT_FALSE(m.updater().canInstall()) << "no update while a session is starting";
}

TEST(ModelSession, ViewerMembersOfTheWrongShapeAreHandedOnAsAbsent) {
  struct Row {
    const char* name;
    json::Value announcement;
    std::optional<std::string> country;
  } rows[] = {
      {"no viewer, servers or surface",
       {{"type", "viewer-ready"}, {"sessionID", "s1"}, {"lifecycleVersion", 1}},
       std::nullopt},
      {"viewer is a string",
       {{"type", "viewer-ready"}, {"sessionID", "s1"}, {"lifecycleVersion", 1}, {"viewer", "DE"}},
       std::nullopt},
      {"country is a number",
       {{"type", "viewer-ready"},
        {"sessionID", "s1"},
        {"lifecycleVersion", 1},
        {"viewer", {{"country", 49}}}},
       std::nullopt},
      {"three-letter country is kept (only the summary checks it)",
       {{"type", "viewer-ready"},
        {"sessionID", "s1"},
        {"lifecycleVersion", 1},
        {"viewer", {{"country", "DEU"}}}},
       "DEU"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    ModelHarness h;
    h.enroll();
    auto& m = h.make();
    h.signaling->onMessage(r.announcement);
    ASSERT_EQ(h.sessions.size(), 1u);
    EXPECT_EQ(m.viewerCountry(), r.country);
    if (!r.announcement.contains("iceServers")) {
      // Missing servers and surface reach the session as JSON null, not as an empty array or
      // object.
      EXPECT_TRUE(h.sessions[0]->iceServers.is_null());
      EXPECT_TRUE(h.sessions[0]->surface.is_null());
    }
  }
}

TEST(ModelSession, AnnouncementsForTheRunningSessionOrOfAnotherVersionChangeNothing) {
  // In turn: the identifier already running, no version at all, and the version as text instead of
  // a number.
  for (auto announcement :
       {viewerReady("s1"), json::Value{{"type", "viewer-ready"}, {"sessionID", "s2"}},
        json::Value{{"type", "viewer-ready"}, {"sessionID", "s2"}, {"lifecycleVersion", "1"}}}) {
    SCOPED_TRACE(announcement.dump());
    Running r;
    r.h.signaling->onMessage(announcement);
    EXPECT_EQ(r.h.sessions.size(), 1u);
    EXPECT_EQ(r.session->stops, 0);
    EXPECT_EQ(r.m->activeSessionID(), "s1");
  }
}

TEST(ModelSession, ANewViewerReplacesTheRunningSessionWithoutTellingTheService) {
  CapturingLogSink logs;
  Running r;
  r.h.signaling->onMessage(viewerReady("s2"));
  // The old session is stopped exactly once, and its replacement is started in the same call,
  // without running the executor.
  EXPECT_EQ(r.session->stops, 1);
  ASSERT_EQ(r.h.sessions.size(), 2u);
  EXPECT_EQ(r.h.sessions[1]->starts, 1);
  EXPECT_EQ(r.m->activeSessionID(), "s2");
  EXPECT_TRUE(r.h.signaling->sent.empty());
  EXPECT_TRUE(logs.contains("Vorlan session s1 session.replaced "));

  // The replaced session's late callbacks reach nothing.
  r.session->onSignal(json::Value{{"type", "offer"}, {"sdp", "v=0"}});
  // If the model did not check which session is calling, this end would stop s2.
  r.session->onEnd("session.failed", "gone", "media-failed");
  // Callbacks are deferred, so without this step the checks below would pass without testing
  // anything.
  r.h.executor.runPending();
  EXPECT_TRUE(r.h.signaling->sent.empty());
  EXPECT_EQ(r.m->activeSessionID(), "s2");
  EXPECT_EQ(r.h.sessions[1]->stops, 0);
}

TEST(ModelSession, WhilePausedAViewerEndsTheRunningSessionAndGetsOnlyTheAccessState) {
  Running r;
  r.m->remoteAccessPaused.set(true);
  // Access states may already have been sent by now, so the test compares with this count and not
  // with zero.
  int accessStates = r.h.signaling->accessStates;
  r.h.signaling->onMessage(viewerReady("s2"));
  EXPECT_EQ(r.session->stops, 1);
  EXPECT_EQ(r.h.sessions.size(), 1u);
  EXPECT_EQ(r.h.signaling->accessStates, accessStates + 1);
  EXPECT_TRUE(r.h.signaling->sent.empty());
  EXPECT_FALSE(r.m->activeSessionID());
}

TEST(ModelSession, AnswersAndCandidatesReachOnlyTheActiveSession) {
  Running r;
  json::Value answer{{"type", "answer"}, {"sessionID", "s1"}, {"sdp", "v=0"}};
  json::Value candidate{{"type", "ice-candidate"}, {"sessionID", "s1"}, {"candidate", "candidate:1"}};
  r.h.signaling->onMessage(answer);
  r.h.signaling->onMessage(candidate);
  r.h.signaling->onMessage(json::Value{{"type", "answer"}, {"sessionID", "other"}, {"sdp", "v=0"}});
  r.h.signaling->onMessage(json::Value{{"type", "ice-candidate"}, {"sessionID", ""}});
  // Messages are handed over whole and in order; those with a foreign or empty identifier are left
  // out.
  EXPECT_THAT(r.session->signals, ElementsAre(answer, candidate));
}

TEST(ModelSession, SessionMessagesGoOutLaterWithTheSessionIdentifier) {
  Running r;
  // The session supplies an identifier of its own here, and the model must overwrite it with the
  // one it accepted.
  r.session->onSignal(json::Value{{"type", "offer"}, {"sdp", "v=0"}, {"sessionID", "forged"}});
  EXPECT_TRUE(r.h.signaling->sent.empty()) << "deferred to a later main-thread task";
  r.h.executor.runPending();
  ASSERT_EQ(r.h.signaling->sent.size(), 1u);
  EXPECT_EQ(r.h.signaling->sent[0], (json::Value{{"type", "offer"}, {"sdp", "v=0"}, {"sessionID", "s1"}}));
}

TEST(ModelSession, ConnectedAndDisconnectedStates) {
  CapturingLogSink logs;
  Running r;
  r.session->onState(true, std::nullopt);
  EXPECT_FALSE(r.m->sessionActive());
  r.h.executor.runPending();
  EXPECT_TRUE(r.m->sessionActive());
  EXPECT_EQ(r.m->phase().kind, AgentPhase::Kind::inSession);
  EXPECT_TRUE(logs.contains("Vorlan session s1 session.started "));

  // Losing the connection clears the active flag and shows the sentence, but neither stops the
  // session nor forgets its identifier.
  r.session->onState(false, "The connection dropped.");
  r.h.executor.runPending();
  EXPECT_FALSE(r.m->sessionActive());
  EXPECT_EQ(r.m->errorMessage(), "The connection dropped.");
  EXPECT_EQ(r.m->activeSessionID(), "s1") << "a disconnected session keeps running";
  EXPECT_EQ(r.session->stops, 0);
}

TEST(ModelSession, EveryWayASessionEnds) {
  struct Row {
    const char* cause;
    std::function<void(Running&)> end;
    std::string event;
    // Text expected right after the event name in the log. It can differ from the code for the
    // service: sleep is logged as "sleep" but sent as "host-asleep".
    std::string logReason;
    std::optional<std::string> code;  // what the service receives as "reason"
    // False for the two causes that arrive as messages from the service, which gets no end message
    // back.
    bool toldService;
  } rows[] = {
      {"disconnect button",
       [](Running& r) { r.m->endSession("session.hostStopped", std::nullopt, std::nullopt, true); },
       "session.hostStopped", "", std::nullopt, true},
      {"application terminating", [](Running& r) { r.h.events.terminate(); }, "session.hostStopped", "",
       std::nullopt, true},
      {"system going to sleep", [](Running& r) { r.h.events.willSleep(); }, "session.failed", "sleep",
       "host-asleep", true},
      {"signalling lost for 8 seconds",
       [](Running& r) {
         r.h.signaling->onState(false, std::nullopt);
         // The session is not ended when signalling drops but once the connection has been away
         // for 8 seconds.
         r.h.executor.advance(8000ms);
       },
       "session.failed", "signaling-timeout", "signaling-timeout", true},
      {"the session's own end",
       [](Running& r) {
         r.session->onEnd("session.failed", "The connection to the browser failed.", "media-failed");
         r.h.executor.runPending();
       },
       "session.failed", "The connection to the browser failed.", "media-failed", true},
      {"a new viewer", [](Running& r) { r.h.signaling->onMessage(viewerReady("s2")); }, "session.replaced",
       "", std::nullopt, false},
      {"the service ends it",
       [](Running& r) {
         r.h.signaling->onMessage(json::Value{{"type", "session.expired"}, {"sessionID", "s1"}});
       },
       "session.expired", "", std::nullopt, false},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.cause);
    CapturingLogSink logs;
    Running r;
    // Connecting first makes the later check that the session is no longer active meaningful.
    r.session->onState(true, std::nullopt);
    r.h.executor.runPending();
    row.end(r);
    EXPECT_EQ(r.session->stops, 1);
    EXPECT_FALSE(r.m->sessionActive());
    // In the new viewer row s2 is already active and has a country of its own, so the country must
    // be gone only when no session is left.
    if (!r.m->activeSessionID()) {
      EXPECT_FALSE(r.m->viewerCountry());
    }
    EXPECT_TRUE(logs.contains("Vorlan session s1 " + row.event + " " + row.logReason)) << logs.lines().back();
    std::vector<json::Value> endMessages;
    // Filtered by type, because ending a session may send other messages as well.
    for (auto& sent : r.h.signaling->sent)
      if (sent["type"] == row.event) endMessages.push_back(sent);
    if (row.toldService) {
      json::Value expected{{"type", row.event}, {"sessionID", "s1"}};
      // Without a code the member is left out altogether; the exact comparison would fail on a
      // null reason.
      if (row.code) expected["reason"] = *row.code;
      EXPECT_THAT(endMessages, ElementsAre(expected));
    } else {
      EXPECT_TRUE(endMessages.empty());
    }
  }
}

TEST(ModelSession, TheSessionsOwnEndShowsItsSentence) {
  Running r;
  r.session->onEnd("session.expired", "The session ended after its 10-hour limit.", "duration-limit");
  r.h.executor.runPending();
  // The second argument of onEnd is the sentence for the user. The third is the code for the
  // service and is not shown here.
  EXPECT_EQ(r.m->errorMessage(), "The session ended after its 10-hour limit.");
  EXPECT_FALSE(r.m->activeSessionID());
}

TEST(ModelSession, AnEndForAnotherIdentifierIsIgnored) {
  Running r;
  r.h.signaling->onMessage(json::Value{{"type", "session.expired"}, {"sessionID", "s9"}});
  EXPECT_EQ(r.session->stops, 0);
  EXPECT_EQ(r.m->activeSessionID(), "s1");
}

TEST(ModelSession, CallbacksAfterTheEndOrAfterTheModelReachNothing) {
  Running r;
  // The last argument is false, so the service is not told, and anything in sent could only come
  // from the late callbacks.
  r.m->endSession("session.hostStopped", std::nullopt, std::nullopt, false);
  r.session->onState(true, std::nullopt);
  r.session->onSignal(json::Value{{"type", "session.started"}});
  r.h.executor.runPending();
  EXPECT_FALSE(r.m->sessionActive());
  EXPECT_TRUE(r.h.signaling->sent.empty());

  Running gone;
  // A second reference, so that the session and its callbacks outlive the model.
  auto session = gone.session;
  gone.h.model.reset();
  session->onEnd("session.failed", "x", "media-failed");
  session->onSignal(json::Value{{"type", "offer"}});
  // Both callbacks were fired after the model was destroyed, and this runs whatever they left
  // queued.
  gone.h.executor.runPending();  // must not touch the destroyed model
  // Getting here without a crash is the whole check.
  SUCCEED();
}

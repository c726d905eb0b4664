/*
 * Covers AgentModel apart from account operations: the order of its creation, values read from
 * settings, connection state, permissions, viewer announcements, sleep, updates and pausing. The
 * harness stands in for the model's surroundings and notes their calls in a journal, while tests
 * invoke the signaling and system callbacks by hand and move time through the executor. Stored
 * settings, enrollment and permission flags are set before make(), because the model reads them
 * and may connect while it is being created. Tests that care about later steps clear the journal
 * first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ModelFakes.h"
#include "VorlanCore/Log.h"

using namespace vorlan;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using vorlan::fakes::ModelHarness;

// ElementsAre compares the whole journal, so an extra step fails as well as a moved one. The pause
// and permission values reach signaling before signaling.connect, so a connection doesn't begin
// with values that are out of date.
TEST(AgentModelCreation, StepsRunInOrder) {
  ModelHarness h;
  // Without a stored enrollment there would be no signaling.connect step.
  h.enroll();
  h.make();
  EXPECT_THAT(
      h.journal,
      ElementsAre("create.power", "create.updater", "activity:Vorlan keeps its connection alive",
                  "create.signaling", "create.enrollment:https://localhost:8443", "observe.terminate",
                  "observe.sigterm", "read.screen", "read.accessibility", "signaling.paused",
                  "signaling.permissions", "observe.sleep", "observe.wake", "signaling.connect",
                  "power.paused", "power.enrolled", "power.update", "read.openAtLogin", "updater.start"));
}

TEST(AgentModelCreation, InitialValuesFromSettings) {
  // setup runs before the model exists. An empty store falls back to the host's name and to false
  // for both flags; a rollback adds a notice and leaves the rest at those defaults.
  struct Row {
    const char* name;
    std::function<void(ModelHarness&)> setup;
    std::string deviceName;
    bool paused, declined, notice;
  } rows[] = {
      {"empty store", [](ModelHarness&) {}, "test-host", false, false, false},
      {"stored values",
       [](ModelHarness& h) {
         h.settings.setString(SettingsKeys::deviceName, "Studio");
         h.settings.setBool(SettingsKeys::remoteAccessPaused, true);
         h.settings.setBool(SettingsKeys::openAtLoginDeclined, true);
       },
       "Studio", true, true, false},
      {"after a rollback", [](ModelHarness& h) { h.afterRollback = true; }, "test-host", false, false, true},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    ModelHarness h;
    r.setup(h);
    auto& m = h.make();
    EXPECT_EQ(m.deviceName(), r.deviceName);
    EXPECT_EQ(m.remoteAccessPaused(), r.paused);
    EXPECT_EQ(m.openAtLoginDeclined(), r.declined);
    EXPECT_EQ(m.notice().has_value(), r.notice);
    EXPECT_EQ(m.openAtLogin(), LoginItemStatus::enabled);
    EXPECT_FALSE(m.isOnline());
    EXPECT_EQ(m.phase().kind, AgentPhase::Kind::notAdded);
  }
}

TEST(AgentModel, EnrollmentNeedsBothIdentifierAndCredential) {
  ModelHarness h;
  auto& m = h.make();
  // Creation may have read credentials already, so the check is on the difference.
  int readsBefore = h.credentials->reads;
  EXPECT_FALSE(m.isEnrolled());
  EXPECT_EQ(h.credentials->reads, readsBefore) << "an empty identifier must not read the keychain";

  ModelHarness stale;  // identifier without a credential
  stale.settings.setString(SettingsKeys::deviceID, "dev-1");
  auto& s = stale.make();
  EXPECT_FALSE(s.isEnrolled());
  EXPECT_EQ(s.phase().kind, AgentPhase::Kind::notAdded);
  EXPECT_TRUE(stale.signaling->connects.empty());
  // Asking to connect with half an enrollment gives a sentence to show and still opens no
  // connection.
  s.connect();
  EXPECT_EQ(s.errorMessage(), "Add this Mac to your account first.");
  EXPECT_TRUE(stale.signaling->connects.empty());
}

TEST(AgentModel, ConnectsWithTheStoredCredentialAndGoesOnlineOnHostReady) {
  ModelHarness h;
  h.enroll("dev-9", "secret-token");
  auto& m = h.make();
  ASSERT_EQ(h.signaling->connects.size(), 1u);
  EXPECT_EQ(h.signaling->connects[0], (std::pair<std::string, std::string>{"dev-9", "secret-token"}));
  EXPECT_EQ(m.phase().kind, AgentPhase::Kind::offline);
  // The model goes online on this callback, not on its own call to connect. Going online also
  // sends the access state once and ends with a host.reachability message.
  h.signaling->onState(true, std::nullopt);
  EXPECT_TRUE(m.isOnline());
  EXPECT_EQ(m.phase().kind, AgentPhase::Kind::ready);
  EXPECT_EQ(h.signaling->accessStates, 1);
  ASSERT_FALSE(h.signaling->sent.empty());
  EXPECT_EQ(h.signaling->sent.back()["type"], "host.reachability");
  h.signaling->onState(false, "The connection to Vorlan was lost.");
  EXPECT_FALSE(m.isOnline());
  EXPECT_EQ(m.errorMessage(), "The connection to Vorlan was lost.");
}

TEST(AgentModel, ObserversHearEveryChangeAndOnlyChanges) {
  ModelHarness h;
  auto& m = h.make();
  int changes = 0;
  // Three assignments follow but two changes are counted, because setting showingSettings to true
  // again alters nothing. The token is what ends the observation later.
  int token = m.observe([&] { ++changes; });
  m.showingSettings.set(true);
  m.showingSettings.set(true);
  m.deviceName.set("Other");
  EXPECT_EQ(changes, 2);
  m.unobserve(token);
  m.showingSettings.set(false);
  EXPECT_EQ(changes, 2);
}

TEST(AgentModel, OpenAtLoginDeclinedIsStoredOnEveryAssignment) {
  ModelHarness h;
  auto& m = h.make();
  m.openAtLoginDeclined.set(true);
  EXPECT_EQ(h.settings.boolean(SettingsKeys::openAtLoginDeclined), true);
  // Deleting the stored value behind the model's back shows that the next assignment writes it
  // again although the model's value is the same. Skipping equal values, as is done for observers,
  // would lose it here.
  h.settings.remove(SettingsKeys::openAtLoginDeclined);
  m.openAtLoginDeclined.set(true);  // unchanged value, stored again
  EXPECT_EQ(h.settings.boolean(SettingsKeys::openAtLoginDeclined), true);
}

TEST(AgentModel, SleepWithoutSessionSendsNothingButSleepsTheConnection) {
  ModelHarness h;
  h.enroll();
  h.make();
  // Drops the creation steps, so that the journal holds just what sleep causes.
  h.journal.clear();
  h.events.willSleep();
  EXPECT_THAT(h.journal, ElementsAre("signaling.sleep"));
  EXPECT_TRUE(h.signaling->sent.empty());
  h.journal.clear();
  h.events.didWake();
  EXPECT_THAT(h.journal, ElementsAre("signaling.wake", "power.update"));
}

TEST(AgentModel, SigtermQuitsEvenAfterTheModelIsGone) {
  ModelHarness h;
  h.make();
  // Copied so that it can be called once the model is destroyed. The handler must therefore reach
  // the quit request without going through the model.
  auto sigterm = h.events.sigterm;
  h.model.reset();
  sigterm();
  EXPECT_EQ(h.events.terminateRequests, 1);
}

TEST(AgentModel, HeartbeatEveryFifteenSeconds) {
  ModelHarness h;
  h.make();
  // One millisecond short of the first beat, which pins the period to exactly 15 seconds.
  h.executor.advance(14999ms);
  EXPECT_EQ(h.signaling->heartbeats, 0);
  h.executor.advance(1ms);
  EXPECT_EQ(h.signaling->heartbeats, 1);
  int updates = h.power->updates;
  // Four more periods give beats two to five, with one power update for each.
  h.executor.advance(15000ms * 4);
  EXPECT_EQ(h.signaling->heartbeats, 5);
  EXPECT_EQ(h.power->updates, updates + 4);
}

TEST(AgentModel, PermissionWatchPollsOnlyWhileOneIsMissing) {
  vorlan::CapturingLogSink logs;
  ModelHarness h;
  // Missing from the start, so the watch is already running once the model is created.
  h.screen = false;
  h.enroll();
  auto& m = h.make();
  EXPECT_EQ(m.phase().kind, AgentPhase::Kind::needsPermission);
  EXPECT_FALSE(h.signaling->screen);
  h.executor.advance(3000ms);
  EXPECT_FALSE(m.screenPermission());
  h.screen = true;
  // The grant has to be noticed within a second and passed on to signaling, without a restart or a
  // call from outside.
  h.executor.advance(1000ms);
  EXPECT_TRUE(m.screenPermission());
  EXPECT_TRUE(h.signaling->screen);
  EXPECT_TRUE(logs.contains("Vorlan permission state: screen=true accessibility=true"));
  // The watch stopped: further reads happen only on the 15-second heartbeat.
  h.journal.clear();
  // The clock stands at 4 seconds and moves to 9, short of the heartbeat at 15, so a permission
  // read in the journal could come just from a watch that kept running.
  h.executor.advance(5000ms);
  EXPECT_TRUE(h.journal.empty());
}

TEST(AgentModel, PermissionRefusalClearsOnlyItsOwnSentence) {
  ModelHarness h;
  h.screen = false;
  h.enroll();
  auto& m = h.make();
  m.errorMessage.set(AgentModel::permissionRefusal);
  h.screen = true;
  m.refreshPermissions();
  EXPECT_FALSE(m.errorMessage());

  // Takes the permission away again so that the next refresh sees it return, as the first one did.
  // This time the message on show is a different one and must stay.
  h.screen = false;
  m.refreshPermissions();
  m.errorMessage.set("Something else.");
  h.screen = true;
  m.refreshPermissions();
  EXPECT_EQ(m.errorMessage(), "Something else.");
}

TEST(AgentModel, ViewerRefusedWithoutPermissions) {
  ModelHarness h;
  h.accessibility = false;
  h.enroll();
  auto& m = h.make();
  h.signaling->onMessage(json::Value{{"type", "viewer-ready"}, {"sessionID", "s1"}, {"lifecycleVersion", 1}});
  EXPECT_EQ(m.errorMessage(), AgentModel::permissionRefusal);
  // onState was not called, so no reachability message was sent and the refusal is the sole entry.
  // It names the session, so the other side knows which one failed.
  ASSERT_EQ(h.signaling->sent.size(), 1u);
  EXPECT_EQ(h.signaling->sent[0],
            (json::Value{{"type", "session.failed"}, {"sessionID", "s1"}, {"reason", "permissions"}}));
  EXPECT_FALSE(m.activeSessionID());
}

TEST(AgentModel, ViewerAnnouncementsThatAreIgnored) {
  // An announcement needs a non-empty sessionID and a lifecycleVersion that is the integer 1. A
  // missing version, 2 and the floating-point 1.0 are all passed over, although 1.0 equals 1 as a
  // number.
  for (auto msg : {json::Value{{"type", "viewer-ready"}, {"sessionID", "s1"}},
                   json::Value{{"type", "viewer-ready"}, {"sessionID", "s1"}, {"lifecycleVersion", 2}},
                   json::Value{{"type", "viewer-ready"}, {"sessionID", "s1"}, {"lifecycleVersion", 1.0}},
                   json::Value{{"type", "viewer-ready"}, {"sessionID", ""}, {"lifecycleVersion", 1}},
                   json::Value{{"type", "viewer-ready"}, {"lifecycleVersion", 1}}}) {
    SCOPED_TRACE(msg.dump());
    ModelHarness h;
    // With a permission missing, an accepted announcement would be answered with session.failed,
    // as in the test above. Nothing sent therefore means the announcement was ignored.
    h.accessibility = false;
    h.enroll();
    h.make();
    h.signaling->onMessage(msg);
    EXPECT_TRUE(h.signaling->sent.empty());
  }
}

TEST(AgentModel, PausedViewerGetsTheAccessStateAlone) {
  ModelHarness h;
  h.settings.setBool(SettingsKeys::remoteAccessPaused, true);
  h.enroll();
  h.make();
  h.signaling->onMessage(json::Value{{"type", "viewer-ready"}, {"sessionID", "s1"}, {"lifecycleVersion", 1}});
  EXPECT_EQ(h.signaling->accessStates, 1);
  EXPECT_TRUE(h.signaling->sent.empty());
}

TEST(AgentModel, UpdaterMayInstallOnlyWhenIdle) {
  ModelHarness h;
  auto& m = h.make();
  // The model supplies this check to the updater. It closes while an operation runs, while a code
  // is waiting and while a session is active, and opens again when the cause is gone.
  auto& canInstall = m.updater().canInstall;
  EXPECT_TRUE(canInstall());
  m.isWorking.set(true);
  EXPECT_FALSE(canInstall());
  m.isWorking.set(false);
  m.pendingCode.set(EnrollmentCode{"d", "U", 600, 5});
  EXPECT_FALSE(canInstall());
  m.pendingCode.set(std::nullopt);
  m.sessionActive.set(true);
  EXPECT_FALSE(canInstall());
  // Copied because the updater is reached through the model, which is destroyed next. A check that
  // outlives the model must answer false instead of reading it.
  auto gate = canInstall;
  h.model.reset();
  EXPECT_FALSE(gate());
}

TEST(AgentModel, SessionSummary) {
  // Knows a single country, so "DEU" and "ZZ" find no name and the location sentence is left out
  // instead of showing the bare code.
  auto region = [](const std::string& c) -> std::optional<std::string> {
    return c == "DE" ? std::optional<std::string>("Germany") : std::nullopt;
  };
  struct Row {
    std::string email;
    std::optional<std::string> country;
    const char* expected;
  } rows[] = {
      {"a@b.c", std::nullopt, "a@b.c is viewing and controlling this Mac from a browser."},
      {"", std::nullopt, "A browser signed in to your account is viewing and controlling this Mac."},
      {"a@b.c", "DE", "a@b.c is viewing and controlling this Mac from a browser. Location: Germany."},
      {"a@b.c", "DEU", "a@b.c is viewing and controlling this Mac from a browser."},
      {"a@b.c", "ZZ", "a@b.c is viewing and controlling this Mac from a browser."},
  };
  for (auto& r : rows) EXPECT_EQ(AgentModel::sessionSummary(r.email, r.country, region), r.expected);
}

TEST(AgentModel, PauseAndResume) {
  ModelHarness h;
  h.enroll();
  auto& m = h.make();
  h.signaling->onState(true, std::nullopt);
  // Going online has already sent the access state once, so the toggles are counted from here.
  int accessStates = h.signaling->accessStates;
  // One call has to update the model, the stored setting, signaling and power, and announce the
  // new access state.
  m.toggleRemoteAccess();
  EXPECT_TRUE(m.remoteAccessPaused());
  EXPECT_EQ(h.settings.boolean(SettingsKeys::remoteAccessPaused), true);
  EXPECT_TRUE(h.signaling->paused);
  EXPECT_TRUE(h.power->paused);
  EXPECT_EQ(h.signaling->accessStates, accessStates + 1);
  EXPECT_EQ(m.phase().kind, AgentPhase::Kind::paused);
  m.toggleRemoteAccess();
  EXPECT_FALSE(m.remoteAccessPaused());
  EXPECT_EQ(h.settings.boolean(SettingsKeys::remoteAccessPaused), false);
  EXPECT_FALSE(h.signaling->paused);
  EXPECT_EQ(h.signaling->accessStates, accessStates + 2);
  // Ready again without another onState call, so pausing left the connection online.
  EXPECT_EQ(m.phase().kind, AgentPhase::Kind::ready);
}

/*
 * Drives the account side of AgentModel: adding the Mac with a browser code, allowing or refusing
 * the account that answered, then reporting, removing, replacing the key and being revoked. HTTP
 * answers are queued before the call that uses them and are handed out in order, so the order of
 * reply() calls must match the order of requests. Queued work and timers move when a test runs the
 * executor, which lets it look at the model both before and after an answer. Results are checked
 * in the model's own values, in stored settings and credentials, and in the connections made
 * through signaling.
 */
#include <gtest/gtest.h>

#include "ModelFakes.h"
#include "VorlanCore/Log.h"

using namespace vorlan;
using namespace std::chrono_literals;
using vorlan::fakes::ModelHarness;

namespace {

// The interval of 5 sets the polling times the tests rely on, at 5 and 10 seconds. The space in
// the user code is there so that its escaping in the opened address can be seen.
const char* kCode = R"({"device_code":"dc-1","user_code":"ABCD EFGH","expires_in":600,"interval":5})";
// newAccount decides whether Allow works at once or after a ten-second countdown.
std::string computerBody(bool newAccount) {
  return std::string(
             R"({"deviceID":"dev-7","deviceToken":"tok-7","accountEmail":"owner@example.com","newAccount":)") +
         (newAccount ? "true}" : "false}");
}

// Runs the flow to the confirm card.
void toConfirming(ModelHarness& h, bool newAccount) {
  // Three answers for three requests: the code, a poll that is still pending at 5 seconds, and the
  // approval at 10 seconds. The approval arrives at the very end of the advance, so no uptime has
  // passed on the confirm card when this returns. Tests that count requests start from these
  // three.
  h.http->reply(200, kCode);
  h.http->reply(400, R"({"error":"authorization_pending"})");
  h.http->reply(200, computerBody(newAccount));
  h.model->addToAccount();
  h.executor.runPending();
  h.executor.advance(10s);
}

// The body must be a JSON object with a string "name".
std::string bodyName(const HttpRequest& r) {
  return json::parseObject(r.body)->at("name").get<std::string>();
}

}  // namespace

TEST(AddToAccount, FullFlowToOnline) {
  ModelHarness h;
  auto& m = h.make();
  // The surrounding whitespace must be gone from the request, and from the model and settings once
  // the Mac is added.
  m.deviceName.set("  Studio Mac \n");
  h.http->reply(200, kCode);
  m.addToAccount();
  EXPECT_TRUE(m.isWorking());
  // Until this runs, the model is merely marked busy; the code arrives with the queued work.
  h.executor.runPending();
  ASSERT_TRUE(m.pendingCode());
  EXPECT_FALSE(m.isWorking()) << "the waiting card is not busy";
  EXPECT_EQ(m.phase().kind, AgentPhase::Kind::waiting);
  // Installing an update now would interrupt an enrollment whose code is already on show.
  EXPECT_FALSE(m.updater().canInstall());
  ASSERT_EQ(h.openedURLs.size(), 1u);
  EXPECT_EQ(h.openedURLs[0], "https://localhost:8444/device?user_code=ABCD%20EFGH");
  EXPECT_EQ(bodyName(h.http->requests[0]), "Studio Mac");

  h.http->reply(200, computerBody(false));
  // One polling interval, so the first poll collects the approval.
  h.executor.advance(5s);
  EXPECT_EQ(m.phase().kind, AgentPhase::Kind::confirming);
  EXPECT_EQ(h.activations, 1);
  // An existing account has no countdown, so the next call takes effect immediately.
  EXPECT_EQ(m.allowCountdown(h.executor.monotonicNow()), 0);
  // The executor isn't run after this: the id, settings, token and connection must be in place
  // when the call returns.
  m.allowPendingComputer();
  EXPECT_EQ(m.deviceID(), "dev-7");
  EXPECT_EQ(m.deviceName(), "Studio Mac");
  EXPECT_EQ(h.settings.string(SettingsKeys::deviceID), "dev-7");
  EXPECT_EQ(h.settings.string(SettingsKeys::accountEmail), "owner@example.com");
  EXPECT_EQ(h.settings.string(SettingsKeys::deviceName), "Studio Mac");
  EXPECT_EQ((h.credentials->items[{KeychainStore::deviceService, "dev-7"}]), "tok-7");
  ASSERT_FALSE(h.signaling->connects.empty());
  EXPECT_EQ(h.signaling->connects.back(), (std::pair<std::string, std::string>{"dev-7", "tok-7"}));
  EXPECT_TRUE(h.power->enrolled);
  // Connecting isn't being online. The phase stays offline until signaling reports its state
  // through onState.
  EXPECT_EQ(m.phase().kind, AgentPhase::Kind::offline);
}

TEST(AddToAccount, NamesTrimmedAndCutByCharacters) {
  EXPECT_EQ(AgentModel::enrollmentName(" \t\n "), "");
  EXPECT_EQ(AgentModel::enrollmentName(std::string(100, 'a')), std::string(80, 'a'));
  // 79 ASCII characters and then "é" (two bytes) and more: the cut keeps "é" whole.
  auto name = std::string(79, 'a') + "\xc3\xa9" + "zzz";
  // The kept name is 80 characters but 81 bytes, so a cut at 80 bytes would leave half of the last
  // character. In the next line that character is the 81st and is dropped whole.
  EXPECT_EQ(AgentModel::enrollmentName(name), std::string(79, 'a') + "\xc3\xa9");
  EXPECT_EQ(AgentModel::enrollmentName(std::string(80, 'b') + "\xc3\xa9"), std::string(80, 'b'));

  ModelHarness h;
  auto& m = h.make();
  // A name that is empty after trimming stops the flow before it turns busy or sends a request.
  m.deviceName.set("   ");
  m.addToAccount();
  EXPECT_FALSE(m.isWorking());
  EXPECT_TRUE(h.http->requests.empty());
}

TEST(AddToAccount, FailuresShowTheirSentenceAndClearBusy) {
  // startStatus answers the request for a code, and pollBody answers the first poll with status
  // 400, where the error text decides the sentence.
  struct Row {
    int startStatus;
    const char* pollBody;  // nullptr: start fails
    const char* sentence;
  } rows[] = {
      {429, nullptr, "Too many attempts. Wait a minute and try again."},
      {500, nullptr, "Couldn't add this Mac. Try again."},
      {200, R"({"error":"expired_token"})", "The code expired. Start again."},
      {200, R"({"error":"access_denied"})", "Approval was declined in the browser."},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.sentence);
    // Declared before the harness so that it is in place when the model is created and is
    // destroyed after it.
    CapturingLogSink logs;
    ModelHarness h;
    auto& m = h.make();
    h.http->reply(r.startStatus, r.startStatus == 200 ? kCode : "");
    if (r.pollBody) h.http->reply(400, r.pollBody);
    m.addToAccount();
    // Six seconds reaches the poll at 5 but not the next one at 10, so one poll answer is enough.
    h.executor.advance(6s);
    EXPECT_EQ(m.errorMessage(), r.sentence);
    EXPECT_FALSE(m.isWorking());
    EXPECT_FALSE(m.pendingCode());
    EXPECT_FALSE(m.enrollmentRunning());
    EXPECT_EQ(m.phase().kind, AgentPhase::Kind::notAdded);
    EXPECT_TRUE(logs.contains("Vorlan add to account failed: "));
  }
}

TEST(AddToAccount, CancelWithdrawsTheCodeAndDropsLateResults) {
  ModelHarness h;
  auto& m = h.make();
  h.http->reply(200, kCode);
  m.addToAccount();
  h.executor.runPending();
  ASSERT_TRUE(m.pendingCode());
  // The next request is the withdrawal, so it receives this approval as its answer. No computer
  // may come up for confirmation from it.
  h.http->reply(200, computerBody(false));
  m.cancelAddToAccount();
  // Long enough for six polling intervals. The count of two requests below, the code and the
  // DELETE, shows that polling has stopped.
  h.executor.advance(30s);
  EXPECT_FALSE(m.pendingCode());
  EXPECT_FALSE(m.pendingComputer());
  ASSERT_EQ(h.http->requests.size(), 2u);
  EXPECT_EQ(h.http->requests[1].method, "DELETE");
  EXPECT_EQ(h.http->requests[1].url.path, "/api/enrollment");
}

TEST(AllowCountdown, NewAccountWaitsTenSecondsOfUptimeWhateverTheWallClockSays) {
  ModelHarness h;
  auto& m = h.make();
  toConfirming(h, true);
  ASSERT_TRUE(m.pendingComputer());
  auto start = m.confirmationStarted();
  EXPECT_EQ(m.allowCountdown(start), 10);
  // The remaining time is rounded up: with half a second left it shows 1, so 0 appears no sooner
  // than Allow works.
  EXPECT_EQ(m.allowCountdown(start + 9500ms), 1);
  EXPECT_EQ(m.allowCountdown(start + 10s), 0);
  h.executor.setWallTime(h.executor.wallNow() + std::chrono::hours(1));
  m.allowPendingComputer();
  EXPECT_TRUE(m.pendingComputer()) << "setting the clock must not skip the countdown";
  // Uptime moves here for the first time since the card appeared, by exactly the ten seconds
  // needed.
  h.executor.advance(10s);
  m.allowPendingComputer();
  EXPECT_FALSE(m.pendingComputer());
  EXPECT_EQ(m.deviceID(), "dev-7");
}

// By this point the server has already issued the device and its token. If the token can't be
// stored, the Mac could not sign in with it later, so the model deletes the device on the server
// and keeps no id locally.
TEST(AllowPendingComputer, KeychainFailureRemovesTheDeviceAndStaysNotAdded) {
  ModelHarness h;
  auto& m = h.make();
  toConfirming(h, false);
  h.credentials->failWrites = true;
  h.http->reply(204);
  m.allowPendingComputer();
  h.executor.runPending();
  EXPECT_EQ(m.errorMessage(), "Couldn't save this Mac's sign-in key in Keychain. Try again.");
  EXPECT_EQ(m.deviceID(), "");
  EXPECT_EQ(h.http->requests.back().method, "DELETE");
  EXPECT_EQ(h.http->requests.back().url.path, "/api/devices/dev-7");
  EXPECT_EQ(m.phase().kind, AgentPhase::Kind::notAdded);
}

TEST(RefusePendingComputer, Outcomes) {
  // The card stays open just where a report could not be delivered, so that the person can try
  // again. An unknown device (401) counts as not added. Without a report the card closes even if
  // the server's removal fails.
  struct Row {
    const char* name;
    bool report;
    std::function<void(fakes::FakeHttpTransport&)> reply;
    bool stillPending;
    std::optional<std::string> notice, error;
  } rows[] = {
      {"reported", true, [](auto& t) { t.reply(204); }, false,
       "Reported. This Mac wasn't added, and Vorlan will review that account.", std::nullopt},
      {"report refused as unknown device", true, [](auto& t) { t.reply(401); }, false,
       "Not added. owner@example.com can't reach this Mac.", std::nullopt},
      {"report failed", true, [](auto& t) { t.failTransport("offline"); }, true, std::nullopt,
       "Couldn't send the report. Try again, or choose Don't allow."},
      {"report rate limited", true, [](auto& t) { t.reply(429); }, true, std::nullopt,
       "Too many attempts. Wait a minute and try again."},
      {"not reported", false, [](auto& t) { t.reply(204); }, false,
       "Not added. owner@example.com can't reach this Mac.", std::nullopt},
      {"not reported, removal failed", false, [](auto& t) { t.reply(500); }, false,
       "Not added. owner@example.com can't reach this Mac.", std::nullopt},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    ModelHarness h;
    auto& m = h.make();
    toConfirming(h, false);
    // A single answer is enough because the second call below sends nothing.
    r.reply(*h.http);
    m.refusePendingComputer(r.report);
    EXPECT_TRUE(m.isWorking());
    m.refusePendingComputer(r.report);  // busy: ignored
    h.executor.runPending();
    EXPECT_EQ(m.pendingComputer().has_value(), r.stillPending);
    EXPECT_EQ(m.notice(), r.notice);
    EXPECT_EQ(m.errorMessage(), r.error);
    EXPECT_FALSE(m.isWorking());
    // Three requests from toConfirming plus one for the refusal; a repeated call that got through
    // would make five.
    EXPECT_EQ(h.http->requests.size(), 4u);
  }
}

TEST(AccountManagement, ReportRemoveReplaceOutcomes) {
  using Op = std::function<void(AgentModel&)>;
  Op report = [](AgentModel& m) { m.report(ReportReason::unwantedAccess); };
  Op remove = [](AgentModel& m) { m.removeFromAccount(); };
  Op replace = [](AgentModel& m) { m.replaceCredential(); };
  // The connection is closed when an operation starts and opened again if the Mac is still
  // enrolled afterwards, which makes connectsAfter 2 in those rows and 1 in the others. A 401
  // means the server no longer knows the device: removal treats that as done without a word, while
  // report and replace show the removal notice. Removal forgets the enrollment even when the
  // server can't be reached.
  struct Row {
    const char* name;
    Op op;
    std::function<void(fakes::FakeHttpTransport&)> reply;
    bool enrolledAfter;
    std::optional<std::string> notice, error;
    size_t connectsAfter;  // one at creation
  } rows[] = {
      {"report done", report, [](auto& t) { t.reply(204); }, false,
       "Reported. This Mac was removed from that account, and Vorlan will review it.", std::nullopt, 1},
      {"report of an unknown device", report, [](auto& t) { t.reply(401); }, false,
       "This Mac was removed from your account. Add it again to use it remotely.", std::nullopt, 1},
      {"report failed", report, [](auto& t) { t.reply(500); }, true, std::nullopt,
       "Couldn't send the report. Remove this Mac from the account instead, or try again.", 2},
      {"report rate limited", report, [](auto& t) { t.reply(429); }, true, std::nullopt,
       "Too many attempts. Wait a minute and try again.", 2},
      {"removed", remove, [](auto& t) { t.reply(204); }, false, std::nullopt, std::nullopt, 1},
      {"removed, already unknown", remove, [](auto& t) { t.reply(401); }, false, std::nullopt, std::nullopt,
       1},
      {"removed while unreachable", remove, [](auto& t) { t.failTransport("offline"); }, false,
       "Removed from this Mac. If it still appears in your account, remove it there.", std::nullopt, 1},
      {"replaced", replace, [](auto& t) { t.reply(200, R"({"deviceToken":"tok-new"})"); }, true, std::nullopt,
       std::nullopt, 2},
      {"replace refused", replace, [](auto& t) { t.reply(401); }, false,
       "This Mac was removed from your account. Add it again to use it remotely.", std::nullopt, 1},
      {"replace failed", replace, [](auto& t) { t.reply(500); }, true, std::nullopt,
       "Couldn't replace the sign-in key. Try again.", 2},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    ModelHarness h;
    // The enrollment has to be stored before make(), which opens the first connection from it.
    h.enroll("dev-1", "tok-1");
    auto& m = h.make();
    // Goes online first, so that the later check for being offline proves something changed.
    h.signaling->onState(true, std::nullopt);
    r.reply(*h.http);
    r.op(m);
    EXPECT_TRUE(m.isWorking());
    // Checked before the executor runs: the connection closes without waiting for the server's
    // answer.
    EXPECT_EQ(h.signaling->disconnects, 1);
    h.executor.runPending();
    EXPECT_FALSE(m.isWorking());
    EXPECT_EQ(m.isEnrolled(), r.enrolledAfter);
    EXPECT_EQ(m.notice(), r.notice);
    EXPECT_EQ(m.errorMessage(), r.error);
    EXPECT_EQ(h.signaling->connects.size(), r.connectsAfter);
    // Losing the enrollment has to clear the stored id, the token and the online state together.
    if (!r.enrolledAfter) {
      EXPECT_FALSE(h.settings.string(SettingsKeys::deviceID));
      EXPECT_TRUE(h.credentials->items.empty());
      EXPECT_FALSE(m.isOnline());
    }
    ASSERT_FALSE(h.http->requests.empty());
    // The request is signed with the token held at the start, also when replacing that very token.
    EXPECT_EQ(*h.http->requests[0].header("Authorization"), "Bearer tok-1");
  }
}

TEST(AccountManagement, ReplacedTokenIsStoredAndUsed) {
  ModelHarness h;
  h.enroll("dev-1", "tok-1");
  auto& m = h.make();
  h.http->reply(200, R"({"deviceToken":"tok-2"})");
  m.replaceCredential();
  h.executor.runPending();
  EXPECT_EQ(h.signaling->connects.back(), (std::pair<std::string, std::string>{"dev-1", "tok-2"}));
  // The server now hands out tok-3 but it can't be stored. The model doesn't go back to tok-2: it
  // drops the enrollment and asks for the Mac to be added again.
  h.credentials->failWrites = true;
  h.http->reply(200, R"({"deviceToken":"tok-3"})");
  m.replaceCredential();
  h.executor.runPending();
  EXPECT_FALSE(m.isEnrolled());
  EXPECT_EQ(m.errorMessage(),
            "Couldn't save the new sign-in key in Keychain. Remove this Mac from your account in the "
            "browser, then add "
            "it again.");
}

TEST(AccountManagement, OneOperationAtATimeAndStaleResultsDropped) {
  ModelHarness h;
  h.enroll("dev-1", "tok-1");
  auto& m = h.make();
  // Holding the answer keeps the first report busy while the other operations are tried.
  h.http->hold = true;
  h.http->reply(500);
  m.report(ReportReason::askedToInstall);
  m.removeFromAccount();
  m.replaceCredential();
  m.report(ReportReason::unwantedAccess);
  EXPECT_EQ(h.http->requests.size(), 1u) << "busy: the other operations must not start";
  // The identity changes before the report's answer arrives: only the busy flag clears.
  m.deviceID.set("dev-2");
  // The held 500 would normally set an error and reconnect, as in the "report failed" row. It
  // belongs to dev-1 while the model is now dev-2, so neither happens and the single connection
  // from creation remains.
  h.http->releaseHeld();
  EXPECT_FALSE(m.isWorking());
  EXPECT_FALSE(m.errorMessage());
  EXPECT_EQ(h.signaling->connects.size(), 1u);
}

TEST(Revocation, ForgetsTheEnrollmentWithTheRevocationNotice) {
  ModelHarness h;
  h.enroll("dev-1", "tok-1");
  // The Mac's name and the keepReachable choice must survive revocation; just the enrollment is
  // forgotten.
  h.settings.setString(SettingsKeys::deviceName, "Kept");
  h.settings.setString(SettingsKeys::keepReachable, "always");
  auto& m = h.make();
  h.signaling->onState(true, std::nullopt);
  // An older error must give way, so that the revocation notice stands alone.
  m.errorMessage.set("old");
  h.signaling->onRevoked();
  EXPECT_EQ(m.phase().kind, AgentPhase::Kind::notAdded);
  EXPECT_EQ(m.notice(), "This Mac was removed from your account. Add it again to use it remotely.");
  EXPECT_FALSE(m.errorMessage());
  EXPECT_EQ(h.settings.string(SettingsKeys::deviceName), "Kept");
  EXPECT_EQ(h.settings.string(SettingsKeys::keepReachable), "always");
  EXPECT_FALSE(h.power->enrolled);
}

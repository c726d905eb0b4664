/*
 * Drives AgentModel's open-at-login switch and its restart action through ModelHarness, whose
 * fakes decide whether the platform step succeeds. Each table row sets up the fakes, makes one
 * call on the model, then compares the model's state and error sentence with the counters the
 * fakes kept. The exact wording of the sentences is pinned separately, so the tables can refer to
 * the constants.
 */
#include <gtest/gtest.h>

#include "ModelFakes.h"
#include "VorlanCore/Log.h"

using namespace vorlan;
using namespace vorlan::fakes;
using Status = platform::LoginItem::Status;

TEST(OpenAtLogin, RegistersUnregistersAndReadsTheStatusBack) {
  struct Row {
    const char* what;
    Status before;
    bool enable;
    bool approvalNeeded;
    // An unset value lets the fake's call succeed; a text makes it fail with that reason. The
    // reason goes to the log, while the user sees the fixed sentence in error.
    std::optional<std::string> addError, removeError;
    LoginItemStatus after;
    std::optional<std::string> error;  // the sentence shown
    int settingsOpened;
  };
  const char* on = AgentModel::openAtLoginOnFailure;
  const char* off = AgentModel::openAtLoginOffFailure;
  const std::vector<Row> table = {
      {"turn on", Status::notRegistered, true, false, {}, {}, LoginItemStatus::enabled, {}, 0},
      {"turn off", Status::enabled, false, false, {}, {}, LoginItemStatus::notRegistered, {}, 0},
      {"turn on, approval needed",
       Status::notRegistered,
       true,
       true,
       {},
       {},
       LoginItemStatus::requiresApproval,
       {},
       1},
      {"turn off while waiting for approval",
       Status::requiresApproval,
       false,
       false,
       {},
       {},
       LoginItemStatus::notRegistered,
       {},
       0},
      {"turn on fails",
       Status::notRegistered,
       true,
       false,
       "Permission denied",
       {},
       LoginItemStatus::notRegistered,
       on,
       0},
      {"turn off fails",
       Status::enabled,
       false,
       false,
       {},
       "Is a directory",
       LoginItemStatus::enabled,
       off,
       0},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    CapturingLogSink logs;
    // A new harness for each row starts the counters afresh, so the expected counts below hold per
    // row.
    ModelHarness h;
    h.loginItem.current = row.before;
    h.loginItem.approvalNeeded = row.approvalNeeded;
    h.loginItem.addError = row.addError;
    h.loginItem.removeError = row.removeError;
    h.enroll();
    auto& m = h.make();
    m.setOpenAtLogin(row.enable);
    EXPECT_EQ(m.openAtLogin(), row.after);
    EXPECT_EQ(m.errorMessage(), row.error);
    // Only the row needing approval opens the login items settings, and it does so without an
    // error message.
    EXPECT_EQ(h.loginItemsOpened, row.settingsOpened);
    // One request must reach the login item exactly once, in the matching direction, even when it
    // fails.
    EXPECT_EQ(h.loginItem.adds, row.enable ? 1 : 0);
    EXPECT_EQ(h.loginItem.removes, row.enable ? 0 : 1);
    // No row sets both errors. With "Permission denied" the whole line must be "Vorlan open at
    // login: Permission denied"; with neither set, the bare prefix is searched for and must be
    // absent.
    const auto failure = row.addError ? row.addError : row.removeError;
    const auto lines = logs.lines();
    const bool logged =
        std::find(lines.begin(), lines.end(), "Vorlan open at login: " + failure.value_or("")) != lines.end();
    EXPECT_EQ(logged, failure.has_value());
  }
}

TEST(OpenAtLogin, SentencesUseTheAngleQuotationMark) {
  EXPECT_STREQ(
      AgentModel::openAtLoginOnFailure,
      "Vorlan couldn't turn on Open at login. Try again, or add Vorlan in System Settings \u203A General "
      "\u203A Login Items.");
  EXPECT_STREQ(
      AgentModel::openAtLoginOffFailure,
      "Vorlan couldn't turn off Open at login. Remove it in System Settings \u203A General \u203A Login "
      "Items.");
}

TEST(Restart, RelaunchesThenQuitsOrStaysWithTheSentence) {
  struct Row {
    bool starts;
    int terminateRequests;
    std::optional<std::string> error;
  };
  // Quitting is requested only once the relaunch has started. If it fails, the agent keeps running
  // with zero terminate requests and shows the sentence.
  for (const auto& row : std::vector<Row>{{true, 1, std::nullopt}, {false, 0, AgentModel::restartFailure}}) {
    ModelHarness h;
    h.relaunchStarts = row.starts;
    auto& m = h.make();
    m.restart();
    EXPECT_EQ(h.relaunches, 1);
    EXPECT_EQ(h.events.terminateRequests, row.terminateRequests);
    EXPECT_EQ(m.errorMessage(), row.error);
  }
  EXPECT_STREQ(AgentModel::restartFailure, "Vorlan couldn't restart. Quit and open it again.");
}

/*
 * Checks what the main window, its settings page and the tray panel show for a given model state,
 * and which operation each control starts. Most tests walk a table: a fresh harness per row is
 * given its state, the window or panel is built on it, and widgets are looked up by object name
 * through shown. The harness writes operations down as strings in u.calls, so a click is judged by
 * the text it leaves there. State is set before the window opens, and flush runs before widgets
 * are inspected, so that pending updates have reached them.
 */
#include <gtest/gtest.h>

#include "UiHarness.h"

#include <QComboBox>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "VorlanAgent/UI/BrandButton.h"
#include "VorlanAgent/UI/ElidedLabel.h"
#include "VorlanAgent/UI/StateCard.h"
#include "VorlanAgent/UI/OpenAtLoginRow.h"
#include "VorlanAgent/UI/PermissionCard.h"
#include "VorlanAgent/UI/ReachabilityRow.h"
#include "VorlanAgent/UI/SettingsPage.h"
#include "VorlanAgent/UI/Symbol.h"
#include "VorlanAgent/UI/TextLabel.h"
#include "VorlanAgent/UI/Theme.h"
#include "VorlanAgent/UI/ToggleSwitch.h"
#include "VorlanAgent/UI/TrayPanel.h"

using namespace vorlan;
using namespace vorlan::uitest;

namespace {

// Theme::current() is shared by the whole process, so whatever a test leaves in it would carry
// over into the next one. SetUp pins the appearance and motion settings and TearDown releases them
// again.
class SetupRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt needs an application object before the first widget is constructed, so this comes ahead
    // of anything a test builds.
    ensureApplication();
    Theme::current().setAppearanceOverride(Appearance::light);
    Theme::current().setReduceMotion(true);
  }
  void TearDown() override {
    Theme::current().setAppearanceOverride(std::nullopt);
    // Writes a fixed false and does not restore the value found on entry, so a test can't rely on
    // a setting made before the fixture ran.
    Theme::current().setReduceMotion(false);
  }
};

// Keeps the order of names, not the order on screen, so an expected list must follow the list
// passed in. With Allow, Not now and Turn on passed and the first one hidden, the result is Not
// now, Turn on. Use inOrder where the position matters.
QStringList shownNames(QWidget* root, const QStringList& names) {
  QStringList out;
  for (const auto& n : names)
    if (shown(root, n)) out << n;
  return out;
}

// The ASSERT macros need a function returning void, and they leave only this helper: after a
// failed click the calling test still goes on to its next statement.
void click(QWidget* w) {
  ASSERT_NE(w, nullptr);
  // A disabled widget ignores the mouse, so without this check it would show up later as a
  // puzzling missing call. The object name in the message tells which control it was.
  ASSERT_TRUE(w->isEnabled()) << w->objectName().toStdString();
  QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
}

// The top-to-bottom order of the named elements that are shown.
QStringList inOrder(QWidget* root, const QStringList& names) {
  // Positions are mapped to root because the elements may have different parents, whose own
  // coordinates could not be compared. Pairs sort by y first and by name second, so two elements
  // at the same height come out alphabetically.
  std::vector<std::pair<int, QString>> found;
  for (const auto& n : names)
    if (auto* w = shown(root, n)) found.push_back({w->mapTo(root, QPoint(0, 0)).y(), n});
  std::sort(found.begin(), found.end());
  QStringList out;
  for (auto& [y, n] : found) out << n;
  return out;
}

}  // namespace

// Which of the added computer's rows the window shows, in which order.
TEST_F(SetupRowsTest, WindowShowsTheSetupRowsOfAnAddedComputer) {
  // This list only selects the names to look for; inOrder puts them in the order of their height
  // in the window.
  const QStringList rows = {"screenPermissionCard", "reachabilityRow", "openAtLoginRow", "secondaryActions"};
  struct Row {
    const char* what;
    Kind kind;
    LoginItemStatus login;
    bool declined;
    QStringList shown;
  };
  // The login row disappears for two separate reasons, an enabled login item or a declined offer,
  // while a status that needs approval keeps it. A computer that is not added shows none of the
  // four rows.
  const std::vector<Row> table = {
      {"not added", Kind::notAdded, LoginItemStatus::notRegistered, false, {}},
      {"ready, not registered",
       Kind::ready,
       LoginItemStatus::notRegistered,
       false,
       {"reachabilityRow", "openAtLoginRow", "secondaryActions"}},
      {"ready, needs approval",
       Kind::ready,
       LoginItemStatus::requiresApproval,
       false,
       {"reachabilityRow", "openAtLoginRow", "secondaryActions"}},
      {"ready, enabled",
       Kind::ready,
       LoginItemStatus::enabled,
       false,
       {"reachabilityRow", "secondaryActions"}},
      {"ready, declined",
       Kind::ready,
       LoginItemStatus::notRegistered,
       true,
       {"reachabilityRow", "secondaryActions"}},
      {"needs permission",
       Kind::needsPermission,
       LoginItemStatus::notRegistered,
       false,
       {"screenPermissionCard", "reachabilityRow", "openAtLoginRow", "secondaryActions"}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    UiHarness u;
    u.loginStatus = row.login;
    u.make(row.kind);
    // Declined is set straight on the model here; the path through the Not now button is covered
    // by the next test.
    u.model().openAtLoginDeclined.set(row.declined);
    auto& w = u.open();
    u.flush();
    // One comparison covers both presence and order: a missing, surplus or misplaced row makes the
    // lists differ.
    EXPECT_EQ(inOrder(&w, rows), row.shown);
    // The not added case expects an empty list, and front() must not be called on one.
    if (!row.shown.isEmpty()) {
      EXPECT_LT(w.stateCard()->y(), shown(&w, row.shown.front())->y());
    }
  }
}

TEST_F(SetupRowsTest, OpenAtLoginRowTextsButtonsAndOperations) {
  struct Row {
    LoginItemStatus login;
    const char* detail;
    QStringList buttons;
    std::vector<std::pair<const char*, const char*>> clicks;  // control, call ("" for none)
  };
  const QStringList all = {"openAtLoginAllow", "openAtLoginNotNow", "openAtLoginTurnOn"};
  // notFound is expected to read and behave like notRegistered. Under requiresApproval the offer
  // is replaced by a single button that leads to the system settings.
  const std::vector<Row> table = {
      {LoginItemStatus::notRegistered,
       "Vorlan must be running for browsers to reach this Mac. This opens it when you log in.",
       {"openAtLoginNotNow", "openAtLoginTurnOn"},
       {{"openAtLoginTurnOn", "setOpenAtLogin(true)"}, {"openAtLoginNotNow", ""}}},
      {LoginItemStatus::notFound,
       "Vorlan must be running for browsers to reach this Mac. This opens it when you log in.",
       {"openAtLoginNotNow", "openAtLoginTurnOn"},
       {{"openAtLoginTurnOn", "setOpenAtLogin(true)"}}},
      {LoginItemStatus::requiresApproval,
       "Turn on Vorlan in System Settings › General › Login Items to finish.",
       {"openAtLoginAllow"},
       {{"openAtLoginAllow", "openLoginItemsSettings"}}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(int(row.login));
    UiHarness u;
    u.loginStatus = row.login;
    u.make(Kind::ready);
    auto& w = u.open();
    u.flush();
    auto* r = shown<OpenAtLoginRow>(&w, "openAtLoginRow");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->title(), "Open at login");
    EXPECT_EQ(r->detail(), row.detail);
    EXPECT_EQ(r->symbol()->symbol(), "power.circle.fill");
    EXPECT_EQ(shownNames(r, all), row.buttons);
    // The order of the clicks matters. Turn on comes first and the row has to stay for the second
    // click; Not now hides the row, so nothing could be clicked after it.
    for (auto [control, call] : row.clicks) {
      // Opening the window can record calls of its own, and the comparison below is for the exact
      // list, so each click starts from an empty one.
      u.calls.clear();
      click(shown(r, control));
      u.flush();
      // An empty string starts with the terminating zero, so the test is false and the recorded
      // calls are not compared. This is the Not now case, whose effect is checked after the loop.
      if (*call) {
        EXPECT_EQ(u.calls, std::vector<std::string>{call});
      }
    }
  }
  // "Not now" is remembered and hides the row.
  UiHarness u;
  u.loginStatus = LoginItemStatus::notRegistered;
  u.make(Kind::ready);
  auto& w = u.open();
  u.flush();
  click(shown(&w, "openAtLoginNotNow"));
  u.flush();
  // The refusal has to arrive in three places: the model, which drives the row now, the stored
  // settings, and the window itself.
  EXPECT_TRUE(u.model().openAtLoginDeclined());
  EXPECT_TRUE(u.h.settings.boolOrFalse(SettingsKeys::openAtLoginDeclined));
  EXPECT_FALSE(shown(&w, "openAtLoginRow"));
}

TEST_F(SetupRowsTest, ReachabilityRowFollowsModeActiveAndReason) {
  using R = Reachability::Reason;
  struct Row {
    const char* what;
    Reachability state;
    const char* title;
    const char* symbol;
    Ink ink;
    QStringList buttons;
    const char* call;  // what the shown button calls
  };
  const QStringList all = {"reachabilityTurnOn", "reachabilityAllow"};
  // The two plugged-in cases share a title but differ in the second field of the state: true gives
  // the bolt in the accent ink, false the moon in the secondary ink. The button depends on
  // something else: off offers Turn on, a missing approval offers Allow, and the remaining cases
  // offer nothing.
  const std::vector<Row> table = {
      {"off",
       {ReachableMode::off, false, false, std::nullopt},
       "Keep this computer reachable",
       "moon.zzz.fill",
       Ink::systemSecondary,
       {"reachabilityTurnOn"},
       "setKeepReachable(pluggedIn)"},
      {"plugged in, waiting for approval",
       {ReachableMode::pluggedIn, true, false, R::approvalNeeded},
       "Keep reachable: only while plugged in",
       "bolt.horizontal.circle.fill",
       Ink::accentInk,
       {"reachabilityAllow"},
       "openLoginItemsSettings"},
      {"plugged in, on battery",
       {ReachableMode::pluggedIn, false, false, R::onBattery},
       "Keep reachable: only while plugged in",
       "moon.zzz.fill",
       Ink::systemSecondary,
       {},
       ""},
      {"always",
       {ReachableMode::always, true, false, std::nullopt},
       "Keep reachable: always",
       "bolt.horizontal.circle.fill",
       Ink::accentInk,
       {},
       ""},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    UiHarness u;
    u.make(Kind::ready);
    u.model().reachability.set(row.state);
    auto& w = u.open();
    u.flush();
    auto* r = shown<ReachabilityRow>(&w, "reachabilityRow");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->title(), row.title);
    // The expected text is taken from the state itself, so this checks that the row passes the
    // summary on, not how the summary is worded.
    EXPECT_EQ(r->detail().toStdString(), row.state.summary());
    EXPECT_EQ(r->symbol()->symbol(), row.symbol);
    EXPECT_EQ(r->symbol()->ink(), row.ink);
    EXPECT_EQ(shownNames(r, all), row.buttons);
    // No case in the table has more than one button, so clicking the first covers them. Cases
    // without a button leave call empty, and it is not read.
    if (!row.buttons.isEmpty()) {
      click(shown(r, row.buttons.front()));
      // The list is not cleared after opening, so only its last entry can be put down to the
      // click.
      EXPECT_EQ(u.calls.back(), row.call);
    }
  }
}

TEST_F(SetupRowsTest, SecondaryActionsAndRestartHint) {
  struct Row {
    Kind kind;
    QStringList buttons;
  };
  // A paused computer loses the pause button here, because resuming is not offered in this row;
  // the browser button stays in each of the three phases.
  for (const auto& row : std::vector<Row>{{Kind::ready, {"openInBrowserButton", "pauseButton"}},
                                          {Kind::inSession, {"openInBrowserButton", "pauseButton"}},
                                          {Kind::paused, {"openInBrowserButton"}}}) {
    SCOPED_TRACE(int(row.kind));
    UiHarness u;
    u.make(row.kind);
    auto& w = u.open();
    u.flush();
    auto* actions = shown(&w, "secondaryActions");
    ASSERT_NE(actions, nullptr);
    EXPECT_EQ(shownNames(actions, {"openInBrowserButton", "pauseButton"}), row.buttons);
    click(shown(actions, "openInBrowserButton"));
    EXPECT_EQ(u.calls.back(), "openURL(https://localhost:8444)");
    if (row.buttons.contains("pauseButton")) {
      click(shown(actions, "pauseButton"));
      EXPECT_EQ(u.calls.back(), "toggleRemoteAccess");
    } else {
      // Alone, the browser button takes the whole row.
      EXPECT_EQ(shown(actions, "openInBrowserButton")->width(), actions->width());
    }
  }
  // The screen card's restart hint shows while the screen permission is missing.
  struct Hint {
    // The expected hint is the opposite of screen; accessibility has no influence on it.
    bool screen, accessibility, hint;
  };
  // The first two cases differ only in the accessibility permission and both expect the hint. The
  // third grants the screen permission instead, and the hint goes although the phase is still
  // needsPermission.
  for (const auto& h : std::vector<Hint>{{false, false, true}, {false, true, true}, {true, false, false}}) {
    UiHarness u;
    u.make(Kind::needsPermission);
    u.model().screenPermission.set(h.screen);
    u.model().accessibilityPermission.set(h.accessibility);
    auto& w = u.open();
    u.flush();
    auto* hint = shown(&w, "restartHint");
    EXPECT_EQ(hint != nullptr, h.hint);
    // The rest looks inside the hint, so the case that expects none must stop here.
    if (!hint) continue;
    EXPECT_EQ(shown<TextLabel>(hint, "restartHintText")->text(),
              "Already turned it on? macOS applies it after Vorlan restarts.");
    auto* restart = shown<BrandButton>(hint, "restartButton");
    EXPECT_EQ(restart->text(), "Restart Vorlan");
    EXPECT_EQ(restart->symbol(), "arrow.clockwise");
    click(restart);
    EXPECT_EQ(u.calls.back(), "restart");
    // Searched under the other card, because the same object name looked up from the window would
    // find the hint of the screen card.
    EXPECT_FALSE(shown(shown(&w, "accessibilityPermissionCard"), "restartHint"));
  }
}

// ------------------------------------------------------------------ settings page

namespace {

// The marker keeps a hidden line apart from one that is shown with empty text, and spares the
// tables a separate column for visibility.
QString valueOf(QWidget* page, const char* name) {
  auto* w = shown<ElidedLabel>(page, name);
  return w ? w->text() : QString("<hidden>");
}

}  // namespace

TEST_F(SetupRowsTest, SettingsPageLinesForEachState) {
  struct Row {
    const char* what;
    Kind kind;
    std::string email;
    LoginItemStatus login;
    QString name, account, status;
    bool switchOn, approvalLine, enrolledCards;
  };
  // The switch is on for enabled and also for requiresApproval, since the user has already asked
  // for it; the approval line tells those two apart. The account line needs an address: the ready
  // case without one hides it but still shows the cards of an added computer.
  const std::vector<Row> table = {
      {"not added", Kind::notAdded, "", LoginItemStatus::notRegistered, "Not added to an account", "<hidden>",
       "Not added to an account", false, false, false},
      {"waiting", Kind::waiting, "", LoginItemStatus::enabled, "Not added to an account", "<hidden>",
       "Waiting for approval", true, false, false},
      {"ready", Kind::ready, "owner@example.com", LoginItemStatus::enabled, "Studio Mac", "owner@example.com",
       "Ready", true, false, true},
      {"ready, no address, needs approval", Kind::ready, "", LoginItemStatus::requiresApproval, "Studio Mac",
       "<hidden>", "Ready", true, true, true},
      {"paused, not found", Kind::paused, "owner@example.com", LoginItemStatus::notFound, "Studio Mac",
       "owner@example.com", "Paused", false, false, true},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    UiHarness u;
    u.loginStatus = row.login;
    u.make(row.kind, row.email);
    u.model().showingSettings.set(true);
    auto& w = u.open();
    u.flush();
    auto* page = w.settingsPage();
    // isVisibleTo asks whether the page would be seen once the window is, so the answer doesn't
    // depend on the desktop having put the window on screen.
    ASSERT_TRUE(page->isVisibleTo(&w));
    EXPECT_FALSE(shown(&w, "header"));
    EXPECT_EQ(valueOf(page, "nameValue"), row.name);
    EXPECT_EQ(valueOf(page, "accountValue"), row.account);
    EXPECT_EQ(valueOf(page, "statusValue"), row.status);
    EXPECT_EQ(shown<ToggleSwitch>(page, "openAtLoginSwitch")->isChecked(), row.switchOn);
    EXPECT_EQ(shown(page, "approvalLine") != nullptr, row.approvalLine);
    EXPECT_EQ(shown(page, "keepReachableCard") != nullptr, row.enrolledCards);
    EXPECT_EQ(shown(page, "accountCard") != nullptr, row.enrolledCards);
  }
}

TEST_F(SetupRowsTest, SettingsPageControlsCallTheirOperations) {
  UiHarness u;
  // Both approvals are left pending on purpose: this status brings up the button for the login
  // items, and the reachability reason below brings up the one for the closed lid.
  u.loginStatus = LoginItemStatus::requiresApproval;
  u.make(Kind::ready);
  u.model().reachability.set({ReachableMode::pluggedIn, true, false, Reachability::Reason::approvalNeeded});
  u.model().showingSettings.set(true);
  auto& w = u.open();
  u.flush();
  auto* page = w.settingsPage();
  struct Click {
    const char* control;
    const char* call;
  };
  // The switch starts on, because requiresApproval counts as on, so the first click asks for
  // false.
  const std::vector<Click> clicks = {
      {"openAtLoginSwitch", "setOpenAtLogin(false)"},
      {"openLoginItemsButton", "openLoginItemsSettings"},
      {"allowClosedLidButton", "openLoginItemsSettings"},
      {"replaceButton", "replaceCredential"},
  };
  for (auto c : clicks) {
    SCOPED_TRACE(c.control);
    u.calls.clear();
    click(shown(page, c.control));
    EXPECT_EQ(u.calls, std::vector<std::string>{c.call});
  }
  // Toggled without a click (keyboard, assistive technology): the same operation; showing
  // the status the model reads back calls nothing.
  u.calls.clear();
  auto* toggle = shown<ToggleSwitch>(page, "openAtLoginSwitch");
  // The click in the loop left the switch off, so toggling it now asks for true.
  toggle->toggle();
  EXPECT_EQ(u.calls, std::vector<std::string>{"setOpenAtLogin(true)"});
  u.calls.clear();
  // The switch is on at this point and the model now reports notRegistered, so it has to move to
  // off by itself. If that movement counted as a request, a status read from the system would be
  // sent straight back as a new operation.
  u.model().openAtLogin.set(LoginItemStatus::notRegistered);
  u.flush();
  EXPECT_FALSE(toggle->isChecked());
  EXPECT_TRUE(u.calls.empty());

  // The picker offers the modes in order, shows the current one and hands a pick on.
  auto* picker = shown<QComboBox>(page, "keepReachablePicker");
  ASSERT_NE(picker, nullptr);
  ASSERT_EQ(picker->count(), 3);
  EXPECT_EQ(picker->itemText(0), "Off");
  EXPECT_EQ(picker->itemText(1), "Only while plugged in");
  EXPECT_EQ(picker->itemText(2), "Always");
  // Qt emits activated for a choice made by the user and not for an index set by code, so the test
  // emits it directly to stand for a pick. Index 2 is Always.
  emit picker->activated(2);
  EXPECT_EQ(u.calls.back(), "setKeepReachable(always)");
  EXPECT_EQ(shown<TextLabel>(page, "reachabilitySummary")->text().toStdString(),
            u.model().reachability().summary());

  // While an account operation runs, the account buttons are disabled; the rest stays usable.
  u.model().isWorking.set(true);
  u.flush();
  // These three act on the account and must not overlap with an operation already running. The
  // login switch and the picker are checked just below to stay enabled.
  for (auto* name : {"replaceButton", "removeButton", "reportButton"})
    EXPECT_FALSE(shown(page, name)->isEnabled());
  EXPECT_TRUE(shown(page, "openAtLoginSwitch")->isEnabled());
  EXPECT_TRUE(picker->isEnabled());

  // Another reason than approval hides the closed-lid line.
  u.model().reachability.set({ReachableMode::pluggedIn, false, false, Reachability::Reason::onBattery});
  u.flush();
  // The mode is still pluggedIn, so it is the reason alone that takes the line away.
  EXPECT_FALSE(shown(page, "closedLidLine"));
}

TEST_F(SetupRowsTest, UpdateCardFollowsTheUpdater) {
  using K = UpdaterState::Kind;
  struct Row {
    const char* what;
    bool enabled;
    K kind;
    std::optional<std::string> channel;
    const char* summary;
    QStringList buttons;
    bool checkEnabled;
  };
  const QString fallback = "This copy of Vorlan doesn't update itself.";
  const char* said = "The update didn't finish. Vorlan went back to the previous version.";
  // A manual update needs a channel to download from: with one the download button replaces the
  // check button, without one the check button stays. The check button is disabled while checking
  // but not while downloading. checkEnabled is read only where the check button is expected, so
  // its value in the other rows has no effect.
  const std::vector<Row> table = {
      {"not enabled", false, K::idle, std::nullopt, nullptr, {}, true},
      {"idle", true, K::idle, "https://updates.example/stable", said, {"checkForUpdatesButton"}, true},
      {"checking",
       true,
       K::checking,
       "https://updates.example/stable",
       said,
       {"checkForUpdatesButton"},
       false},
      {"downloading",
       true,
       K::downloading,
       "https://updates.example/stable",
       said,
       {"checkForUpdatesButton"},
       true},
      {"manual with a channel",
       true,
       K::manual,
       "https://updates.example/stable",
       said,
       {"downloadButton"},
       true},
      {"manual without a channel", true, K::manual, std::nullopt, said, {"checkForUpdatesButton"}, true},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    UiHarness u;
    u.make(Kind::ready);
    // The updater gets its state before the window opens, so the page meets the finished state
    // when it is first shown.
    u.h.updater->enabled = row.enabled;
    u.h.updater->state_ = {row.kind, ""};
    u.h.updater->channel = row.channel;
    u.h.updater->version_ = "1.4.2";
    u.model().showingSettings.set(true);
    auto& w = u.open();
    u.flush();
    auto* page = w.settingsPage();
    EXPECT_EQ(shown<TextLabel>(page, "updateTitle")->text(), "Vorlan 1.4.2");
    // A null summary in the table stands for the fallback sentence, which is expected only when
    // the updater is not enabled.
    EXPECT_EQ(shown<TextLabel>(page, "updateSummary")->text(), row.summary ? QString(row.summary) : fallback);
    EXPECT_EQ(shownNames(page, {"downloadButton", "checkForUpdatesButton"}), row.buttons);
    if (row.buttons == QStringList{"checkForUpdatesButton"}) {
      auto* check = shown(page, "checkForUpdatesButton");
      EXPECT_EQ(check->isEnabled(), row.checkEnabled);
      // In the checking case the button is disabled, and click would fail on it.
      if (row.checkEnabled) {
        click(check);
        EXPECT_EQ(u.calls.back(), "checkForUpdates");
      }
    }
    if (row.buttons == QStringList{"downloadButton"}) {
      click(shown(page, "downloadButton"));
      // The address opened is the channel with a slash and the archive name appended.
      EXPECT_EQ(u.calls.back(), "openURL(https://updates.example/stable/Vorlan.zip)");
    }
  }
}

TEST_F(SetupRowsTest, ConfirmationsAskFirstAndCancelDoesNothing) {
  struct Row {
    const char* what;
    const char* button;
    std::string email;
    const char* title;
    QString message;
    QStringList choices;  // in order
    const char* choice;   // the one pressed ("Cancel" presses nothing)
    std::vector<std::string> calls;
  };
  // The empty address in the report cases changes the message to speak of "its account" where it
  // would otherwise name the address. Cancel is tried in both dialogs and must leave the list of
  // operations empty.
  const std::vector<Row> table = {
      {"remove, then remove",
       "removeButton",
       "owner@example.com",
       "Remove this Mac from your account?",
       "Browsers will no longer be able to reach Studio Mac. You can add it again later.",
       {"Remove from account", "Cancel"},
       "Remove from account",
       {"removeFromAccount"}},
      {"remove, then cancel",
       "removeButton",
       "owner@example.com",
       "Remove this Mac from your account?",
       "Browsers will no longer be able to reach Studio Mac. You can add it again later.",
       {"Remove from account", "Cancel"},
       "Cancel",
       {}},
      {"report, asked to install",
       "reportButton",
       "owner@example.com",
       "What happened?",
       "This Mac will be removed from owner@example.com, and Vorlan will review that account.",
       {"Someone asked me to install Vorlan", "Someone I don't know connected", "Cancel"},
       "Someone asked me to install Vorlan",
       {"report(askedToInstall)"}},
      {"report, unknown person",
       "reportButton",
       "",
       "What happened?",
       "This Mac will be removed from its account, and Vorlan will review that account.",
       {"Someone asked me to install Vorlan", "Someone I don't know connected", "Cancel"},
       "Someone I don't know connected",
       {"report(unwantedAccess)"}},
      {"report, then cancel",
       "reportButton",
       "",
       "What happened?",
       "This Mac will be removed from its account, and Vorlan will review that account.",
       {"Someone asked me to install Vorlan", "Someone I don't know connected", "Cancel"},
       "Cancel",
       {}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    UiHarness u;
    u.make(Kind::ready, row.email);
    u.model().showingSettings.set(true);
    auto& w = u.open();
    u.flush();
    auto* page = w.settingsPage();
    u.calls.clear();
    // The click returns while the dialog is still open, which lets the test inspect it and press
    // its buttons. A dialog that blocked until it was answered would hold the test here.
    click(shown(page, row.button));
    u.flush();
    // Opening the dialog starts no operation (the window only re-reads its state when the
    // dialog takes and gives back the focus).
    auto operations = [&u] {
      // Filters u.calls afresh at each use. The first use sees what opening the dialog recorded,
      // the second also what the chosen button added.
      std::vector<std::string> out;
      for (auto& c : u.calls)
        if (c != "refreshPermissions" && c != "loginItemStatus" && c != "updatePower") out.push_back(c);
      return out;
    };
    EXPECT_TRUE(operations().empty());
    QMessageBox* box = page->confirmation();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_TRUE(page->confirmRemoval() || page->confirmReport());
    EXPECT_EQ(box->text(), row.title);
    EXPECT_EQ(box->informativeText(), row.message);
    QStringList choices;
    QAbstractButton* pick = nullptr;
    // The dialog lays its buttons out by role, as the desktop orders them.
    for (auto* b : box->buttons()) {
      choices << b->text();
      // The button is found by its text, since its place in the list can differ between desktops.
      if (b->text() == row.choice) pick = b;
    }
    // Both lists are sorted before they are compared, so this checks which choices are offered and
    // not their order.
    choices.sort();
    QStringList wanted = row.choices;
    wanted.sort();
    EXPECT_EQ(choices, wanted);
    ASSERT_NE(pick, nullptr);
    pick->click();
    u.flush();
    EXPECT_EQ(operations(), row.calls);
    // Asked of the page and not of box, since the dialog need not outlive its closing.
    EXPECT_EQ(page->confirmation(), nullptr);  // every button closes it
  }
}

// ------------------------------------------------------------------ tray panel

TEST_F(SetupRowsTest, TrayPanelPerPhase) {
  struct Row {
    Kind kind;
    std::string email;
    QString title, subtitle, note;
    QStringList rows;
  };
  const QStringList enrolledRows = {"Pause Remote Access", "Open Vorlan", "Open in Browser", "Settings…",
                                    "Quit Vorlan"};
  const QStringList notAddedRows = {"Open Vorlan", "Settings…", "Quit Vorlan"};
  // The subtitle joins status and address with a dot, and drops the dot when there is no address:
  // ready without one reads just "Ready". Before the computer is added the title is the program's
  // name, afterwards the computer's.
  const std::vector<Row> table = {
      {Kind::notAdded, "", "Vorlan", "Not added to an account",
       "Open Vorlan to add this Mac to your account.", notAddedRows},
      {Kind::waiting, "", "Vorlan", "Waiting for approval", "Open Vorlan to add this Mac to your account.",
       notAddedRows},
      {Kind::confirming, "", "Vorlan", "Allow this account?",
       "Open Vorlan to allow or refuse new.owner@example.com.", notAddedRows},
      {Kind::needsPermission, "owner@example.com", "Studio Mac", "Needs permission · owner@example.com",
       "Open Vorlan and allow Screen Recording and Accessibility.", enrolledRows},
      {Kind::ready, "", "Studio Mac", "Ready", "", enrolledRows},
      {Kind::inSession, "owner@example.com", "Studio Mac", "In session · owner@example.com", "",
       enrolledRows},
      {Kind::paused,
       "owner@example.com",
       "Studio Mac",
       "Paused · owner@example.com",
       "New sessions are blocked until you resume.",
       {"Resume Remote Access", "Open Vorlan", "Open in Browser", "Settings…", "Quit Vorlan"}},
      {Kind::offline, "owner@example.com", "Studio Mac", "Offline · owner@example.com",
       "Not connected. Browsers can't reach this Mac.", enrolledRows},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(int(row.kind));
    UiHarness u;
    u.make(row.kind, row.email);
    // The panel is built but not popped up, so the lookups below tell what would be visible inside
    // it. No row is clicked, so the callback for opening a window can be null.
    TrayPanel panel(u.model(), u.recording(), nullptr);
    EXPECT_EQ(panel.title(), row.title);
    EXPECT_EQ(panel.subtitle(), row.subtitle);
    EXPECT_EQ(panel.note(), row.note);
    QStringList titles;
    for (auto& r : panel.rows()) titles << r.title;
    EXPECT_EQ(titles, row.rows);
    EXPECT_EQ(panel.width(), TrayPanel::kWidth);
    EXPECT_EQ(shown(&panel, "traySessionCard") != nullptr, row.kind == Kind::inSession);
    EXPECT_EQ(shown(&panel, "trayNote") != nullptr, !row.note.isEmpty());

    // The plain menu: the header line, then the same actions in the same order.
    QMenu menu;
    panel.fillMenu(menu);
    QStringList actions;
    // The header line is disabled, as it only informs, so this filter drops it together with the
    // separators and leaves what can be chosen.
    for (auto* a : menu.actions())
      if (!a->isSeparator() && a->isEnabled()) actions << a->text();
    QStringList expected = row.rows;
    // The panel offers these two on its session card and not among its rows, so the plain menu has
    // to place them ahead of the shared actions.
    if (row.kind == Kind::inSession)
      expected = QStringList{"Disconnect", "Don't recognize them? Disconnect and report"} + expected;
    EXPECT_EQ(actions, expected);
    // For a ready computer without an address this gives "Studio Mac — Ready".
    EXPECT_EQ(menu.actions().front()->text(), row.title + " — " + row.subtitle);
  }
  // An offline error replaces the general sentence.
  UiHarness u;
  u.make(Kind::offline);
  u.model().errorMessage.set("Vorlan can't reach the service.");
  TrayPanel panel(u.model(), u.recording(), nullptr);
  EXPECT_EQ(panel.note(), "Vorlan can't reach the service.");
}

TEST_F(SetupRowsTest, TrayPanelRowsCallTheirOperations) {
  struct Row {
    Kind kind;
    const char* control;
    std::vector<std::string> calls;
    // Three outcomes are needed: no value means that no window was asked for, which a plain bool
    // could not tell from a request for the cards.
    std::optional<bool> window;  // the window asked for: settings (true) or cards (false)
  };
  const std::vector<Row> table = {
      {Kind::ready, "pauseRow", {"toggleRemoteAccess"}, std::nullopt},
      {Kind::paused, "pauseRow", {"toggleRemoteAccess"}, std::nullopt},
      {Kind::ready, "openWindowRow", {}, false},
      {Kind::ready, "browserRow", {"openURL(https://localhost:8444)"}, std::nullopt},
      {Kind::notAdded, "settingsRow", {}, true},
      {Kind::ready, "quitRow", {"quit"}, std::nullopt},
      {Kind::inSession, "trayDisconnect", {"endSession(session.hostStopped,-,-,notify)"}, std::nullopt},
      {Kind::inSession, "trayReport", {"report(unwantedAccess)"}, std::nullopt},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.control);
    UiHarness u;
    u.make(row.kind);
    std::optional<bool> asked;
    // The callback writes to asked by reference; asked is declared before the panel and so
    // outlives it.
    TrayPanel panel(u.model(), u.recording(), [&](bool settings) { asked = settings; });
    panel.popUp(QPoint(100, 100));
    u.flush();
    ASSERT_TRUE(panel.isVisible());
    click(shown(&panel, row.control));
    u.flush();
    // Nothing was cleared since the harness was made, so this also requires that building and
    // popping up the panel record no calls.
    EXPECT_EQ(u.calls, row.calls);
    EXPECT_EQ(asked, row.window);
    if (row.window) {
      EXPECT_FALSE(panel.isVisible());  // the panel closes before the window opens
    }
    panel.hide();
  }
  // The report button waits while an account operation runs; Disconnect never does.
  UiHarness u;
  u.make(Kind::inSession);
  u.model().isWorking.set(true);
  TrayPanel panel(u.model(), u.recording(), nullptr);
  // Both buttons are looked up in the same running state, so the difference comes from the buttons
  // and not from the phase.
  EXPECT_FALSE(shown(&panel, "trayReport")->isEnabled());
  EXPECT_TRUE(shown(&panel, "trayDisconnect")->isEnabled());
  // Ctrl+Q in the panel quits.
  panel.popUp(QPoint(0, 0));
  // The panel has to be up before the key is sent, so pending events are handled first.
  u.flush();
  QTest::keyClick(&panel, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(u.calls.back(), "quit");
}

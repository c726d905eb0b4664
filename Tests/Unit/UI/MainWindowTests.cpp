/*
 * Checks the window as a whole: what it shows in each phase, which operations its controls start,
 * and how it replaces cards, sizes, centres and animates. Most tests build a harness for a phase,
 * open its window, change the model, flush, and compare widgets found by object name. By default
 * the harness records operations as strings; where a test passes WindowActions::forModel, clicks
 * go on into the model itself and the phase may move. Replaced cards are destroyed through Qt's
 * deferred deletion, so tests that check for their absence deliver those events first. The last
 * test watches real paint events in real time.
 */
#include <gtest/gtest.h>

#include "UiHarness.h"

#include <QLabel>
#include <QScreen>
#include <QTest>

#include "VorlanAgent/UI/Banner.h"
#include "VorlanAgent/UI/BrandButton.h"
#include "VorlanAgent/UI/CardTransition.h"
#include "VorlanAgent/UI/ElidedLabel.h"
#include "VorlanAgent/UI/IconLabel.h"
#include "VorlanAgent/UI/StateCard.h"
#include "VorlanAgent/UI/StatusDot.h"
#include "VorlanAgent/UI/TextLabel.h"
#include "VorlanAgent/UI/Theme.h"

using namespace vorlan;
using namespace vorlan::uitest;

namespace {

// Starts the tests light and without motion, so that a card change is complete after one flush.
// The tests that need motion switch it on themselves.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureApplication();
    Theme::current().setAppearanceOverride(Appearance::light);
    Theme::current().setReduceMotion(true);
  }
  void TearDown() override {
    Theme::current().setAppearanceOverride(std::nullopt);
    // Motion is put back along with the appearance, because Theme::current() outlives a single
    // test and some tests here change it.
    Theme::current().setReduceMotion(false);
  }
};

// Every control a card can show; each row names the ones its phase shows.
const QStringList kControls = {"primaryButton",
                               "disconnectButton",
                               "reportLink",
                               "nameField",
                               "linkedTo",
                               "copyButton",
                               "openBrowserButton",
                               "cancelButton",
                               "allowButton",
                               "dontAllowButton",
                               "reportAccountButton",
                               "newAccountLabel",
                               "scamWarning",
                               "screenPermissionCard",
                               "accessibilityPermissionCard",
                               "noticeBanner",
                               "errorBanner",
                               "settingsPage"};

// Pairs a button's object name with the exact string the harness must record when it is clicked,
// arguments included.
struct Click {
  const char* control;
  const char* call;
};

// What one phase must look like. The shown list works both ways: a name from kControls that is
// missing here must not be visible.
struct PhaseRow {
  Kind kind;
  const char* title;
  const char* label;
  const char* headingName;
  const char* heading;
  const char* symbol;
  // Empty means that the card must have no tint, not that the tint goes unchecked.
  std::optional<Ink> tint;
  QStringList shown;
  std::vector<Click> clicks;
};

// Reads the text of a widget whose type the caller doesn't know, trying one cast after another. A
// null widget or another type gives an empty string, because qobject_cast returns null for both.
QString textOf(QWidget* w) {
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
  if (auto* i = qobject_cast<IconLabel*>(w)) return i->text();
  if (auto* e = qobject_cast<ElidedLabel*>(w)) return e->text();
  return {};
}

}  // namespace

// Checks one window per phase from the header down to the card, then clicks its buttons.
TEST_F(MainWindowTest, EveryPhaseShowsItsTextsControlsAndOperations) {
  const std::vector<PhaseRow> rows = {
      {Kind::notAdded,
       "Vorlan",
       "Not added to an account",
       "stateHeading",
       "Add this Mac to your account",
       "plus.circle.fill",
       std::nullopt,
       {"primaryButton", "nameField", "scamWarning"},
       {{"primaryButton", "addToAccount"}}},
      {Kind::waiting,
       "Vorlan",
       "Waiting for approval",
       "waitingTitle",
       "Approve in your browser",
       "person.badge.key.fill",
       std::nullopt,
       {"copyButton", "openBrowserButton", "cancelButton"},
       {{"openBrowserButton", "openApprovalPage"}, {"cancelButton", "cancelAddToAccount"}}},
      {Kind::confirming,
       "Vorlan",
       "Allow this account?",
       "confirmTitle",
       "Allow this account to control this Mac?",
       "person.badge.shield.checkmark.fill",
       Ink::amber,
       {"allowButton", "dontAllowButton", "reportAccountButton", "newAccountLabel", "scamWarning"},
       {{"dontAllowButton", "refusePendingComputer"},
        {"reportAccountButton", "refusePendingComputer(report)"},
        {"allowButton", "allowPendingComputer"}}},
      {Kind::needsPermission,
       "Studio Mac",
       "Needs permission",
       "stateHeading",
       "Allow 1 more permission",
       "exclamationmark.shield.fill",
       Ink::amber,
       {"screenPermissionCard", "accessibilityPermissionCard"},
       {}},
      {Kind::ready,
       "Studio Mac",
       "Ready",
       "stateHeading",
       "Ready to connect from another browser",
       "checkmark.circle.fill",
       std::nullopt,
       {"linkedTo"},
       {}},
      {Kind::inSession,
       "Studio Mac",
       "In session",
       "stateHeading",
       "In session",
       "dot.radiowaves.left.and.right",
       Ink::accent,
       {"disconnectButton", "reportLink"},
       {{"disconnectButton", "endSession(session.hostStopped,-,-,notify)"},
        {"reportLink", "report(unwantedAccess)"}}},
      {Kind::paused,
       "Studio Mac",
       "Paused",
       "stateHeading",
       "Paused",
       "pause.circle.fill",
       Ink::amber,
       {"primaryButton"},
       {{"primaryButton", "toggleRemoteAccess"}}},
      {Kind::offline,
       "Studio Mac",
       "Offline",
       "stateHeading",
       "Offline",
       "wifi.slash",
       std::nullopt,
       {"primaryButton"},
       {{"primaryButton", "connect"}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(toString(r.kind));
    UiHarness u;
    u.make(r.kind);
    // Stops here if the harness didn't reach the phase, as the checks below would then fail for a
    // misleading reason.
    ASSERT_EQ(u.model().phase().kind, r.kind);
    auto& w = u.open();
    u.flush();

    EXPECT_EQ(w.width(), MainWindow::kWidth);
    EXPECT_EQ(w.windowTitle(), "Vorlan");
    EXPECT_EQ(w.findChild<ElidedLabel*>("headerTitle")->text(), r.title);
    EXPECT_EQ(w.findChild<TextLabel*>("phaseLabel")->text(), r.label);
    // The title tells the rows apart: before enrolment it is the product name, afterwards the
    // device name. The address must be visible in the second case only.
    const bool enrolled = QString(r.title) != "Vorlan";
    auto* email = w.findChild<ElidedLabel*>("headerEmail");
    EXPECT_EQ(email->isVisibleTo(&w), enrolled);
    if (enrolled) {
      EXPECT_EQ(email->text(), "owner@example.com");
    }
    EXPECT_EQ(w.findChild<StatusDot*>("statusDot")->phase()->kind, r.kind);

    auto* card = w.stateCard();
    ASSERT_TRUE(card);
    // The card has to carry the ordinal of the model's phase, since a differing ordinal is what
    // gets a card replaced.
    EXPECT_EQ(card->ordinal(), u.model().phase().ordinal());
    EXPECT_EQ(card->tint(), r.tint);
    auto* heading = shown<IconLabel>(card, r.headingName);
    ASSERT_TRUE(heading);
    EXPECT_EQ(heading->text(), r.heading);
    EXPECT_EQ(heading->symbol(), r.symbol);

    for (const auto& name : kControls) {
      const bool expected = r.shown.contains(name);
      EXPECT_EQ(shown(&w, name) != nullptr, expected) << name.toStdString();
    }
    // The clicks of a row share one window. They are recorded and not carried out, so the
    // confirming card is still there for Allow after Don't allow and Report were clicked.
    for (const auto& c : r.clicks) {
      auto* button = shown<QAbstractButton>(&w, c.control);
      ASSERT_TRUE(button) << c.control;
      EXPECT_TRUE(button->isEnabled()) << c.control;
      // Cleared before each click, so the list must hold exactly this button's call.
      u.calls.clear();
      QTest::mouseClick(button, Qt::LeftButton);
      EXPECT_EQ(u.calls, std::vector<std::string>{c.call}) << c.control;
    }
  }
}

TEST_F(MainWindowTest, CardTextsForEachPhase) {
  // An empty symbol skips the symbol check, for labels and plain links. A row that names a symbol
  // must point at a BrandButton, because the cast below is used without a check.
  struct Row {
    Kind kind;
    const char* control;
    const char* text;
    const char* symbol;
  } rows[] = {
      {Kind::notAdded, "stateDetail", "You'll approve it in your browser, where you're signed in to Vorlan.",
       ""},
      {Kind::notAdded, "primaryButton", "Add to my account", "arrow.up.forward.app"},
      {Kind::needsPermission, "stateDetail",
       "Browsers can't connect to this Mac until both are allowed. Vorlan has no view-only mode yet, so "
       "control is "
       "needed too.",
       ""},
      {Kind::ready, "linkedTo", "Linked to owner@example.com", ""},
      {Kind::ready, "stateDetail",
       "Anyone signed in to that account can connect: open Vorlan in a browser, pick this Mac and click "
       "Connect. This "
       "Mac has to stay awake, online and have Vorlan open.",
       ""},
      {Kind::inSession, "stateDetail",
       "owner@example.com is viewing and controlling this Mac from a browser.", ""},
      {Kind::inSession, "disconnectButton", "Disconnect", "xmark.circle.fill"},
      {Kind::inSession, "reportLink", "Don't recognize them? Disconnect and report", ""},
      {Kind::paused, "stateDetail", "New sessions are blocked until you resume.", ""},
      {Kind::paused, "primaryButton", "Resume", "play.fill"},
      {Kind::offline, "stateDetail",
       "This Mac isn't connected to Vorlan right now, so browsers can't reach it.", ""},
      {Kind::offline, "primaryButton", "Reconnect", "arrow.clockwise"},
  };
  for (auto& r : rows) {
    // The control is part of the trace because several rows share a phase.
    SCOPED_TRACE(std::string(toString(r.kind)) + " " + r.control);
    UiHarness u;
    u.make(r.kind);
    auto& w = u.open();
    auto* widget = shown(&w, r.control);
    ASSERT_TRUE(widget);
    EXPECT_EQ(textOf(widget), QString::fromUtf8(r.text));
    if (*r.symbol) {
      EXPECT_EQ(qobject_cast<BrandButton*>(widget)->symbol(), r.symbol);
    }
  }
  UiHarness u;
  u.make(Kind::inSession);
  auto& w = u.open();
  EXPECT_EQ(shown(&w, "reportLink")->toolTip(),
            "Ends the session, removes this Mac from the account and asks Vorlan to review it");
  EXPECT_EQ(shown<BrandButton>(&w, "disconnectButton")->tint(), Ink::systemRed);
}

TEST_F(MainWindowTest, ElementsInOrderAndOnlyWhenTheirConditionHolds) {
  // Not enrolled and no permission: the state card, then both permission cards.
  {
    UiHarness u;
    // Both permissions are taken away before make(), so the model starts without them.
    u.h.screen = false;
    u.h.accessibility = false;
    u.make(Kind::notAdded);
    auto& w = u.open();
    EXPECT_EQ(w.findChild<ElidedLabel*>("headerTitle")->text(), "Vorlan");
    EXPECT_FALSE(w.findChild<QWidget*>("headerEmail")->isVisibleTo(&w));
    auto* screen = shown(&w, "screenPermissionCard");
    auto* access = shown(&w, "accessibilityPermissionCard");
    ASSERT_TRUE(screen && access);
    // The y values are relative to the parent widget, so the comparison gives the order from top
    // to bottom within one layout.
    EXPECT_LT(w.stateCard()->y(), screen->y());
    EXPECT_LT(screen->y(), access->y());
  }
  // A notice and an error together: both, the notice first, between the card and the
  // permission cards; the window grows to hold them.
  {
    UiHarness u;
    u.make(Kind::needsPermission);
    auto& w = u.open();
    // Kept for the end of the block, where the window must return to exactly this height.
    const int before = w.height();
    u.model().notice.set("This Mac was removed from your account.");
    // Forty letters without a break, followed by a long sentence, can't fit on one line, so the
    // banner has to wrap.
    u.model().errorMessage.set(std::string(40, 'x') +
                               " and a sentence long enough to wrap onto several lines of "
                               "the banner instead of being cut off at the edge of the card.");
    // Both messages are set before one flush, so they arrive together and their order can't come
    // from which was set first.
    u.flush();
    auto* notice = shown<Banner>(&w, "noticeBanner");
    auto* error = shown<Banner>(&w, "errorBanner");
    ASSERT_TRUE(notice && error);
    EXPECT_EQ(notice->text(), "This Mac was removed from your account.");
    EXPECT_EQ(notice->tint(), Ink::accentInk);
    EXPECT_EQ(error->tint(), Ink::amberInk);
    EXPECT_EQ(notice->label()->symbol(), "info.circle.fill");
    EXPECT_EQ(error->label()->symbol(), "exclamationmark.triangle.fill");
    auto* screen = shown(&w, "screenPermissionCard");
    EXPECT_LT(w.stateCard()->y(), notice->y());
    EXPECT_LT(notice->y(), error->y());
    EXPECT_LT(error->y(), screen->y());
    // The long error wraps: its banner is taller than the one-line notice.
    EXPECT_GT(error->height(), notice->height() + 10);
    // The growth must be more than the two banners alone, because the gaps around them are added
    // too.
    EXPECT_GT(w.height(), before + notice->height() + error->height())
        << before << " " << notice->height() << " " << error->height() << " card " << w.stateCard()->height()
        << " " << shown(&w, "screenPermissionCard")->height();
    // Everything still fits: the bottom padding follows the last element.
    EXPECT_EQ(w.height() - (shown(&w, "secondaryActions")->mapTo(&w, QPoint(0, 0)).y() +
                            shown(&w, "secondaryActions")->height()),
              22);
    EXPECT_EQ(w.width(), MainWindow::kWidth);

    u.model().notice.set(std::nullopt);
    u.model().errorMessage.set(std::nullopt);
    u.flush();
    EXPECT_FALSE(shown(&w, "noticeBanner"));
    EXPECT_FALSE(shown(&w, "errorBanner"));
    EXPECT_EQ(w.height(), before);
  }
  // Enrolled with both permissions: no permission cards; an empty address shows neither
  // the separator nor the address.
  {
    UiHarness u;
    // The second argument is the account address. An empty one also removes the "Linked to" line
    // from the card.
    u.make(Kind::ready, "");
    auto& w = u.open();
    EXPECT_FALSE(shown(&w, "screenPermissionCard"));
    EXPECT_FALSE(shown(&w, "linkedTo"));
    EXPECT_FALSE(w.findChild<QWidget*>("headerSeparator")->isVisibleTo(&w));
    EXPECT_FALSE(w.findChild<QWidget*>("headerEmail")->isVisibleTo(&w));
  }
}

// Covers both sides of the rule: a new code within the waiting step keeps the card object, while a
// change from ready to in session makes a new one.
TEST_F(MainWindowTest, StateCardIsReplacedOnlyWhenThePhaseOrdinalChanges) {
  UiHarness u;
  u.make(Kind::waiting);
  auto& w = u.open();
  // A QPointer, so that a destroyed card would be noticed as null and not compared as a stale
  // address.
  QPointer<StateCard> first = w.stateCard();
  u.model().pendingCode.set(EnrollmentCode{"dev-code-2", "ZXCVBNMA", 900, 5});
  u.flush();
  EXPECT_EQ(w.stateCard(), first.data());
  // The card object stayed, but its content must follow the model.
  EXPECT_EQ(shown<QLabel>(&w, "userCode")->text(), "ZXCV-BNMA");

  UiHarness v;
  v.make(Kind::ready);
  auto& w2 = v.open();
  QPointer<StateCard> ready = w2.stateCard();
  // An active session moves the phase from ready, ordinal 2, to in session, ordinal 3.
  v.model().sessionActive.set(true);
  v.flush();
  EXPECT_NE(w2.stateCard(), ready.data());
  EXPECT_EQ(w2.stateCard()->ordinal(), 3);
  // The old card waits for its DeferredDelete event; without this line it would still exist and be
  // counted below.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(ready.isNull());  // the old card is gone, not hidden behind the new one
  EXPECT_EQ(w2.findChildren<StateCard*>().size(), 1);
}

// Goes to the settings page by click, then back and forth by keyboard.
TEST_F(MainWindowTest, SettingsToggle) {
  UiHarness u;
  u.make(Kind::ready);
  auto& w = u.open();
  w.show();
  // Keyboard shortcuts apply in the active window, which the Ctrl+comma presses below rely on.
  QApplication::setActiveWindow(&w);
  auto* toggle = w.findChild<BrandButton*>("settingsToggle");
  ASSERT_TRUE(toggle);
  EXPECT_EQ(toggle->symbol(), "gearshape");
  EXPECT_EQ(toggle->text(), "");
  EXPECT_EQ(toggle->toolTip(), "Settings");
  EXPECT_EQ(toggle->accessibleName(), "Settings");
  // Top right: 7 points from the top, 14 from the right.
  EXPECT_EQ(toggle->y(), 7);
  // The right edge is checked and not x alone, because the button changes width when its gear
  // becomes the word "Done". The same check is repeated after the change.
  EXPECT_EQ(toggle->x() + toggle->width(), w.width() - 14);

  QTest::mouseClick(toggle, Qt::LeftButton);
  // The model changes within the click itself; the widgets follow after the flush.
  EXPECT_TRUE(u.model().showingSettings());
  u.flush();
  EXPECT_EQ(toggle->text(), "Done");
  EXPECT_EQ(toggle->symbol(), "");
  EXPECT_EQ(toggle->toolTip(), "Back");
  EXPECT_EQ(toggle->accessibleName(), "Done");
  EXPECT_TRUE(shown(&w, "settingsPage"));
  EXPECT_FALSE(shown(&w, "header"));
  EXPECT_FALSE(shown(&w, "stateCard"));
  EXPECT_EQ(toggle->x() + toggle->width(), w.width() - 14);

  // Ctrl+comma goes back, and again to the page.
  QTest::keyClick(&w, Qt::Key_Comma, Qt::ControlModifier);
  EXPECT_FALSE(u.model().showingSettings());
  u.flush();
  EXPECT_TRUE(shown(&w, "stateCard"));
  QTest::keyClick(&w, Qt::Key_Comma, Qt::ControlModifier);
  EXPECT_TRUE(u.model().showingSettings());
}

// Separates two events that both reread the system state: coming on screen, which also centres the
// window, and activation of the application, which must leave it where the user put it.
TEST_F(MainWindowTest, ComingOnScreenRereadsAndCentresActivationRereadsWithoutMoving) {
  UiHarness u;
  u.make(Kind::ready);
  u.loginStatus = LoginItemStatus::requiresApproval;
  // Passing false leaves the window hidden, so that the calls made by show() can be told apart
  // from those made by opening.
  auto& w = u.open(false);
  EXPECT_TRUE(u.calls.empty());  // nothing before the window comes on screen
  w.show();
  EXPECT_EQ(u.calls, (std::vector<std::string>{"refreshPermissions", "loginItemStatus"}));
  EXPECT_EQ(u.model().openAtLogin(), LoginItemStatus::requiresApproval);
  u.flush();
  const QRect visible = w.screen()->availableGeometry();
  // One pixel of tolerance covers the rounding of QRect::center(), which works in whole numbers.
  EXPECT_NEAR(w.frameGeometry().center().x(), visible.center().x(), 1);
  EXPECT_NEAR(w.frameGeometry().center().y(), visible.center().y(), 1);

  // Moves the window well away from the centre, so that an unwanted second centring would be
  // noticed.
  w.move(5, 5);
  u.calls.clear();
  // Changed after the first reading, so the model can show "enabled" only if activation reads the
  // status again.
  u.loginStatus = LoginItemStatus::enabled;
  // Sends Qt's own signal by hand, so the test doesn't depend on the desktop really activating the
  // application.
  emit qApp->applicationStateChanged(Qt::ApplicationActive);
  u.flush();
  // Activation also updates the power state, which coming on screen doesn't do.
  EXPECT_EQ(u.calls, (std::vector<std::string>{"refreshPermissions", "loginItemStatus", "updatePower"}));
  EXPECT_EQ(u.model().openAtLogin(), LoginItemStatus::enabled);
  EXPECT_EQ(w.pos(), QPoint(5, 5));

  // Closed, the window no longer reacts; reopened, it does the on-screen steps again.
  w.hide();
  u.calls.clear();
  emit qApp->applicationStateChanged(Qt::ApplicationActive);
  EXPECT_TRUE(u.calls.empty());
  w.show();
  EXPECT_EQ(u.calls, (std::vector<std::string>{"refreshPermissions", "loginItemStatus"}));
}

// The window is found by its object name: "preferences" is passed over, while "main-2" is accepted
// although it has a suffix.
TEST_F(MainWindowTest, CentringPicksTheFirstWindowNamedMain) {
  QWidget other;
  other.setObjectName("preferences");
  other.resize(200, 100);
  other.move(3, 4);
  other.show();
  MainWindow::center();
  // Centring is deferred, so the event loop must run before an unmoved window proves anything.
  QCoreApplication::processEvents();
  EXPECT_EQ(other.pos(), QPoint(3, 4));  // not a "main" window: never moved

  QWidget main;
  main.setObjectName("main-2");
  main.resize(300, 200);
  main.move(0, 0);
  main.show();
  MainWindow::center();
  EXPECT_EQ(main.pos(), QPoint(0, 0));  // deferred to a later turn
  // Runs the deferred move; the position checked just above is still the old one.
  QCoreApplication::processEvents();
  const QRect visible = main.screen()->availableGeometry();
  EXPECT_EQ(main.frameGeometry().center(), visible.center());
  EXPECT_EQ(other.pos(), QPoint(3, 4));
}

// Uses the actions that lead into the model, so a click is followed through to its effect and not
// just to a recorded name.
TEST_F(MainWindowTest, ControlsReachTheModelThroughItsOwnOperations) {
  // Reconnect goes to the signalling client.
  {
    UiHarness u;
    u.make(Kind::offline);
    auto& w = u.open(WindowActions::forModel(u.model()));
    // Counted before the click, because the client may already have connected while the model was
    // made. One click must add exactly one.
    const auto connects = u.h.signaling->connects.size();
    QTest::mouseClick(shown<QAbstractButton>(&w, "primaryButton"), Qt::LeftButton);
    EXPECT_EQ(u.h.signaling->connects.size(), connects + 1);
  }
  // Disconnect ends the session: the phase moves on and the card follows.
  {
    UiHarness u;
    u.make(Kind::inSession);
    auto& w = u.open(WindowActions::forModel(u.model()));
    QTest::mouseClick(shown<QAbstractButton>(&w, "disconnectButton"), Qt::LeftButton);
    // The session is over as soon as the click returns; the new card needs the flush.
    EXPECT_FALSE(u.model().sessionActive());
    u.flush();
    EXPECT_EQ(w.stateCard()->ordinal(), 2);  // ready
  }
  // The permission card asks the model, which asks the system.
  {
    UiHarness u;
    u.make(Kind::needsPermission);
    auto& w = u.open(WindowActions::forModel(u.model()));
    auto* card = shown(&w, "screenPermissionCard");
    ASSERT_TRUE(card);
    // The button is looked up inside its card, because both permission cards name theirs alike.
    QTest::mouseClick(shown<QAbstractButton>(card, "permissionButton"), Qt::LeftButton);
    ASSERT_FALSE(u.h.openedURLs.empty());
  }
}

// Makes each change twice, with motion and without, and requires the same final geometry from
// both.
TEST_F(MainWindowTest, ChangesPlayOnlyWithMotionAndEndInTheSameLayout) {
  // The last field says whether the change may animate. A new code updates the existing card, so
  // it must not play even with motion on.
  struct Row {
    const char* name;
    Kind kind;
    std::function<void(AgentModel&)> change;
    bool plays;
  } rows[] = {
      {"a new phase replaces the card", Kind::ready, [](AgentModel& m) { m.sessionActive.set(true); }, true},
      {"a notice comes", Kind::ready, [](AgentModel& m) { m.notice.set("Removed."); }, true},
      {"an error goes", Kind::offline, [](AgentModel& m) { m.errorMessage.set(std::nullopt); }, true},
      {"the settings page", Kind::ready, [](AgentModel& m) { m.showingSettings.set(true); }, true},
      {"a new code is no change of card", Kind::waiting,
       [](AgentModel& m) {
         m.pendingCode.set(EnrollmentCode{"dev-code-2", "ZXCVBNMA", 900, 5});
       },
       false},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Runs one change in a fresh harness and returns the final rectangles. Motion is set here on
    // each run, so the two runs don't depend on which comes first.
    auto after = [&](bool reduceMotion) {
      Theme::current().setReduceMotion(reduceMotion);
      UiHarness u;
      u.make(r.kind);
      // Gives the offline row an error that its change can take away. The flush below puts the
      // banner in place first, so the change is seen as a removal.
      if (r.kind == Kind::offline) u.model().errorMessage.set("Not connected.");
      auto& w = u.open();
      u.flush();
      r.change(u.model());
      u.flush();
      // Playing needs both a change that animates and motion being allowed; for the new code this
      // is false in both runs.
      EXPECT_EQ(w.isAnimating(), r.plays && !reduceMotion);
      if (w.isAnimating()) {
        // The new look is already in place and takes clicks while it fades in.
        w.finishAnimations();
        // Finishing leaves objects waiting for deferred deletion, and the search for
        // "cardTransition" below would still find them.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      }
      EXPECT_FALSE(w.isAnimating());
      EXPECT_FALSE(w.findChild<QWidget*>("cardTransition"));
      // An effect left on a widget would keep it partly faded. The header mark is excepted, as it
      // may carry an effect of its own.
      for (auto* child : w.findChildren<QWidget*>())  // nothing left half-faded
        EXPECT_EQ(child->graphicsEffect() && child->objectName() != "headerMark", false)
            << child->objectName().toStdString();
      // The window comes first, then its visible children in the order Qt finds them. Comparing
      // the lists therefore also compares how many widgets are visible and in what order.
      std::vector<QRect> geometry{w.rect()};
      for (auto* child : w.findChildren<QWidget*>())
        if (child->isVisibleTo(&w)) geometry.push_back(child->geometry());
      return geometry;
    };
    EXPECT_EQ(after(false), after(true));
  }
}

// Needs no fixture, since these functions take numbers and use no window or theme.
TEST(CardTransition, CriticallyDampedSpring) {
  // Both ends must be exact, so that an animation starts on the old look and finishes fully on the
  // new one.
  EXPECT_EQ(CardTransition::springProgress(0), 0);
  EXPECT_EQ(CardTransition::springProgress(1), 1);
  double last = 0;
  for (int i = 1; i <= 100; ++i) {
    // Samples the curve in steps of a hundredth; each value may equal the one before but not fall
    // below it.
    const double p = CardTransition::springProgress(i / 100.0);
    EXPECT_GE(p, last);  // no overshoot, no way back
    EXPECT_LE(p, 1.0);
    last = p;
  }
  EXPECT_GT(CardTransition::springProgress(0.3), 0.75);  // most of the way early, then settles
  // The settling time grows in proportion to the argument, by about 1.47: 0.35 s gives some 514 ms
  // and 0.25 s some 367 ms.
  EXPECT_NEAR(CardTransition::settlingMilliseconds(0.35), 514, 2);
  EXPECT_NEAR(CardTransition::settlingMilliseconds(0.25), 367, 2);
}

// A window already on screen that changes phase shows the new card at once and grows or
// shrinks to hold all of it, the header keeping its height.
TEST_F(MainWindowTest, AShownWindowFitsEachNewCard) {
  struct Step {
    const char* what;
    std::function<void(AgentModel&)> change;
    const char* control;  // a control of the new card that must be on screen
  };
  // One window is carried through all the steps, because the test is about changes to a window
  // that is already open.
  UiHarness u;
  u.make(Kind::notAdded);
  auto& w = u.open();
  u.flush();
  auto* header = w.findChild<QWidget*>("header");
  ASSERT_NE(header, nullptr);
  // Measured on the first card, as the reference for every later step.
  const int headerHeight = header->height();
  // The order matters, since a step starts from the state the one before it left behind.
  const std::vector<Step> steps = {
      {"waiting",
       [](AgentModel& m) {
         m.pendingCode.set(EnrollmentCode{"dev", "KLMNPQRS", 900, 5});
       },
       "cancelButton"},
      {"confirming",
       [](AgentModel& m) {
         // The code from the step before isn't cleared here, yet the confirming card must appear:
         // a pending computer takes precedence over a pending code.
         m.pendingComputer.set(EnrolledComputer{"dev-2", "tok", "a@example.com", false});
       },
       "allowButton"},
      {"not added again",
       [](AgentModel& m) {
         m.pendingComputer.set(std::nullopt);
         // The code is cleared along with the computer, because a pending code alone leads to the
         // waiting card.
         m.pendingCode.set(std::nullopt);
       },
       "primaryButton"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change(u.model());
    u.flush();
    auto* control = shown<QWidget>(&w, step.control);
    ASSERT_NE(control, nullptr);
    EXPECT_TRUE(control->isVisible());
    EXPECT_TRUE(w.stateCard()->isVisible());
    // The control lies several parents deep, so its corner is mapped to the window before the two
    // are compared.
    const QRect inWindow(control->mapTo(&w, QPoint(0, 0)), control->size());
    EXPECT_TRUE(w.rect().contains(inWindow))
        << inWindow.y() << "+" << inWindow.height() << " in " << w.height();
    auto* card = w.stateCard();
    // A card with wrapping text needs a height that depends on its width, which heightForWidth()
    // gives. Other cards are held to their size hint.
    EXPECT_GE(card->height(),
              card->hasHeightForWidth() ? card->heightForWidth(card->width()) : card->sizeHint().height());
    EXPECT_EQ(header->height(), headerHeight);
  }
}

namespace {

// Records, for every widget of one window that paints, the window-relative areas it painted.
class PaintRecorder : public QObject {
 public:
  // Filtering on the application catches the paint events of all widgets, including children
  // created later. The recorder doesn't own the window, which must outlive it.
  explicit PaintRecorder(QWidget* window) : window_(window) { qApp->installEventFilter(this); }
  // Stops the recording when the object goes out of scope, so one stretch doesn't go on into the
  // next.
  ~PaintRecorder() override { qApp->removeEventFilter(this); }
  QRegion painted;
  QStringList painters;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Paint && o->isWidgetType()) {
      auto* w = static_cast<QWidget*>(o);
      // The filter also sees other windows, so painting outside this window and its descendants is
      // ignored.
      if (w == window_ || window_->isAncestorOf(w)) {
        const QRect r = static_cast<QPaintEvent*>(e)->rect();
        // A paint event's rectangle is in the widget's own coordinates, so it is moved into the
        // window's before it is added.
        painted += QRect(w->mapTo(window_, r.topLeft()), r.size());
        painters << QString("%1 %2 %3x%4")
                        .arg(w->metaObject()->className(), w->objectName())
                        .arg(r.width())
                        .arg(r.height());
      }
    }
    // Returning false lets the event go on to its widget; true would stop the painting that is
    // being measured.
    return false;
  }

 private:
  QWidget* window_;
};

}  // namespace

// The in-session dot pulses: what it repaints is its own square, never the window around it.
TEST_F(MainWindowTest, ThePulsingDotRepaintsOnlyItsOwnSquare) {
  // Switched on before the window is made, because the fixture turned motion off and the dot has
  // to be pulsing.
  Theme::current().setReduceMotion(false);
  UiHarness u;
  u.make(Kind::inSession);
  auto& w = u.open();
  auto* dot = w.findChild<StatusDot*>("statusDot");
  ASSERT_NE(dot, nullptr);
  ASSERT_TRUE(dot->isPulsing());
  // The window's first paints and card transitions come first, and take longer on a busy
  // machine: watch stretches longer than one pulse (1.6 s) until one saw only the dot paint.
  // A pulse that repainted more than its square would spoil every stretch.
  const QRect square(dot->mapTo(&w, QPoint(0, 0)), dot->size());
  bool onlyTheDot = false;
  QString painters;
  // Ends at the first good stretch, or after six of 1.7 s, about 10 s in the worst case.
  for (int stretch = 0; stretch < 6 && !onlyTheDot; ++stretch) {
    // A new recorder starts empty, so the first paints of the window spoil only the stretch they
    // fall in.
    PaintRecorder rec(&w);
    QTest::qWait(1700);
    // Uniting a rectangle with the square gives the square again only if it lies inside it. An
    // empty region would pass that test as well, so a stretch without any painting is ruled out
    // first.
    onlyTheDot = !rec.painted.isEmpty() && (rec.painted.boundingRect() | square) == square;
    // Keeps the painters of the latest stretch, so a failure names the widgets that painted and
    // their sizes.
    painters = rec.painters.join("; ");
  }
  EXPECT_TRUE(onlyTheDot) << painters.toStdString();
}

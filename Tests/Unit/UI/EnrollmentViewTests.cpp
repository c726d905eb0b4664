/*
 * Puts the cards for adding a Mac to an account, and for granting its permissions, into a window
 * and checks their texts, button states, shortcuts and timing. A test makes a model in one phase
 * through the harness, opens the window, then changes a model value or sends a key press or click.
 * What the controls ask for is read back as operation names in u.calls, which is cleared just
 * before the input being measured. Changes set on the model are flushed before the widgets are
 * read, while an edit in the name field must reach the model without a flush. Timed behaviour is
 * stepped by advancing the harness executor, so a limit can be checked to the millisecond.
 */
#include <gtest/gtest.h>

#include "UiHarness.h"

#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include "VorlanAgent/UI/BrandButton.h"
#include "VorlanAgent/UI/ConfirmAccount.h"
#include "VorlanAgent/UI/ElidedLabel.h"
#include "VorlanAgent/UI/IconLabel.h"
#include "VorlanAgent/UI/PermissionCard.h"
#include "VorlanAgent/UI/ScamWarning.h"
#include "VorlanAgent/UI/StateCard.h"
#include "VorlanAgent/UI/Theme.h"
#include "VorlanAgent/UI/WaitingForApproval.h"

using namespace vorlan;
using namespace vorlan::uitest;
using namespace std::chrono_literals;

namespace {

// Gives the tests a fixed light look without motion. Theme::current() is shared state, so these
// settings are made before a window is built.
class EnrollmentViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come first, because Qt widgets can't be created before the application object exists.
    ensureApplication();
    Theme::current().setAppearanceOverride(Appearance::light);
    Theme::current().setReduceMotion(true);
  }
  void TearDown() override { Theme::current().setAppearanceOverride(std::nullopt); }

  // Types text as key presses carrying it (QTest::keyClicks takes only ASCII).
  static void type(QWidget* field, const QString& text) {
    // Goes through UTF-16 units, so a character outside the basic plane would arrive as two
    // events. The key is Key_unknown because the field inserts the text an event carries, whatever
    // its key code.
    for (const QChar c : text)
      QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, QString(c), Qt::NoModifier);
  }

  // Shows the window and makes it the active one, so that its keyboard shortcuts apply.
  static void activate(MainWindow& w) {
    w.show();
    QApplication::setActiveWindow(&w);
  }
};

}  // namespace

// Runs several names through one field and checks that the model, the Add button and the Return
// key agree on whether the name is usable.
TEST_F(EnrollmentViewTest, NameFieldIsBoundToTheDeviceNameAndGuardsAdding) {
  UiHarness u;
  u.make(Kind::notAdded);
  auto& w = u.open();
  activate(w);
  auto* field = shown<QLineEdit>(&w, "nameField");
  auto* add = shown<BrandButton>(&w, "primaryButton");
  ASSERT_TRUE(field && add);
  EXPECT_EQ(field->text(), "test-host");  // the model's name, from the host name
  EXPECT_EQ(field->placeholderText(), "Studio Mac");
  EXPECT_EQ(field->accessibleName(), "Name for this Mac");

  // The blank rows hold plain spaces, an ideographic space, and a no-break space followed by an em
  // space: all count as no name. "  Studio  " is accepted and reaches the model with its outer
  // spaces still there.
  struct Row {
    const char* typed;
    bool enabled;
  } rows[] = {{"", false},          {"   ", false}, {"\u3000", false}, {"\u00A0\u2003", false},
              {"  Studio  ", true}, {"x", true}};
  for (auto& r : rows) {
    SCOPED_TRACE(r.typed);
    // The rows share one field, so the previous row's text is deleted first. For the empty row
    // this deletion is the whole edit, as type() then sends nothing.
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Delete);
    type(field, QString::fromUtf8(r.typed));
    // Every edit reaches the model at once.
    EXPECT_EQ(u.model().deviceName(), r.typed);
    // The model already has the text; the button follows on the refresh that flush() runs.
    u.flush();
    EXPECT_EQ(add->isEnabled(), r.enabled);
    // Cleared after the typing, so the count below covers what Return causes and nothing earlier.
    u.calls.clear();
    QTest::keyClick(&w, Qt::Key_Return);  // Return is the card's primary action, when it can act
    EXPECT_EQ(u.calls.size(), r.enabled ? 1u : 0u);
  }

  // Typing keeps the cursor where it is: the refresh does not write the same text back.
  field->setText("Studio Mac");
  // Position 3 lies after "Stu", so X gives "StuXdio Mac" and leaves the cursor at 4. Writing the
  // text back with setText would send the cursor to the end, at 11.
  field->setCursorPosition(3);
  QTest::keyClicks(field, "X");
  u.flush();
  EXPECT_EQ(u.model().deviceName(), "StuXdio Mac");
  EXPECT_EQ(field->cursorPosition(), 4);

  // A name set elsewhere shows in the field.
  u.model().deviceName.set("Office");
  u.flush();
  EXPECT_EQ(field->text(), "Office");
}

// Sets the working flag directly on the model, so no real operation has to run, and checks the
// controls both while it is set and after it is cleared.
TEST_F(EnrollmentViewTest, WorkingShowsSpinnersAndDisablesWhatStartsAnotherOperation) {
  struct Row {
    Kind kind;
    QStringList disabled;  // while working
    QStringList enabled;   // still enabled while working
  } rows[] = {
      {Kind::notAdded, {"primaryButton"}, {}},
      {Kind::inSession, {"reportLink"}, {"disconnectButton"}},
      {Kind::confirming, {"dontAllowButton", "allowButton", "reportAccountButton"}, {}},
      // Resume and Reconnect show the spinner but stay clickable.
      {Kind::paused, {}, {"primaryButton"}},
      {Kind::offline, {}, {"primaryButton"}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(toString(r.kind));
    // A new harness for each row keeps the working flag and phase of one card from reaching the
    // next.
    UiHarness u;
    u.make(r.kind);
    auto& w = u.open();
    u.model().isWorking.set(true);
    u.flush();
    for (auto& name : r.disabled) EXPECT_FALSE(shown(&w, name)->isEnabled()) << name.toStdString();
    for (auto& name : r.enabled) EXPECT_TRUE(shown(&w, name)->isEnabled()) << name.toStdString();
    // The confirming and in-session cards have no primary button, so the busy check is made where
    // one is found.
    if (auto* primary = shown<BrandButton>(&w, "primaryButton")) {
      EXPECT_TRUE(primary->isBusy());
    }
    u.model().isWorking.set(false);
    u.flush();
    if (auto* primary = shown<BrandButton>(&w, "primaryButton")) {
      EXPECT_FALSE(primary->isBusy());
    }
    for (auto& name : r.disabled) {
      // These two are left out because the end of the work doesn't decide their state alone: Add
      // also depends on the name, and Allow on its countdown.
      if (name != "primaryButton" && name != "allowButton") {
        EXPECT_TRUE(shown(&w, name)->isEnabled()) << name.toStdString();
      }
    }
  }
}

TEST_F(EnrollmentViewTest, KeyboardShortcutsOfTheCards) {
  // Return and the keypad's Enter are different keys to Qt, so the paused row tries one and the
  // offline row the other. An empty list means that the key must start nothing.
  struct Row {
    Kind kind;
    Qt::Key key;
    std::vector<std::string> calls;
  } rows[] = {
      {Kind::paused, Qt::Key_Return, {"toggleRemoteAccess"}},
      {Kind::offline, Qt::Key_Enter, {"connect"}},
      {Kind::waiting, Qt::Key_Escape, {"cancelAddToAccount"}},
      {Kind::confirming, Qt::Key_Escape, {"refusePendingComputer"}},
      {Kind::confirming, Qt::Key_Return, {}},  // Allow has no shortcut
      {Kind::inSession, Qt::Key_Return, {}},   // nor Disconnect
  };
  for (auto& r : rows) {
    SCOPED_TRACE(toString(r.kind));
    UiHarness u;
    u.make(r.kind);
    auto& w = u.open();
    activate(w);
    // Showing the window records calls of its own, such as the rereading of permissions, and these
    // must not count as the shortcut's.
    u.calls.clear();
    QTest::keyClick(&w, r.key);
    EXPECT_EQ(u.calls, r.calls);
  }
}

// Checks the two code formatters on their own first, then the label that uses them.
TEST_F(EnrollmentViewTest, CodeDisplayAndSpokenForms) {
  // The dash goes in after the fourth character when there are exactly eight; seven or nine stay
  // unbroken. "KLMN-PQRS" already has nine with its dash, so it is left alone and the dash is
  // spoken as a character. The ring row has nine UTF-16 units but eight characters, so it is split
  // after D. An empty code still gives "Code " with its trailing space.
  struct Row {
    const char* code;
    const char* shown;
    const char* spoken;
  } rows[] = {
      {"KLMNPQRS", "KLMN-PQRS", "Code K L M N P Q R S"},
      {"KLMNPQR", "KLMNPQR", "Code K L M N P Q R"},
      {"KLMNPQRST", "KLMNPQRST", "Code K L M N P Q R S T"},
      {"KLMN-PQRS", "KLMN-PQRS", "Code K L M N - P Q R S"},
      // A letter with a combining ring is one character, as people read it.
      {"A\u030ABCDEFGH", "A\u030ABCD-EFGH", "Code A\u030A B C D E F G H"},
      {"", "", "Code "},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.code);
    EXPECT_EQ(WaitingForApproval::displayForm(QString::fromUtf8(r.code)), QString::fromUtf8(r.shown));
    EXPECT_EQ(WaitingForApproval::spokenForm(QString::fromUtf8(r.code)), QString::fromUtf8(r.spoken));
  }
  UiHarness u;
  u.make(Kind::waiting);
  auto& w = u.open();
  auto* code = shown<QLabel>(&w, "userCode");
  EXPECT_EQ(code->text(), "KLMN-PQRS");
  // The dash in the visible text is missing here, so the spoken form is built from the raw code
  // and not from what the label shows.
  EXPECT_EQ(code->accessibleName(), "Code K L M N P Q R S");
  EXPECT_TRUE(code->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_EQ(shown(&w, "waitingSpinner")->accessibleName(), "Waiting for approval");
  EXPECT_EQ(shown<QLabel>(&w, "waitingInstruction")->text(),
            "Check that your browser shows this code, then approve.");
}

TEST_F(EnrollmentViewTest, CopyShowsACheckMarkForOneAndAHalfSecondsAfterTheFirstPress) {
  UiHarness u;
  u.make(Kind::waiting);
  auto& w = u.open();
  auto* copy = shown<BrandButton>(&w, "copyButton");
  auto* view = w.findChild<WaitingForApproval*>();
  ASSERT_TRUE(copy && view);
  EXPECT_EQ(copy->symbol(), "doc.on.doc");
  EXPECT_EQ(copy->accessibleName(), "Copy code");

  // Puts known other text on the clipboard, so that the next comparison can't pass on something
  // left there earlier.
  QGuiApplication::clipboard()->setText("something else");
  QTest::mouseClick(copy, Qt::LeftButton);
  // The copy has the dash, so what is pasted matches what the label shows.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "KLMN-PQRS");
  EXPECT_TRUE(view->copied());
  EXPECT_EQ(copy->symbol(), "checkmark");
  EXPECT_EQ(copy->accessibleName(), "Copied");
  // The tooltip keeps naming the action while the symbol and the accessible name report the
  // result.
  EXPECT_EQ(copy->toolTip(), "Copy code");

  // A second press does not restart the time: 1.5 s after the first, the flag drops.
  u.h.executor.advance(1000ms);
  QTest::mouseClick(copy, Qt::LeftButton);
  // 1000 ms and 499 ms make 1499 ms since the first press, the last moment at which the mark must
  // still show. The next millisecond reaches 1500.
  u.h.executor.advance(499ms);
  EXPECT_TRUE(view->copied());
  u.h.executor.advance(1ms);
  EXPECT_FALSE(view->copied());
  EXPECT_EQ(copy->symbol(), "doc.on.doc");
  EXPECT_EQ(copy->accessibleName(), "Copy code");
  // The second press's own reset comes later and changes nothing visible.
  u.h.executor.advance(1000ms);
  EXPECT_FALSE(view->copied());

  // A new code keeps the view and its flag; leaving the waiting step discards both.
  QTest::mouseClick(copy, Qt::LeftButton);
  // The second value is the code shown to the user. The phase stays the same, so the view is
  // updated and not rebuilt.
  u.model().pendingCode.set(EnrollmentCode{"dev-code-2", "ABCDEFGH", 900, 5});
  u.flush();
  EXPECT_EQ(w.findChild<WaitingForApproval*>(), view);
  EXPECT_TRUE(view->copied());
  QTest::mouseClick(copy, Qt::LeftButton);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "ABCD-EFGH");
  // A QPointer becomes null when its object is destroyed, which the plain pointer in view could
  // not show.
  QPointer<WaitingForApproval> gone(view);
  u.model().pendingCode.set(std::nullopt);
  u.flush();
  // deleteLater() takes effect when its DeferredDelete event is delivered, so the event is sent
  // here by hand.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(gone.isNull());
  u.h.executor.advance(2000ms);  // the pending resets find no view and do nothing
}

// Feeds the countdown through the harness, which separates the button's ticking from the model's
// own arithmetic.
TEST_F(EnrollmentViewTest, AllowCountsDownOncePerSecond) {
  UiHarness u;
  u.make(Kind::confirming);
  // Set before the window opens, because the button asks for its first number while it is being
  // built.
  u.countdown = 10;
  auto& w = u.open();
  auto* allow = shown<BrandButton>(&w, "allowButton");
  ASSERT_TRUE(allow);
  // The first tick shows at once, asked at the current moment.
  ASSERT_FALSE(u.countdownAsked.empty());
  EXPECT_EQ(u.countdownAsked.back(), u.h.executor.monotonicNow());
  EXPECT_EQ(allow->text(), "Allow (10)");
  EXPECT_EQ(allow->accessibleName(), "Allow, available in 10 seconds");
  EXPECT_FALSE(allow->isEnabled());

  for (int n = 9; n >= 1; --n) {
    // The new number has to be in place before the second passes, since the tick at the end of
    // that second reads it.
    u.countdown = n;
    u.h.executor.advance(1000ms);
    EXPECT_EQ(allow->text(), QString("Allow (%1)").arg(n));
    EXPECT_FALSE(allow->isEnabled());
  }
  // At zero the number disappears from both the text and the accessible name, and the button
  // becomes clickable.
  u.countdown = 0;
  u.h.executor.advance(1000ms);
  EXPECT_EQ(allow->text(), "Allow");
  EXPECT_EQ(allow->accessibleName(), "Allow");
  EXPECT_TRUE(allow->isEnabled());
  // The last question was asked at the present moment, so the button asks again on its ticks and
  // doesn't count down by itself.
  EXPECT_EQ(u.countdownAsked.back(), u.h.executor.monotonicNow());

  // The other texts of the step.
  EXPECT_EQ(shown<ElidedLabel>(&w, "confirmEmail")->text(), "new.owner@example.com");
  EXPECT_EQ(shown<IconLabel>(&w, "newAccountLabel")->text(), "This account was created in the last week.");
  EXPECT_EQ(
      shown<ScamWarning>(&w, "scamWarning")->text(),
      "Not your account? If someone called, texted or messaged you and asked you to install Vorlan, it's a "
      "scam. Choose Don't allow.");
  EXPECT_EQ(shown(&w, "reportAccountButton")->toolTip(),
            "Doesn't add this Mac, and asks Vorlan to review the account");

  // Another computer in the same step updates the card in place; an older account shows
  // no new-account line.
  auto* card = w.stateCard();
  // The last value, false, marks the account as not new, and that is what removes the new-account
  // line.
  u.model().pendingComputer.set(EnrolledComputer{"dev-3", "tok-3", "old@example.com", false});
  u.flush();
  EXPECT_EQ(w.stateCard(), card);
  EXPECT_EQ(shown<ElidedLabel>(&w, "confirmEmail")->text(), "old@example.com");
  EXPECT_FALSE(shown(&w, "newAccountLabel"));
}

TEST_F(EnrollmentViewTest, CountdownFromTheModelItself) {
  UiHarness u;
  u.make(Kind::confirming);  // a new account, confirmation started when the model was made
  // These actions ask the model for the remaining seconds, so u.countdown plays no part here.
  auto& w = u.open(WindowActions::forModel(u.model()));
  auto* allow = shown<BrandButton>(&w, "allowButton");
  EXPECT_EQ(allow->text(), "Allow (10)");
  // The wait is 10 seconds: after 3 the button shows 7, and 7 more bring it to zero and enable it.
  u.h.executor.advance(3000ms);
  EXPECT_EQ(allow->text(), "Allow (7)");
  u.h.executor.advance(7000ms);
  EXPECT_EQ(allow->text(), "Allow");
  EXPECT_TRUE(allow->isEnabled());
}

TEST_F(EnrollmentViewTest, NotAddedCardTexts) {
  UiHarness u;
  u.make(Kind::notAdded);
  auto& w = u.open();
  EXPECT_EQ(shown<ScamWarning>(&w, "scamWarning")->text(),
            QString::fromUtf8(
                "Only add this Mac to your own account. Did someone call, text or message you and ask "
                "you to install Vorlan? Stop \u2014 it's a scam. Real banks, tech support and government "
                "agencies never ask for this."));
  EXPECT_EQ(shown<ScamWarning>(&w, "scamWarning")->label()->symbol(), "exclamationmark.shield.fill");
  EXPECT_EQ(shown<QLabel>(&w, "nameLabel")->text(), "Name");
  // The buddy link is how Qt ties the label to its field.
  EXPECT_EQ(shown<QLabel>(&w, "nameLabel")->buddy(), shown(&w, "nameField"));
}

// The heading counts the missing permissions: two when both are missing, one when either is. The
// cards are then checked with both missing and with one granted.
TEST_F(EnrollmentViewTest, PermissionHeadingAndCards) {
  EXPECT_EQ(StateCard::permissionHeading(false, false), "Allow 2 permissions");
  EXPECT_EQ(StateCard::permissionHeading(true, false), "Allow 1 more permission");
  EXPECT_EQ(StateCard::permissionHeading(false, true), "Allow 1 more permission");

  UiHarness u;
  // This phase alone lacks just the screen permission, so accessibility is switched off as well,
  // before make() builds the model.
  u.h.accessibility = false;
  u.make(Kind::needsPermission);  // neither permission
  auto& w = u.open();
  EXPECT_EQ(shown<IconLabel>(&w, "stateHeading")->text(), "Allow 2 permissions");
  for (auto [card, call] : {std::pair{"screenPermissionCard", "requestScreenPermission"},
                            {"accessibilityPermissionCard", "requestAccessibilityPermission"}}) {
    SCOPED_TRACE(card);
    auto* c = shown<PermissionCard>(&w, card);
    ASSERT_TRUE(c);
    // Both cards use the same names for their parts, so the parts are looked up inside the card
    // and not in the window.
    EXPECT_FALSE(shown(c, "permissionGranted"));
    EXPECT_EQ(shown(c, "permissionTitleRow")->accessibleDescription(), "Not allowed");
    auto* button = shown<QAbstractButton>(c, "permissionButton");
    EXPECT_EQ(button->text(), "Open System Settings");
    EXPECT_EQ(button->toolTip(), "Opens the exact setting, where you turn on Vorlan");
    u.calls.clear();
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(u.calls, std::vector<std::string>{call});
  }
  EXPECT_EQ(
      shown<QLabel>(shown(&w, "accessibilityPermissionCard"), "permissionDetail")->text(),
      QString::fromUtf8("Lets that browser use the mouse and keyboard. You can Pause remote access here any "
                        "time, and turn this off in System Settings \u203A Privacy & Security \u203A "
                        "Accessibility."));

  // Screen granted: its card is one row with a check mark; the heading counts one.
  u.model().screenPermission.set(true);
  u.flush();
  EXPECT_EQ(shown<IconLabel>(&w, "stateHeading")->text(), "Allow 1 more permission");
  auto* screen = shown<PermissionCard>(&w, "screenPermissionCard");
  EXPECT_TRUE(shown(screen, "permissionGranted"));
  EXPECT_FALSE(shown(screen, "permissionButton"));
  EXPECT_FALSE(shown(screen, "permissionDetail"));
  // The state is also given as an accessible description, so it doesn't depend on seeing the check
  // mark.
  EXPECT_EQ(shown(screen, "permissionTitleRow")->accessibleDescription(), "Allowed");
  // Granting one permission must leave the other card with its button.
  EXPECT_TRUE(shown(shown(&w, "accessibilityPermissionCard"), "permissionButton"));
}

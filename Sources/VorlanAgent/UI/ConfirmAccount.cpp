/*
 * Asks whether an account may control this computer and passes the answer to the optional
 * callbacks in context_.actions. The constructor builds the widgets, fills them through refresh()
 * and then starts a repeating tick(). refresh() covers the account shown and the working state,
 * while tick() covers the Allow button alone. Allow can therefore be clicked only when the row is
 * enabled and the countdown has ended.
 */
#include "VorlanAgent/UI/ConfirmAccount.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QShortcut>
#include <QVBoxLayout>

#include "VorlanAgent/UI/BrandButton.h"
#include "VorlanAgent/UI/ElidedLabel.h"
#include "VorlanAgent/UI/IconLabel.h"
#include "VorlanAgent/UI/ScamWarning.h"
#include "VorlanAgent/UI/TextLabel.h"
#include "VorlanAgent/UI/ViewContext.h"
#include "VorlanCore/Clock.h"

namespace vorlan {

using namespace std::chrono_literals;

// With 3 left the title is "Allow (3)"; zero or a negative value gives the plain "Allow".
QString ConfirmAccount::allowTitle(int countdown) {
  return countdown >= 1 ? QString("Allow (%1)").arg(countdown) : QString("Allow");
}

QString ConfirmAccount::allowAccessibleName(int countdown) {
  return countdown >= 1 ? QString("Allow, available in %1 seconds").arg(countdown) : QString("Allow");
}

ConfirmAccount::ConfirmAccount(ViewContext& context, const EnrolledComputer& computer, QWidget* parent)
    : QWidget(parent), context_(context) {
  setObjectName("confirmAccount");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(14);

  auto* title = new IconLabel("Allow this account to control this Mac?", "person.badge.shield.checkmark.fill",
                              Ink::amberInk, TextStyle::title3, Weight::semibold, this);
  title->setObjectName("confirmTitle");
  column->addWidget(title);

  email_ = new ElidedLabel(TextStyle::title2, Weight::semibold, Ink::text, this);
  email_->setObjectName("confirmEmail");
  column->addWidget(email_);

  auto* detail = new TextLabel(
      "Anyone signed in to this account can see this screen and use its mouse and keyboard whenever Vorlan "
      "is "
      "running. You can pause or disconnect any time from the menu bar.",
      TextStyle::body, Weight::regular, Ink::secondaryText, this);
  detail->setObjectName("confirmDetail");
  column->addWidget(detail);

  newAccount_ = new IconLabel("This account was created in the last week.", "clock.badge.exclamationmark",
                              Ink::text, TextStyle::callout, Weight::medium, this);
  newAccount_->setObjectName("newAccountLabel");
  column->addWidget(newAccount_);

  column->addWidget(
      new ScamWarning("Not your account? If someone called, texted or messaged you and asked you to install "
                      "Vorlan, it's a scam. "
                      "Choose Don't allow.",
                      this));

  decisions_ = new QWidget(this);
  decisions_->setObjectName("decisionRow");
  auto* row = new QHBoxLayout(decisions_);
  row->setContentsMargins(0, 0, 0, 0);
  auto* refuse = new GlassButton("Don't allow", decisions_);
  refuse->setObjectName("dontAllowButton");
  refuse->setControlSize(BrandButton::ControlSize::large);
  refuse->setFillsWidth(true);
  // False marks a plain refusal; the report button below calls the same action with true.
  connect(refuse, &QAbstractButton::clicked, this, [this] {
    if (context_.actions.refusePendingComputer) context_.actions.refusePendingComputer(false);
  });
  // The shortcut belongs to the button, so Qt ignores Escape while refresh() has the row disabled.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), refuse);
  connect(escape, &QShortcut::activated, refuse, &BrandButton::triggerFromShortcut);
  allow_ = new ProminentButton("Allow", Ink::accent, decisions_);
  allow_->setObjectName("allowButton");
  allow_->setControlSize(BrandButton::ControlSize::large);
  allow_->setFillsWidth(true);
  connect(allow_, &QAbstractButton::clicked, this, [this] {
    if (context_.actions.allowPendingComputer) context_.actions.allowPendingComputer();
  });
  row->addWidget(refuse, 1);
  row->addWidget(allow_, 1);
  column->addWidget(decisions_);

  reportAccount_ = new PlainButton("Report this account", Ink::secondaryText, this);
  reportAccount_->setObjectName("reportAccountButton");
  reportAccount_->setToolTip("Doesn't add this Mac, and asks Vorlan to review the account");
  connect(reportAccount_, &QAbstractButton::clicked, this, [this] {
    if (context_.actions.refusePendingComputer) context_.actions.refusePendingComputer(true);
  });
  column->addWidget(reportAccount_, 0, Qt::AlignHCenter);

  // Both calls come before the timer starts, so the view doesn't wait a second with an empty
  // address or an uncounted Allow.
  refresh(computer, false);
  // The countdown shows at once, then follows every second while the view exists.
  tick();
  // The repeated task holds a guarded pointer, which turns null once the view is gone, so a late
  // run does nothing.
  QPointer<ConfirmAccount> self(this);
  ticker_ = context_.executor.repeat(1000ms, [self] {
    if (self) self->tick();
  });
}

// Stops the repetition, which would otherwise go on in the executor with nothing to update.
ConfirmAccount::~ConfirmAccount() { ticker_.cancel(); }

void ConfirmAccount::refresh(const EnrolledComputer& computer, bool working) {
  email_->setText(QString::fromStdString(computer.accountEmail));
  newAccount_->setVisible(computer.newAccount);
  // Disabling the row disables both buttons in it. Enabling it again leaves Allow disabled if
  // tick() disabled it, because Qt remembers a child's own disabled state.
  decisions_->setEnabled(!working);
  reportAccount_->setEnabled(!working);
}

void ConfirmAccount::tick() {
  // Without a countdown callback the value is 0 and Allow is available at once.
  const int n =
      context_.actions.allowCountdown ? context_.actions.allowCountdown(context_.clock.monotonicNow()) : 0;
  allow_->setText(allowTitle(n));
  allow_->setAccessibleName(allowAccessibleName(n));
  // At 1 the button is still disabled; at 0 it opens.
  allow_->setEnabled(n <= 0);
  // "Allow (10)" and "Allow" differ in width, so the layout has to ask for the size again.
  allow_->updateGeometry();
}

}  // namespace vorlan

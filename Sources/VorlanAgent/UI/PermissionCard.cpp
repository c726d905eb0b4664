/*
 * Shows one permission as a card that shrinks to its title row once granted. The constructor
 * builds every part and setGranted() switches between the two looks, with granted_ as the single
 * record of which one is showing. The two factories fill in texts and object names; screen() also
 * hangs a restart hint under the button through setExtra(). The card never queries the system: its
 * caller must report each change.
 */
#include "VorlanAgent/UI/PermissionCard.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "VorlanAgent/UI/BrandButton.h"
#include "VorlanAgent/UI/Symbol.h"
#include "VorlanAgent/UI/TextLabel.h"

namespace vorlan {

PermissionCard::PermissionCard(const QString& symbol, const QString& title, const QString& detail,
                               std::function<void()> action, QWidget* parent)
    : GlassCard(16, std::nullopt, parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(14, 12, 14, 12);
  column->setSpacing(12);

  titleRow_ = new QWidget(this);
  titleRow_->setObjectName("permissionTitleRow");
  auto* row = new QHBoxLayout(titleRow_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  icon_ = new SymbolView(symbol, Ink::systemSecondary, 20, titleRow_);
  auto* titleLabel = new TextLabel(title, TextStyle::body, Weight::medium, Ink::text, titleRow_);
  titleLabel->setObjectName("permissionTitle");
  titleLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  check_ = new SymbolView("checkmark.circle.fill", Ink::systemGreen, 18, titleRow_);
  check_->setObjectName("permissionGranted");
  row->addWidget(icon_);
  // The stretch gives the title the spare width, which keeps the check mark at the right edge.
  row->addWidget(titleLabel, 1);
  row->addSpacing(8);
  row->addWidget(check_);
  column->addWidget(titleRow_);

  detail_ = new TextLabel(detail, TextStyle::callout, Weight::regular, Ink::secondaryText, this);
  detail_->setObjectName("permissionDetail");
  column->addWidget(detail_);
  button_ = new ProminentButton("Open System Settings", Ink::accent, this);
  button_->setObjectName("permissionButton");
  button_->setToolTip("Opens the exact setting, where you turn on Vorlan");
  // The callback is moved into the connection, which owns it from here on; an empty one makes the
  // click do nothing.
  connect(button_, &QAbstractButton::clicked, this, [action = std::move(action)] {
    if (action) action();
  });
  column->addWidget(button_, 0, Qt::AlignLeft);
  // setGranted() returns early when nothing changes. Starting from the opposite value forces the
  // first call through, so the check mark is hidden and the icon's ink and accessible description
  // are set.
  granted_ = true;
  setGranted(false);
}

void PermissionCard::setGranted(bool granted) {
  if (granted_ == granted) return;
  granted_ = granted;
  icon_->setInk(granted ? Ink::accentInk : Ink::systemSecondary);
  // The check mark is the inverse of everything below the title: granted hides the explanation,
  // the button and any extra content together.
  check_->setVisible(granted);
  detail_->setVisible(!granted);
  button_->setVisible(!granted);
  if (extra_) extra_->setVisible(!granted);
  titleRow_->setAccessibleDescription(granted ? "Allowed" : "Not allowed");
}

// Takes the widget over as a child of the card, so it must not be null. Because it reads granted_,
// it may be called before or after the state is set, and later setGranted() calls keep it in step.
void PermissionCard::setExtra(QWidget* extra) {
  extra_ = extra;
  extra->setParent(this);
  // The cast relies on the constructor having installed a QVBoxLayout on the card.
  static_cast<QVBoxLayout*>(layout())->addWidget(extra);
  extra->setVisible(!granted_);
}

PermissionCard* PermissionCard::screen(std::function<void()> action, std::function<void()> restart,
                                       QWidget* parent) {
  auto* card = new PermissionCard(
      "rectangle.inset.filled.and.person.filled", "Let Vorlan show this screen",
      "Lets a browser signed in to your account see this Mac's screen. While a session is on, macOS shows a "
      "screen-sharing indicator in the menu bar.",
      std::move(action), parent);
  card->setObjectName("screenPermissionCard");
  auto* hint = new QWidget(card);
  hint->setObjectName("restartHint");
  auto* row = new QHBoxLayout(hint);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  auto* text = new TextLabel("Already turned it on? macOS applies it after Vorlan restarts.",
                             TextStyle::caption, Weight::regular, Ink::secondaryText, hint);
  text->setObjectName("restartHintText");
  auto* button = new GlassButton("Restart Vorlan", hint);
  button->setObjectName("restartButton");
  button->setSymbol("arrow.clockwise");
  // With the card as context object, the connection ends when the card is destroyed, and the moved
  // callback goes with it.
  QObject::connect(button, &QAbstractButton::clicked, card, [restart = std::move(restart)] {
    if (restart) restart();
  });
  row->addWidget(text, 1);
  row->addWidget(button, 0, Qt::AlignVCenter);
  card->setExtra(hint);
  return card;
}

PermissionCard* PermissionCard::accessibility(std::function<void()> action, QWidget* parent) {
  auto* card = new PermissionCard("cursorarrow.motionlines", "Let Vorlan control this computer",
                                  "Lets that browser use the mouse and keyboard. You can Pause remote access "
                                  "here any time, and turn this off in "
                                  "System Settings › Privacy & Security › Accessibility.",
                                  std::move(action), parent);
  card->setObjectName("accessibilityPermissionCard");
  return card;
}

}  // namespace vorlan

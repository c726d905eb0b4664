/*
 * Paints one line of text, cut in the middle to the widget's current width. The whole text drives
 * the preferred width and the accessible name, while shownText() shortens it afresh at each paint,
 * so a resize leaves nothing to update.
 */
#include "VorlanAgent/UI/ElidedLabel.h"

#include <QPainter>

namespace vorlan {

ElidedLabel::ElidedLabel(TextStyle style, Weight weight, Ink ink, QWidget* parent)
    : QWidget(parent), ink_(ink) {
  setFont(Theme::font(style, weight));
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  connect(&Theme::current(), &Theme::changed, this, qOverload<>(&QWidget::update));
}

void ElidedLabel::setText(const QString& text) {
  if (text_ == text) return;
  text_ = text;
  // Read out whole, as it would be shown with room enough.
  setAccessibleName(text);
  updateGeometry();
  update();
}

void ElidedLabel::setAlignment(Qt::Alignment alignment) {
  alignment_ = alignment;
  update();
}

void ElidedLabel::setInk(Ink ink) {
  ink_ = ink;
  update();
}

QString ElidedLabel::shownText() const { return fontMetrics().elidedText(text_, Qt::ElideMiddle, width()); }

QSize ElidedLabel::sizeHint() const {
  auto fm = fontMetrics();
  // One spare pixel over the measured width: a text 100 wide asks for 101.
  return {fm.horizontalAdvance(text_) + 1, fm.height()};
}

QSize ElidedLabel::minimumSizeHint() const {
  // Three ellipses wide, so a layout can squeeze a long text.
  return {fontMetrics().horizontalAdvance(QStringLiteral("…")) * 3, fontMetrics().height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(Theme::current().color(ink_));
  p.drawText(rect(), static_cast<int>(alignment_), shownText());
}

}  // namespace vorlan

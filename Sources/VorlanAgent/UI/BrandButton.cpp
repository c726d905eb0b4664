/*
 * Measures and paints a button by hand in three styles. Setters store state and ask for a repaint,
 * a new layout pass or both; paintEvent then reads that state together with the current theme, so
 * no colours are cached here. sizeHint and paintEvent compute the label's width with the same
 * formula and must be changed together. While busy, a child spinner is drawn instead of the label,
 * and the size hint stays the same so the layout doesn't jump.
 */
#include "VorlanAgent/UI/BrandButton.h"

#include <QPainter>
#include <QPainterPath>

#include "VorlanAgent/UI/Spinner.h"
#include "VorlanAgent/UI/Symbol.h"

namespace vorlan {

namespace {
// Space between symbol and title, used only when both are present.
constexpr int kGap = 6;
}

BrandButton::BrandButton(Kind kind, const QString& title, QWidget* parent)
    : QAbstractButton(parent), kind_(kind) {
  setText(title);
  setFont(Theme::font(TextStyle::body, kind == Kind::plain ? Weight::regular : Weight::medium));
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // Colours are looked up while painting, so a repaint is enough to follow a theme change.
  // qOverload picks the update() without arguments.
  connect(&Theme::current(), &Theme::changed, this, qOverload<>(&QWidget::update));
}

BrandButton::~BrandButton() = default;

void BrandButton::setTint(Ink tint) {
  tint_ = tint;
  update();
}

void BrandButton::setForeground(std::optional<Ink> ink) {
  foreground_ = ink;
  update();
}

void BrandButton::setSymbol(const QString& symbol) {
  if (symbol_ == symbol) return;
  symbol_ = symbol;
  updateGeometry();
  update();
}

void BrandButton::setBusy(bool busy) {
  if (busy_ == busy) return;
  busy_ = busy;
  // The spinner is made on first use and then kept, shown and hidden. Its ink is chosen once,
  // which works because kind_ doesn't change after construction.
  if (busy_ && !spinner_) {
    spinner_ = new Spinner(12, kind_ == Kind::prominent ? Ink::white : Ink::secondaryText, this);
    spinner_->setAccessibleName(QString());
    // Without this the spinner would swallow clicks on the middle of a busy button.
    spinner_->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  if (spinner_) {
    // Centred again each time the busy state changes; resizeEvent covers size changes in between.
    spinner_->move((width() - spinner_->width()) / 2, (height() - spinner_->height()) / 2);
    spinner_->setVisible(busy_);
  }
  update();
}

void BrandButton::setControlSize(ControlSize size) {
  size_ = size;
  // Makes the layout ask for sizeHint again, as the height and padding depend on the size.
  updateGeometry();
}

void BrandButton::setFillsWidth(bool fills) {
  setSizePolicy(fills ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void BrandButton::triggerFromShortcut() {
  if (isVisible() && isEnabled()) click();
}

int BrandButton::controlHeight() const {
  // A plain button follows its font's height; the other kinds have fixed heights.
  if (kind_ == Kind::plain) return fontMetrics().height() + 4;
  return size_ == ControlSize::large ? 28 : 22;
}

// Label width plus padding on both sides. A large bordered button with a 60 wide title, a symbol
// and a font height of 16 asks for 60 + 16 + 6 + 28 = 110 by 28.
QSize BrandButton::sizeHint() const {
  const auto fm = fontMetrics();
  int w = text().isEmpty() ? 0 : fm.horizontalAdvance(text());
  const int symbolSide = fm.height();
  if (!symbol_.isEmpty()) w += symbolSide + (text().isEmpty() ? 0 : kGap);
  const int pad = kind_ == Kind::plain ? 2 : (size_ == ControlSize::large ? 14 : 10);
  return {w + 2 * pad, controlHeight()};
}

// A small square, which matters once setFillsWidth(true) is set: the expanding policy lets a
// layout shrink the button below its sizeHint, while the fixed policy does not.
QSize BrandButton::minimumSizeHint() const { return {controlHeight(), controlHeight()}; }

QColor BrandButton::textColor() const {
  auto& theme = Theme::current();
  QColor c = kind_ == Kind::prominent ? QColor(255, 255, 255) : theme.color(foreground_.value_or(Ink::text));
  // Multiplies the alpha instead of replacing it, so an ink that is already translucent stays
  // proportionally fainter: 0.8 becomes 0.32 on a disabled bordered button.
  if (!isEnabled()) c.setAlphaF(c.alphaF() * (kind_ == Kind::prominent ? 0.75f : 0.4f));
  return c;
}

void BrandButton::resizeEvent(QResizeEvent* event) {
  if (spinner_) spinner_->move((width() - spinner_->width()) / 2, (height() - spinner_->height()) / 2);
  QAbstractButton::resizeEvent(event);
}

void BrandButton::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void BrandButton::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void BrandButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  auto& theme = Theme::current();
  // Half a pixel inwards, so the 1 wide border lies on whole pixels and isn't clipped at the
  // widget's edge.
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const qreal radius = size_ == ControlSize::large ? 7 : 6;
  const bool down = isDown();

  if (kind_ == Kind::prominent) {
    QColor fill = theme.color(tint_);
    // The order sets the priority: disabled wins over pressed, and pressed over hovered.
    if (!isEnabled())
      fill.setAlphaF(0.45f);
    else if (down)
      fill = fill.darker(115);
    else if (hovered_)
      fill = fill.lighter(108);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(r, radius, radius);
  } else if (kind_ == Kind::bordered) {
    QColor fill = theme.color(Ink::text);
    fill.setAlphaF(!isEnabled() ? 0.04f : down ? 0.16f : hovered_ ? 0.11f : 0.07f);
    QColor edge = theme.color(Ink::text);
    edge.setAlphaF(0.1f);
    p.setPen(QPen(edge, 1));
    p.setBrush(fill);
    p.drawRoundedRect(r, radius, radius);
  }
  if (hasFocus() && kind_ != Kind::plain) {
    QColor ring = theme.color(Ink::accent);
    ring.setAlphaF(0.6f);
    p.setPen(QPen(ring, 2));
    p.setBrush(Qt::NoBrush);
    // The ring is 2 wide, so moving its path in by 1 keeps its outer edge on r; the radius shrinks
    // by the same 1 to stay concentric.
    p.drawRoundedRect(r.adjusted(1, 1, -1, -1), radius - 1, radius - 1);
  }
  if (busy_) return;  // the spinner takes the label's place

  const auto fm = fontMetrics();
  const QColor ink = textColor();
  const int symbolSide = fm.height();
  const int textWidth = text().isEmpty() ? 0 : fm.horizontalAdvance(text());
  const int total = textWidth + (symbol_.isEmpty() ? 0 : symbolSide + (text().isEmpty() ? 0 : kGap));
  // Centres symbol and title as one group. In a 120 wide button with a 60 wide title and a symbol
  // side of 16, total is 82, the symbol starts at 19 and the title at 41.
  qreal x = (width() - total) / 2.0;
  if (!symbol_.isEmpty()) {
    paintSymbol(p, QRectF(x, (height() - symbolSide) / 2.0, symbolSide, symbolSide).adjusted(1, 1, -1, -1),
                symbol_, ink);
    x += symbolSide + kGap;
  }
  if (!text().isEmpty()) {
    p.setPen(ink);
    p.setFont(font());
    QRectF textRect(x, 0, width() - x, height());
    if (kind_ == Kind::plain && total > width())
      p.drawText(rect(), Qt::AlignCenter | Qt::TextWordWrap, text());
    else
      p.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
                 fm.elidedText(text(), Qt::ElideRight, width() - int(x)));
  }
}

}  // namespace vorlan

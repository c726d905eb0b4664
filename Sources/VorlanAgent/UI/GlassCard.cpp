/*
 * Paints a card in two passes: the surface in the card's own paintEvent, under its children, and
 * the border in a child widget laid over them. Resizing stretches that child over the whole card,
 * and adding children raises it again. Colours are read from the theme while painting, so a theme
 * change needs just a repaint.
 */
#include "VorlanAgent/UI/GlassCard.h"

#include <QChildEvent>
#include <QPainter>
#include <QPainterPath>

namespace vorlan {

// Draws the border over the card's content: a transparent child kept on top.
class GlassCard::Hairline final : public QWidget {
 public:
  explicit Hairline(GlassCard* card) : QWidget(card), card_(card) {
    // The overlay covers the whole card and would otherwise take the clicks meant for the content.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    GlassCard::paintHairline(p, QRectF(rect()), card_->radius());
  }

 private:
  GlassCard* card_;
};

GlassCard::GlassCard(qreal radius, std::optional<Ink> tint, QWidget* parent)
    : QWidget(parent), radius_(radius), tint_(tint) {
  hairline_ = new Hairline(this);
  connect(&Theme::current(), &Theme::changed, this, qOverload<>(&QWidget::update));
}

GlassCard::~GlassCard() = default;

void GlassCard::setTint(std::optional<Ink> tint) {
  if (tint_ == tint) return;
  tint_ = tint;
  update();
}

void GlassCard::paintSurface(QPainter& painter, const QRectF& rect, qreal radius,
                             std::optional<QColor> tint) {
  // Saved and restored, so the caller's painter keeps its pen, brush and hints.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(rect, radius, radius);
  painter.fillPath(shape, Theme::current().material());
  if (tint) {
    QColor t = *tint;
    // Replaces whatever alpha the tint came with.
    t.setAlphaF(0.1f);
    painter.fillPath(shape, t);
  }
  painter.restore();
}

void GlassCard::paintHairline(QPainter& painter, const QRectF& rect, qreal radius) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  QColor ink = Theme::current().color(Ink::text);
  ink.setAlphaF(0.08f);
  QPen pen(ink, 1.0, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  // Inset by half the line width so the whole stroke lies inside the shape.
  QRectF inner = rect.adjusted(0.5, 0.5, -0.5, -0.5);
  // A radius of 16 becomes 15.5 to follow the inset edge; one below 0.5 is held at 0 instead of
  // going negative.
  painter.drawRoundedRect(inner, std::max<qreal>(0, radius - 0.5), std::max<qreal>(0, radius - 0.5));
  painter.restore();
}

void GlassCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  std::optional<QColor> tint;
  if (tint_) tint = Theme::current().color(*tint_);
  paintSurface(p, QRectF(rect()), radius_, tint);
}

void GlassCard::resizeEvent(QResizeEvent* event) {
  hairline_->setGeometry(rect());
  hairline_->raise();
  QWidget::resizeEvent(event);
}

void GlassCard::childEvent(QChildEvent* event) {
  // hairline_ is still null while the constructor is creating the hairline, which itself arrives
  // here as an added child.
  QWidget::childEvent(event);
  // Children added later must not cover the border.
  if (event->type() == QEvent::ChildAdded && hairline_ && event->child() != hairline_) hairline_->raise();
}

}  // namespace vorlan

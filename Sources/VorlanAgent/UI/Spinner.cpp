/*
 * Draws a ring of fading strokes whose brightest one moves on at each 100 ms tick, so a turn takes
 * 800 ms. Show and hide events start and stop the timer.
 */
#include "VorlanAgent/UI/Spinner.h"

#include <QPainter>

namespace vorlan {

namespace {
constexpr int kSpokes = 8;
}

Spinner::Spinner(int side, Ink ink, QWidget* parent) : QWidget(parent), side_(side), ink_(ink) {
  setFixedSize(side, side);
  timer_.setInterval(100);
  connect(&timer_, &QTimer::timeout, this, [this] {
    step_ = (step_ + 1) % kSpokes;
    update();
  });
}

void Spinner::setInk(Ink ink) {
  ink_ = ink;
  update();
}

void Spinner::showEvent(QShowEvent*) { timer_.start(); }
void Spinner::hideEvent(QHideEvent*) { timer_.stop(); }

void Spinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.translate(width() / 2.0, height() / 2.0);
  const qreal r = std::min(width(), height()) / 2.0;
  QColor c = Theme::current().color(ink_);
  const float base = c.alphaF();
  for (int i = 0; i < kSpokes; ++i) {
    // Ticks since this spoke was brightest; adding kSpokes keeps the dividend from going negative.
    // At step_ 2, spoke 2 has age 0 and full alpha, spoke 1 has 7/8 and spoke 3 (age 7) has 1/8.
    int age = (step_ - i + kSpokes) % kSpokes;
    QColor spoke = c;
    spoke.setAlphaF(base * (1.0f - age / float(kSpokes)));
    p.setPen(QPen(spoke, std::max<qreal>(1.5, r / 4), Qt::SolidLine, Qt::RoundCap));
    p.save();
    p.rotate(i * 360.0 / kSpokes);
    p.drawLine(QPointF(0, -r * 0.45), QPointF(0, -r * 0.9));
    p.restore();
  }
}

}  // namespace vorlan

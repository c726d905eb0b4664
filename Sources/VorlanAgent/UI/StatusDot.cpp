#include "VorlanAgent/UI/StatusDot.h"

#include <QPainter>

namespace vorlan {

StatusDot::StatusDot(QWidget* parent) : QWidget(parent) {
  setFixedSize(kSide, kSide);
  pulse_.setInterval(kStepMs);
  // Forever, always from the start (no reversing).
  connect(&pulse_, &QTimer::timeout, this, [this] {
    progress_ = easing_.valueForProgress(qreal(started_.elapsed() % kPeriodMs) / kPeriodMs);
    update();
  });
  connect(&Theme::current(), &Theme::changed, this, qOverload<>(&QWidget::update));
}

Ink StatusDot::ink(AgentPhase::Kind kind) {
  using K = AgentPhase::Kind;
  switch (kind) {
    case K::ready:
      return Ink::systemGreen;
    case K::inSession:
    case K::waiting:
      return Ink::accent;
    case K::confirming:
    case K::needsPermission:
    case K::paused:
      return Ink::amber;
    case K::notAdded:
    case K::offline:
      return Ink::systemSecondary;
  }
  return Ink::systemSecondary;
}

void StatusDot::setPhase(const AgentPhase& phase) {
  const bool first = !phase_;
  const bool ordinalChanged = !first && phase_->ordinal() != phase.ordinal();
  phase_ = phase;
  if (ordinalChanged) animate();
  update();
}

void StatusDot::showEvent(QShowEvent*) { animate(); }

// Nothing to pulse for while the window is not on screen.
void StatusDot::hideEvent(QHideEvent*) { pulse_.stop(); }

void StatusDot::animate() {
  pulse_.stop();
  progress_ = 0;
  if (phase_ && phase_->kind == AgentPhase::Kind::inSession && !Theme::current().reduceMotion()) {
    started_.start();
    pulse_.start();
  }
  update();
}

void StatusDot::paintEvent(QPaintEvent*) {
  if (!phase_) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor color = Theme::current().color(ink(phase_->kind));
  const QPointF centre(width() / 2.0, height() / 2.0);
  // The halo: at rest exactly under the dot; pulsing, it grows to 2.2 times while fading out.
  QColor halo = color;
  halo.setAlphaF(0.35f * float(1.0 - progress_));
  const qreal haloRadius = kDot / 2.0 * (1.0 + 1.2 * progress_);
  p.setPen(Qt::NoPen);
  p.setBrush(halo);
  p.drawEllipse(centre, haloRadius, haloRadius);
  p.setBrush(color);
  p.drawEllipse(centre, kDot / 2.0, kDot / 2.0);
}

}  // namespace vorlan

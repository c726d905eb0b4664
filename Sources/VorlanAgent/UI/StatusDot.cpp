#include "VorlanAgent/UI/StatusDot.h"

#include <QPainter>

#include <algorithm>

namespace vorlan {

StatusDot::StatusDot(QWidget* parent) : QWidget(parent) {
  setFixedSize(kSide, kSide);
  pulse_.setSingleShot(true);
  // Forever, always from the start (no reversing); the last step of a cycle (halo faded out)
  // looks the same as the first (halo under the dot).
  connect(&pulse_, &QTimer::timeout, this, [this] {
    progress_ = qreal(next_) / kSteps;
    update();
    if (next_ == kSteps) {
      next_ = 1;
      cycleStartMs_ += kPeriodMs;
    } else {
      ++next_;
    }
    scheduleStep();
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
  next_ = 1;
  cycleStartMs_ = 0;
  if (phase_ && phase_->kind == AgentPhase::Kind::inSession && !Theme::current().reduceMotion()) {
    started_.start();
    scheduleStep();
  }
  update();
}

// Arms the timer for the time within the cycle at which the eased progress reaches the next
// step (found by bisection: the curve only rises).
void StatusDot::scheduleStep() {
  const qreal target = qreal(next_) / kSteps;
  qreal lo = 0, hi = 1;
  for (int i = 0; i < 20; ++i) {
    const qreal mid = (lo + hi) / 2;
    (easing_.valueForProgress(mid) < target ? lo : hi) = mid;
  }
  const qint64 now = started_.elapsed();
  // After a long stall the cycle starts again from now rather than catching up.
  if (now - cycleStartMs_ > 2 * kPeriodMs) cycleStartMs_ = now / kPeriodMs * kPeriodMs;
  const qint64 due = cycleStartMs_ + qint64(hi * kPeriodMs);
  pulse_.start(int(std::clamp<qint64>(due - now, 1, kPeriodMs)));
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

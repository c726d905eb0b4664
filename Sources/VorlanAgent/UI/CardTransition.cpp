/*
 * Lays a click-through overlay over the host and cross-fades two pictures on it while the real new
 * widget sits underneath, made transparent by an opacity effect. The constructor takes the
 * picture, hides the widget and starts the animation; each value it reports is stored in t_ and
 * repainted. finish, reached at the end or called early, reveals the widget and schedules the
 * overlay's deletion.
 */
#include "VorlanAgent/UI/CardTransition.h"

#include <cmath>

#include <QGraphicsOpacityEffect>
#include <QPainter>

namespace vorlan {

namespace {
// Critically damped: x(t) = 1 - (1 + wt) e^(-wt) with w = 2 pi / response; it is within
// 0.1 % of rest at wt = 9.23.
constexpr double kSettle = 9.23;
}  // namespace

// Dividing by the curve's value at kSettle makes it end at exactly 1 instead of about 0.999, so
// there is no final jump. Halfway through the time, progress is already about 0.945.
double CardTransition::springProgress(double t) {
  if (t <= 0) return 0;
  if (t >= 1) return 1;
  const double x = kSettle * t;
  const double end = 1 - (1 + kSettle) * std::exp(-kSettle);
  return (1 - (1 + x) * std::exp(-x)) / end;
}

int CardTransition::settlingMilliseconds(double response) {
  // A response of 0.4 s gives 9.23 / 15.71 = 0.588 s, so 588 ms.
  return static_cast<int>(std::lround(kSettle / (2 * M_PI / response) * 1000));
}

CardTransition::CardTransition(QWidget* host, QPixmap before, QRect beforeRect, QWidget* after,
                               double response, bool scaled)
    : QWidget(host), before_(std::move(before)), beforeRect_(beforeRect), live_(after), scaled_(scaled) {
  setObjectName("cardTransition");
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  setGeometry(host->rect());
  if (after) {
    // Must come before the effect is attached, or the picture would be transparent too.
    after_ = after->grab();
    hiding_ = new QGraphicsOpacityEffect(after);
    hiding_->setOpacity(0);
    after->setGraphicsEffect(hiding_);
  }
  progress_.setStartValue(0.0);
  progress_.setEndValue(1.0);
  progress_.setDuration(settlingMilliseconds(response));
  QEasingCurve spring;
  spring.setCustomType(&CardTransition::springProgress);
  progress_.setEasingCurve(spring);
  connect(&progress_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    t_ = v.toReal();
    update();
  });
  connect(&progress_, &QVariantAnimation::finished, this, &CardTransition::finish);
  raise();
  show();
  progress_.start();
}

CardTransition::~CardTransition() {
  // Covers destruction before finish, for instance with the host. The comparison leaves alone an
  // effect that something else has since installed; hiding_ is compared, never dereferenced.
  if (live_ && hiding_ && live_->graphicsEffect() == hiding_) live_->setGraphicsEffect(nullptr);
}

void CardTransition::finish() {
  progress_.stop();
  if (live_ && hiding_ && live_->graphicsEffect() == hiding_) live_->setGraphicsEffect(nullptr);
  hiding_ = nullptr;
  hide();
  // Deferred because this can run inside a signal of progress_, which is a member and would be
  // destroyed mid-call.
  deleteLater();
}

void CardTransition::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  auto draw = [&p](const QPixmap& pix, const QRectF& rect, qreal scale, qreal opacity) {
    if (pix.isNull() || opacity <= 0) return;
    p.save();
    p.setOpacity(opacity);
    // Moves the origin to the centre first, so scaling leaves the centre in place.
    p.translate(rect.center());
    p.scale(scale, scale);
    p.translate(-rect.width() / 2, -rect.height() / 2);
    p.drawPixmap(QRectF(0, 0, rect.width(), rect.height()), pix, QRectF(pix.rect()));
    p.restore();
  };
  const qreal shrink = scaled_ ? 0.03 : 0.0;
  draw(before_, beforeRect_, 1.0 - shrink * t_, 1.0 - t_);
  if (live_) {
    // Read on every paint, so the picture follows the widget if the layout moves it.
    const QRect afterRect(live_->mapTo(parentWidget(), QPoint(0, 0)), live_->size());
    // At t_ = 0.5 both pictures are at scale 0.985 and half opacity.
    draw(after_, afterRect, 1.0 - shrink * (1.0 - t_), t_);
  }
}

}  // namespace vorlan

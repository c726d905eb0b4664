#include "VorlanAgent/UI/StatusDot.h"

#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QPainter>
#include <QPointer>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
#include <map>

namespace vorlan {

namespace {

// Follows what the X server reports of the dots' top-level windows: fully covered by other
// windows or not. Qt does not ask for these reports, so a watched window's event mask gets
// them added. None on other platforms (or without an X connection).
class CoverWatch final : public QAbstractNativeEventFilter {
 public:
  // The watch of the running application, made on first use.
  static CoverWatch* current() {
    static QPointer<QCoreApplication> app;
    static CoverWatch* watch = nullptr;
    if (!app || app != QCoreApplication::instance()) {
      app = QCoreApplication::instance();
      watch = nullptr;
      auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
      if (x11 && x11->connection()) {
        watch = new CoverWatch(x11->connection());
        qGuiApp->installNativeEventFilter(watch);
        // Goes with its application (and its X connection).
        QObject::connect(qGuiApp, &QObject::destroyed, [] {
          delete watch;
          watch = nullptr;
        });
      }
    }
    return watch;
  }

  // Asks for `window`'s visibility reports (again: Qt sets the whole event mask anew when the
  // window's flags change) and passes them to `dot`.
  void watch(xcb_window_t window, StatusDot* dot) {
    auto* reply =
        xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr);
    if (!reply) return;
    const std::uint32_t mask = reply->your_event_mask | XCB_EVENT_MASK_VISIBILITY_CHANGE;
    const bool had = reply->your_event_mask & XCB_EVENT_MASK_VISIBILITY_CHANGE;
    std::free(reply);
    if (!had) {
      xcb_change_window_attributes(connection_, window, XCB_CW_EVENT_MASK, &mask);
      xcb_flush(connection_);
    }
    for (auto [it, end] = dots_.equal_range(window); it != end; ++it)
      if (it->second == dot) return;
    dots_.emplace(window, dot);
  }

  void forget(xcb_window_t window, StatusDot* dot) {
    for (auto [it, end] = dots_.equal_range(window); it != end;) {
      if (it->second == dot || !it->second)
        it = dots_.erase(it);
      else
        ++it;
    }
  }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_VISIBILITY_NOTIFY) return false;
    const auto* v = reinterpret_cast<const xcb_visibility_notify_event_t*>(event);
    const bool covered = v->state == XCB_VISIBILITY_FULLY_OBSCURED;
    std::vector<QPointer<StatusDot>> dots;
    for (auto [it, end] = dots_.equal_range(v->window); it != end; ++it) dots.push_back(it->second);
    for (auto& dot : dots)
      if (dot) dot->setCovered(covered);
    return false;
  }

 private:
  explicit CoverWatch(xcb_connection_t* c) : connection_(c) {}
  xcb_connection_t* connection_;
  std::multimap<xcb_window_t, QPointer<StatusDot>> dots_;
};

}  // namespace

StatusDot::StatusDot(QWidget* parent) : QWidget(parent) {
  setFixedSize(kSide, kSide);
  pulse_.setSingleShot(true);
  // Forever, always from the start (no reversing).
  connect(&pulse_, &QTimer::timeout, this, [this] {
    progress_ = stepProgress(next_);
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

void StatusDot::showEvent(QShowEvent*) {
  watchWindow();
  animate();
}

// Nothing to pulse for while the window is not on screen (hidden or minimised).
void StatusDot::hideEvent(QHideEvent*) { pulse_.stop(); }

StatusDot::~StatusDot() {
  if (auto* watch = watchedWindow_ ? CoverWatch::current() : nullptr) watch->forget(watchedWindow_, this);
}

void StatusDot::watchWindow() {
  QWidget* top = window();
  auto* watch = top->windowHandle() ? CoverWatch::current() : nullptr;
  if (!watch) return;
  const auto id = static_cast<unsigned>(top->winId());
  if (watchedWindow_ && watchedWindow_ != id) watch->forget(watchedWindow_, this);
  watchedWindow_ = id;
  watch->watch(id, this);
}

// A covered window shows nothing of the pulse, so its repaints rest; a pulse that was on
// goes on from the start of a cycle once some of the window shows. Being covered is not
// leaving the screen: the pulse is not decided anew.
void StatusDot::setCovered(bool covered) {
  if (covered == covered_) return;
  covered_ = covered;
  if (covered_)
    pulse_.stop();
  else if (pulseOn_ && isVisible())
    startCycles();
}

void StatusDot::animate() {
  pulse_.stop();
  progress_ = 0;
  pulseOn_ = phase_ && phase_->kind == AgentPhase::Kind::inSession && !Theme::current().reduceMotion();
  if (pulseOn_ && !covered_) startCycles();
  update();
}

void StatusDot::startCycles() {
  next_ = 1;
  cycleStartMs_ = 0;
  started_.start();
  scheduleStep();
}

// Arms the timer for the time within the cycle at which the eased progress reaches the next
// step (found by bisection: the curve only rises).
void StatusDot::scheduleStep() {
  const qreal target = stepProgress(next_);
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

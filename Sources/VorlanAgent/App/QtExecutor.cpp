#include "VorlanAgent/App/QtExecutor.h"

#include <algorithm>

namespace vorlan {

namespace {

using Clock = std::chrono::steady_clock;

// The first multiple of QtExecutor::kRepeatStep at or after `t`.
Clock::time_point stepAtOrAfter(Clock::time_point t) {
  const auto step = std::chrono::duration_cast<Clock::duration>(QtExecutor::kRepeatStep);
  const auto since = t.time_since_epoch();
  return Clock::time_point((since + step - Clock::duration(1)) / step * step);
}

}  // namespace

QtExecutor::QtExecutor(QObject* parent) : QObject(parent) {
  repeatTimer_ = new QTimer(this);
  repeatTimer_->setSingleShot(true);
  repeatTimer_->setTimerType(Qt::PreciseTimer);
  connect(repeatTimer_, &QTimer::timeout, this, &QtExecutor::runDueRepeats);
}

void QtExecutor::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(work));
  }
  QMetaObject::invokeMethod(this, "runNext", Qt::QueuedConnection);
}

void QtExecutor::runNext() {
  std::function<void()> work;
  {
    std::lock_guard lock(mutex_);
    if (posted_.empty()) return;
    work = std::move(posted_.front());
    posted_.pop_front();
  }
  work();
}

TaskHandle QtExecutor::postAfter(Duration delay, std::function<void()> work) {
  auto handle = TaskHandle::make();
  auto start = [this, handle, delay, work = std::move(work)]() mutable {
    QTimer::singleShot(std::chrono::milliseconds(std::max<long>(0, delay.count())), Qt::PreciseTimer, this,
                       [handle, work = std::move(work)] {
                         if (handle.isActive()) {
                           handle.cancel();  // ran: no longer pending
                           work();
                         }
                       });
  };
  if (isCurrent()) {
    start();
  } else {
    post(std::move(start));
  }
  return handle;
}

TaskHandle QtExecutor::repeat(Duration interval, std::function<void()> work) {
  auto handle = TaskHandle::make();
  const bool onSteps = interval.count() > 0 && interval % kRepeatStep == Duration(0);
  auto start = [this, handle, interval, onSteps, work = std::move(work)]() mutable {
    if (onSteps) {
      repeating_.push_back(std::make_shared<Repeating>(
          Repeating{handle, stepAtOrAfter(Clock::now() + interval), interval, std::move(work)}));
      armRepeats();
      return;
    }
    auto* timer = new QTimer(this);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(std::chrono::milliseconds(std::max<long>(1, interval.count())));
    QObject::connect(timer, &QTimer::timeout, timer, [timer, handle, work = std::move(work)] {
      if (handle.isCancelled()) {
        timer->stop();
        timer->deleteLater();
        return;
      }
      work();
    });
    timer->start();
  };
  if (isCurrent()) {
    start();
  } else {
    post(std::move(start));
  }
  return handle;
}

void QtExecutor::runDueRepeats() {
  const auto now = Clock::now();
  // Work may add repeats or cancel them, or run a nested loop that comes back here: each is
  // moved to its next time before it runs, and only those found due now run.
  const auto due = repeating_;
  for (const auto& r : due) {
    if (r->handle.isCancelled() || r->due > now) continue;
    while (r->due <= now) r->due += r->interval;  // a stalled loop skips the runs it missed
    r->work();
  }
  armRepeats();
}

void QtExecutor::armRepeats() {
  std::erase_if(repeating_, [](const auto& r) { return r->handle.isCancelled(); });
  if (repeating_.empty()) {
    repeatTimer_->stop();
    return;
  }
  auto next = repeating_.front()->due;
  for (const auto& r : repeating_) next = std::min(next, r->due);
  // Rounded up: the timer never fires before the step it is armed for.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
  repeatTimer_->start(std::max<std::chrono::milliseconds>(wait, std::chrono::milliseconds(0)));
}

}  // namespace vorlan

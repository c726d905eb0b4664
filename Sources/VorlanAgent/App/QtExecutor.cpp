#include "VorlanAgent/App/QtExecutor.h"

#include <QTimer>

namespace vorlan {

QtExecutor::QtExecutor(QObject* parent) : QObject(parent) {}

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
  auto start = [this, handle, interval, work = std::move(work)]() mutable {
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

}  // namespace vorlan

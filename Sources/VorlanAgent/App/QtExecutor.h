#pragma once

#include <QObject>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "VorlanCore/Executor.h"

namespace vorlan {

// The main thread's Qt event loop as an Executor. post() and postAfter() are safe from any
// thread; work runs on the thread that owns the executor (the GUI thread).
class QtExecutor final : public QObject, public Executor {
  Q_OBJECT
 public:
  explicit QtExecutor(QObject* parent = nullptr);
  void post(std::function<void()> work) override;
  TaskHandle postAfter(Duration delay, std::function<void()> work) override;
  TaskHandle repeat(Duration interval, std::function<void()> work) override;
  bool isCurrent() const override { return QThread::currentThread() == thread(); }

  // Repeating work whose interval is a whole number of these runs at multiples of it on the
  // monotonic clock, all from one timer armed for the earliest: work of different intervals,
  // started at different times, comes due together and wakes the thread once instead of once
  // each. The first run comes at least one interval after repeat() (at most one step more).
  static constexpr Duration kRepeatStep{250};

 private:
  struct Repeating {
    TaskHandle handle;
    std::chrono::steady_clock::time_point due;
    Duration interval;
    std::function<void()> work;
  };
  void runDueRepeats();
  void armRepeats();

  // Runs the oldest posted work; queued once per post(), so work keeps its place among the
  // loop's other events.
  Q_INVOKABLE void runNext();

  // Posted work waits here rather than inside Qt's event: the hand-over from the posting
  // thread is then under a lock of ours, which ThreadSanitizer sees (Qt's event-queue locks
  // and reference counts are out of its sight).
  std::mutex mutex_;
  std::deque<std::function<void()>> posted_;

  std::vector<std::shared_ptr<Repeating>> repeating_;  // on the executor's thread only
  QTimer* repeatTimer_ = nullptr;
};

}  // namespace vorlan

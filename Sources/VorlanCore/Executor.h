#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace vorlan {

// A handle to scheduled work. Cancelling is idempotent and thread-safe; once cancelled,
// work that has not started yet never runs. isActive() is true while the work is still
// pending (a one-shot task stops being active when it runs). A default handle refers to nothing.
class TaskHandle {
 public:
  TaskHandle() = default;
  static TaskHandle make() { return TaskHandle(std::make_shared<std::atomic<bool>>(false)); }

  void cancel() const {
    if (cancelled_) cancelled_->store(true);
  }
  bool isCancelled() const { return !cancelled_ || cancelled_->load(); }
  bool isActive() const { return cancelled_ && !cancelled_->load(); }
  explicit operator bool() const { return static_cast<bool>(cancelled_); }

 private:
  explicit TaskHandle(std::shared_ptr<std::atomic<bool>> flag) : cancelled_(std::move(flag)) {}
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

// The main thread's run loop as the portable code sees it.
// post() and postAfter() may be called from any thread; the work always runs on the
// executor's own thread, in order of posting (delayed work in order of its deadline).
// repeat() fires every interval until its handle is cancelled. Nothing here throws.
class Executor {
 public:
  using Duration = std::chrono::milliseconds;
  virtual ~Executor() = default;

  virtual void post(std::function<void()> work) = 0;
  virtual TaskHandle postAfter(Duration delay, std::function<void()> work) = 0;
  virtual TaskHandle repeat(Duration interval, std::function<void()> work) = 0;
  // True when called on the executor's own thread.
  virtual bool isCurrent() const = 0;
};

}  // namespace vorlan

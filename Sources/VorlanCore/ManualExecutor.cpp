/*
 * Simulates time for tests: work waits in a multimap sorted by due time and runs only on request.
 * post(), postAfter() and repeat() add entries, runOneDue() takes the earliest one that is due,
 * and runPending() and advance() loop around it. runOneDue() gives up its lock before calling the
 * work, which may itself schedule more.
 */
#include "VorlanCore/ManualExecutor.h"

namespace vorlan {

ManualExecutor::ManualExecutor()
    : now_(std::chrono::steady_clock::time_point(std::chrono::hours(1))),
      wall_(std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))) {}

void ManualExecutor::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  tasks_.emplace(now_, Task{std::move(work), TaskHandle::make(), Duration(0)});
}

TaskHandle ManualExecutor::postAfter(Duration delay, std::function<void()> work) {
  std::lock_guard lock(mutex_);
  auto handle = TaskHandle::make();
  tasks_.emplace(now_ + std::max(delay, Duration(0)), Task{std::move(work), handle, Duration(0)});
  return handle;
}

TaskHandle ManualExecutor::repeat(Duration interval, std::function<void()> work) {
  std::lock_guard lock(mutex_);
  auto handle = TaskHandle::make();
  // At least one tick, because runOneDue() treats an interval of 0 as a one-shot task.
  interval = std::max(interval, Duration(1));
  tasks_.emplace(now_ + interval, Task{std::move(work), handle, interval});
  return handle;
}

std::chrono::system_clock::time_point ManualExecutor::wallNow() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

std::chrono::steady_clock::time_point ManualExecutor::monotonicNow() const {
  std::lock_guard lock(mutex_);
  return now_;
}

bool ManualExecutor::runOneDue() {
  Task task;
  {
    std::lock_guard lock(mutex_);
    auto it = tasks_.begin();
    while (it != tasks_.end() && it->second.handle.isCancelled()) it = tasks_.erase(it);
    if (it == tasks_.end() || it->first > now_) return false;
    task = std::move(it->second);
    auto due = it->first;
    tasks_.erase(it);
    if (task.interval.count() > 0) {
      // Queued again before the work runs, so the work already finds its next run scheduled.
      // Counting from the due time rather than now_ avoids drift.
      tasks_.emplace(due + task.interval, task);
    } else {
      task.handle.cancel();  // ran: no longer pending
    }
  }
  task.work();
  return true;
}

int ManualExecutor::runPending() {
  int count = 0;
  while (runOneDue()) ++count;
  return count;
}

void ManualExecutor::advance(Duration by) {
  const auto target = monotonicNow() + by;
  auto moveTo = [this](std::chrono::steady_clock::time_point when) {
    // Shifting both clocks by the same difference keeps any offset made by setWallTime().
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(when - now_);
    now_ = when;
  };
  // Each pass runs what is due, then jumps to the next deadline up to the target. A repeat of 10
  // ticks added at 0 runs at 10 and 20 under advance(25), which ends at 25.
  for (;;) {
    runPending();
    std::lock_guard lock(mutex_);
    auto it = tasks_.begin();
    while (it != tasks_.end() && it->second.handle.isCancelled()) it = tasks_.erase(it);
    if (it == tasks_.end() || it->first > target) break;
    moveTo(it->first);
  }
  {
    std::lock_guard lock(mutex_);
    moveTo(target);
  }
  runPending();
}

void ManualExecutor::setWallTime(std::chrono::system_clock::time_point when) {
  std::lock_guard lock(mutex_);
  wall_ = when;
}

size_t ManualExecutor::pendingCount() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (auto& [due, task] : tasks_) n += task.handle.isActive() ? 1 : 0;
  return n;
}

}  // namespace vorlan

/*
 * Queues work from other threads and runs it in real time on the thread that pumps the queue.
 * Tasks are kept by due time under a mutex, and adding one wakes the pump, which runs due tasks
 * until its condition holds or its limit passes. Work left over waits for the next pump.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "VorlanCore/Executor.h"

namespace vorlan::test {

// A real-time executor whose "main thread" is whichever test thread calls runUntil().
// Work posted from any thread runs there, in order.
class ThreadExecutor final : public Executor {
 public:
  // The creating thread counts as current, so the same thread should do the pumping.
  ThreadExecutor() : owner_(std::this_thread::get_id()) {}

  void post(std::function<void()> work) override { postAfter(Duration(0), std::move(work)); }
  TaskHandle postAfter(Duration delay, std::function<void()> work) override {
    auto handle = TaskHandle::make();
    {
      std::lock_guard lock(mutex_);
      // A multimap keeps equal keys in insertion order, so tasks due at the same instant run in
      // the order they were posted.
      tasks_.emplace(std::chrono::steady_clock::now() + delay, Task{std::move(work), handle, Duration(0)});
    }
    wake_.notify_all();
    return handle;
  }
  TaskHandle repeat(Duration interval, std::function<void()> work) override {
    auto handle = TaskHandle::make();
    {
      std::lock_guard lock(mutex_);
      tasks_.emplace(std::chrono::steady_clock::now() + interval, Task{std::move(work), handle, interval});
    }
    wake_.notify_all();
    return handle;
  }
  bool isCurrent() const override { return std::this_thread::get_id() == owner_; }

  // Runs work until the condition holds (checked after each task) or the limit passes.
  bool runUntil(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      Task task;
      {
        std::unique_lock lock(mutex_);
        for (;;) {
          auto now = std::chrono::steady_clock::now();
          if (now >= end) return done();
          auto it = tasks_.begin();
          while (it != tasks_.end() && it->second.handle.isCancelled()) it = tasks_.erase(it);
          if (it != tasks_.end() && it->first <= now) {
            task = std::move(it->second);
            auto due = it->first;
            tasks_.erase(it);
            // Counted from the due time, so delays do not add up: a 3 second task due at 10 s and
            // run at 10.4 s is next due at 13 s. The copy shares the handle, so cancelling it also
            // stops later runs.
            if (task.interval.count() > 0) tasks_.emplace(due + task.interval, task);
            break;
          }
          auto until = it == tasks_.end() ? end : std::min(end, it->first);
          wake_.wait_until(lock, until);
        }
      }
      // Runs with the mutex released, because the work may post further tasks.
      task.work();
    }
    return true;
  }
  // Runs whatever arrives for a while.
  void runFor(std::chrono::milliseconds span) {
    runUntil([] { return false; }, span);
  }

 private:
  struct Task {
    std::function<void()> work;
    TaskHandle handle;
    Duration interval{0};
  };
  std::thread::id owner_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<std::chrono::steady_clock::time_point, Task> tasks_;
};

}  // namespace vorlan::test

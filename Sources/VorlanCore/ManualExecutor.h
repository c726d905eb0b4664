#pragma once

#include <map>
#include <mutex>
#include <thread>

#include "VorlanCore/Clock.h"
#include "VorlanCore/Executor.h"

namespace vorlan {

// An executor with virtual time for tests. Nothing runs until the test calls
// runPending() or advance(); both run work on the calling thread. It is also the Clock of
// that virtual time: monotonicNow() starts at one hour of uptime and wallNow() at a fixed
// date, and both move only with advance() or setWallTime().
class ManualExecutor final : public Executor, public Clock {
 public:
  ManualExecutor();

  void post(std::function<void()> work) override;
  TaskHandle postAfter(Duration delay, std::function<void()> work) override;
  TaskHandle repeat(Duration interval, std::function<void()> work) override;
  bool isCurrent() const override { return true; }

  std::chrono::system_clock::time_point wallNow() const override;
  std::chrono::steady_clock::time_point monotonicNow() const override;

  // Runs everything that is due now, including work posted while running. Returns the count.
  int runPending();
  // Moves virtual time forward in order of deadlines, running each task at its own time.
  void advance(Duration by);
  // Sets the wall clock alone (as a user changing the date would); uptime does not move.
  void setWallTime(std::chrono::system_clock::time_point when);
  // Number of tasks scheduled and not cancelled.
  size_t pendingCount() const;

 private:
  struct Task {
    std::function<void()> work;
    TaskHandle handle;
    Duration interval{0};  // non-zero for repeating tasks
  };
  bool runOneDue();

  mutable std::recursive_mutex mutex_;
  std::multimap<std::chrono::steady_clock::time_point, Task> tasks_;
  std::chrono::steady_clock::time_point now_;
  std::chrono::system_clock::time_point wall_;
};

}  // namespace vorlan

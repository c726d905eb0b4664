#pragma once

#include <functional>
#include <memory>
#include <string>

namespace vorlan {

// One named thread that runs posted work in order. The thread owns its queue, so the
// WorkerQueue may be released on any thread, the worker itself included: work already
// posted still runs, then the thread ends. Thread-safe; nothing here throws.
class WorkerQueue {
 public:
  // `name` is the thread's name (cut to the 15 characters the system keeps).
  explicit WorkerQueue(std::string name);
  ~WorkerQueue();
  WorkerQueue(const WorkerQueue&) = delete;
  WorkerQueue& operator=(const WorkerQueue&) = delete;

  void post(std::function<void()> work);
  // Runs `work` on the worker and waits for it (after everything posted before it). Called
  // on the worker itself, runs it at once.
  void sync(std::function<void()> work);
  bool isCurrent() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vorlan

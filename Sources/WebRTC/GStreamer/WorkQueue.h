#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace vorlan::rtc {

// One worker thread running posted work in order, plus delayed work. The layer delivers
// completions and notifications from here, so no caller code runs on a GStreamer streaming
// thread. stop() drops work not yet started; called from outside it joins the thread,
// called from the queue's own work it lets the thread end after that work returns.
class WorkQueue {
 public:
  explicit WorkQueue(std::string name);
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  void post(std::function<void()> work);
  void postAfter(std::chrono::milliseconds delay, std::function<void()> work);
  // Runs work on the queue and waits for it; inline when called on the queue; not at all
  // after stop().
  void runSync(const std::function<void()>& work);
  bool isCurrent() const { return std::this_thread::get_id() == threadId_; }
  void stop();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  std::thread::id threadId_;
};

}  // namespace vorlan::rtc

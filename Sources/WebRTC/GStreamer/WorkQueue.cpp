/*
 * Runs posted work one item at a time on a dedicated thread. post(), postAfter() and runSync() put
 * work into the shared state under its mutex and wake the thread, which moves delayed work to the
 * ready queue as it falls due. Once stopping is set, new work is dropped.
 */
#include "WebRTC/GStreamer/WorkQueue.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>

namespace vorlan::rtc {

struct WorkQueue::Shared {
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> ready;
  // Ordered by due time; entries with equal times keep the order they were added in.
  std::multimap<Clock::time_point, std::function<void()>> delayed;
  bool stopping = false;
};

namespace {

// The thread owns a reference to the shared state, so it may outlive the WorkQueue.
void runQueue(std::shared_ptr<WorkQueue::Shared> s, std::string name) {
  using Clock = std::chrono::steady_clock;
  // Linux allows 15 characters plus the terminator and rejects a longer name outright.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  std::unique_lock lock(s->mutex);
  for (;;) {
    if (s->stopping) break;
    auto now = Clock::now();
    // Due work joins the back of the ready queue, behind what was already posted.
    while (!s->delayed.empty() && s->delayed.begin()->first <= now) {
      s->ready.push_back(std::move(s->delayed.begin()->second));
      s->delayed.erase(s->delayed.begin());
    }
    if (!s->ready.empty()) {
      auto work = std::move(s->ready.front());
      s->ready.pop_front();
      // Work runs unlocked so that it can itself post to this queue or stop it.
      lock.unlock();
      work();
      work = nullptr;  // destroy captures outside the lock
      lock.lock();
      continue;
    }
    // Waking early is harmless, as the loop checks everything again; an earlier deadline added
    // meanwhile is picked up that way.
    if (s->delayed.empty())
      s->wake.wait(lock);
    else
      s->wake.wait_until(lock, s->delayed.begin()->first);
  }
  auto ready = std::move(s->ready);
  auto delayed = std::move(s->delayed);
  lock.unlock();
  // Dropped unrun; destroying them releases any runSync waiter.
}

}  // namespace

WorkQueue::WorkQueue(std::string name) : shared_(std::make_shared<Shared>()) {
  thread_ = std::thread(runQueue, shared_, std::move(name));
  threadId_ = thread_.get_id();
}

WorkQueue::~WorkQueue() { stop(); }

void WorkQueue::post(std::function<void()> work) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return;
    shared_->ready.push_back(std::move(work));
  }
  shared_->wake.notify_one();
}

void WorkQueue::postAfter(std::chrono::milliseconds delay, std::function<void()> work) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return;
    shared_->delayed.emplace(Shared::Clock::now() + delay, std::move(work));
  }
  shared_->wake.notify_one();
}

void WorkQueue::runSync(const std::function<void()>& work) {
  if (isCurrent()) {
    work();
    return;
  }
  // The promise is fulfilled by destruction, so the waiter wakes whether the work ran or was
  // dropped.
  struct Done {
    std::promise<void> promise;
    ~Done() { promise.set_value(); }
  };
  auto done = std::make_shared<Done>();
  auto future = done->promise.get_future();
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return;
    shared_->ready.push_back([&work, done]() mutable {
      work();
      done.reset();
    });
  }
  // With this reference kept, dropped work would leave the wait below blocked forever.
  done.reset();
  shared_->wake.notify_one();
  future.wait();
}

void WorkQueue::stop() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->wake.notify_one();
  if (!thread_.joinable()) return;
  // A thread cannot join itself; once detached it finishes on its own reference to the shared
  // state.
  if (isCurrent())
    thread_.detach();
  else
    thread_.join();
}

}  // namespace vorlan::rtc

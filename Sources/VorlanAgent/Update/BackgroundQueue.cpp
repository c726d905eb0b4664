/*
 * Runs posted functions one at a time on a single thread, which sleeps on a condition variable
 * while the queue is empty.
 */
#include "VorlanAgent/Update/BackgroundQueue.h"

namespace vorlan {

BackgroundQueue::BackgroundQueue() {
  thread_ = std::thread([this] {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs with the mutex released, so that the work itself may call post().
      work();
    }
  });
}

BackgroundQueue::~BackgroundQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  thread_.join();
}

void BackgroundQueue::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  wake_.notify_one();
}

}  // namespace vorlan

/*
 * Runs jobs one after another on a detached thread that shares ownership of State with the
 * WorkerQueue. post() appends under the mutex and wakes the thread; the destructor only sets
 * `closed`, and the thread leaves once the queue is empty too.
 */
#include "VorlanCore/WorkerQueue.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace vorlan {

struct WorkerQueue::State {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> work;
  bool closed = false;
  std::thread::id thread;
};

WorkerQueue::WorkerQueue(std::string name) : state_(std::make_shared<State>()) {
  std::promise<void> started;
  auto running = started.get_future();
  std::thread([state = state_, name = std::move(name), &started] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    {
      std::lock_guard lock(state->mutex);
      state->thread = std::this_thread::get_id();
    }
    started.set_value();
    std::unique_lock lock(state->mutex);
    for (;;) {
      state->ready.wait(lock, [&] { return state->closed || !state->work.empty(); });
      if (state->work.empty()) return;
      auto job = std::move(state->work.front());
      state->work.pop_front();
      lock.unlock();
      job();
      // Destroys the job's captures while the mutex is free: one of them may own this WorkerQueue,
      // whose destructor locks the same mutex.
      job = nullptr;
      lock.lock();
    }
  }).detach();
  // The thread holds `started` by reference, and isCurrent() needs the thread id stored first.
  running.wait();
}

WorkerQueue::~WorkerQueue() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  state_->ready.notify_one();
}

void WorkerQueue::post(std::function<void()> work) {
  std::lock_guard lock(state_->mutex);
  state_->work.push_back(std::move(work));
  state_->ready.notify_one();
}

bool WorkerQueue::isCurrent() const {
  std::lock_guard lock(state_->mutex);
  return state_->thread == std::this_thread::get_id();
}

void WorkerQueue::sync(std::function<void()> work) {
  // Posting from the worker would wait for a job that cannot start until this one returns.
  if (isCurrent()) {
    work();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  post([&work, &done] {
    work();
    done.set_value();
  });
  finished.wait();
}

}  // namespace vorlan

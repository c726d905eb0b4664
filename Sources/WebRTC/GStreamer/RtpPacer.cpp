#include "WebRTC/GStreamer/RtpPacer.h"

#include <gst/gst.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>

namespace vorlan::rtc {

RtpPacer::RtpPacer(Send send) : send_(std::move(send)) {
  thread_ = std::thread([this] { run(); });
}

RtpPacer::~RtpPacer() { stop(); }

void RtpPacer::setRate(std::int64_t bitsPerSecond) {
  std::lock_guard lock(mutex_);
  rateBps_ = std::max<std::int64_t>(bitsPerSecond, 100'000);
}

void RtpPacer::enqueue(GstBuffer* packet) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      gst_buffer_unref(packet);
      return;
    }
    queuedBytes_ += gst_buffer_get_size(packet);
    queue_.push_back(packet);
  }
  wake_.notify_one();
}

std::size_t RtpPacer::queuedBytes() const {
  std::lock_guard lock(mutex_);
  return queuedBytes_;
}

void RtpPacer::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  for (auto* b : queue_) gst_buffer_unref(b);
  queue_.clear();
  queuedBytes_ = 0;
}

void RtpPacer::run() {
  using Clock = std::chrono::steady_clock;
  pthread_setname_np(pthread_self(), "vorlan-pacer");
  // Budget in bytes: grows with time at the current rate, capped at the burst allowance.
  double budget = 0;
  auto last = Clock::now();
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (queue_.empty()) {
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      last = Clock::now();
      budget = std::max(budget, 0.0);
      continue;
    }
    double drainRate = std::max<double>(rateBps_, queuedBytes_ * 8.0 / 0.25);
    auto now = Clock::now();
    double elapsed = std::chrono::duration<double>(now - last).count();
    last = now;
    double burst = drainRate / 8.0 * 0.005;
    budget = std::min(budget + elapsed * drainRate / 8.0, std::max(burst, 1500.0));
    if (budget < 0) {
      auto wait = std::chrono::duration<double>(-budget * 8.0 / drainRate);
      wake_.wait_for(lock, std::min(wait, std::chrono::duration<double>(0.005)));
      continue;
    }
    GstBuffer* packet = queue_.front();
    queue_.pop_front();
    std::size_t size = gst_buffer_get_size(packet);
    queuedBytes_ -= size;
    budget -= static_cast<double>(size);
    lock.unlock();
    send_(packet);
    lock.lock();
  }
}

}  // namespace vorlan::rtc

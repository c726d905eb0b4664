/*
 * Releases packets through a byte budget that refills with time and may go negative. Queued media
 * is sent by the pacer's thread, while `pace` charges the same budget from the calling thread; one
 * mutex guards the queue, rate and budget.
 */
#include "WebRTC/GStreamer/RtpPacer.h"

#include <gst/gst.h>
#include <pthread.h>

#include <algorithm>

namespace vorlan::rtc {

RtpPacer::RtpPacer(Send send) : send_(std::move(send)) {
  // Started in the body, once every member the thread uses is constructed.
  thread_ = std::thread([this] { run(); });
}

RtpPacer::~RtpPacer() { stop(); }

void RtpPacer::setRate(std::int64_t bitsPerSecond) {
  std::lock_guard lock(mutex_);
  // The floor keeps the divisions by the rate away from zero.
  rateBps_ = std::max<std::int64_t>(bitsPerSecond, 100'000);
}

void RtpPacer::enqueue(std::vector<GstBuffer*> packets) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      // Ownership was already taken, and no thread will drain the queue any more.
      for (GstBuffer* packet : packets) gst_buffer_unref(packet);
      return;
    }
    for (GstBuffer* packet : packets) {
      queuedBytes_ += gst_buffer_get_size(packet);
      queue_.push_back(packet);
    }
  }
  wake_.notify_all();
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
  wake_.notify_all();
  // Joined without the lock, which `run` needs in order to finish; only then is the queue emptied.
  if (thread_.joinable()) thread_.join();
  for (auto* b : queue_) gst_buffer_unref(b);
  queue_.clear();
  queuedBytes_ = 0;
}

double RtpPacer::drainRate() const {
  double seconds = std::chrono::duration<double>(kMaxQueueDelay).count();
  // With 1,000,000 bytes queued, 8,000,000 bits in 0.25 s ask for 32 Mbps, which overrides a set
  // rate of 20 Mbps.
  return std::max<double>(static_cast<double>(rateBps_), static_cast<double>(queuedBytes_) * 8.0 / seconds);
}

void RtpPacer::refill(Clock::time_point now, double rate) {
  double elapsed = std::chrono::duration<double>(now - refilledAt_).count();
  refilledAt_ = now;
  if (elapsed <= 0) return;
  // At 20 Mbps, 10 ms allow 25,000 bytes; at 100 kbps they would allow just 125, so the 1500 floor
  // applies.
  double burst = std::max(rate / 8.0 * std::chrono::duration<double>(kBurst).count(), 1500.0);
  // An idle pacer saves up no more than the burst allowance; a debt is paid off at the rate.
  budget_ = std::min(budget_ + elapsed * rate / 8.0, std::max(burst, budget_));
}

bool RtpPacer::pace(std::size_t bytes, std::chrono::milliseconds maxWait) {
  std::unique_lock lock(mutex_);
  auto deadline = Clock::now() + maxWait;
  bool paced = false;
  while (!stopping_) {
    double rate = static_cast<double>(rateBps_);
    auto now = Clock::now();
    refill(now, rate);
    // Any budget that is not negative lets a whole packet go, leaving a debt: 1200 bytes from zero
    // at 20 Mbps cost a wait of 0.48 ms.
    if (budget_ >= 0) {
      budget_ -= static_cast<double>(bytes);
      paced = true;
      break;
    }
    if (now >= deadline) break;
    auto wait =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-budget_ * 8.0 / rate));
    // Other notifications can end the wait early, so the loop works out the budget afresh.
    wake_.wait_until(lock, std::min(now + wait, deadline));
  }
  return paced;
}

void RtpPacer::run() {
  pthread_setname_np(pthread_self(), "vorlan-pacer");
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (queue_.empty()) {
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      continue;
    }
    double rate = drainRate();
    auto now = Clock::now();
    refill(now, rate);
    if (budget_ < 0) {
      auto wait = std::chrono::duration<double>(-budget_ * 8.0 / rate);
      // `setRate` wakes nobody; the 5 ms cap lets a new rate take effect soon even during a long
      // debt.
      wake_.wait_for(lock, std::min(wait, std::chrono::duration<double>(0.005)));
      continue;
    }
    GstBuffer* packet = queue_.front();
    queue_.pop_front();
    std::size_t size = gst_buffer_get_size(packet);
    queuedBytes_ -= size;
    budget_ -= static_cast<double>(size);
    // Unlocked so that `enqueue` and `pace` are not held up while `send_` runs.
    lock.unlock();
    send_(packet);
    lock.lock();
  }
}

}  // namespace vorlan::rtc

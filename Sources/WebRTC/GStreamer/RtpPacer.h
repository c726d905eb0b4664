#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

typedef struct _GstBuffer GstBuffer;

namespace vorlan::rtc {

// Spreads RTP packets over time instead of sending a frame's packets in one burst (a burst of
// a large frame fills the queue of a slow link and overflows socket buffers on the path).
// Packets leave at the pacing rate with a burst allowance of kBurst; when the queue would take
// longer than kMaxQueueDelay to drain at that rate, it drains at the rate that empties it in
// that time, so what waits here stays bounded. Packets that leave by another way (the
// retransmissions webrtcbin sends itself) take their share of the same budget through
// `pace()`, taking turns with queued media, so together they stay within the rate. Owns the buffers
// given to it; `send` runs on the pacer's own thread.
class RtpPacer {
 public:
  using Send = std::function<void(GstBuffer*)>;  // takes ownership of the buffer
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::milliseconds kBurst{10};
  static constexpr std::chrono::milliseconds kMaxQueueDelay{250};

  explicit RtpPacer(Send send);
  ~RtpPacer();

  void setRate(std::int64_t bitsPerSecond);
  // A frame's packets at once: one wake-up of the pacer's thread, not one for each.
  void enqueue(std::vector<GstBuffer*> packets);
  // Blocks the calling thread until `bytes` fit the budget (at most `maxWait`), then charges
  // them. False when it gave up waiting or the pacer stopped (the caller sends anyway or not;
  // the budget is charged only on true).
  bool pace(std::size_t bytes, std::chrono::milliseconds maxWait);
  void stop();  // drops what is queued; idempotent
  std::size_t queuedBytes() const;

 private:
  void run();
  // The rate queued media drains at, and the budget brought up to `now`. Under the lock.
  double drainRate() const;
  void refill(Clock::time_point now, double rate);

  Send send_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<GstBuffer*> queue_;
  std::size_t queuedBytes_ = 0;
  std::int64_t rateBps_ = 20'000'000;
  double budget_ = 0;  // bytes that may leave now; negative: time to wait
  Clock::time_point refilledAt_ = Clock::now();
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vorlan::rtc

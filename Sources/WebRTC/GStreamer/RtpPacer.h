#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

typedef struct _GstBuffer GstBuffer;

namespace vorlan::rtc {

// Spreads RTP packets over time instead of sending a frame's packets in one burst (a burst
// of a large key frame overflows socket buffers on the path). Packets leave at the pacing
// rate with a burst allowance of 5 ms; when the queue would take longer than 250 ms to
// drain at that rate, it drains at the rate that empties it in 250 ms. Owns the buffers
// given to it; `send` runs on the pacer's own thread.
class RtpPacer {
 public:
  using Send = std::function<void(GstBuffer*)>;  // takes ownership of the buffer

  explicit RtpPacer(Send send);
  ~RtpPacer();

  void setRate(std::int64_t bitsPerSecond);
  void enqueue(GstBuffer* packet);
  void stop();  // drops what is queued; idempotent
  std::size_t queuedBytes() const;

 private:
  void run();

  Send send_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<GstBuffer*> queue_;
  std::size_t queuedBytes_ = 0;
  std::int64_t rateBps_ = 20'000'000;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vorlan::rtc

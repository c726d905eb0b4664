#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>

#include "LinkSettings.h"

namespace vorlan {

struct LinkCounters {
  uint64_t packets = 0;  // packets that reached the link
  uint64_t bytes = 0;
  uint64_t lostRandom = 0;    // lost at random
  uint64_t lostBurst = 0;     // lost in a burst
  uint64_t droppedQueue = 0;  // dropped because the queue before the capped link was full
};

// One direction of an emulated link, as a schedule: each packet is lost, dropped at a full
// queue, or given the time it leaves the far end. A capped link sends one packet after the
// other at its rate; the queue before it holds at most queueLimit() bytes; delay and jitter
// are added after, and packets leave in the order they came.
class LinkShaper {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LinkShaper(uint64_t seed = 1);
  void setSettings(const LinkSettings& settings);
  const LinkSettings& settings() const { return settings_; }
  // When a packet of `bytes` that arrives at `now` leaves, or nullopt when it is lost.
  std::optional<Clock::time_point> admit(size_t bytes, Clock::time_point now);
  // Bytes waiting for the capped link at `now`.
  size_t backlog(Clock::time_point now) const;
  const LinkCounters& counters() const { return counters_; }
  bool inBurst() const { return burst_; }

 private:
  bool chance(double percent);

  LinkSettings settings_;
  LinkCounters counters_;
  Clock::time_point linkFreeAt_{};
  Clock::time_point lastDeparture_{};
  bool burst_ = false;
  std::mt19937_64 random_;
};

}  // namespace vorlan

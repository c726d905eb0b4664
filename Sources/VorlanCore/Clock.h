#pragma once

#include <chrono>

namespace vorlan {

// Wall time (may jump when the user sets the clock) and monotonic uptime (never jumps).
// Timing rules that measure elapsed time use monotonicNow(); wallNow() is for dates shown
// or sent. Thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point wallNow() const = 0;
  virtual std::chrono::steady_clock::time_point monotonicNow() const = 0;

  // Seconds of monotonic uptime, the unit several timing rules are written in.
  double uptimeSeconds() const {
    return std::chrono::duration<double>(monotonicNow().time_since_epoch()).count();
  }
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wallNow() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point monotonicNow() const override {
    return std::chrono::steady_clock::now();
  }
  static SystemClock& shared();
};

}  // namespace vorlan

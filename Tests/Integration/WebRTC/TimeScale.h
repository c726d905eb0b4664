#pragma once

#include <chrono>
#include <cstdlib>

namespace vorlan::rtc::testing {

// How many times slower than the normal build this one runs: scripts/test sets
// VORLAN_TIME_SCALE for its sanitizer builds, and the waits of these tests are stretched by
// it (1 when unset, capped at 50). What a test checks stays the same.
inline double timeScale() {
  static const double scale = [] {
    const char* text = std::getenv("VORLAN_TIME_SCALE");
    double value = text ? std::strtod(text, nullptr) : 1.0;
    return value >= 1.0 && value <= 50.0 ? value : 1.0;
  }();
  return scale;
}

template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> wait) {
  return std::chrono::milliseconds(
      static_cast<long long>(std::chrono::duration<double, std::milli>(wait).count() * timeScale()));
}

// A count of polls, stretched the same way.
inline int scaledCount(int polls) { return static_cast<int>(polls * timeScale()); }

}  // namespace vorlan::rtc::testing

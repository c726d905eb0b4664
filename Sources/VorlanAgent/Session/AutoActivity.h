#pragma once

#include <limits>
#include <optional>
#include <vector>

namespace vorlan {

// What the automatic quality mode has seen recently: the last text and motion activity and
// the large screen changes of the last second, as uptimes in seconds. Pure value type.
struct AutoActivity {
  static constexpr double kNever = -std::numeric_limits<double>::infinity();
  // How long text or motion activity holds its state.
  static constexpr double kHoldSeconds = 2.0;

  double lastText = kNever;
  double lastMotion = kNever;
  std::vector<double> largeChanges;

  // Records a large change at `now`, forgets those a second old or older, and answers whether
  // this one completes a burst (five within one second).
  bool noteLargeChange(double now);
  // Seconds from `now` until the next hold ends, or none when both have ended.
  std::optional<double> nextChange(double now) const;
};

}  // namespace vorlan

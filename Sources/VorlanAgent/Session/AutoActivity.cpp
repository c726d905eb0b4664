/*
 * Keeps recent activity times and compares them with the caller's clock.
 */
#include "VorlanAgent/Session/AutoActivity.h"

#include <algorithm>

namespace vorlan {

bool AutoActivity::noteLargeChange(double now) {
  std::erase_if(largeChanges, [now](double at) { return !(now - at < 1.0); });
  largeChanges.push_back(now);
  return largeChanges.size() > 4;
}

std::optional<double> AutoActivity::nextChange(double now) const {
  std::optional<double> next;
  // A time of kNever plus the hold is still minus infinity, so it is skipped.
  for (double end : {lastText + kHoldSeconds, lastMotion + kHoldSeconds}) {
    if (end > now && (!next || end < *next)) next = end;
  }
  if (!next) return std::nullopt;
  return *next - now;
}

}  // namespace vorlan

#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "VorlanCore/Json.h"

namespace vorlan {

enum class ReachableMode { off, pluggedIn, always };

// "off", "pluggedIn", "always"; anything else reads as off.
ReachableMode reachableModeFromString(std::string_view text);
const char* toString(ReachableMode mode);

// The keep-reachable state as shown in the settings and sent to the service.
struct Reachability {
  enum class Reason { paused, onBattery, batteryLow, thermal, approvalNeeded };

  ReachableMode mode = ReachableMode::off;
  bool active = false;
  bool lidClosed = false;
  std::optional<Reason> reason;

  bool operator==(const Reachability&) const = default;
  // The "host.reachability" message; "reason" is absent when there is none.
  json::Value payload() const;
  // The sentence the settings page and the reachability row show.
  std::string summary() const;
};

// Below this battery level in percent, keep-reachable gives way to sleep.
inline constexpr int kReachableBatteryThreshold = 20;

const char* toString(Reachability::Reason reason);  // "paused", "on-battery", ...

}  // namespace vorlan

#pragma once

#include <functional>
#include <optional>

namespace vorlan::platform {

// The computer's power source and battery, as last read.
struct PowerSnapshot {
  std::optional<bool> onAC;           // absent when the providing source cannot be read
  std::optional<int> batteryPercent;  // 0 to 100; absent without an internal battery
  bool operator==(const PowerSnapshot&) const = default;
};

enum class ThermalState { nominal, fair, serious, critical };

// Power source, battery and thermal state. Main thread only. Reading never fails: a value
// that cannot be read is absent (no snapshot at all: none), and the thermal state without
// sensors is nominal. onChange is called on the main thread when either may have changed.
class PowerStatus {
 public:
  virtual ~PowerStatus() = default;
  virtual std::optional<PowerSnapshot> snapshot() = 0;
  virtual ThermalState thermal() = 0;
  std::function<void()> onChange;
};

}  // namespace vorlan::platform

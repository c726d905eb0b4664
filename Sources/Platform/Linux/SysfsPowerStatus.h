#pragma once

#include <filesystem>

#include "Platform/PowerStatus.h"
#include "VorlanCore/Executor.h"

namespace vorlan::platform {

// Power supplies from /sys/class/power_supply and thermal zones from /sys/class/thermal.
// sysfs sends no change notices for most supplies, so both are polled every few seconds on
// the main executor and onChange fires when a reading differs.
class SysfsPowerStatus final : public PowerStatus {
 public:
  SysfsPowerStatus(Executor& executor, std::filesystem::path powerSupplies = "/sys/class/power_supply",
                   std::filesystem::path thermalZones = "/sys/class/thermal");
  ~SysfsPowerStatus() override;

  std::optional<PowerSnapshot> snapshot() override { return readSupplies(supplies_); }
  ThermalState thermal() override { return readThermal(zones_); }

  // Mains, USB and wireless supplies give onAC (any online); without any, a system battery's
  // status does (not "Discharging"). The last system battery (scope other than "Device") with
  // a capacity, or energy or charge now and full, gives the percentage. None without the folder.
  static std::optional<PowerSnapshot> readSupplies(const std::filesystem::path& folder);
  // The warmest zone decides: at or above a critical trip point critical; at or above a hot or
  // passive one serious; within 10 °C below the lowest of those fair; otherwise nominal.
  static ThermalState readThermal(const std::filesystem::path& folder);

 private:
  std::filesystem::path supplies_;
  std::filesystem::path zones_;
  std::optional<PowerSnapshot> lastSnapshot_;
  ThermalState lastThermal_ = ThermalState::nominal;
  TaskHandle poll_;
};

}  // namespace vorlan::platform

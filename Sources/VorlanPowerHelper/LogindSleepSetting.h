#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "VorlanPowerHelper/SleepSetting.h"

namespace vorlan {

// System sleep as a persistent logind setting: a configuration drop-in that makes the lid
// switch (on battery, on external power and docked) and the idle action do nothing. Writing
// puts the drop-in in place (atomically) or removes it, then asks logind to reload its
// configuration. Only this drop-in is read back: sleep that the administrator disabled in
// logind's own files reads as enabled, and removing the drop-in never undoes that.
class LogindSleepSetting final : public SleepSetting {
 public:
  static constexpr const char* defaultDropIn = "/etc/systemd/logind.conf.d/90-vorlan-sleep-disabled.conf";

  struct Reload {
    std::string program = "/usr/bin/systemctl";
    std::vector<std::string> arguments{"kill", "--kill-whom=main", "--signal=SIGHUP",
                                       "systemd-logind.service"};
  };

  LogindSleepSetting() : dropIn_(defaultDropIn) {}
  LogindSleepSetting(std::filesystem::path dropIn, Reload reload)
      : dropIn_(std::move(dropIn)), reload_(std::move(reload)) {}

  bool read() override;
  void write(bool disabled) override;

  // The drop-in's settings as "Key value" lines, ending with "SleepDisabled 1" when every
  // setting that lets the computer sleep on its own is "ignore", else "SleepDisabled 0".
  std::string report() const;

  // The drop-in's text.
  static std::string dropInText();

 private:
  std::filesystem::path dropIn_;
  Reload reload_;
};

}  // namespace vorlan

#pragma once

namespace vorlan {

// The computer's persistent system-sleep setting. Called only on the daemon's serial loop;
// both operations block while they run and throw HelperError (or std::exception) on failure.
class SleepSetting {
 public:
  virtual ~SleepSetting() = default;
  // Whether system sleep is disabled now.
  virtual bool read() = 0;
  // Disables (true) or re-enables (false) system sleep.
  virtual void write(bool disabled) = 0;
};

}  // namespace vorlan

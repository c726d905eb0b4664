#pragma once

namespace vorlan::platform {

// The display's idle sleep (screen saver and display power saving). Main thread only.
// Without a display every call does nothing and holdAwake() returns false.
class DisplaySleep {
 public:
  virtual ~DisplaySleep() = default;
  // Counts as local user activity: wakes a sleeping or blanked display.
  virtual void declareUserActivity() = 0;
  // Keeps the display from sleeping while idle until release().
  virtual bool holdAwake() = 0;
  virtual void release() = 0;
};

}  // namespace vorlan::platform

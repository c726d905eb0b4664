#pragma once

#include <string>

namespace vorlan::platform {

// Holds off idle system sleep (the display may still sleep). Main thread only.
class IdleSleepInhibitor {
 public:
  virtual ~IdleSleepInhibitor() = default;
  // Takes the hold, named `who` and `why`; true when it is held (also when it already was).
  // False when the system offers no such hold; unavailableReason() then says why.
  virtual bool hold(const std::string& who, const std::string& why) = 0;
  virtual void release() = 0;
  virtual bool isHeld() const = 0;
  virtual std::string unavailableReason() const = 0;
};

}  // namespace vorlan::platform

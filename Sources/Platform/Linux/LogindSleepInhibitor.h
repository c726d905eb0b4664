#pragma once

#include "Platform/SleepInhibitor.h"

namespace vorlan::platform {

// A logind "sleep:idle" inhibitor lock in "block" mode, held as the file descriptor logind
// hands out; closing it releases the lock. Without a system bus or logind nothing is held.
// The call to logind waits at most two seconds for its answer.
class LogindSleepInhibitor final : public IdleSleepInhibitor {
 public:
  ~LogindSleepInhibitor() override { release(); }
  bool hold(const std::string& who, const std::string& why) override;
  void release() override;
  bool isHeld() const override { return fd_ >= 0; }
  std::string unavailableReason() const override { return reason_; }

 private:
  int fd_ = -1;
  std::string reason_;
};

}  // namespace vorlan::platform

#pragma once

#include <string>

#include "Platform/ServiceManager.h"

namespace vorlan::platform {

// The power helper's systemd socket unit (installed by the administrator, see
// scripts/install-power-helper), asked about over the system bus:
//   not loaded, or no system bus              not found
//   the socket listening or the helper running enabled
//   a start that systemd refused to us        requires approval (an administrator must start it)
//   otherwise                                  not registered
// Registering asks systemd to start the socket unit. The unit serves every user's agent, so
// withdrawing only forgets the refusal: the agent never stops a system-wide unit.
class SystemdServiceManager final : public ServiceManager {
 public:
  explicit SystemdServiceManager(std::string unit) : unit_(std::move(unit)) {}
  ServiceStatus status() override;
  std::optional<std::string> registerService() override;
  void unregisterService(std::function<void(std::optional<std::string>)> done) override;

 private:
  std::string unit_;
  bool refused_ = false;
};

}  // namespace vorlan::platform

#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vorlan::platform {

// The service manager's view of the power helper daemon.
enum class ServiceStatus { notRegistered, enabled, requiresApproval, notFound };

// Registers the power helper daemon with the system's service manager. Main thread only.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual ServiceStatus status() = 0;
  // Asks for the daemon to be started; the error text when that failed.
  virtual std::optional<std::string> registerService() = 0;
  // Withdraws the registration; `done` runs later on the main thread with the error text, if any.
  virtual void unregisterService(std::function<void(std::optional<std::string> error)> done) = 0;
};

}  // namespace vorlan::platform

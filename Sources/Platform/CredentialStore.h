#pragma once

#include <memory>
#include <optional>
#include <string>

namespace vorlan::platform {

// Secret storage for one small value per (service, account), as a system keychain keeps it.
// Called on the main thread; calls may block briefly on the system's secret service.
// Failures are answers (absent / false), never exceptions, and nothing is logged that could
// hold the secret.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored value, or absent when missing, refused, or not valid UTF-8.
  virtual std::optional<std::string> read(const std::string& service, const std::string& account) = 0;
  // Replaces any stored value; true only when the new value is stored.
  virtual bool write(const std::string& service, const std::string& account, const std::string& value) = 0;
  // True only when a stored value was removed (so removing a missing one is false).
  virtual bool remove(const std::string& service, const std::string& account) = 0;
  // A short name of the backend, for the start-up log line.
  virtual std::string backendName() const = 0;
};

}  // namespace vorlan::platform

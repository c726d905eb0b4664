#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Platform/CredentialStore.h"

namespace vorlan {

// The device credential, kept in the system's secret store under one (service, account)
// item. A credential that was found is cached, so that evaluating enrollment often costs no
// round trip to the secret service; every write and delete drops the cached entry first.
// Main thread only. Never throws, never shows anything.
class KeychainStore {
 public:
  static constexpr const char* deviceService = "com.vorlan.app.device";

  explicit KeychainStore(std::shared_ptr<platform::CredentialStore> store);

  std::optional<std::string> read(const std::string& account, const std::string& service);
  // Deletes any item first (its result ignored), then stores; true only when the store succeeds.
  bool write(const std::string& value, const std::string& account, const std::string& service);
  // True only when an item was deleted.
  bool remove(const std::string& account, const std::string& service);

 private:
  std::shared_ptr<platform::CredentialStore> store_;
  std::map<std::pair<std::string, std::string>, std::optional<std::string>> cache_;
};

}  // namespace vorlan

#include "VorlanAgent/Model/KeychainStore.h"

namespace vorlan {

KeychainStore::KeychainStore(std::shared_ptr<platform::CredentialStore> store) : store_(std::move(store)) {}

std::optional<std::string> KeychainStore::read(const std::string& account, const std::string& service) {
  auto key = std::make_pair(service, account);
  auto it = cache_.find(key);
  if (it != cache_.end()) return it->second;
  auto value = store_->read(service, account);
  // Only a found credential is kept: a missing one may be a keyring that is still locked.
  if (value) cache_[key] = value;
  return value;
}

bool KeychainStore::write(const std::string& value, const std::string& account, const std::string& service) {
  cache_.erase({service, account});
  store_->remove(service, account);
  return store_->write(service, account, value);
}

bool KeychainStore::remove(const std::string& account, const std::string& service) {
  cache_.erase({service, account});
  return store_->remove(service, account);
}

}  // namespace vorlan

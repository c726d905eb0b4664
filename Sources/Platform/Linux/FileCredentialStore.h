#pragma once

#include <filesystem>

#include "Platform/CredentialStore.h"

namespace vorlan::platform {

// Credentials as files of mode 0600 in a folder of mode 0700, for hosts without a Secret
// Service. A file's name is the SHA-256 of service and account in hex, so no account string
// can name a path outside the folder. Writes go through a temporary file and a rename, so a
// crash never leaves a torn credential.
class FileCredentialStore final : public CredentialStore {
 public:
  explicit FileCredentialStore(std::filesystem::path folder);
  std::optional<std::string> read(const std::string& service, const std::string& account) override;
  bool write(const std::string& service, const std::string& account, const std::string& value) override;
  bool remove(const std::string& service, const std::string& account) override;
  std::string backendName() const override { return "file"; }

  std::filesystem::path fileFor(const std::string& service, const std::string& account) const;
  // $XDG_DATA_HOME/Vorlan/credentials, else ~/.local/share/Vorlan/credentials.
  static std::filesystem::path standardFolder();

 private:
  bool ensureFolder() const;
  std::filesystem::path folder_;
};

// The Secret Service through libsecret when one answers on the session bus, else the file store.
std::unique_ptr<CredentialStore> makeSystemCredentialStore();

}  // namespace vorlan::platform

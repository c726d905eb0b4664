/*
 * Keeps each secret in a file of its own whose path is computed from service and account, so there
 * is no index to keep in step. read, write and remove all go through fileFor, and changing how it
 * builds names would orphan stored values. Only write creates the folder.
 */
#include "Platform/Linux/FileCredentialStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <openssl/sha.h>

namespace vorlan::platform {
namespace {

bool validUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // Number of continuation bytes the lead byte announces, or -1 when it cannot lead. For C3 A9,
    // C3 >> 5 is 6, so one byte must follow and match 10xxxxxx.
    int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (extra < 0 || i + extra >= s.size()) return false;
    for (int k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

FileCredentialStore::FileCredentialStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::filesystem::path FileCredentialStore::standardFolder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base;
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home && *home ? home : "/tmp") / ".local" / "share";
  }
  return base / "Vorlan" / "credentials";
}

std::filesystem::path FileCredentialStore::fileFor(const std::string& service,
                                                   const std::string& account) const {
  std::string key = service;
  // The separator keeps ("ab", "c") and ("a", "bc") from sharing a file.
  key.push_back('\0');
  key += account;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string name;
  for (auto b : digest) {
    name += hex[b >> 4];
    name += hex[b & 15];
  }
  return folder_ / name;
}

bool FileCredentialStore::ensureFolder() const {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  // create_directories also returns false for a folder that already exists, so only the error code
  // tells failure.
  if (ec) return false;
  // The parent folders may be shared, this one never is.
  return ::chmod(folder_.c_str(), 0700) == 0;
}

std::optional<std::string> FileCredentialStore::read(const std::string& service, const std::string& account) {
  std::ifstream in(fileFor(service, account), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // An empty file sets the fail state on text, not on in, so an empty value reads back as empty
  // rather than absent.
  if (in.bad()) return std::nullopt;
  auto value = text.str();
  if (!validUtf8(value)) return std::nullopt;
  return value;
}

bool FileCredentialStore::write(const std::string& service, const std::string& account,
                                const std::string& value) {
  if (!ensureFolder()) return false;
  auto target = fileFor(service, account);
  auto tmp = target;
  tmp += ".tmp";
  ::unlink(tmp.c_str());
  // O_EXCL refuses an existing file, hence the unlink of any leftover first.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (size_t done = 0; ok && done < value.size();) {
    auto n = ::write(fd, value.data() + done, value.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += size_t(n);
  }
  // Flushed before the rename, or a crash could leave the final name on incomplete data.
  ok = ok && ::fsync(fd) == 0;
  // close stands first in the expression so the descriptor is released even after an earlier
  // failure.
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(tmp.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

bool FileCredentialStore::remove(const std::string& service, const std::string& account) {
  return ::unlink(fileFor(service, account).c_str()) == 0;
}

}  // namespace vorlan::platform

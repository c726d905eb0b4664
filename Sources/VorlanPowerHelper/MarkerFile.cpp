/*
 * Keeps the ownership mark as a file on disk, so it outlives the process, and turns each failed
 * create or remove step into a HelperError carrying the system's error number.
 */
#include "VorlanPowerHelper/MarkerFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "VorlanPowerHelper/HelperError.h"

namespace vorlan {
namespace {

[[noreturn]] void throwErrno(const std::string& what, int err) {
  if (err == 0) err = EIO;
  throw HelperError(what + ": " + std::strerror(err), err);
}

}  // namespace

bool MarkerFile::exists() const {
  // With an error_code the lookup doesn't throw; a path that cannot be examined counts as
  // unmarked.
  std::error_code ec;
  return std::filesystem::exists(path_, ec);
}

void MarkerFile::create() {
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  if (ec)
    throw HelperError("cannot create " + path_.parent_path().string() + ": " + ec.message(), ec.value());
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throwErrno("cannot create " + path_.string(), errno);
  if (::fsync(fd) != 0) {
    // close() may overwrite errno, so the fsync error is saved first.
    int err = errno;
    ::close(fd);
    throwErrno("cannot flush " + path_.string(), err);
  }
  ::close(fd);
}

void MarkerFile::remove() {
  if (::unlink(path_.c_str()) != 0) throwErrno("cannot remove " + path_.string(), errno);
}

}  // namespace vorlan

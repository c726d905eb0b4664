/*
 * Prepares the helper's start: it obtains the listening socket and judges whether an executable's
 * location is under root's control alone. helperListenSocket() prefers a socket passed by systemd
 * and otherwise binds one at the given path, throwing HelperError on failure.
 * unsafeInstallLocation() returns a reason as text, or none.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "VorlanPowerHelper/HelperDaemon.h"
#include "VorlanPowerHelper/HelperError.h"

namespace vorlan {
namespace {

constexpr int kFirstPassedFd = 3;  // SD_LISTEN_FDS_START

// The socket systemd passed to this process, or -1.
int passedSocket() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* count = std::getenv("LISTEN_FDS");
  // The variables can be inherited from a parent, so they count only when LISTEN_PID names this
  // very process.
  if (!pid || !count || std::strtol(pid, nullptr, 10) != ::getpid() || std::strtol(count, nullptr, 10) < 1)
    return -1;
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  int type = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(kFirstPassedFd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
    return -1;
  ::fcntl(kFirstPassedFd, F_SETFD, FD_CLOEXEC);
  return kFirstPassedFd;
}

}  // namespace

int helperListenSocket(const std::filesystem::path& path) {
  if (int fd = passedSocket(); fd >= 0) return fd;

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // ">=" keeps one byte for the terminating zero that strcpy() writes.
  if (path.string().size() >= sizeof address.sun_path)
    throw HelperError("socket path too long: " + path.string(), ENAMETOOLONG);
  std::strcpy(address.sun_path, path.c_str());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw HelperError(std::string("cannot create socket: ") + std::strerror(errno), errno);
  struct stat existing {};
  // A socket file left by an earlier run would make bind() fail. lstat() does not follow a
  // symbolic link, and anything but a socket stays in place.
  if (::lstat(path.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode)) ::unlink(path.c_str());
  // Mode 0666 lets processes of any user connect; HelperDaemon::accept() then decides whom to
  // serve.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
      ::chmod(path.c_str(), 0666) != 0) {
    // Saved first because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    throw HelperError("cannot listen on " + path.string() + ": " + std::strerror(err), err);
  }
  return fd;
}

std::optional<std::string> unsafeInstallLocation(const std::filesystem::path& executable) {
  auto check = [](const std::filesystem::path& p, bool folder) -> std::optional<std::string> {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return "cannot inspect " + p.string() + ": " + std::strerror(errno);
    bool sharedWritable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // A root-owned sticky folder (/tmp) lets nobody else rename or remove what root put in it.
    bool stickyRoot = folder && st.st_uid == 0 && (st.st_mode & S_ISVTX);
    // A root-owned folder of mode 1777 passes, one of mode 0775 does not. The sticky bit excuses
    // folders only.
    if (st.st_uid != 0 || (sharedWritable && !stickyRoot))
      return p.string() + " can be changed by a user other than root";
    return std::nullopt;
  };
  std::error_code ec;
  // Resolves symbolic links first, so the folders checked are those that really hold the file.
  auto path = std::filesystem::canonical(executable, ec);
  if (ec) return "cannot resolve " + executable.string() + ": " + ec.message();
  if (auto why = check(path, false)) return why;
  // Whoever can write to a parent folder can swap what lies below it, so for /usr/lib/x the loop
  // checks /usr/lib, /usr and /.
  for (auto dir = path.parent_path();; dir = dir.parent_path()) {
    if (auto why = check(dir, true)) return why;
    if (dir == dir.root_path()) break;
  }
  return std::nullopt;
}

}  // namespace vorlan

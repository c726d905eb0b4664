#include "WebRTC/GStreamer/UdpReceiveBuffers.h"

#include <dirent.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace vorlan::rtc {

namespace {

bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    auto& x = reinterpret_cast<const sockaddr_in&>(a);
    auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

bool isUdpSocket(int fd) {
  int type = 0, protocol = 0;
  socklen_t length = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_DGRAM) return false;
  length = sizeof protocol;
  return getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) == 0 && protocol == IPPROTO_UDP;
}

}  // namespace

int raiseUdpReceiveBuffers(const std::vector<sockaddr_storage>& addresses, int bytes) {
  if (addresses.empty()) return 0;
  // The sockets belong to the ICE library, which offers no way to reach them: find them among
  // this process's descriptors by the addresses its candidates are bound to.
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 0;
  int raised = 0;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    if (!isUdpSocket(static_cast<int>(fd))) continue;
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&bound), &length) != 0) continue;
    bool ours = false;
    for (auto& a : addresses) ours = ours || sameAddress(a, bound);
    if (!ours) continue;
    int current = 0;
    length = sizeof current;
    // The kernel reports twice what was asked (the other half is its bookkeeping).
    if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_RCVBUF, &current, &length) == 0 &&
        current / 2 >= bytes)
      continue;
    if (setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0) ++raised;
  }
  closedir(dir);
  return raised;
}

}  // namespace vorlan::rtc

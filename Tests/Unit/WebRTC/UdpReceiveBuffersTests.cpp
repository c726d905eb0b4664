#include "WebRTC/GStreamer/UdpReceiveBuffers.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fstream>

namespace vorlan::rtc {
namespace {

struct Socket {
  explicit Socket(int type) : fd(socket(AF_INET, type, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  }
  ~Socket() { close(fd); }
  int receiveBuffer() const {
    int bytes = 0;
    socklen_t length = sizeof bytes;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, &length);
    return bytes;
  }
  int fd;
  sockaddr_storage address{};
};

// What an unprivileged process may ask for.
int rmemMax() {
  std::ifstream in("/proc/sys/net/core/rmem_max");
  int bytes = 0;
  in >> bytes;
  return bytes;
}

TEST(UdpReceiveBuffers, OnlyTheListedUdpSocketsAreRaised) {
  Socket listed(SOCK_DGRAM), other(SOCK_DGRAM), stream(SOCK_STREAM);
  const int wanted = 1 << 20;
  int before = listed.receiveBuffer(), otherBefore = other.receiveBuffer(),
      streamBefore = stream.receiveBuffer();
  EXPECT_EQ(raiseUdpReceiveBuffers({listed.address, stream.address}, wanted), 1);
  // The kernel doubles what it was asked for, up to twice net.core.rmem_max.
  EXPECT_EQ(listed.receiveBuffer(), std::max(before, 2 * std::min(wanted, rmemMax())));
  EXPECT_EQ(other.receiveBuffer(), otherBefore);
  EXPECT_EQ(stream.receiveBuffer(), streamBefore);
}

TEST(UdpReceiveBuffers, NoAddressesTouchNothing) {
  Socket s(SOCK_DGRAM);
  int before = s.receiveBuffer();
  EXPECT_EQ(raiseUdpReceiveBuffers({}, 1 << 20), 0);
  EXPECT_EQ(s.receiveBuffer(), before);
}

}  // namespace
}  // namespace vorlan::rtc

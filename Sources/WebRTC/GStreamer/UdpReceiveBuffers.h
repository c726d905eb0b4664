#pragma once

#include <sys/socket.h>

#include <vector>

namespace vorlan::rtc {

// The receive buffer asked for the ICE agent's UDP sockets. The kernel's default (about 208 KiB,
// some 90 full-size datagrams) fills within a few milliseconds of a file upload at 30 MB/s when
// the thread that reads the socket is held up, and every datagram lost then halves the viewer's
// SCTP send window. The kernel caps what an unprivileged process gets at net.core.rmem_max.
inline constexpr int kIceReceiveBufferBytes = 4 * 1024 * 1024;

// Raises SO_RCVBUF to `bytes` on every UDP socket of this process bound to one of `addresses`
// (address and port; IPv4 or IPv6). Sockets already at or above it are left alone. Returns how
// many sockets were raised.
int raiseUdpReceiveBuffers(const std::vector<sockaddr_storage>& addresses, int bytes);

}  // namespace vorlan::rtc

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vorlan::rtc {

// Caps the receive window that our SCTP stack (usrsctp inside webrtcbin) advertises to the
// browser, by rewriting the window field of our outgoing SACK, INIT and INIT-ACK chunks.
//
// Why: usrsctp advertises its whole 1 MiB receive buffer, so during an upload the browser
// keeps up to 1 MiB in flight and sends it in bursts. Those bursts overflow the UDP receive
// buffers on the relay path (208 KiB by default), and every loss halves the browser's
// congestion window. A window of more than 512 chunks cannot be used through a loss anyway:
// usrsctp holds at most 512 chunks for reassembly and ordered delivery and drops new DATA
// past that. Capped, the browser's flight stays within both, and on loopback and LAN round
// trips the cap still allows far more than the path carries.
//
// clamp() runs on the sending streaming thread, on plain SCTP packets (before DTLS).
class SctpWindowClamp {
 public:
  // About 340 full-size chunks (1,200-byte packets): inside usrsctp's 512 with room for the
  // smaller chunks of other channels, and 39 MB/s at a 10 ms round trip.
  static constexpr std::uint32_t kMaxWindow = 393'216;

  // Rewrites the packet in place when it advertises more than kMaxWindow; true when it did.
  // A packet whose checksum does not check out (in either byte order) is left alone.
  bool clamp(std::uint8_t* packet, std::size_t size);

  // Packets rewritten so far.
  std::uint64_t clamped() const { return clamped_; }

 private:
  std::atomic<std::uint64_t> clamped_{0};
  std::atomic<int> order_{0};  // checksum byte order: 0 not known yet, 1 little-endian, 2 big-endian
};

}  // namespace vorlan::rtc

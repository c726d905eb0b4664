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
// A SACK's window also stays within what usrsctp's TSN map can still take. The window counts
// bytes, the map TSNs: with small messages (a pointer flood, about 40 bytes a chunk) 384 KiB
// is some 9,000 chunks, and usrsctp silently drops every DATA chunk more than 4096 TSNs past
// its cumulative acknowledgement. Once a loss pins that acknowledgement, the browser goes on
// sending past the map; our SACKs then report nothing new, so the browser never learns of the
// loss from them and only its retransmission timer, one packet at a time, moves the
// association on while every channel seems dead. So the window a SACK advertises is at most
// the TSNs still free in the map (past the highest one the SACK reports) times the payload
// the viewer's recent DATA chunks carried each.
//
// clamp() runs on the sending streaming thread, on plain SCTP packets (before DTLS);
// observeIncoming() on the receiving one.
class SctpWindowClamp {
 public:
  // About 340 full-size chunks (1,200-byte packets): inside usrsctp's 512 with room for the
  // smaller chunks of other channels, and 39 MB/s at a 10 ms round trip.
  static constexpr std::uint32_t kMaxWindow = 393'216;
  // TSNs past the cumulative acknowledgement the window may reach: a quarter of usrsctp's map
  // of 4096. The rest takes what the browser still sends while a window closing to zero
  // reaches it (on a loaded machine up to some 1,400 chunks of a flood), the odd chunk smaller
  // than the recent ones, and a map base trailing the acknowledgement. A flood still has
  // 1024 messages in flight per round trip; an upload's full-size chunks are not held back.
  static constexpr std::uint32_t kTsnRoom = 1024;

  // Reads an incoming packet (plain, as from DTLS) for the payload its DATA chunks carry.
  void observeIncoming(const std::uint8_t* packet, std::size_t size);

  // Rewrites the packet in place when it advertises more than kMaxWindow, or a SACK more
  // than the map can take; true when it did. A packet whose checksum does not check out (in
  // either byte order) is left alone.
  bool clamp(std::uint8_t* packet, std::size_t size);

  // Packets rewritten so far.
  std::uint64_t clamped() const { return clamped_; }

 private:
  std::atomic<std::uint64_t> clamped_{0};
  std::atomic<int> order_{0};  // checksum byte order: 0 not known yet, 1 little-endian, 2 big-endian
  // Payload per chunk over the last dozen or so chunks: the odd small fragment of an upload
  // barely moves it, a flood of small messages brings it down within a few packets.
  std::atomic<std::uint32_t> average16_{0};  // in sixteenths of a byte; 0 before any DATA came
};

}  // namespace vorlan::rtc

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

namespace vorlan::rtc {

// Sits between DTLS and webrtcbin's SCTP stack (usrsctp) on the receiving side and hands it
// unordered messages of partially reliable channels only once they are complete.
//
// Why: under a flood of small messages the browser fills every packet and splits the last
// message across two packets. When a packet is lost on the way (a relay's socket overflows)
// the browser abandons the message (no retransmissions) and skips it with FORWARD-TSN, but
// usrsctp keeps the fragment it already has of every such unordered message. Those fragments
// count against its limit of chunks held for reassembly; once it is reached, usrsctp drops
// every new DATA chunk, the browser can only move one packet per retransmission timeout, and
// every channel of the association stops while video goes on. The same happens to fragments
// that usrsctp accepts right below the edge of its TSN map while it drops the rest of the
// message beyond it.
//
// So the first fragment of such a message is held here until the next one arrives, and both
// are passed on together; a message whose second fragment is missing, or would reach past
// usrsctp's TSN map, is never passed on, and neither is a fragment whose message began
// unseen (the browser abandons these as it would lost ones). Once a message has begun, its
// further fragments pass as they come. Messages that fit in one chunk, ordered channels and
// reliable channels pass untouched.
//
// The streams gated are those set from the channels the connection knows, and those the viewer
// opens as unordered and partially reliable, read from its channel-open messages as they pass:
// the connection learns of a channel the viewer opened only later, and a flood sent right
// after the open would otherwise reach usrsctp ungated.
// filter() runs on the receiving streaming thread; the setters may be called from any thread.
class SctpFragmentGate {
 public:
  // usrsctp tracks at most this many TSNs past its cumulative acknowledgement.
  static constexpr std::uint32_t kTsnMap = 4096;
  // Held back from the map's edge: its base may trail the acknowledgement we last saw.
  static constexpr std::uint32_t kTsnMargin = 64;
  // The largest first fragment held back. With it the next packet (at most one path MTU)
  // stays within the one buffer usrsctp takes a packet into (2 KiB; larger ones it drops).
  static constexpr std::size_t kMaxHeldChunk = 512;

  enum class Verdict { pass, replaced, drop };

  // Stream ids of unordered, partially reliable channels.
  void setPartialUnorderedStreams(std::set<std::uint16_t> streams);
  // The cumulative TSN acknowledgement of the latest SACK we sent.
  void noteCumulativeAck(std::uint32_t tsn);
  // Reads an outgoing packet for its SACK.
  void observeOutgoing(const std::uint8_t* data, std::size_t size);

  // One incoming SCTP packet: pass it as it is, replace it by `out`, or drop it.
  Verdict filter(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out);

  // Fragments withheld from usrsctp so far (messages that never completed, or too far ahead).
  std::uint64_t discardedFragments() const { return discarded_; }

  static std::uint32_t crc32c(const std::uint8_t* data, std::size_t size);

 private:
  // The message in progress: its first fragment while held, and the TSN that continues it.
  struct Held {
    std::uint16_t stream = 0;
    std::uint32_t nextTsn = 0;
    std::vector<std::uint8_t> chunk;
  };
  struct Chunk {
    const std::uint8_t* data;
    std::size_t length;  // without padding
  };
  void discard();

  std::mutex streamsMutex_;
  std::set<std::uint16_t> streams_;
  std::set<std::uint16_t> opened_;  // receiving thread only: opened by the viewer as gated
  std::atomic<bool> haveAck_{false};
  std::atomic<std::uint32_t> cumulativeAck_{0};
  std::atomic<std::uint64_t> discarded_{0};
  // Receiving thread only.
  bool holding_ = false;  // a first fragment is held
  bool passing_ = false;  // the message's first fragment went on; its rest follows as it comes
  Held held_;
  std::vector<Chunk> chunks_;  // the packet being filtered, kept to reuse its storage
  int checksumOrder_ = 0;      // 0 unknown, 1 as usrsctp stores it (little-endian), 2 big-endian
};

}  // namespace vorlan::rtc

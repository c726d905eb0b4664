#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace vorlan::rtc {

// Learns where the viewer's messages end, from the SCTP packets entering webrtcbin's SCTP
// stack (usrsctp). That stack hands a message longer than its partial-delivery point to
// webrtcbin in pieces and webrtcbin drops the end-of-record flag, so each piece looks like a
// whole message; the channel joins pieces until the length learned here is reached.
//
// Only ordered streams are tracked: their messages reach the channel in SSN order, so the
// lengths are kept per stream in that order. A message is whole once its DATA chunks from the
// one flagged B to the one flagged E are all seen; a retransmitted chunk (same TSN) counts
// once, and a chunk of a message already complete is ignored. Control messages (the channel
// open and its acknowledgement) take an SSN but never reach the channel; they are skipped.
// Unordered streams are not tracked (their pieces pass as they come).
// observe() runs on the receiving streaming thread, the rest on webrtcbin's message thread.
class SctpMessageBoundaries {
 public:
  // Fragments held for messages not yet whole, over all streams. Above it tracking stops
  // for good (a peer that never finishes its messages) and pieces pass as they come.
  static constexpr std::size_t kMaxPendingChunks = 16384;

  // One incoming SCTP packet (plain, after DTLS), as it goes on to usrsctp.
  void observe(const std::uint8_t* data, std::size_t size);

  // Whether messages of `stream` are tracked, so pieces can wait for their length.
  bool tracks(std::uint16_t stream) const;
  // The length of the oldest whole message of `stream` not yet taken; nullopt while the
  // next one is still arriving.
  std::optional<std::size_t> nextLength(std::uint16_t stream) const;
  // Takes the oldest whole message of `stream` (after its pieces are joined).
  void take(std::uint16_t stream);

 private:
  struct Piece {
    std::uint16_t length = 0;
    bool begins = false;
    bool ends = false;
  };
  struct Message {
    std::map<std::uint32_t, Piece> pieces;  // by TSN
    bool control = false;
    bool empty = false;  // sent as one byte standing for an empty message
  };
  struct Stream {
    std::uint16_t nextSsn = 0;             // the next message in order still to complete
    std::map<std::uint16_t, Message> pending;  // by SSN, not yet whole or not yet in order
    std::deque<std::size_t> ready;         // lengths of whole messages in order, not yet taken
    std::optional<std::uint32_t> openTsn;  // TSN of the control message that opened the stream
  };

  void onData(const std::uint8_t* chunk, std::size_t length);
  void onForwardTsn(const std::uint8_t* chunk, std::size_t length);
  void advance(Stream& stream);
  static std::optional<std::size_t> wholeLength(const Message& message);
  void stop();

  mutable std::mutex mutex_;
  std::unordered_map<std::uint16_t, Stream> streams_;
  std::size_t pendingChunks_ = 0;
  bool stopped_ = false;
};

}  // namespace vorlan::rtc

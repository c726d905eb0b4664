#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "WebRTC/DataChannel.h"

namespace vorlan::rtc {

// Learns where the viewer's messages end, from the SCTP packets entering webrtcbin's SCTP
// stack (usrsctp). That stack hands a message longer than its partial-delivery point to
// webrtcbin in pieces and webrtcbin drops the end-of-record flag, so each piece looks like a
// whole message; the channel joins pieces until the length learned here is reached
// (SctpMessageJoiner).
//
// Streams are tracked only from their opening on: every stream begins with a control message
// at SSN 0 (the channel open or its acknowledgement), and only a stream seen from
// there has its lengths in step with what the channel is handed. A stream first seen later
// (its opening passed before the probe was in place, or came after later messages) is not
// tracked until it is opened anew. The lengths are kept per stream in the order usrsctp hands
// the messages on: ordered ones by SSN; unordered ones as they become whole, or as soon as
// usrsctp starts handing one over in pieces (kPartialDeliveryPoint of it seen without a gap).
// A message is whole once its DATA chunks from the one flagged B to the one flagged E are all
// seen; a retransmitted chunk (same TSN) counts once, and a chunk of a message already
// complete is ignored. Control messages take an SSN but never reach the channel; they are
// skipped. Messages abandoned by FORWARD-TSN are dropped.
// observe() runs on the receiving streaming thread, the rest on webrtcbin's message thread.
class SctpMessageBoundaries {
 public:
  // Fragments held for messages not yet whole, over all streams. Above it tracking stops
  // for good (a peer that never finishes its messages) and pieces pass as they come.
  static constexpr std::size_t kMaxPendingChunks = 16384;
  // Whole messages of one stream the channel has not taken yet. Above it the channel is not
  // taking them (it is gone or never asks), and the stream is no longer tracked.
  static constexpr std::size_t kMaxReady = 65536;
  // usrsctp's partial-delivery point: it starts handing a message over in pieces once it holds
  // this much of it without a gap, so the first piece of a split message is at least this
  // long. It is half the receive buffer the socket is created with (128 KiB; webrtcbin
  // enlarges the buffer later, which leaves the point as it was). Were it lower, split
  // messages would be found out of step and passed on in pieces, as without joining.
  static constexpr std::size_t kPartialDeliveryPoint = 65536;
  // Chunks of one unordered message looked at to find its start and end (above it the stream
  // is no longer tracked), and chunks of whole unordered messages remembered per stream so
  // that a late retransmission of one counts once.
  static constexpr std::size_t kMaxMessageChunks = 4096;

  // One incoming SCTP packet (plain, after DTLS), as it goes on to usrsctp.
  void observe(const std::uint8_t* data, std::size_t size);

  struct Next {
    enum class Kind {
      untracked,  // the stream's messages are not known: pieces pass as they come
      arriving,   // the next message is not whole yet; `bytes` of it are seen so far
      whole,      // the next message is whole and `bytes` long
    };
    Kind kind = Kind::untracked;
    std::size_t bytes = 0;
    bool operator==(const Next&) const = default;
  };
  // What is known of the oldest message of `stream` not yet taken.
  Next next(std::uint16_t stream) const;
  // Takes the oldest whole message of `stream` (after its pieces are joined).
  void take(std::uint16_t stream);
  // The channel found `stream` out of step with these lengths: it is no longer tracked
  // until it is opened anew.
  void forget(std::uint16_t stream);

 private:
  struct Piece {
    std::uint16_t length = 0;
    bool begins = false;
    bool ends = false;
    bool empty = false;  // the first chunk of a message sent as one byte standing for none
  };
  struct Message {
    std::map<std::uint32_t, Piece> pieces;  // by TSN
    bool control = false;
    bool empty = false;  // sent as one byte standing for an empty message
  };
  // A message in the order the channel is handed it: whole, or an unordered one usrsctp has
  // begun to hand over (`length` seen so far).
  struct Ready {
    std::size_t length = 0;
    bool whole = true;
    std::uint32_t firstTsn = 0;
  };
  struct Stream {
    bool tracked = false;                      // seen from its opening on, and in step
    std::uint32_t lastTsn = 0;                 // the newest TSN seen on the stream
    std::uint16_t nextSsn = 0;                 // the next message in order still to complete
    std::map<std::uint16_t, Message> pending;  // by SSN, not yet whole or not yet in order
    std::map<std::uint32_t, Piece> unordered;  // chunks of unordered messages not yet whole, by TSN
    std::set<std::uint32_t> doneTsns;          // chunks of unordered messages already whole
    std::deque<std::uint32_t> doneOrder;       // the same, oldest first, to forget them
    std::deque<Ready> ready;                   // messages in the order handed on, not yet taken
  };

  void onData(const std::uint8_t* chunk, std::size_t length);
  void onUnordered(Stream& stream, std::uint32_t tsn, const Piece& piece);
  void checkReady(Stream& stream);
  void onForwardTsn(const std::uint8_t* chunk, std::size_t length);
  void advance(Stream& stream);
  void untrack(Stream& stream);
  static std::optional<std::size_t> wholeLength(const Message& message);
  static std::size_t seenLength(const Message& message);
  void stop();

  mutable std::mutex mutex_;
  std::unordered_map<std::uint16_t, Stream> streams_;
  std::size_t pendingChunks_ = 0;
  std::optional<std::uint32_t> abandonedUpTo_;  // the newest cumulative TSN of a FORWARD-TSN
  bool stopped_ = false;
};

// Joins the pieces webrtcbin hands over for one channel into the viewer's messages, by the
// lengths SctpMessageBoundaries learned. It only waits for more when the pieces so far can be
// the start of the message the lengths name: usrsctp splits a message only once it holds at
// least its partial-delivery point of it, so the first piece of a split message is at least
// that long, and the pieces never add up to more than the message or than what was seen of it.
// Anything else means the lengths and the pieces are out of step: the pieces held are passed
// on one by one as they came, the stream is no longer tracked, and the channel goes on as if
// nothing were joined.
class SctpMessageJoiner {
 public:
  // `maxIncoming`: the longest message accepted (what we advertise); longer ones are refused.
  SctpMessageJoiner(std::shared_ptr<SctpMessageBoundaries> boundaries, std::uint64_t maxIncoming,
                    std::string label);

  // One piece as webrtcbin handed it over, on the channel's stream (nullopt while it has
  // none): answers the messages to deliver now, in order.
  std::vector<DataBuffer> add(std::optional<std::uint16_t> stream, DataBuffer piece);

 private:
  void passHeld(std::vector<DataBuffer>& out);
  DataBuffer joinHeld();

  std::shared_ptr<SctpMessageBoundaries> boundaries_;
  std::uint64_t maxIncoming_;
  std::string label_;
  std::vector<DataBuffer> held_;  // pieces of the message being joined
  std::size_t heldSize_ = 0;      // their bytes, also those of a refused message not kept
  bool refusing_ = false;         // the message is longer than maxIncoming_: nothing is kept
};

}  // namespace vorlan::rtc

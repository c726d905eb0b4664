#include "WebRTC/GStreamer/SctpMessageBoundaries.h"

#include <utility>

#include "VorlanCore/Log.h"
#include "WebRTC/GStreamer/SctpPacket.h"

namespace vorlan::rtc {

namespace {
using sctp::kDataHeader;
constexpr std::uint8_t kUnordered = sctp::kDataUnordered;
constexpr std::uint8_t kBegins = sctp::kDataBegins;
constexpr std::uint8_t kEnds = sctp::kDataEnds;
using sctp::kPpidControl;
constexpr std::uint32_t kPpidEmptyString = 56;
constexpr std::uint32_t kPpidEmptyBinary = 57;

// Serial-number order of 16-bit SSNs (TSNs: sctp::tsnAfter).
bool before(std::uint16_t a, std::uint16_t b) { return std::int16_t(std::uint16_t(a - b)) < 0; }
}  // namespace

void SctpMessageBoundaries::observe(const std::uint8_t* data, std::size_t size) {
  if (size < sctp::kCommonHeader) return;
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  sctp::forEachChunk(data, size, [&](const std::uint8_t* chunk, std::size_t length) {
    if (stopped_) return;
    if (chunk[0] == sctp::kData) onData(chunk, length);
    if (chunk[0] == sctp::kForwardTsn) onForwardTsn(chunk, length);
  });
}

void SctpMessageBoundaries::onData(const std::uint8_t* chunk, std::size_t length) {
  if (length < kDataHeader + 1) return;  // a DATA chunk carries at least one byte
  const std::uint8_t flags = chunk[1];
  const std::uint32_t tsn = sctp::be32(chunk + 4);
  const std::uint16_t id = sctp::be16(chunk + 8);
  const std::uint16_t ssn = sctp::be16(chunk + 10);
  const std::uint32_t ppid = sctp::be32(chunk + 12);
  auto [found, first] = streams_.try_emplace(id);
  Stream& stream = found->second;

  // The stream's opening, newer than anything seen on it: it starts here (again), in step
  // with the channel. A retransmitted opening, or one that arrives after later messages,
  // is older than what was seen and changes nothing. The browser acknowledges the open of an
  // unordered channel unordered.
  if (ppid == kPpidControl && ssn == 0 && (flags & kBegins) &&
      (first || sctp::tsnAfter(tsn, stream.lastTsn))) {
    untrack(stream);
    stream.tracked = true;
  }
  if (first || sctp::tsnAfter(tsn, stream.lastTsn)) stream.lastTsn = tsn;
  if (!stream.tracked) return;
  if ((flags & kUnordered) && ppid == kPpidControl) return;  // never reaches the channel
  if (flags & kUnordered)
    return onUnordered(stream, tsn,
                       Piece{std::uint16_t(length - kDataHeader), bool(flags & kBegins), bool(flags & kEnds),
                             (flags & kBegins) && (ppid == kPpidEmptyString || ppid == kPpidEmptyBinary)});
  if (before(ssn, stream.nextSsn)) return;  // a message already whole

  Message& message = stream.pending[ssn];
  if (message.pieces
          .emplace(tsn,
                   Piece{std::uint16_t(length - kDataHeader), bool(flags & kBegins), bool(flags & kEnds)})
          .second)
    ++pendingChunks_;
  if (flags & kBegins) {
    message.control = ppid == kPpidControl;
    message.empty = ppid == kPpidEmptyString || ppid == kPpidEmptyBinary;
  }
  if (pendingChunks_ > kMaxPendingChunks) return stop();
  if (ssn == stream.nextSsn) advance(stream);
}

// Unordered messages reach the channel as they become whole, or from the moment usrsctp holds
// kPartialDeliveryPoint of one without a gap (it then hands that one over in pieces). Without
// I-DATA the chunks of a message take consecutive TSNs, from the one flagged B to the one
// flagged E.
void SctpMessageBoundaries::onUnordered(Stream& stream, std::uint32_t tsn, const Piece& piece) {
  if (abandonedUpTo_ && !sctp::tsnAfter(tsn, *abandonedUpTo_)) return;  // a message already abandoned
  if (stream.doneTsns.count(tsn) || !stream.unordered.emplace(tsn, piece).second) return;
  if (++pendingChunks_ > kMaxPendingChunks) return stop();
  std::uint32_t first = tsn;
  for (std::size_t steps = 0; !stream.unordered.at(first).begins; ++steps) {
    auto below = stream.unordered.find(first - 1);
    if (below == stream.unordered.end() || below->second.ends) return;  // its start is not here yet
    if (steps > kMaxMessageChunks) return untrack(stream);
    first -= 1;
  }
  std::size_t seen = 0, chunks = 0;
  bool whole = false;
  for (std::uint32_t t = first;; ++t) {
    auto it = stream.unordered.find(t);
    if (it == stream.unordered.end() || (t != first && it->second.begins)) break;
    if (++chunks > kMaxMessageChunks) return untrack(stream);
    seen += it->second.length;
    if (it->second.ends) {
      whole = true;
      break;
    }
  }
  if (!whole && seen < kPartialDeliveryPoint) return;
  Ready* entry = nullptr;
  for (auto it = stream.ready.rbegin(); it != stream.ready.rend() && !entry; ++it)
    if (!it->whole && it->firstTsn == first) entry = &*it;
  const std::size_t length = whole && stream.unordered.at(first).empty ? 0 : seen;
  if (entry)
    *entry = Ready{length, whole, first};
  else
    stream.ready.push_back(Ready{length, whole, first});
  if (whole) {
    for (std::uint32_t t = first; t != first + chunks; ++t) {
      stream.unordered.erase(t);
      --pendingChunks_;
      stream.doneTsns.insert(t);
      stream.doneOrder.push_back(t);
    }
    while (stream.doneOrder.size() > kMaxMessageChunks) {
      stream.doneTsns.erase(stream.doneOrder.front());
      stream.doneOrder.pop_front();
    }
  }
  checkReady(stream);
}

void SctpMessageBoundaries::onForwardTsn(const std::uint8_t* chunk, std::size_t length) {
  if (length < 8) return;
  // Unordered messages up to the new cumulative TSN are abandoned; one already being handed
  // over ends with what was seen of it.
  const std::uint32_t cumulative = sctp::be32(chunk + 4);
  if (!abandonedUpTo_ || sctp::tsnAfter(cumulative, *abandonedUpTo_)) abandonedUpTo_ = cumulative;
  for (auto& [_, stream] : streams_) {
    if (!stream.tracked) continue;
    for (auto it = stream.unordered.begin(); it != stream.unordered.end();) {
      if (!sctp::tsnAfter(it->first, cumulative)) {
        --pendingChunks_;
        it = stream.unordered.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& entry : stream.ready)
      if (!entry.whole && !sctp::tsnAfter(entry.firstTsn, cumulative)) entry.whole = true;
  }
  // Then (stream, SSN) pairs: on ordered streams the messages up to that SSN are abandoned and
  // the stream goes on after it.
  for (std::size_t o = 8; o + 4 <= length; o += 4) {
    auto found = streams_.find(sctp::be16(chunk + o));
    if (found == streams_.end() || !found->second.tracked) continue;
    Stream& stream = found->second;
    const std::uint16_t last = sctp::be16(chunk + o + 2);
    if (before(last, stream.nextSsn)) continue;
    for (auto it = stream.pending.begin(); it != stream.pending.end();) {
      if (!before(last, it->first)) {
        pendingChunks_ -= it->second.pieces.size();
        it = stream.pending.erase(it);
      } else {
        ++it;
      }
    }
    stream.nextSsn = std::uint16_t(last + 1);
    advance(stream);
  }
}

std::optional<std::size_t> SctpMessageBoundaries::wholeLength(const Message& message) {
  if (message.pieces.empty()) return std::nullopt;
  // The pieces from B to E must be there without a gap; TSNs may wrap inside a message.
  std::optional<std::uint32_t> first, last;
  for (const auto& [tsn, piece] : message.pieces) {
    if (piece.begins) first = tsn;
    if (piece.ends) last = tsn;
  }
  if (!first || !last) return std::nullopt;
  const std::uint32_t span = *last - *first;
  if (std::size_t(span) + 1 != message.pieces.size()) return std::nullopt;
  std::size_t total = 0;
  for (const auto& [tsn, piece] : message.pieces) {
    if (tsn - *first > span) return std::nullopt;  // a chunk outside B..E: not one message
    total += piece.length;
  }
  return message.empty ? 0 : total;
}

// The bytes of a message not yet whole that usrsctp can have handed on: those from its B
// chunk on without a gap.
std::size_t SctpMessageBoundaries::seenLength(const Message& message) {
  std::optional<std::uint32_t> first;
  for (const auto& [tsn, piece] : message.pieces)
    if (piece.begins) first = tsn;
  if (!first) return 0;
  std::size_t total = 0;
  for (std::uint32_t tsn = *first;; ++tsn) {
    auto it = message.pieces.find(tsn);
    if (it == message.pieces.end()) break;
    total += it->second.length;
    if (it->second.ends) break;
  }
  return total;
}

void SctpMessageBoundaries::advance(Stream& stream) {
  for (auto it = stream.pending.find(stream.nextSsn); it != stream.pending.end();
       it = stream.pending.find(stream.nextSsn)) {
    auto length = wholeLength(it->second);
    if (!length) return;
    if (!it->second.control) stream.ready.push_back(Ready{*length, true, 0});
    pendingChunks_ -= it->second.pieces.size();
    stream.pending.erase(it);
    ++stream.nextSsn;
  }
  checkReady(stream);
}

void SctpMessageBoundaries::checkReady(Stream& stream) {
  if (stream.ready.size() > kMaxReady) {
    untrack(stream);
    log("Vorlan WebRTC: the viewer's messages on a data channel are not taken; their boundaries "
        "are no longer tracked");
  }
}

void SctpMessageBoundaries::untrack(Stream& stream) {
  for (auto& [_, message] : stream.pending) pendingChunks_ -= message.pieces.size();
  pendingChunks_ -= stream.unordered.size();
  const std::uint32_t lastTsn = stream.lastTsn;
  stream = Stream{};
  stream.lastTsn = lastTsn;
}

void SctpMessageBoundaries::stop() {
  stopped_ = true;
  streams_.clear();
  pendingChunks_ = 0;
  log("Vorlan WebRTC: too many unfinished messages from the viewer; message boundaries are no "
      "longer tracked");
}

SctpMessageBoundaries::Next SctpMessageBoundaries::next(std::uint16_t id) const {
  std::lock_guard lock(mutex_);
  auto found = streams_.find(id);
  if (stopped_ || found == streams_.end() || !found->second.tracked) return {};
  const Stream& stream = found->second;
  if (!stream.ready.empty())
    return {stream.ready.front().whole ? Next::Kind::whole : Next::Kind::arriving,
            stream.ready.front().length};
  auto pending = stream.pending.find(stream.nextSsn);
  return {Next::Kind::arriving, pending == stream.pending.end() ? 0 : seenLength(pending->second)};
}

void SctpMessageBoundaries::take(std::uint16_t id) {
  std::lock_guard lock(mutex_);
  auto found = streams_.find(id);
  if (found != streams_.end() && !found->second.ready.empty()) found->second.ready.pop_front();
}

void SctpMessageBoundaries::forget(std::uint16_t id) {
  std::lock_guard lock(mutex_);
  auto found = streams_.find(id);
  if (found != streams_.end()) untrack(found->second);
}

SctpMessageJoiner::SctpMessageJoiner(std::shared_ptr<SctpMessageBoundaries> boundaries,
                                     std::uint64_t maxIncoming, std::string label)
    : boundaries_(std::move(boundaries)), maxIncoming_(maxIncoming), label_(std::move(label)) {}

void SctpMessageJoiner::passHeld(std::vector<DataBuffer>& out) {
  for (auto& piece : held_) out.push_back(std::move(piece));
  held_.clear();
  heldSize_ = 0;
  refusing_ = false;
}

DataBuffer SctpMessageJoiner::joinHeld() {
  DataBuffer whole{{}, held_.front().isBinary};
  if (held_.size() == 1) {
    whole = std::move(held_.front());
  } else {
    whole.data.reserve(heldSize_);
    for (const auto& p : held_) whole.data.insert(whole.data.end(), p.data.begin(), p.data.end());
  }
  held_.clear();
  heldSize_ = 0;
  return whole;
}

std::vector<DataBuffer> SctpMessageJoiner::add(std::optional<std::uint16_t> stream, DataBuffer piece) {
  using Kind = SctpMessageBoundaries::Next::Kind;
  std::vector<DataBuffer> out;
  SctpMessageBoundaries::Next next;
  if (boundaries_ && stream) next = boundaries_->next(*stream);
  if (next.kind == Kind::untracked) {
    if (heldSize_ > 0)
      log("Vorlan WebRTC: data channel " + logSafe(label_) + " passes " + std::to_string(held_.size()) +
          " pieces on unjoined: the message boundaries are no longer tracked");
    passHeld(out);
    out.push_back(std::move(piece));
    return out;
  }
  // What is held may already be a whole message (one whose rest was abandoned).
  if (heldSize_ > 0 && next.kind == Kind::whole && heldSize_ == next.bytes) {
    boundaries_->take(*stream);
    next = boundaries_->next(*stream);
    if (refusing_) {
      held_.clear();
      heldSize_ = 0;
      refusing_ = false;
    } else {
      out.push_back(joinHeld());
    }
  }
  const std::size_t size = piece.data.size();
  // An empty message webrtcbin did not hand over leaves only its length behind.
  while (next.kind == Kind::whole && next.bytes == 0 && heldSize_ + size > 0) {
    boundaries_->take(*stream);
    next = boundaries_->next(*stream);
  }
  heldSize_ += size;
  if (!refusing_) held_.push_back(std::move(piece));

  if (next.kind == Kind::whole && heldSize_ == next.bytes) {
    boundaries_->take(*stream);
    if (refusing_) {
      log("Vorlan WebRTC: data channel " + logSafe(label_) + " refused a message of " +
          std::to_string(heldSize_) + " bytes, above the " + std::to_string(maxIncoming_) + " it accepts");
      held_.clear();
      heldSize_ = 0;
      refusing_ = false;
      return out;
    }
    out.push_back(joinHeld());
    return out;
  }

  // More is on its way only when what is held can be the start of that message.
  const std::size_t firstPiece =
      refusing_ || held_.empty() ? SctpMessageBoundaries::kPartialDeliveryPoint : held_.front().data.size();
  const bool inStep = firstPiece >= SctpMessageBoundaries::kPartialDeliveryPoint &&
                      (next.kind == Kind::whole ? heldSize_ < next.bytes : heldSize_ <= next.bytes);
  if (inStep) {
    const bool tooLong = (next.kind == Kind::whole ? next.bytes : heldSize_) > maxIncoming_;
    if (tooLong && !refusing_) {
      held_.clear();
      refusing_ = true;
    }
    return out;
  }
  log("Vorlan WebRTC: data channel " + logSafe(label_) + " got " + std::to_string(heldSize_) + " bytes in " +
      std::to_string(held_.size()) + " pieces where " +
      (next.kind == Kind::whole ? "a message of " + std::to_string(next.bytes) + " bytes"
                                : std::to_string(next.bytes) + " bytes of a message") +
      " were expected; passed on as they came, and the message boundaries are no longer tracked");
  boundaries_->forget(*stream);
  passHeld(out);
  return out;
}

}  // namespace vorlan::rtc

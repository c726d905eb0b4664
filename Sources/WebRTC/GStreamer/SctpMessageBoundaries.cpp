#include "WebRTC/GStreamer/SctpMessageBoundaries.h"

#include "VorlanCore/Log.h"
#include "WebRTC/GStreamer/SctpPacket.h"

namespace vorlan::rtc {

namespace {
constexpr std::size_t kDataHeader = 16;  // type, flags, length, TSN, stream, SSN, PPID
constexpr std::uint8_t kUnordered = 0x04;
constexpr std::uint8_t kBegins = 0x02;
constexpr std::uint8_t kEnds = 0x01;
constexpr std::uint32_t kPpidControl = 50;
constexpr std::uint32_t kPpidEmptyString = 56;
constexpr std::uint32_t kPpidEmptyBinary = 57;

// Serial-number order of 16-bit SSNs.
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
  if (flags & kUnordered) return;
  const std::uint32_t tsn = sctp::be32(chunk + 4);
  const std::uint16_t id = sctp::be16(chunk + 8);
  const std::uint16_t ssn = sctp::be16(chunk + 10);
  const std::uint32_t ppid = sctp::be32(chunk + 12);
  Stream& stream = streams_[id];

  // A stream that was reset and opened anew starts at SSN 0 with a control message; a
  // retransmission of the one that opened it (same TSN) changes nothing.
  if (ppid == kPpidControl && ssn == 0 && (flags & kBegins)) {
    if (stream.openTsn && *stream.openTsn != tsn) {
      for (auto& [_, message] : stream.pending) pendingChunks_ -= message.pieces.size();
      stream = Stream{};
    }
    stream.openTsn = tsn;
  }
  if (before(ssn, stream.nextSsn)) return;  // a message already whole

  Message& message = stream.pending[ssn];
  if (message.pieces.emplace(tsn, Piece{std::uint16_t(length - kDataHeader), bool(flags & kBegins),
                                        bool(flags & kEnds)})
          .second)
    ++pendingChunks_;
  if (flags & kBegins) {
    message.control = ppid == kPpidControl;
    message.empty = ppid == kPpidEmptyString || ppid == kPpidEmptyBinary;
  }
  if (pendingChunks_ > kMaxPendingChunks) return stop();
  if (ssn == stream.nextSsn) advance(stream);
}

void SctpMessageBoundaries::onForwardTsn(const std::uint8_t* chunk, std::size_t length) {
  // New cumulative TSN, then (stream, SSN) pairs: on ordered streams the messages up to that
  // SSN are abandoned and the stream goes on after it.
  for (std::size_t o = 8; o + 4 <= length; o += 4) {
    auto found = streams_.find(sctp::be16(chunk + o));
    if (found == streams_.end()) continue;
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

void SctpMessageBoundaries::advance(Stream& stream) {
  for (auto it = stream.pending.find(stream.nextSsn); it != stream.pending.end();
       it = stream.pending.find(stream.nextSsn)) {
    auto length = wholeLength(it->second);
    if (!length) return;
    if (!it->second.control) stream.ready.push_back(*length);
    pendingChunks_ -= it->second.pieces.size();
    stream.pending.erase(it);
    ++stream.nextSsn;
  }
}

void SctpMessageBoundaries::stop() {
  stopped_ = true;
  streams_.clear();
  pendingChunks_ = 0;
  log("Vorlan WebRTC: too many unfinished messages from the viewer; message boundaries are no "
      "longer tracked");
}

bool SctpMessageBoundaries::tracks(std::uint16_t stream) const {
  std::lock_guard lock(mutex_);
  return !stopped_ && streams_.count(stream);
}

std::optional<std::size_t> SctpMessageBoundaries::nextLength(std::uint16_t stream) const {
  std::lock_guard lock(mutex_);
  auto found = streams_.find(stream);
  if (stopped_ || found == streams_.end() || found->second.ready.empty()) return std::nullopt;
  return found->second.ready.front();
}

void SctpMessageBoundaries::take(std::uint16_t stream) {
  std::lock_guard lock(mutex_);
  auto found = streams_.find(stream);
  if (found != streams_.end() && !found->second.ready.empty()) found->second.ready.pop_front();
}

}  // namespace vorlan::rtc

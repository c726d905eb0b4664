#include "WebRTC/GStreamer/SctpFragmentGate.h"

#include <array>
#include <cstring>

#include "WebRTC/GStreamer/SctpPacket.h"

namespace vorlan::rtc {

namespace {

using sctp::be16;
using sctp::be32;
using sctp::forEachChunk;
using sctp::kCommonHeader;
using sctp::kData;
using sctp::kForwardTsn;
using sctp::kSack;
constexpr std::uint8_t kEnd = sctp::kDataEnds, kBegin = sctp::kDataBegins, kUnordered = sctp::kDataUnordered;

using sctp::tsnAfter;

// A channel-open message's type, and the channel types that make an unordered, partially
// reliable channel (by retransmissions or by lifetime).
constexpr std::uint8_t kChannelOpen = 0x03;
constexpr std::uint8_t kPartialRexmitUnordered = 0x81, kPartialTimedUnordered = 0x82;

void append(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t length) {
  out.insert(out.end(), data, data + length);
  out.resize((out.size() + 3) & ~std::size_t(3), 0);
}

std::array<std::uint32_t, 256> makeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    table[i] = c;
  }
  return table;
}

}  // namespace

std::uint32_t SctpFragmentGate::crc32c(const std::uint8_t* data, std::size_t size) {
  static const auto table = makeCrcTable();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

void SctpFragmentGate::setPartialUnorderedStreams(std::set<std::uint16_t> streams) {
  std::lock_guard lock(streamsMutex_);
  streams_ = std::move(streams);
}

void SctpFragmentGate::noteCumulativeAck(std::uint32_t tsn) {
  cumulativeAck_ = tsn;
  haveAck_ = true;
}

void SctpFragmentGate::observeOutgoing(const std::uint8_t* data, std::size_t size) {
  forEachChunk(data, size, [this](const std::uint8_t* chunk, std::size_t length) {
    if (chunk[0] == kSack && length >= 16) noteCumulativeAck(be32(chunk + 4));
  });
}

void SctpFragmentGate::discard() {
  if (!holding_) return;
  ++discarded_;
  holding_ = false;
  held_ = Held{};
}

SctpFragmentGate::Verdict SctpFragmentGate::filter(const std::uint8_t* data, std::size_t size,
                                                   std::vector<std::uint8_t>& out) {
  if (size < kCommonHeader || checksumOrder_ < 0) return Verdict::pass;
  // Held for the packet: the stream list changes a few times a session at most.
  std::lock_guard lock(streamsMutex_);
  const std::set<std::uint16_t>& streams = streams_;
  std::vector<Chunk>& chunks = chunks_;
  chunks.clear();
  if (!forEachChunk(data, size, [&](const std::uint8_t* chunk, std::size_t length) {
        chunks.push_back({chunk, length});
        // A channel the viewer opens: gated from its opening on when unordered and partially
        // reliable; a stream reused by another kind of channel is no longer.
        // The open message's fixed part (type, channel type, priority, reliability, lengths).
        if (chunk[0] == kData && length >= sctp::kDataHeader + 12 && (chunk[1] & kBegin) &&
            be32(chunk + 12) == sctp::kPpidControl && chunk[sctp::kDataHeader] == kChannelOpen) {
          const std::uint8_t type = chunk[sctp::kDataHeader + 1];
          if (type == kPartialRexmitUnordered || type == kPartialTimedUnordered)
            opened_.insert(be16(chunk + 8));
          else
            opened_.erase(be16(chunk + 8));
        }
      }))
    return Verdict::pass;
  if (streams.empty() && opened_.empty() && !holding_ && !passing_) return Verdict::pass;
  auto fragmentOfGatedStream = [&](const Chunk& c) {
    std::uint8_t flags = c.data[1];
    if (c.data[0] != kData || c.length <= 16 || !(flags & kUnordered) ||
        (flags & (kBegin | kEnd)) == (kBegin | kEnd))
      return false;
    const std::uint16_t stream = be16(c.data + 8);
    return streams.count(stream) > 0 || opened_.count(stream) > 0;
  };
  bool relevant = holding_ || passing_;
  for (auto& c : chunks) relevant = relevant || fragmentOfGatedStream(c) || c.data[0] == kForwardTsn;
  if (!relevant) return Verdict::pass;

  // The checksum's byte order is learnt from the first packet looked at; a packet that does not
  // check out either way turns the gate off rather than hide a fault.
  if (checksumOrder_ == 0) {
    std::vector<std::uint8_t> copy(data, data + size);
    std::memset(copy.data() + 8, 0, 4);
    std::uint32_t crc = crc32c(copy.data(), copy.size());
    std::uint32_t little = std::uint32_t(data[8]) | (std::uint32_t(data[9]) << 8) |
                           (std::uint32_t(data[10]) << 16) | (std::uint32_t(data[11]) << 24);
    checksumOrder_ = crc == little ? 1 : crc == be32(data + 8) ? 2 : -1;
    if (checksumOrder_ < 0) return Verdict::pass;
  }

  out.assign(data, data + kCommonHeader);
  bool changed = false;
  for (auto& c : chunks) {
    if (c.data[0] == kForwardTsn && c.length >= 8) {
      // The sender skipped past what is held: that message is abandoned.
      if ((holding_ || passing_) && !tsnAfter(held_.nextTsn - 1, be32(c.data + 4))) {
        discard();
        passing_ = false;
      }
      append(out, c.data, c.length);
      continue;
    }
    if (c.data[0] != kData || c.length < 16) {
      append(out, c.data, c.length);
      continue;
    }
    std::uint32_t tsn = be32(c.data + 4);
    std::uint16_t stream = be16(c.data + 8);
    std::uint8_t flags = c.data[1];
    bool gated = fragmentOfGatedStream(c);
    bool continues = (holding_ || passing_) && gated && tsn == held_.nextTsn && stream == held_.stream &&
                     !(flags & kBegin);
    if (continues && passing_) {
      // The rest of a message already handed on: it goes on as it comes.
      held_.nextTsn = tsn + 1;
      if (flags & kEnd) passing_ = false;
      append(out, c.data, c.length);
      continue;
    }
    if (continues) {
      // The next fragment of the held beginning: both go on, the beginning first. A longer
      // message then passes fragment by fragment (the stack takes no packet above one buffer).
      changed = true;
      bool ahead = haveAck_ && tsn - cumulativeAck_.load() >= kTsnMap - kTsnMargin;
      if (ahead) {
        discard();
        ++discarded_;
        continue;
      }
      append(out, held_.chunk.data(), held_.chunk.size());
      append(out, c.data, c.length);
      holding_ = false;
      passing_ = !(flags & kEnd);
      held_.chunk.clear();
      held_.nextTsn = tsn + 1;
      continue;
    }
    // New data at or past the next TSN of the message in progress: its rest is lost.
    if ((holding_ || passing_) && !tsnAfter(held_.nextTsn, tsn)) {
      discard();
      passing_ = false;
    }
    if (gated) {
      if (flags & kBegin) {
        if (holding_) discard();
        if (c.length <= kMaxHeldChunk) {
          changed = true;
          holding_ = true;
          held_ = Held{stream, tsn + 1, std::vector<std::uint8_t>(c.data, c.data + c.length)};
          continue;
        }
        // Too large to hold and pass on with the next packet: handed on as it comes.
        passing_ = true;
        held_ = Held{stream, tsn + 1, {}};
        append(out, c.data, c.length);
        continue;
      }
      changed = true;
      ++discarded_;  // a fragment of a message whose beginning was never passed on
      continue;
    }
    append(out, c.data, c.length);
  }
  if (!changed) return Verdict::pass;
  if (out.size() == kCommonHeader) return Verdict::drop;
  std::memset(out.data() + 8, 0, 4);
  std::uint32_t crc = crc32c(out.data(), out.size());
  for (int i = 0; i < 4; ++i)
    out[8 + i] = checksumOrder_ == 1 ? std::uint8_t(crc >> (8 * i)) : std::uint8_t(crc >> (24 - 8 * i));
  return Verdict::replaced;
}

}  // namespace vorlan::rtc

/*
 * Sorts datagrams by their first bytes and counts them in bins of time since the origin.
 * classify() keeps no state: it takes off TURN framing where it finds it and returns a kind name,
 * which record() takes as its key for the bytes. record() adds to the newest bin or opens the
 * next, and toJson() lists the bins still held. Nothing here locks, so calls that share one object
 * have to be serialized by the caller.
 */
#include "LinkHistory.h"

#include <algorithm>

namespace vorlan {

namespace {

std::string classifyPayload(const std::uint8_t* p, size_t size) {
  if (size < 2) return "other";
  std::uint8_t first = p[0];
  if (first <= 3) return "stun";
  if (first >= 20 && first <= 63) return "dtls";
  if (first >= 128 && first <= 191) {
    // RTCP packet types 192-223 sit where RTP's marker bit and payload type would be.
    if (p[1] >= 192 && p[1] <= 223) return "rtcp";
    // The mask takes off the marker bit: a second byte of 0xE0 (224) gives "rtp96", the same as
    // 0x60.
    return "rtp" + std::to_string(p[1] & 0x7f);
  }
  return "other";
}

}  // namespace

std::string LinkHistory::classify(const std::uint8_t* data, size_t size) {
  if (size < 4) return "other";
  // ChannelData: channel numbers 0x4000-0x7FFF, then a 16-bit length.
  if (data[0] >= 0x40 && data[0] <= 0x7f) {
    size_t length = (static_cast<size_t>(data[2]) << 8) | data[3];
    // The length field is only the sender's claim, so it is capped at the bytes that came; size is
    // at least 4 here, so the subtraction can't wrap.
    return classifyPayload(data + 4, std::min(length, size - 4));
  }
  // A STUN message: a Data indication (0x0017 | indication class = 0x0115) carries the
  // datagram in its DATA attribute (0x0013).
  if (data[0] <= 3 && size >= 20) {
    std::uint16_t type = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
    if (type != 0x0115) return "stun";
    size_t at = 20;
    while (at + 4 <= size) {
      std::uint16_t attribute = static_cast<std::uint16_t>((data[at] << 8) | data[at + 1]);
      size_t length = (static_cast<size_t>(data[at + 2]) << 8) | data[at + 3];
      if (attribute == 0x0013) return classifyPayload(data + at + 4, std::min(length, size - at - 4));
      // The length leaves out the padding to 4 bytes: a length of 5 moves on by 4 + 8 = 12.
      at += 4 + ((length + 3) & ~size_t{3});
    }
    return "stun";
  }
  return "other";
}

std::int64_t LinkHistory::millisecondsAt(Clock::time_point t) const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t - origin_).count();
}

void LinkHistory::record(Clock::time_point now, size_t bytes, const std::string& kind, Outcome outcome,
                         size_t backlog) {
  std::int64_t index = millisecondsAt(now) / kBinLength.count();
  // Only the newest bin is compared, so times must not run backwards. A quiet spell adds no bins,
  // which lets kBins of them reach back further than 60 s.
  if (bins_.empty() || bins_.back().index != index) {
    bins_.push_back({});
    bins_.back().index = index;
    while (bins_.size() > kBins) bins_.pop_front();
  }
  Bin& bin = bins_.back();
  ++bin.packets;
  bin.bytes += bytes;
  bin.kinds[kind] += bytes;
  if (outcome == Outcome::lost) ++bin.lost;
  if (outcome == Outcome::dropped) {
    ++bin.dropped;
    bin.droppedBytes += bytes;
  }
  bin.peakQueue = std::max(bin.peakQueue, backlog);
}

nlohmann::json LinkHistory::toJson(std::int64_t sinceMs) const {
  nlohmann::json out = nlohmann::json::array();
  for (const Bin& b : bins_) {
    std::int64_t ms = b.index * kBinLength.count();
    // A bin goes by its start: with sinceMs 250 the bin at 200 is left out and the one at 300 is
    // the first.
    if (ms < sinceMs) continue;
    out.push_back({{"ms", ms},
                   {"packets", b.packets},
                   {"bytes", b.bytes},
                   {"lost", b.lost},
                   {"dropped", b.dropped},
                   {"droppedBytes", b.droppedBytes},
                   {"peakQueue", b.peakQueue},
                   {"kinds", b.kinds}});
  }
  return out;
}

}  // namespace vorlan

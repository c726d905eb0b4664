#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace vorlan {

// What entered one direction of the link per 100 ms: packets and bytes that reached it, what
// was lost or dropped at its queue, the deepest queue seen, and the bytes per kind of packet
// (RTP by payload type, RTCP, DTLS/SCTP, STUN), so a queue can be traced to what made it.
// Keeps the last kBins bins.
class LinkHistory {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Outcome { passed, lost, dropped };

  static constexpr std::chrono::milliseconds kBinLength{100};
  static constexpr size_t kBins = 600;

  explicit LinkHistory(Clock::time_point origin = Clock::now()) : origin_(origin) {}

  void record(Clock::time_point now, size_t bytes, const std::string& kind, Outcome outcome, size_t backlog);
  // Bins from `sinceMs` (since the origin) on: [{"ms", "packets", "bytes", "lost", "dropped",
  // "droppedBytes", "peakQueue", "kinds": {kind: bytes}}...], oldest first; empty bins left out.
  nlohmann::json toJson(std::int64_t sinceMs = 0) const;
  std::int64_t millisecondsAt(Clock::time_point t) const;

  // The kind of a datagram between a TURN server and its client: the payload of a ChannelData
  // message or a Data indication, classified by its first bytes ("rtp<PT>", "rtcp", "dtls",
  // "stun", "other").
  static std::string classify(const std::uint8_t* data, size_t size);

 private:
  struct Bin {
    std::int64_t index = 0;
    std::uint64_t packets = 0, bytes = 0, lost = 0, dropped = 0, droppedBytes = 0;
    size_t peakQueue = 0;
    std::map<std::string, std::uint64_t> kinds;
  };

  Clock::time_point origin_;
  std::deque<Bin> bins_;
};

}  // namespace vorlan

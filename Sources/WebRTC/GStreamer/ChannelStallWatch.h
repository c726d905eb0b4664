#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorlan::rtc {

// Tells data channels that stopped moving from channels that are merely busy or idle, from
// what the connection can see: messages delivered to the channels, SCTP packets with data
// from the viewer, and each channel's buffered amount. Fed every few hundred milliseconds
// while the media path works; answers a description once either
//   - the viewer has sent at least kPackets data packets over kStallNs and no message was
//     delivered in that time (our receiving side no longer takes anything), or
//   - a channel's buffered amount has been above zero and not decreased for kStallNs (what
//     we send never leaves).
// An idle channel (nothing sent either way) is never stalled. Not thread-safe; one owner.
class ChannelStallWatch {
 public:
  // Well above what a burst of 10,000 messages or a file chunk takes to clear on a slow path.
  static constexpr std::int64_t kStallNs = 10'000'000'000;
  static constexpr std::uint64_t kPackets = 20;

  struct Sample {
    std::int64_t nowNs = 0;
    std::uint64_t messagesDelivered = 0;                          // cumulative, all channels
    std::uint64_t dataPacketsIn = 0;                              // cumulative SCTP packets carrying data
    std::vector<std::pair<std::string, std::uint64_t>> buffered;  // label, bytes waiting
  };

  std::optional<std::string> update(const Sample& sample);
  // Starts over (the path went away and came back: nothing counts from before).
  void reset();

 private:
  bool started_ = false;
  std::uint64_t lastDelivered_ = 0;
  std::uint64_t dataAtDelivery_ = 0;
  std::int64_t lastDeliveryNs_ = 0;
  struct Sending {
    std::uint64_t previous = 0;
    std::int64_t sinceNs = 0;
  };
  std::map<std::string, Sending> sending_;
};

}  // namespace vorlan::rtc

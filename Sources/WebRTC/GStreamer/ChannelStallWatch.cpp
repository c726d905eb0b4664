/*
 * Compares each sample with remembered baselines, one for message delivery and one per channel
 * label, and reports whichever has stood still too long. Samples must come in time order.
 */
#include "WebRTC/GStreamer/ChannelStallWatch.h"

namespace vorlan::rtc {

void ChannelStallWatch::reset() {
  started_ = false;
  sending_.clear();
}

std::optional<std::string> ChannelStallWatch::update(const Sample& s) {
  // A packet count below the baseline means the counter restarted; taking a new baseline keeps the
  // unsigned subtraction below from wrapping.
  if (!started_ || s.messagesDelivered != lastDelivered_ || s.dataPacketsIn < dataAtDelivery_) {
    started_ = true;
    lastDelivered_ = s.messagesDelivered;
    lastDeliveryNs_ = s.nowNs;
    dataAtDelivery_ = s.dataPacketsIn;
  }
  std::optional<std::string> stalled;
  std::uint64_t waiting = s.dataPacketsIn - dataAtDelivery_;
  // 25 packets over 11 s count as a stall; exactly 10 s or only 19 packets do not.
  if (s.nowNs - lastDeliveryNs_ > kStallNs && waiting >= kPackets)
    stalled = std::to_string(waiting) + " data packets from the viewer in " +
              std::to_string((s.nowNs - lastDeliveryNs_) / 1'000'000'000) + " s and no message delivered";
  // A channel that moves drains between two looks; a full one refuses new sends, so it
  // cannot keep growing either.
  for (auto& [label, buffered] : s.buffered) {
    auto [it, added] = sending_.try_emplace(label, Sending{buffered, s.nowNs});
    Sending& c = it->second;
    // An unchanged or growing amount is no movement, so the clock keeps running.
    bool moved = added || buffered == 0 || buffered < c.previous;
    c.previous = buffered;
    if (moved)
      c.sinceNs = s.nowNs;
    else if (s.nowNs - c.sinceNs > kStallNs && !stalled)
      stalled = std::to_string(buffered) + " bytes waiting on " + label + " for " +
                std::to_string((s.nowNs - c.sinceNs) / 1'000'000'000) + " s";
  }
  return stalled;
}

}  // namespace vorlan::rtc

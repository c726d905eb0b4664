/*
 * Keeps a sender's parameters under one mutex and its change callback under another. A change is
 * checked and stored under the first, then a copy is handed to the callback under the second, so
 * the callback may itself call `parameters()` without deadlocking.
 */
#include "WebRTC/GStreamer/GstRtpSender.h"

namespace vorlan::rtc {

GstRtpSender::GstRtpSender(std::vector<std::string> streamIds, Changed changed)
    : streamIds_(std::move(streamIds)), changed_(std::move(changed)) {
  // One encoding exists from the start, and since `setParameters` refuses a different count, there
  // is exactly one for good.
  parameters_.encodings.emplace_back();
}

RtpParameters GstRtpSender::parameters() const {
  std::lock_guard lock(mutex_);
  return parameters_;
}

MaybeError GstRtpSender::setParameters(const RtpParameters& parameters) {
  RtpParameters stored;
  {
    std::lock_guard lock(mutex_);
    if (parameters.encodings.size() != parameters_.encodings.size())
      return RtcError{"the number of encodings cannot change"};
    // The whole list is checked before anything is stored, so a refused change leaves the old
    // parameters intact.
    for (auto& e : parameters.encodings) {
      if (e.maxBitrateBps && *e.maxBitrateBps < 0) return RtcError{"negative maximum bitrate"};
      if (e.minBitrateBps && *e.minBitrateBps < 0) return RtcError{"negative minimum bitrate"};
      if (e.minBitrateBps && e.maxBitrateBps && *e.minBitrateBps > *e.maxBitrateBps)
        return RtcError{"minimum bitrate above maximum"};
      if (e.maxFramerate && *e.maxFramerate < 0) return RtcError{"negative frame rate"};
      if (e.scaleResolutionDownBy && *e.scaleResolutionDownBy < 1.0) return RtcError{"scale below 1"};
    }
    // The codecs are not copied: they come from `setNegotiatedCodecs` alone.
    parameters_.encodings = parameters.encodings;
    parameters_.degradationPreference = parameters.degradationPreference;
    stored = parameters_;
  }
  std::lock_guard lock(callbackMutex_);
  if (changed_) changed_(stored);
  return std::nullopt;
}

void GstRtpSender::setNegotiatedCodecs(std::vector<RtpCodecParameters> codecs) {
  std::lock_guard lock(mutex_);
  parameters_.codecs = std::move(codecs);
}

void GstRtpSender::detach() {
  // Waits for a callback already running, so the callback must not call this itself.
  std::lock_guard lock(callbackMutex_);
  changed_ = {};
}

}  // namespace vorlan::rtc

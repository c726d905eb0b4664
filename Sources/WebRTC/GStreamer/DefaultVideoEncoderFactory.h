#pragma once

#include "WebRTC/VideoEncoderFactory.h"

namespace vorlan::rtc {

// The layer's own codecs, in offer order: H.264 High "640c1f", H.264 Constrained Baseline
// "42e01f" (both packetization-mode 1, level-asymmetry-allowed 1), VP8, VP9 profile 0;
// served by libx264 and libvpx. Stateless and thread-safe.
class DefaultVideoEncoderFactory final : public VideoEncoderFactory {
 public:
  std::vector<VideoCodec> supportedCodecs() const override;
  std::unique_ptr<VideoEncoder> createEncoder(const VideoCodec& codec) override;
};

}  // namespace vorlan::rtc

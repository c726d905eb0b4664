#pragma once

#include <memory>
#include <vector>

#include "WebRTC/VideoCodec.h"
#include "WebRTC/VideoEncoder.h"

namespace vorlan::rtc {

// Decides the codecs offered (in preference order) and makes their encoders. Owned by
// shared_ptr and shared with the peer connections made from it; both methods are called on
// the layer's threads and must be thread-safe. createEncoder() answers nullptr for a codec
// it cannot serve.
class VideoEncoderFactory {
 public:
  virtual ~VideoEncoderFactory() = default;
  virtual std::vector<VideoCodec> supportedCodecs() const = 0;
  virtual std::unique_ptr<VideoEncoder> createEncoder(const VideoCodec& codec) = 0;
};

}  // namespace vorlan::rtc

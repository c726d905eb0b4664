#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "VorlanAgent/Media/H264LevelLimits.h"
#include "WebRTC/VideoCodec.h"

namespace vorlan {

// The size, frame rate and bitrate that capture and the sender get once the negotiated
// codec's limits are applied, and why the request was reduced. Pure value type; resolve()
// is thread-safe and never fails (an unreadable H.264 level counts as "42e01f").
struct EncoderCaptureFormat {
  static constexpr const char* receiverCodecLimit = "receiver-codec-limit";
  static constexpr const char* hostSoftwareBudget = "host-software-budget";

  StreamDimensions dimensions;
  int framerate = 0;
  std::int64_t bitrate = 0;               // bits per second
  std::optional<std::string> constraint;  // receiverCodecLimit, hostSoftwareBudget or none

  bool operator==(const EncoderCaptureFormat&) const = default;

  // H.264 (other than full chroma) is cut to its level; VP8, VP9 and AV1 to the software
  // budget in pixels (0: none); no codec, full chroma and other codecs pass unchanged.
  static EncoderCaptureFormat resolve(StreamDimensions dimensions, int framerate, std::int64_t bitrate,
                                      const std::optional<rtc::VideoCodec>& codec,
                                      std::int64_t softwareBudget);
};

}  // namespace vorlan

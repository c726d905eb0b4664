#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "WebRTC/VideoCodec.h"
#include "WebRTC/VideoFrame.h"

namespace vorlan::rtc {

// Return codes of the encoder interface.
struct VideoCodecStatus {
  static constexpr int ok = 0;
  static constexpr int error = -1;
  static constexpr int errParameter = -4;
  static constexpr int uninitialized = -7;
};

enum class VideoFrameType : int { empty = 0, key = 3, delta = 4 };

enum class VideoContentType : int { unspecified = 0, screenshare = 1 };

// One encoded frame. For H.264 `data` is Annex B (each NAL unit behind 00 00 00 01, SPS and
// PPS first in a key frame); for VP8 and VP9 it is one compressed frame.
struct EncodedImage {
  std::vector<std::uint8_t> data;
  VideoFrameType frameType = VideoFrameType::delta;
  int encodedWidth = 0;
  int encodedHeight = 0;
  std::int64_t timestampNs = 0;  // the source frame's timestampNs
  VideoRotation rotation = VideoRotation::r0;
  VideoContentType contentType = VideoContentType::screenshare;
  int qp = -1;  // -1: unknown
  std::int64_t encodeStartMs = 0;
  std::int64_t encodeFinishMs = 0;

  bool isKeyFrame() const { return frameType == VideoFrameType::key; }
};

struct VideoEncoderSettings {
  VideoCodec codec;
  int width = 0;
  int height = 0;
  std::uint32_t startBitrateKbps = 0;
  std::uint32_t maxBitrateKbps = 0;  // 0: no ceiling
  std::uint32_t minBitrateKbps = 0;
  std::uint32_t maxFramerate = 30;
};

// A video encoder driven by the layer. Every method is called on the layer's encoder thread,
// one call at a time; the object is owned by the layer (unique_ptr) and released with
// release() before destruction. The callback may be invoked on any thread, inside or after
// encode(); its answer is ignored. Failures are reported through the return codes above.
class VideoEncoder {
 public:
  using EncodedImageCallback = std::function<bool(const EncodedImage&)>;

  virtual ~VideoEncoder() = default;

  // Stores the callback (or clears it with an empty function). Returns ok.
  virtual int setCallback(EncodedImageCallback callback) = 0;
  // Prepares the encoder for the given size and rates: ok, errParameter (bad size) or error.
  virtual int startEncode(const VideoEncoderSettings& settings, int numberOfCores) = 0;
  // Encodes one frame; a `key` entry in frameTypes asks for a key frame. Returns ok, error,
  // errParameter (unusable frame) or uninitialized (not started or no callback).
  virtual int encode(const VideoFrame& frame, const std::vector<VideoFrameType>& frameTypes) = 0;
  // New target bitrate in kbit/s and frame rate (0 keeps the current rate). Returns ok.
  virtual int setBitrate(std::uint32_t bitrateKbps, std::uint32_t framerate) = 0;
  // Ends encoding; a later startEncode() may start again. Returns ok.
  virtual int release() = 0;
  virtual std::string implementationName() const = 0;
};

}  // namespace vorlan::rtc

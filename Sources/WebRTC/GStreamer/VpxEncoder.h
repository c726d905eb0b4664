#pragma once

#include <memory>
#include <string>

#include "WebRTC/GStreamer/I420Converter.h"
#include "WebRTC/VideoEncoder.h"

namespace vorlan::rtc {

// VP8 or VP9 (profile 0) on libvpx in real-time CBR with screen-content tuning, no lag,
// key frames only on request and capped at three times an average frame. The VideoEncoder
// contract applies.
class VpxEncoder final : public VideoEncoder {
 public:
  enum class Codec { vp8, vp9 };
  explicit VpxEncoder(Codec codec);
  ~VpxEncoder() override;

  int setCallback(EncodedImageCallback callback) override;
  int startEncode(const VideoEncoderSettings& settings, int numberOfCores) override;
  int encode(const VideoFrame& frame, const std::vector<VideoFrameType>& frameTypes) override;
  int setBitrate(std::uint32_t bitrateKbps, std::uint32_t framerate) override;
  int release() override;
  std::string implementationName() const override;

 private:
  struct State;
  void close();

  const Codec codec_;
  EncodedImageCallback callback_;
  std::unique_ptr<State> state_;
  VideoEncoderSettings settings_;
  bool needsKeyFrame_ = true;
  std::int64_t pts_ = 0;
  I420Converter converter_;
};

}  // namespace vorlan::rtc

#pragma once

#include <memory>
#include <string>

#include "WebRTC/GStreamer/I420Converter.h"
#include "WebRTC/VideoEncoder.h"

struct x264_t;

namespace vorlan::rtc {

// H.264 4:2:0 on libx264 in real-time settings: no B-frames, no look-ahead, sliced threads,
// ABR with a VBV buffer of 0.1 s so no frame bursts far above the target, IDR
// frames only on request (or after 7200 frames). `high` selects the High profile (CABAC,
// 8x8 transform), otherwise Constrained Baseline. The VideoEncoder contract applies.
class X264Encoder final : public VideoEncoder {
 public:
  explicit X264Encoder(bool high);
  ~X264Encoder() override;

  int setCallback(EncodedImageCallback callback) override;
  int startEncode(const VideoEncoderSettings& settings, int numberOfCores) override;
  int encode(const VideoFrame& frame, const std::vector<VideoFrameType>& frameTypes) override;
  int setBitrate(std::uint32_t bitrateKbps, std::uint32_t framerate) override;
  int release() override;
  std::string implementationName() const override;

 private:
  bool open();
  void close();

  const bool high_;
  EncodedImageCallback callback_;
  x264_t* encoder_ = nullptr;
  VideoEncoderSettings settings_;
  int threads_ = 1;
  std::uint32_t bitrateKbps_ = 0;
  std::uint32_t framerate_ = 30;
  bool needsKeyFrame_ = true;
  std::int64_t pts_ = 0;
  I420Converter converter_;
};

}  // namespace vorlan::rtc

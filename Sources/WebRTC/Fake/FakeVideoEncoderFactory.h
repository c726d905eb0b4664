#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "WebRTC/VideoEncoderFactory.h"

namespace vorlan::rtc {

// An encoder that records its calls and, on encode(), hands the callback one small image
// (key frame when asked, or for the first frame after start). Thread-safe enough for a
// test that drives it from one thread.
class FakeVideoEncoder final : public VideoEncoder {
 public:
  explicit FakeVideoEncoder(VideoCodec codec) : codec_(std::move(codec)) {}

  int setCallback(EncodedImageCallback callback) override;
  int startEncode(const VideoEncoderSettings& settings, int numberOfCores) override;
  int encode(const VideoFrame& frame, const std::vector<VideoFrameType>& frameTypes) override;
  int setBitrate(std::uint32_t bitrateKbps, std::uint32_t framerate) override;
  int release() override;
  std::string implementationName() const override { return "fake " + codec_.name; }

  const VideoCodec& codec() const { return codec_; }
  bool started() const { return started_; }
  const VideoEncoderSettings& settings() const { return settings_; }
  int framesEncoded() const { return framesEncoded_; }
  int keyFramesEncoded() const { return keyFrames_; }
  std::uint32_t lastBitrateKbps() const { return bitrateKbps_; }
  std::uint32_t lastFramerate() const { return framerate_; }

 private:
  VideoCodec codec_;
  EncodedImageCallback callback_;
  VideoEncoderSettings settings_;
  bool started_ = false;
  bool needsKeyFrame_ = true;
  int framesEncoded_ = 0;
  int keyFrames_ = 0;
  std::uint32_t bitrateKbps_ = 0;
  std::uint32_t framerate_ = 0;
};

// A factory with a fixed codec list; createEncoder() answers a FakeVideoEncoder for a codec
// of that list (isSameCodec) and nullptr otherwise, and remembers each request.
class FakeVideoEncoderFactory final : public VideoEncoderFactory {
 public:
  explicit FakeVideoEncoderFactory(std::vector<VideoCodec> codecs) : codecs_(std::move(codecs)) {}

  std::vector<VideoCodec> supportedCodecs() const override { return codecs_; }
  std::unique_ptr<VideoEncoder> createEncoder(const VideoCodec& codec) override;

  std::vector<VideoCodec> requestedCodecs() const;
  // The encoders made so far (owned by whoever took them; valid while they live).
  std::vector<FakeVideoEncoder*> createdEncoders() const;

 private:
  std::vector<VideoCodec> codecs_;
  mutable std::mutex mutex_;
  std::vector<VideoCodec> requested_;
  std::vector<FakeVideoEncoder*> created_;
};

}  // namespace vorlan::rtc

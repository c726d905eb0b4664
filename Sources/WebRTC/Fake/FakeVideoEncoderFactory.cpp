/*
 * Imitates a video encoder without compressing anything. The factory matches a requested codec
 * against its list and makes an encoder, which then needs both a callback and a successful
 * startEncode() before encode() delivers an image. Delivery happens inside encode(), on the
 * caller's thread.
 */
#include "WebRTC/Fake/FakeVideoEncoderFactory.h"

#include <algorithm>

namespace vorlan::rtc {

int FakeVideoEncoder::setCallback(EncodedImageCallback callback) {
  callback_ = std::move(callback);
  return VideoCodecStatus::ok;
}

int FakeVideoEncoder::startEncode(const VideoEncoderSettings& settings, int) {
  // Checked before anything is stored, so a refused start leaves a running encoder with its old
  // settings.
  if (settings.width < 1 || settings.height < 1) return VideoCodecStatus::errParameter;
  settings_ = settings;
  started_ = true;
  // Starting again also forces a key frame, whatever type the next encode() asks for.
  needsKeyFrame_ = true;
  bitrateKbps_ = settings.startBitrateKbps;
  framerate_ = settings.maxFramerate;
  return VideoCodecStatus::ok;
}

int FakeVideoEncoder::encode(const VideoFrame& frame, const std::vector<VideoFrameType>& frameTypes) {
  if (!started_ || !callback_) return VideoCodecStatus::uninitialized;
  if (!frame.buffer) return VideoCodecStatus::errParameter;
  bool key = needsKeyFrame_ ||
             std::find(frameTypes.begin(), frameTypes.end(), VideoFrameType::key) != frameTypes.end();
  // Cleared only after the checks above, so a refused frame does not use up the pending key frame.
  needsKeyFrame_ = false;
  EncodedImage image;
  image.data = {0, 0, 0, 1, static_cast<std::uint8_t>(key ? 0x65 : 0x41)};
  image.frameType = key ? VideoFrameType::key : VideoFrameType::delta;
  image.encodedWidth = settings_.width;
  image.encodedHeight = settings_.height;
  image.timestampNs = frame.timestampNs;
  image.rotation = frame.rotation;
  // Counted before the callback runs, so the callback already sees this frame in the totals.
  ++framesEncoded_;
  if (key) ++keyFrames_;
  callback_(image);
  return VideoCodecStatus::ok;
}

int FakeVideoEncoder::setBitrate(std::uint32_t bitrateKbps, std::uint32_t framerate) {
  bitrateKbps_ = bitrateKbps;
  // A frame rate of 0 keeps the previous one: after 30, a call with 0 changes only the bitrate.
  if (framerate != 0) framerate_ = framerate;
  return VideoCodecStatus::ok;
}

int FakeVideoEncoder::release() {
  started_ = false;
  // The callback goes too, so startEncode() alone is not enough to resume; setCallback() must be
  // called again.
  callback_ = {};
  return VideoCodecStatus::ok;
}

std::unique_ptr<VideoEncoder> FakeVideoEncoderFactory::createEncoder(const VideoCodec& codec) {
  std::lock_guard lock(mutex_);
  // Recorded before the search, so refused codecs show up as well.
  requested_.push_back(codec);
  for (auto& c : codecs_) {
    if (isSameCodec(c, codec)) {
      auto encoder = std::make_unique<FakeVideoEncoder>(codec);
      // A plain pointer, since the caller takes ownership; the entry stays in the list after the
      // encoder is destroyed.
      created_.push_back(encoder.get());
      return encoder;
    }
  }
  return nullptr;
}

std::vector<VideoCodec> FakeVideoEncoderFactory::requestedCodecs() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

std::vector<FakeVideoEncoder*> FakeVideoEncoderFactory::createdEncoders() const {
  std::lock_guard lock(mutex_);
  return created_;
}

}  // namespace vorlan::rtc

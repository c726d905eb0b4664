#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "WebRTC/VideoFrame.h"

namespace vorlan::rtc {

// Receives frames. Called on the thread that delivers the frame; must not block for long.
class VideoSink {
 public:
  virtual ~VideoSink() = default;
  virtual void onFrame(const VideoFrame& frame) = 0;
};

struct VideoFormat {
  int width = 0;
  int height = 0;
  int fps = 0;
};

// The screen-cast source behind the video track: the capture source pushes frames in with
// onCapturedFrame() (any thread, one at a time); the layer's sending branch registers as a
// sink. adaptOutputFormat() records the size and rate the capture promises; sinks read it.
// Thread-safe; a sink removed with removeSink() receives no frame after the call returns.
class VideoSource {
 public:
  explicit VideoSource(bool isScreencast = true) : isScreencast_(isScreencast) {}

  bool isScreencast() const { return isScreencast_; }
  void onCapturedFrame(const VideoFrame& frame);
  void adaptOutputFormat(int width, int height, int fps);
  VideoFormat outputFormat() const;
  std::uint64_t framesDelivered() const;

  void addSink(std::shared_ptr<VideoSink> sink);
  void removeSink(const std::shared_ptr<VideoSink>& sink);

 private:
  const bool isScreencast_;
  mutable std::mutex mutex_;  // guards format_, sinks_, delivered_
  std::mutex deliveryMutex_;  // held while frames are delivered, so removeSink can wait
  VideoFormat format_;
  std::vector<std::shared_ptr<VideoSink>> sinks_;
  std::uint64_t delivered_ = 0;
};

}  // namespace vorlan::rtc

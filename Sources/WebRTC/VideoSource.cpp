#include "WebRTC/VideoSource.h"

#include <algorithm>

namespace vorlan::rtc {

void VideoSource::onCapturedFrame(const VideoFrame& frame) {
  if (!frame.buffer) return;
  std::lock_guard delivery(deliveryMutex_);
  std::vector<std::shared_ptr<VideoSink>> sinks;
  {
    std::lock_guard lock(mutex_);
    sinks = sinks_;
    ++delivered_;
  }
  for (auto& sink : sinks) sink->onFrame(frame);
}

void VideoSource::adaptOutputFormat(int width, int height, int fps) {
  std::lock_guard lock(mutex_);
  format_ = {width, height, fps};
}

VideoFormat VideoSource::outputFormat() const {
  std::lock_guard lock(mutex_);
  return format_;
}

std::uint64_t VideoSource::framesDelivered() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

void VideoSource::addSink(std::shared_ptr<VideoSink> sink) {
  if (!sink) return;
  std::lock_guard lock(mutex_);
  if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) sinks_.push_back(std::move(sink));
}

void VideoSource::removeSink(const std::shared_ptr<VideoSink>& sink) {
  {
    std::lock_guard lock(mutex_);
    sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
  }
  // Wait for a delivery in progress, so the sink sees no frame once this returns.
  // (A sink must not call removeSink from inside onFrame.)
  std::lock_guard delivery(deliveryMutex_);
}

}  // namespace vorlan::rtc

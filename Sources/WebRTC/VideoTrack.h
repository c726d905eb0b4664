#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "WebRTC/VideoSource.h"

namespace vorlan::rtc {

// A video track on a source. Disabled tracks send no new frames. Thread-safe.
class VideoTrack {
 public:
  VideoTrack(std::shared_ptr<VideoSource> source, std::string trackId)
      : source_(std::move(source)), trackId_(std::move(trackId)) {}

  const std::shared_ptr<VideoSource>& source() const { return source_; }
  const std::string& trackId() const { return trackId_; }
  bool isEnabled() const;
  void setEnabled(bool enabled);

 private:
  std::shared_ptr<VideoSource> source_;
  std::string trackId_;
  mutable std::mutex mutex_;
  bool enabled_ = true;
};

}  // namespace vorlan::rtc

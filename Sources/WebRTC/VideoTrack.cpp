/*
 * Guards the enabled flag with one mutex for both reading and writing.
 */
#include "WebRTC/VideoTrack.h"

namespace vorlan::rtc {

bool VideoTrack::isEnabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

void VideoTrack::setEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  enabled_ = enabled;
}

}  // namespace vorlan::rtc

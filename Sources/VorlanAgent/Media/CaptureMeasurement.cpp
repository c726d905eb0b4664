/*
 * Keeps the times and size of the newest accepted frame beside a health word and a frame count,
 * and renders them as one JSON object on request. Both writers and readers take the same mutex
 * before touching a field.
 */
#include "VorlanAgent/Media/CaptureMeasurement.h"

#include <algorithm>
#include <cmath>

namespace vorlan {

void CaptureMeasurement::setHealth(const std::string& health) {
  std::lock_guard lock(lock_);
  // The first final word wins: a "stopped" that arrives after "failed" is dropped, so the failure
  // stays visible.
  if (health_ == "failed" || health_ == "stopped") return;
  health_ = health;
}

void CaptureMeasurement::recordFrame(double receivedAtMs, double submittedAtMs, double presentationTimeMs,
                                     int width, int height) {
  if (!std::isfinite(receivedAtMs) || !std::isfinite(submittedAtMs) || !std::isfinite(presentationTimeMs))
    return;
  // Equal times pass and give a queue time of 0. A rejected frame leaves the earlier times, size
  // and count as they were.
  if (submittedAtMs < receivedAtMs) return;
  std::lock_guard lock(lock_);
  receivedAt_ = receivedAtMs;
  submittedAt_ = submittedAtMs;
  presentationTime_ = presentationTimeMs;
  // An unusable size clears the stored one, so an older frame's size is never paired with the new
  // times.
  width_ = width >= 1 ? std::optional<int>(width) : std::nullopt;
  height_ = height >= 1 ? std::optional<int>(height) : std::nullopt;
  ++frames_;
}

json::Value CaptureMeasurement::snapshot(double nowMs) const {
  std::lock_guard lock(lock_);
  json::Value out = json::Value::object();
  out["captureHealth"] = health_;
  out["framesSubmitted"] = frames_;
  out["hostStatsAtMs"] = nowMs;
  if (receivedAt_ && submittedAt_ && presentationTime_) {
    out["hostCaptureReceivedAtMs"] = *receivedAt_;
    out["hostSubmittedToEncoderAtMs"] = *submittedAt_;
    out["capturePresentationTimeMs"] = *presentationTime_;
    out["captureToEncoderQueueMs"] = *submittedAt_ - *receivedAt_;
    // Received at 1000, submitted at 1004 and asked at 1050 gives a queue time of 4 and an age of
    // 50; asked at 990, the age is 0 rather than negative.
    out["lastCaptureAgeMs"] = std::max(0.0, nowMs - *receivedAt_);
  } else {
    // The keys stay present as nulls, so the object has the same members before and after the
    // first frame.
    for (const char* key : {"hostCaptureReceivedAtMs", "hostSubmittedToEncoderAtMs",
                            "capturePresentationTimeMs", "captureToEncoderQueueMs", "lastCaptureAgeMs"})
      out[key] = nullptr;
  }
  out["encodeCompletedAtMs"] = nullptr;
  out["frameSentAtMs"] = nullptr;
  out["captureWidth"] = width_ ? json::Value(*width_) : json::Value(nullptr);
  out["captureHeight"] = height_ ? json::Value(*height_) : json::Value(nullptr);
  return out;
}

std::string CaptureMeasurement::health() const {
  std::lock_guard lock(lock_);
  return health_;
}

std::int64_t CaptureMeasurement::frames() const {
  std::lock_guard lock(lock_);
  return frames_;
}

}  // namespace vorlan

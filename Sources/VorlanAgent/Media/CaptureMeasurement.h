#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "VorlanCore/Json.h"

namespace vorlan {

// The timing of the last frame the capture source handed on, shared between the capture
// source (writes on its delivery thread) and the session (reads on the main thread).
// Every read and write takes the lock, so one snapshot never mixes two frames.
class CaptureMeasurement {
 public:
  // Stores the health word; once it is "failed" or "stopped" it never changes again.
  void setHealth(const std::string& health);
  // Notes one frame handed on. Ignored unless the three times are finite and submittedAt is
  // not earlier than receivedAt. Sizes below 1 are recorded as absent.
  void recordFrame(double receivedAtMs, double submittedAtMs, double presentationTimeMs, int width,
                   int height);

  // "captureHealth", "framesSubmitted", "hostStatsAtMs" (= nowMs), the five timing members
  // (all null unless the three times are set), "encodeCompletedAtMs" and "frameSentAtMs"
  // (null), "captureWidth" and "captureHeight".
  json::Value snapshot(double nowMs) const;

  std::string health() const;
  std::int64_t frames() const;

 private:
  mutable std::mutex lock_;
  std::string health_ = "starting";
  std::optional<double> receivedAt_;
  std::optional<double> submittedAt_;
  std::optional<double> presentationTime_;
  std::int64_t frames_ = 0;
  std::optional<int> width_;
  std::optional<int> height_;
};

}  // namespace vorlan

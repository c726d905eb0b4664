#pragma once

#include <optional>
#include <string>

#include "VorlanAgent/Media/H264LevelLimits.h"
#include "VorlanAgent/Session/ViewerSurface.h"

namespace vorlan {

// The bitrate, minimum bitrate and frame rate of one quality mode or automatic state, and
// the capture size it asks for on a viewer's surface. Pure value type; never fails.
struct QualityProfile {
  std::string state;
  std::string reason;
  int bitrate = 0;     // bit/s
  int minBitrate = 0;  // bit/s
  int framerate = 0;   // frames/s
  double resolutionScale = 1.0;
  bool safeResolution = false;

  bool operator==(const QualityProfile&) const = default;

  // The row of the profile table for `mode` (lower-cased) and, in "auto", `autoState`. The
  // override replaces the reason of the automatic states only.
  static QualityProfile forMode(const std::string& mode, const std::string& autoState,
                                const std::optional<std::string>& reasonOverride);

  // The capture size for a display of `native` pixels (none: no capture source) shown on
  // `surface`: bounded to 3840 × 2400 (1280 × 720 for the safe profile) and never scaled up,
  // then even and at least 2 × 2. A native size below 1 gives 1920 × 1080.
  static StreamDimensions targetDimensions(const QualityProfile& profile,
                                           std::optional<StreamDimensions> native,
                                           const ViewerSurface& surface);
};

}  // namespace vorlan

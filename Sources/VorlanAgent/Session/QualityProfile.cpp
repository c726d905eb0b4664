/*
 * Picks fixed bitrates and frame rates for a mode name, then works out an even capture size from
 * such a row, the display's native size and the viewer's surface. Both functions are static and
 * keep no state. Only the two resolution fields of a profile affect the size.
 */
#include "VorlanAgent/Session/QualityProfile.h"

#include <algorithm>
#include <cmath>

namespace vorlan {

QualityProfile QualityProfile::forMode(const std::string& mode, const std::string& autoState,
                                       const std::optional<std::string>& reasonOverride) {
  auto automatic = [&](const char* state, const char* reason, int framerate) {
    return QualityProfile{state, reasonOverride.value_or(reason), 18'000'000, 2'000'000, framerate, 1.0,
                          false};
  };
  if (mode == "auto") {
    if (autoState == "motion") return automatic("motion", "motion detected", 45);
    if (autoState == "text") return automatic("text", "text activity", 30);
    return automatic("idle", "screen stable", 30);
  }
  if (mode == "text") return {"manual", "Text selected", 14'000'000, 2'000'000, 20, 1.0, false};
  if (mode == "motion") return {"manual", "Motion selected", 30'000'000, 3'000'000, 60, 1.0, false};
  if (mode == "safe") return {"manual", "Safe selected", 2'500'000, 400'000, 15, 1.0, true};
  // Every mode string not matched above lands here, including one in different case, since the
  // comparisons are exact.
  return {"manual", "Balanced selected", 18'000'000, 2'000'000, 30, 1.0, false};
}

StreamDimensions QualityProfile::targetDimensions(const QualityProfile& profile,
                                                  std::optional<StreamDimensions> native,
                                                  const ViewerSurface& surface) {
  const StreamDimensions source = native.value_or(StreamDimensions{1920, 1080});
  if (source.width < 1 || source.height < 1) return {1920, 1080};
  const double w = source.width, h = source.height;
  const double boundW = profile.safeResolution ? 1280 : 3840;
  const double boundH = profile.safeResolution ? 720 : 2400;
  // The 1.0 keeps small displays from being enlarged. A 5120 × 2880 display gives min(0.75, 0.83,
  // 1) = 0.75, so 3840 × 2160.
  const double bound = std::min({boundW / w, boundH / h, 1.0});
  const double sx = surface.width / w, sy = surface.height / h;
  double scale = bound;
  switch (surface.fitMode) {
    case ViewerSurface::FitMode::fit:
      scale = std::min({bound, sx, sy});
      break;
    case ViewerSurface::FitMode::fill:
      // The larger ratio covers the surface. A 1920 × 1080 source on 960 × 810 has ratios 0.5 and
      // 0.75: fit gives 960 × 540, fill 1440 × 810.
      scale = std::min(bound, std::max(sx, sy));
      break;
    case ViewerSurface::FitMode::native:
      break;
  }
  const double factor =
      std::isnan(profile.resolutionScale) ? 0.0 : std::clamp(profile.resolutionScale, 0.0, 1.0);
  scale *= factor;
  auto side = [](double v) {
    const double truncated = std::trunc(v);
    // The cap keeps the cast within int range, and the mask below clears the lowest bit, so 1081
    // becomes 1080.
    const int at = truncated >= 2 ? static_cast<int>(std::min(truncated, 1e9)) : 2;
    return at & ~1;
  };
  return {side(w * scale), side(h * scale)};
}

}  // namespace vorlan

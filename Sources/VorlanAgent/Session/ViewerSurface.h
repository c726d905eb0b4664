#pragma once

#include <optional>
#include <string_view>

#include "VorlanAgent/Media/SelectedDisplay.h"
#include "VorlanCore/Json.h"

namespace vorlan {

// The viewer's drawing surface: the size of its video area, how it fits the video, which
// display it wants, and its window in CSS pixels with the device pixel ratio. Read leniently
// from the viewer's JSON: a value out of range or of the wrong type takes the default.
struct ViewerSurface {
  enum class FitMode { fit, fill, native };  // "Fit", "Fill", "100%"

  int width = 2560;   // 2 to 3840
  int height = 1600;  // 2 to 2400
  FitMode fitMode = FitMode::fit;
  DisplayMode displayMode = DisplayMode::mac;
  std::optional<int> cssWidth;    // 1 to 16384
  std::optional<int> cssHeight;   // 1 to 16384
  double devicePixelRatio = 1.0;  // above 0, at most 8

  ViewerSurface() = default;
  // From the surface object of "viewer-ready" (null when absent). Never fails.
  explicit ViewerSurface(const json::Value& value);
  bool operator==(const ViewerSurface&) const = default;

  // A number (never a boolean), finite and at least 2: the smaller of it and `maximum`,
  // truncated toward zero. Anything else: `fallback`.
  static int dimension(const json::Value& value, int fallback, int maximum);
  // A number (never a boolean), finite and at least 1: rounded half away from zero, then at
  // most `maximum`. Anything else: absent.
  static std::optional<int> optionalDimension(const json::Value& value, int maximum);

  static std::optional<FitMode> fitModeFromRaw(std::string_view raw);  // exact, case-sensitive
  static const char* rawValue(FitMode mode);
};

}  // namespace vorlan

/*
 * Reads the viewer's surface object member by member, so one bad value costs only itself and the
 * rest still apply. The constructor looks a member up, and the number helpers turn a missing or
 * unusable one into a fallback or an absent value.
 */
#include "VorlanAgent/Session/ViewerSurface.h"

#include <cmath>

namespace vorlan {
namespace {

// The result refers into `object` or to a shared null, so it must not outlive `object`.
const json::Value& member(const json::Value& object, const char* key) {
  static const json::Value absent;
  if (!object.is_object()) return absent;
  auto it = object.find(key);
  return it == object.end() ? absent : *it;
}

// A JSON number that is not a boolean, as a finite double.
std::optional<double> finiteNumber(const json::Value& value) {
  if (!value.is_number()) return std::nullopt;  // booleans are not numbers here
  double d = value.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace

int ViewerSurface::dimension(const json::Value& value, int fallback, int maximum) {
  auto d = finiteNumber(value);
  if (!d || *d < 2.0) return fallback;
  // The cap comes before the cast, so a huge number such as 1e300 becomes `maximum` and does not
  // overflow int.
  return static_cast<int>(std::trunc(std::min(*d, double(maximum))));
}

std::optional<int> ViewerSurface::optionalDimension(const json::Value& value, int maximum) {
  auto d = finiteNumber(value);
  // The test precedes the rounding: 0.6 is refused although it would round to 1, while 1.5 becomes
  // 2.
  if (!d || *d < 1.0) return std::nullopt;
  return static_cast<int>(std::min(std::round(*d), double(maximum)));
}

std::optional<ViewerSurface::FitMode> ViewerSurface::fitModeFromRaw(std::string_view raw) {
  if (raw == "Fit") return FitMode::fit;
  if (raw == "Fill") return FitMode::fill;
  if (raw == "100%") return FitMode::native;
  return std::nullopt;
}

const char* ViewerSurface::rawValue(FitMode mode) {
  switch (mode) {
    case FitMode::fill:
      return "Fill";
    case FitMode::native:
      return "100%";
    case FitMode::fit:
      break;
  }
  return "Fit";
}

ViewerSurface::ViewerSurface(const json::Value& value) {
  // Anything but an object leaves the defaults of the member declarations in place.
  if (!value.is_object()) return;
  width = dimension(member(value, "width"), 2560, 3840);
  height = dimension(member(value, "height"), 1600, 2400);
  if (auto raw = json::string(value, "fitMode")) fitMode = fitModeFromRaw(*raw).value_or(FitMode::fit);
  displayMode = json::string(value, "displayMode") == "matched" ? DisplayMode::matched : DisplayMode::mac;
  cssWidth = optionalDimension(member(value, "cssWidth"), 16384);
  cssHeight = optionalDimension(member(value, "cssHeight"), 16384);
  // The ratio alone takes a boolean as 1 or 0.
  const auto& dpr = member(value, "dpr");
  std::optional<double> ratio =
      dpr.is_boolean() ? std::optional<double>(dpr.get<bool>() ? 1.0 : 0.0) : finiteNumber(dpr);
  // Out of range means 1.0, not the nearest limit: a ratio of 9 gives 1.0, and so does `false`,
  // which was read as 0.
  devicePixelRatio = ratio && *ratio > 0 && *ratio <= 8.0 ? *ratio : 1.0;
}

}  // namespace vorlan

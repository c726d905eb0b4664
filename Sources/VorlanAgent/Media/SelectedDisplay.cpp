/*
 * Turns what the displays service reports about one display into a plain value, compares later
 * readings with it, and maps normalised viewer positions to global coordinates. A caller picks an
 * identifier and takes a snapshot; later changeError takes a second snapshot of the same
 * identifier and passes it with the online list to configurationError, which names the error to
 * report. No state is shared between calls.
 */
#include "VorlanAgent/Media/SelectedDisplay.h"

#include <algorithm>
#include <cmath>

namespace vorlan {

std::optional<DisplayMode> displayModeFromRaw(std::string_view raw) {
  if (raw == "matched") return DisplayMode::matched;
  if (raw == "mac") return DisplayMode::mac;
  return std::nullopt;
}

const char* rawValue(DisplayMode mode) { return mode == DisplayMode::matched ? "matched" : "mac"; }

namespace {
std::string fallbackName(std::uint32_t id) { return "Display " + std::to_string(id); }
}  // namespace

std::optional<SelectedDisplay> SelectedDisplay::snapshot(
    const platform::Displays& displays, std::uint32_t id, std::optional<std::string> name,
    std::optional<MatchedDisplayGeometry> virtualGeometry) {
  auto info = displays.display(id);
  // Written as !(value > 0) so that a NaN width or height is refused along with zero and negative
  // ones.
  if (!info || !info->active || !(info->width > 0) || !(info->height > 0)) return std::nullopt;
  const bool modeUsable = info->pixelWidth >= 1 && info->pixelHeight >= 1;
  // From here on virtualGeometry is present whenever either pixel dimension is below 1, which the
  // dereferences below depend on.
  if (!modeUsable && !virtualGeometry) return std::nullopt;
  SelectedDisplay d;
  d.id = id;
  // A name that is passed in is kept even if it is empty; only an absent one becomes "Display 7"
  // for identifier 7.
  d.name = name ? *name : fallbackName(id);
  d.bounds = {info->x, info->y, info->width, info->height};
  // Each dimension is decided on its own.
  d.pixelWidth = info->pixelWidth >= 1 ? info->pixelWidth : virtualGeometry->pixelWidth;
  // A mode of 2560 by 0 with a virtual geometry of 1280 by 800 therefore gives 2560 by 800.
  d.pixelHeight = info->pixelHeight >= 1 ? info->pixelHeight : virtualGeometry->pixelHeight;
  d.mainDisplayID = displays.mainDisplayID();
  d.rotation = info->rotation;
  d.isVirtual = virtualGeometry.has_value();
  return d;
}

std::vector<std::uint32_t> SelectedDisplay::onlineDisplayIDs(const platform::Displays& displays) {
  return displays.onlineDisplayIDs();
}

std::optional<std::uint32_t> SelectedDisplay::singleDisplayID(const std::vector<std::uint32_t>& available,
                                                              CaptureError* error) {
  if (available.size() == 1) return available.front();
  // The error is written only on failure, and a null pointer is accepted by callers that need just
  // the identifier.
  if (error) *error = available.empty() ? CaptureError::noDisplay : CaptureError::multipleDisplaysUnsupported;
  return std::nullopt;
}

std::string SelectedDisplay::nameFor(const platform::Displays& displays, std::uint32_t id) {
  auto info = displays.display(id);
  if (info && !info->name.empty()) return info->name;
  return fallbackName(id);
}

std::optional<CaptureError> SelectedDisplay::configurationError(
    const std::vector<std::uint32_t>& onlineIDs, const std::optional<SelectedDisplay>& current) const {
  // The name is left out on purpose: changeError takes its snapshot without one, so comparing
  // names would report a change for a display that has a real name.
  auto geometryDiffers = [&](const SelectedDisplay& s) {
    return s.bounds != bounds || s.pixelWidth != pixelWidth || s.pixelHeight != pixelHeight ||
           s.mainDisplayID != mainDisplayID || s.rotation != rotation;
  };
  // A virtual display may be online beside others, so it only has to appear in the list. A
  // physical one must be the single display online.
  if (isVirtual) {
    if (std::find(onlineIDs.begin(), onlineIDs.end(), id) == onlineIDs.end())
      return CaptureError::displayChanged;
    if (!current || current->id != id) return CaptureError::displayChanged;
    if (geometryDiffers(*current)) return CaptureError::displayChanged;
    if (!current->isVirtual) return CaptureError::displayChanged;
    return std::nullopt;
  }
  if (onlineIDs.empty()) return CaptureError::noDisplay;
  if (onlineIDs.size() > 1) return CaptureError::multipleDisplaysUnsupported;
  if (onlineIDs.front() != id || !current || current->id != id) return CaptureError::displayChanged;
  if (geometryDiffers(*current)) return CaptureError::displayChanged;
  if (current->isVirtual) return CaptureError::displayChanged;
  return std::nullopt;
}

std::optional<DisplayPoint> SelectedDisplay::point(double x, double y) const {
  if (!std::isfinite(x) || !std::isfinite(y) || x < 0 || x > 1 || y < 0 || y > 1) return std::nullopt;
  const double w = bounds.width, h = bounds.height;
  // At least one pixel is assumed, so the divisions below never divide by zero.
  const double pw = double(std::max<std::int64_t>(pixelWidth, 1));
  const double ph = double(std::max<std::int64_t>(pixelHeight, 1));
  // The cap keeps the result one pixel inside the far edge. With a width of 1000 and 2000 pixels,
  // x = 1 gives min(1000, 999.5) = 999.5 from the left edge.
  return DisplayPoint{bounds.minX() + std::min(x * w, w - w / pw),
                      bounds.minY() + std::min(y * h, h - h / ph)};
}

json::Value SelectedDisplay::payload() const {
  json::Value p = json::Value::object();
  p["id"] = id;
  p["name"] = name;
  p["width"] = pixelWidth;
  p["height"] = pixelHeight;
  // Pixels per unit of the global space: 2880 pixels over a width of 1440 give 2. Snapshot refuses
  // a width of zero, so the divisor is positive for values it built.
  p["scale"] = double(pixelWidth) / bounds.width;
  p["isMain"] = id == mainDisplayID;
  p["rotation"] = rotation;
  p["virtual"] = isVirtual;
  p["bounds"] = {{"x", bounds.x}, {"y", bounds.y}, {"width", bounds.width}, {"height", bounds.height}};
  return p;
}

std::optional<CaptureError> SelectedDisplay::changeError(const platform::Displays& displays) const {
  std::optional<MatchedDisplayGeometry> geometry;
  // The captured pixel size stands in when a virtual display currently reports no usable mode, so
  // that alone does not count as a change. The last field is true above 1.5 pixels per unit, as
  // with 2880 over 1440.
  if (isVirtual)
    geometry = MatchedDisplayGeometry{int(pixelWidth), int(pixelHeight),
                                      bounds.width > 0 && double(pixelWidth) / bounds.width > 1.5};
  auto fresh = snapshot(displays, id, std::nullopt, geometry);
  return configurationError(onlineDisplayIDs(displays), fresh);
}

}  // namespace vorlan

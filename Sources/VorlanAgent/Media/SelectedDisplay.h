#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Displays.h"
#include "VorlanAgent/Media/CaptureError.h"
#include "VorlanAgent/Media/MatchedDisplay.h"
#include "VorlanCore/Json.h"

namespace vorlan {

// The viewer's choice of what to show: the machine's own display or a virtual display sized
// for the viewer's window.
enum class DisplayMode { matched, mac };
std::optional<DisplayMode> displayModeFromRaw(std::string_view raw);  // exact "matched" / "mac"
const char* rawValue(DisplayMode mode);

struct DisplayPoint {
  double x = 0, y = 0;
  bool operator==(const DisplayPoint&) const = default;
};

struct DisplayBounds {
  double x = 0, y = 0, width = 0, height = 0;
  double minX() const { return x; }
  double minY() const { return y; }
  bool operator==(const DisplayBounds&) const = default;
};

// The one display a session captures and injects input into, as a snapshot: a plain value,
// copied freely between threads. The static queries read the window system through the
// Displays service they are given and may run on any thread.
struct SelectedDisplay {
  std::uint32_t id = 0;
  std::string name;
  DisplayBounds bounds;  // in the global space
  std::int64_t pixelWidth = 0;
  std::int64_t pixelHeight = 0;
  std::uint32_t mainDisplayID = 0;
  double rotation = 0;  // degrees
  bool isVirtual = false;

  bool operator==(const SelectedDisplay&) const = default;

  // Absent when the display is inactive, has an empty frame, or has no usable mode and no
  // virtual geometry to take the pixel size from.
  static std::optional<SelectedDisplay> snapshot(const platform::Displays& displays, std::uint32_t id,
                                                 std::optional<std::string> name,
                                                 std::optional<MatchedDisplayGeometry> virtualGeometry);
  static std::vector<std::uint32_t> onlineDisplayIDs(const platform::Displays& displays);
  // The only identifier of the list; noDisplay for none, multipleDisplaysUnsupported for more.
  static std::optional<std::uint32_t> singleDisplayID(const std::vector<std::uint32_t>& available,
                                                      CaptureError* error);
  // The display's own name, else "Display <id>".
  static std::string nameFor(const platform::Displays& displays, std::uint32_t id);

  // Nothing while this (captured) display is unchanged, else the error to report.
  std::optional<CaptureError> configurationError(const std::vector<std::uint32_t>& onlineIDs,
                                                 const std::optional<SelectedDisplay>& current) const;
  // The viewer's normalised position (each 0…1 inclusive) in the global space; a position of 1
  // lands on the last pixel. Absent outside the range or for a non-finite coordinate.
  std::optional<DisplayPoint> point(double x, double y) const;
  // The "selectedDisplay" object of "capture.status".
  json::Value payload() const;

  // Whether this display is still the one that was captured: a fresh snapshot of the same
  // identifier (with the virtual geometry for a virtual display) shows no configuration error.
  bool isCurrent(const platform::Displays& displays) const { return !changeError(displays); }
  // The same check, with the error it finds.
  std::optional<CaptureError> changeError(const platform::Displays& displays) const;
};

}  // namespace vorlan

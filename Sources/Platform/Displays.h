#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorlan::platform {

// Vendor number of the virtual displays our display host creates ("VL").
inline constexpr std::uint16_t kVirtualDisplayVendor = 0x564C;

// One display as the window system reports it at the moment of the query.
struct DisplayInfo {
  std::uint32_t id = 0;
  std::string name;              // the monitor's own name (EDID), else the connector's name
  bool active = false;           // shows a picture: has a mode and a place on the screen
  double x = 0, y = 0;           // top-left corner in the global (root window) space
  double width = 0, height = 0;  // extent in the global space
  int pixelWidth = 0;            // pixel size of the current mode as placed (rotation applied);
  int pixelHeight = 0;           //   0 when the display has no mode
  double rotation = 0;           // degrees: 0, 90, 180 or 270
  std::uint16_t vendor = 0;      // EDID manufacturer number, kVirtualDisplayVendor for ours, 0 unknown
  bool operator==(const DisplayInfo&) const = default;
};

// The displays of the local window system. Every method may be called on any thread and
// answers from a fresh query; a query that fails gives an empty list or absent, never an
// exception. Change listeners run on the implementation's own watcher thread and must not
// block; after removeChangeListener returns, that listener is not called again.
class Displays {
 public:
  virtual ~Displays() = default;

  // Identifiers of all displays that are connected (active or not), in the system's order.
  virtual std::vector<std::uint32_t> onlineDisplayIDs() const = 0;
  // The display with this identifier, or absent when it is not online.
  virtual std::optional<DisplayInfo> display(std::uint32_t id) const = 0;
  // The main (primary) display's identifier; 0 when there is none.
  virtual std::uint32_t mainDisplayID() const = 0;

  // Called after any change of outputs, modes, placement or the primary display.
  virtual int addChangeListener(std::function<void()> listener) = 0;
  virtual void removeChangeListener(int token) = 0;
};

}  // namespace vorlan::platform

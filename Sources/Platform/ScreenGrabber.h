#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorlan::platform {

// A rectangle of whole pixels; empty when either side is not positive.
struct PixelRect {
  int x = 0, y = 0, width = 0, height = 0;

  bool empty() const { return width <= 0 || height <= 0; }
  std::int64_t area() const { return empty() ? 0 : std::int64_t(width) * height; }
  int right() const { return x + width; }
  int bottom() const { return y + height; }
  PixelRect intersected(const PixelRect& o) const {
    int l = std::max(x, o.x), t = std::max(y, o.y);
    int r = std::min(right(), o.right()), b = std::min(bottom(), o.bottom());
    return r > l && b > t ? PixelRect{l, t, r - l, b - t} : PixelRect{};
  }
  bool intersects(const PixelRect& o) const { return !intersected(o).empty(); }
  // The smallest rectangle holding both.
  PixelRect united(const PixelRect& o) const {
    int l = std::min(x, o.x), t = std::min(y, o.y);
    return {l, t, std::max(right(), o.right()) - l, std::max(bottom(), o.bottom()) - t};
  }
  bool operator==(const PixelRect&) const = default;
};

// Pixel memory (32-bit B G R X in memory order) that the grabber can fill directly, in shared
// memory with the display server where it can. Owned by the caller; must not outlive the
// grabber that made it. Written only by grab() and by its owner.
class GrabBuffer {
 public:
  virtual ~GrabBuffer() = default;
  virtual std::uint8_t* data() = 0;
  virtual int stride() const = 0;  // bytes per row
  virtual int width() const = 0;
  virtual int height() const = 0;
};

// The pointer's image: premultiplied 0xAARRGGBB words, row after row, width × height.
struct CursorImage {
  int width = 0, height = 0;
  int hotX = 0, hotY = 0;
  std::uint64_t serial = 0;  // changes whenever the image changes
  std::vector<std::uint32_t> pixels;
};

// A top-level window as the window system stacks it.
struct WindowInfo {
  std::uint32_t id = 0;
  std::optional<std::string> title;  // UTF-8; absent when the window has none
  std::optional<std::int64_t> pid;   // of the owning process, when the window says
  PixelRect frame;                   // in the global space
};

enum class ScreenPowerState { on, blank };

// Reads the screen: pixels of any global rectangle, what changed, the pointer and the window
// stack. Thread-safe (calls are serialised inside); blocking calls take a server round trip.
// Failures are answers (false, empty, absent); nothing throws and no server error ends the
// process.
class ScreenGrabber {
 public:
  virtual ~ScreenGrabber() = default;

  // The whole screen (root window) in the global space.
  virtual PixelRect screenBounds() = 0;
  // A buffer of that size, or null when no memory could be had.
  virtual std::unique_ptr<GrabBuffer> allocateBuffer(int width, int height) = 0;
  // Copies the global rectangle `area` into `into` with its top-left corner at (intoX, intoY).
  // False when the area is not on the screen or does not fit the buffer; the buffer may then
  // hold part of the area.
  virtual bool grab(GrabBuffer& into, const PixelRect& area, int intoX, int intoY) = 0;
  // Rectangles (global space) that changed since the previous call. The first call reports the
  // whole screen. Drawing while the call runs may show only within a rectangle it returns:
  // areas grabbed after the call hold it.
  virtual std::vector<PixelRect> takeDamage() = 0;
  // Pointer position in the global space, absent when it cannot be read.
  virtual std::optional<std::pair<int, int>> pointerPosition() = 0;
  // The current pointer image; the same object while its serial stays the same. Null when
  // the server cannot tell.
  virtual std::shared_ptr<const CursorImage> cursorImage() = 0;
  // Viewable top-level windows, bottom to top.
  virtual std::vector<WindowInfo> windows() = 0;
  // Blank while a screen saver or display power saving hides the picture.
  virtual ScreenPowerState powerState() = 0;

  enum class Wait { changed, timedOut, unsupported };
  // Waits up to `timeoutMs` for the server to report a change (damage, a new pointer image, a
  // new screen size) that takeDamage() or cursorImage() would show, reported since the last
  // call or since takeDamage(); every further drawing request is reported again. Pointer
  // motion is not reported. A change read by another caller meanwhile may only show at the
  // time-out.
  virtual Wait waitForChange(int timeoutMs) {
    (void)timeoutMs;
    return Wait::unsupported;
  }
  // Ends the waitForChange() running on another thread at once (timed out), or else the next
  // one to start. For stop and configuration requests during a long wait.
  virtual void interruptWait() {}
};

}  // namespace vorlan::platform

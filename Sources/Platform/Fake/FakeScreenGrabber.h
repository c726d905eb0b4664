#pragma once

#include <mutex>
#include <vector>

#include "Platform/ScreenGrabber.h"

namespace vorlan::platform {

// An in-memory screen: tests paint rectangles (which are reported as damage), move the
// pointer, set its image, stack windows and blank the screen. Counts the pixels grabbed, so a
// test can show that an unchanged screen costs nothing. Thread-safe.
class FakeScreenGrabber final : public ScreenGrabber {
 public:
  FakeScreenGrabber(int width, int height, std::uint32_t fill = 0xff000000);

  PixelRect screenBounds() override;
  std::unique_ptr<GrabBuffer> allocateBuffer(int width, int height) override;
  bool grab(GrabBuffer& into, const PixelRect& area, int intoX, int intoY) override;
  std::vector<PixelRect> takeDamage() override;
  std::optional<std::pair<int, int>> pointerPosition() override;
  std::shared_ptr<const CursorImage> cursorImage() override;
  std::vector<WindowInfo> windows() override;
  ScreenPowerState powerState() override;

  // Fills a rectangle with one 0xAARRGGBB colour and reports it as damage.
  void paint(const PixelRect& rect, std::uint32_t argb);
  // Changes pixels without reporting damage (what a broken damage source would do).
  void paintSilently(const PixelRect& rect, std::uint32_t argb);
  std::uint32_t pixel(int x, int y) const;
  void setPointer(std::optional<std::pair<int, int>> position);
  void setCursor(std::shared_ptr<const CursorImage> image);
  void setWindows(std::vector<WindowInfo> windows);
  void setPowerState(ScreenPowerState state);
  // Shrinks the screen, so grabs beyond it fail.
  void resize(int width, int height);

  std::uint64_t grabbedPixels() const;
  int grabCalls() const;
  int windowQueries() const;

 private:
  mutable std::mutex mutex_;
  int width_, height_;
  std::vector<std::uint32_t> pixels_;
  std::vector<PixelRect> damage_;
  bool first_ = true;
  std::optional<std::pair<int, int>> pointer_;
  std::shared_ptr<const CursorImage> cursor_;
  std::vector<WindowInfo> windows_;
  ScreenPowerState power_ = ScreenPowerState::on;
  std::uint64_t grabbedPixels_ = 0;
  int grabCalls_ = 0;
  int windowQueries_ = 0;
};

}  // namespace vorlan::platform

#pragma once

#include <memory>
#include <mutex>

#include "Platform/CursorImages.h"
#include "Platform/ScreenGrabber.h"

namespace vorlan::platform {

// The pointer image from the X server (XFixes, through the screen grabber), encoded as PNG
// with QImage. X11 has no logical points: one pixel is one point. The PNG is kept while the
// image's serial stays the same. Thread-safe.
class X11CursorImages final : public CursorImages {
 public:
  explicit X11CursorImages(std::shared_ptr<ScreenGrabber> grabber);
  std::optional<CursorPicture> current() override;

  // PNG bytes of premultiplied 0xAARRGGBB pixels; empty on failure.
  static std::vector<std::uint8_t> encodePNG(const CursorImage& image);

 private:
  std::shared_ptr<ScreenGrabber> grabber_;
  std::mutex mutex_;
  std::shared_ptr<const CursorImage> last_;
  std::optional<CursorPicture> lastPicture_;
};

}  // namespace vorlan::platform

#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace vorlan::platform {

// The pointer's current image, ready to send: PNG bytes at the image's full pixel size,
// its size in points (logical units of the screen) and its hot spot in points.
struct CursorPicture {
  std::vector<std::uint8_t> png;
  int pixelWidth = 0, pixelHeight = 0;
  double pointWidth = 0, pointHeight = 0;
  double hotX = 0, hotY = 0;
};

// Reads the pointer image the window system shows. Thread-safe; a read takes a server round
// trip (the PNG is cached while the image stays the same). Absent when the image cannot be
// read or encoded.
class CursorImages {
 public:
  virtual ~CursorImages() = default;
  virtual std::optional<CursorPicture> current() = 0;
};

}  // namespace vorlan::platform

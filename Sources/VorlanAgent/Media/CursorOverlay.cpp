/*
 * Blends a premultiplied cursor image into a picture in place. The cursor's rectangle is placed by
 * its hot spot, cut to the picture and the clip, and blended pixel by pixel.
 */
#include "VorlanAgent/Media/CursorOverlay.h"

namespace vorlan {

using platform::PixelRect;

PixelRect cursorRect(const platform::CursorImage& cursor, int x, int y) {
  return {x - cursor.hotX, y - cursor.hotY, cursor.width, cursor.height};
}

PixelRect drawCursor(std::uint8_t* pixels, int stride, int width, int height,
                     const platform::CursorImage& cursor, int x, int y, const PixelRect& clip) {
  // A pixel buffer shorter than the stated size is refused, as the loop would read past its end.
  if (cursor.width <= 0 || cursor.height <= 0 ||
      cursor.pixels.size() < size_t(cursor.width) * size_t(cursor.height))
    return {};
  const PixelRect full = cursorRect(cursor, x, y);
  const PixelRect area = full.intersected({0, 0, width, height}).intersected(clip);
  for (int row = area.y; row < area.bottom(); ++row) {
    std::uint8_t* dst = pixels + size_t(row) * stride + size_t(area.x) * 4;
    // Skips the cursor's cut-off part: with its left edge at -3, each row starts at source column
    // 3.
    const std::uint32_t* src = cursor.pixels.data() + size_t(row - full.y) * cursor.width + (area.x - full.x);
    for (int col = 0; col < area.width; ++col, dst += 4) {
      const std::uint32_t p = src[col];
      const std::uint32_t a = p >> 24;
      if (a == 0 && (p & 0xffffff) == 0) continue;
      const std::uint32_t keep = 255 - a;
      // Premultiplied "over": source + destination × (1 − alpha), rounded; clamped for images
      // whose colour exceeds their alpha.
      auto over = [keep](std::uint32_t s, std::uint8_t d) {
        // Source 100 with alpha 128 over 200 gives 100 + (200 × 127 + 127) / 255 = 200.
        std::uint32_t v = s + (d * keep + 127) / 255;
        return std::uint8_t(v > 255 ? 255 : v);
      };
      dst[0] = over(p & 0xff, dst[0]);
      dst[1] = over((p >> 8) & 0xff, dst[1]);
      dst[2] = over((p >> 16) & 0xff, dst[2]);
    }
  }
  // Cut to the picture but not to `clip`, so the result can be larger than the area drawn.
  return full.intersected({0, 0, width, height});
}

}  // namespace vorlan

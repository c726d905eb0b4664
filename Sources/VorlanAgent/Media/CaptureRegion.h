#pragma once

#include <vector>

#include "Platform/ScreenGrabber.h"

namespace vorlan {

// A set of pixels kept as a short list of rectangles inside fixed bounds. Rectangles may
// overlap; when the list grows long it is folded into its bounding box, which only ever
// makes the region larger (the safe direction for damage).
class CaptureRegion {
 public:
  explicit CaptureRegion(platform::PixelRect bounds = {}) : bounds_(bounds) {}

  void add(const platform::PixelRect& rect);
  void add(const CaptureRegion& other);
  void addAll() { rects_.assign(1, bounds_); }
  void clear() { rects_.clear(); }
  bool empty() const { return rects_.empty(); }
  bool intersects(const platform::PixelRect& rect) const;
  const std::vector<platform::PixelRect>& rects() const { return rects_; }
  const platform::PixelRect& bounds() const { return bounds_; }
  platform::PixelRect boundingBox() const;

  static constexpr size_t kMaxRects = 24;

 private:
  platform::PixelRect bounds_;
  std::vector<platform::PixelRect> rects_;
};

// The parts of `rect` not covered by `hole` (at most four rectangles).
std::vector<platform::PixelRect> subtractRect(const platform::PixelRect& rect,
                                              const platform::PixelRect& hole);

// Maps a rectangle of a source of size (sw, sh) onto a picture of size (dw, dh), widened by one
// pixel on each side for the scaler's filter and, with `evenAligned`, to even coordinates as
// 4:2:0 chroma needs. Clipped to the picture.
platform::PixelRect scaleRect(const platform::PixelRect& rect, int sw, int sh, int dw, int dh,
                              bool evenAligned);

}  // namespace vorlan

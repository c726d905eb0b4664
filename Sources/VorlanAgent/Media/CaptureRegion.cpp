/*
 * Tracks changed pixels as a short rectangle list and supplies the geometry for cutting a
 * rectangle out of another and for scaling one to the output picture. Each added rectangle is
 * clipped, dropped if already covered, and otherwise replaces those it covers.
 */
#include "VorlanAgent/Media/CaptureRegion.h"

#include <algorithm>
#include <cmath>

namespace vorlan {

using platform::PixelRect;

namespace {
// Shared edges count as inside, so a rectangle contains its equal and adding a duplicate changes
// nothing.
bool contains(const PixelRect& outer, const PixelRect& inner) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.right() <= outer.right() &&
         inner.bottom() <= outer.bottom();
}
}  // namespace

void CaptureRegion::add(const PixelRect& rect) {
  PixelRect r = rect.intersected(bounds_);
  if (r.empty()) return;
  for (const auto& existing : rects_)
    if (contains(existing, r)) return;
  rects_.erase(
      std::remove_if(rects_.begin(), rects_.end(), [&](const PixelRect& e) { return contains(r, e); }),
      rects_.end());
  rects_.push_back(r);
  // The 25th rectangle folds the list into one, which bounds the cost of the linear scans above.
  if (rects_.size() > kMaxRects) rects_.assign(1, boundingBox());
}

void CaptureRegion::add(const CaptureRegion& other) {
  for (const auto& r : other.rects_) add(r);
}

bool CaptureRegion::intersects(const PixelRect& rect) const {
  return std::any_of(rects_.begin(), rects_.end(), [&](const PixelRect& r) { return r.intersects(rect); });
}

PixelRect CaptureRegion::boundingBox() const {
  if (rects_.empty()) return {};
  PixelRect box = rects_.front();
  for (const auto& r : rects_) box = box.united(r);
  return box;
}

// The strips above and below span the full width, and the side strips only the hole's height, so
// the parts never overlap. Cutting {2, 3, 4, 5} from {0, 0, 10, 10} leaves {0, 0, 10, 3}, {0, 8,
// 10, 2}, {0, 3, 2, 5} and {6, 3, 4, 5}: 80 pixels, which is 100 less the hole's 20.
std::vector<PixelRect> subtractRect(const PixelRect& rect, const PixelRect& hole) {
  PixelRect h = rect.intersected(hole);
  if (h.empty()) return rect.empty() ? std::vector<PixelRect>{} : std::vector<PixelRect>{rect};
  std::vector<PixelRect> out;
  if (h.y > rect.y) out.push_back({rect.x, rect.y, rect.width, h.y - rect.y});
  if (h.bottom() < rect.bottom()) out.push_back({rect.x, h.bottom(), rect.width, rect.bottom() - h.bottom()});
  if (h.x > rect.x) out.push_back({rect.x, h.y, h.x - rect.x, h.height});
  if (h.right() < rect.right()) out.push_back({h.right(), h.y, rect.right() - h.right(), h.height});
  return out;
}

PixelRect scaleRect(const PixelRect& rect, int sw, int sh, int dw, int dh, bool evenAligned) {
  if (rect.empty() || sw <= 0 || sh <= 0) return {};
  const double fx = double(dw) / sw, fy = double(dh) / sh;
  // Edges round outward before widening. At half scale, x from 13 to 23 maps to 6.5 and 11.5,
  // becomes 5 to 13, and with even alignment 4 to 14.
  int l = int(std::floor(rect.x * fx)) - 1, t = int(std::floor(rect.y * fy)) - 1;
  int r = int(std::ceil(rect.right() * fx)) + 1, b = int(std::ceil(rect.bottom() * fy)) + 1;
  if (evenAligned) {
    l &= ~1, t &= ~1;
    r += r & 1, b += b & 1;
  }
  return PixelRect{l, t, r - l, b - t}.intersected({0, 0, dw, dh});
}

}  // namespace vorlan

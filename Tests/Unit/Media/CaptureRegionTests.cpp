/*
 * Checks the rectangle arithmetic behind capture regions and the blending of a cursor into a BGRA
 * picture. Regions and subtracted pieces are compared as exact lists and also by counting pixels,
 * which catches overlaps and gaps. The cursor tests draw into small uniform pictures, so a stray
 * write shows up as a changed byte.
 */
#include "VorlanAgent/Media/CaptureRegion.h"

#include <gtest/gtest.h>

#include "VorlanAgent/Media/CursorOverlay.h"

namespace vorlan {
namespace {

using platform::CursorImage;
using platform::PixelRect;

// Probes each pixel with a 1x1 rectangle, so a pixel held by several rectangles still counts once.
std::int64_t coveredArea(const CaptureRegion& r, const PixelRect& bounds) {
  std::int64_t n = 0;
  for (int y = bounds.y; y < bounds.bottom(); ++y)
    for (int x = bounds.x; x < bounds.right(); ++x) n += r.intersects({x, y, 1, 1}) ? 1 : 0;
  return n;
}

TEST(CaptureRegion, ClipsMergesContainedRectsAndFoldsLongLists) {
  CaptureRegion r({0, 0, 100, 100});
  r.add({-10, -10, 20, 20});
  EXPECT_EQ(r.rects(), (std::vector<PixelRect>{{0, 0, 10, 10}}));
  r.add({2, 2, 3, 3});  // inside: nothing new
  EXPECT_EQ(r.rects().size(), 1u);
  r.add({0, 0, 50, 50});  // covers the first
  EXPECT_EQ(r.rects(), (std::vector<PixelRect>{{0, 0, 50, 50}}));
  r.add({200, 200, 5, 5});  // outside the bounds
  EXPECT_EQ(r.rects().size(), 1u);

  CaptureRegion many({0, 0, 1000, 10});
  // The forty rectangles lie 15 pixels apart and none contains another, so dropping contained ones
  // cannot shorten this list. The probe at (i * 20 + 4, 4) is the last pixel of each.
  for (int i = 0; i < 40; ++i) many.add({i * 20, 0, 5, 5});
  EXPECT_LE(many.rects().size(), CaptureRegion::kMaxRects);
  // Folding only ever grows the region: every original pixel is still in it.
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(many.intersects({i * 20 + 4, 4, 1, 1}));
}

TEST(CaptureRegion, SubtractLeavesExactlyTheUncoveredPixels) {
  struct Case {
    // The hole may reach past the rectangle, and only the shared part is removed: {0, 8, 10, 10}
    // takes rows 8 and 9, which leaves 80 pixels.
    PixelRect rect, hole;
    std::int64_t remaining;
  } cases[] = {
      {{0, 0, 10, 10}, {3, 3, 4, 4}, 100 - 16}, {{0, 0, 10, 10}, {-5, -5, 30, 30}, 0},
      {{0, 0, 10, 10}, {20, 20, 5, 5}, 100},    {{0, 0, 10, 10}, {5, 0, 10, 10}, 50},
      {{0, 0, 10, 10}, {0, 8, 10, 10}, 80},
  };
  for (const auto& c : cases) {
    auto parts = subtractRect(c.rect, c.hole);
    CaptureRegion region({-50, -50, 200, 200});
    std::int64_t sum = 0;
    for (const auto& p : parts) {
      EXPECT_FALSE(p.intersects(c.hole));
      sum += p.area();
      region.add(p);
    }
    // The sum would count an overlap twice, while coveredArea counts it once.
    EXPECT_EQ(sum, c.remaining);  // the pieces do not overlap
    EXPECT_EQ(coveredArea(region, c.rect), c.remaining);
  }
}

TEST(CaptureRegion, ScaledRectsCoverTheSourceAndAlignForChroma) {
  // Halving 100..110 gives 50..55, and a margin of one pixel on each side gives 49..56, so 7 wide.
  // With even set, the edges move outwards to 48..56. In the last case 1998..2000 grows to
  // 1997..2001, is cut at 2000 and evened to 1996.
  struct Case {
    PixelRect rect;
    int sw, sh, dw, dh;
    bool even;
    PixelRect expected;
  } cases[] = {
      {{100, 100, 10, 10}, 1000, 1000, 500, 500, false, {49, 49, 7, 7}},
      {{100, 100, 10, 10}, 1000, 1000, 500, 500, true, {48, 48, 8, 8}},
      {{0, 0, 1000, 1000}, 1000, 1000, 500, 500, true, {0, 0, 500, 500}},
      {{999, 999, 1, 1}, 1000, 1000, 2000, 2000, true, {1996, 1996, 4, 4}},
  };
  for (const auto& c : cases) EXPECT_EQ(scaleRect(c.rect, c.sw, c.sh, c.dw, c.dh, c.even), c.expected);
}

TEST(CursorOverlay, BlendsPremultipliedPixelsAtTheHotSpot) {
  CursorImage cursor;
  cursor.width = 2, cursor.height = 1, cursor.hotX = 1, cursor.hotY = 0;
  cursor.pixels = {0xff0000ff, 0x80400000};  // opaque blue; half-transparent dark red (premultiplied)
  std::vector<std::uint8_t> picture(4 * 4 * 4, 200);
  // The hot spot is taken off the position: (2 - 1, 1 - 0) puts the left pixel at (1, 1). The
  // stride of 16 is 4 pixels of 4 bytes.
  const PixelRect covered = drawCursor(picture.data(), 16, 4, 4, cursor, 2, 1, {0, 0, 4, 4});
  EXPECT_EQ(covered, (PixelRect{1, 1, 2, 1}));
  const std::uint8_t* blue = &picture[(1 * 4 + 1) * 4];
  EXPECT_EQ(blue[0], 255);
  EXPECT_EQ(blue[1], 0);
  EXPECT_EQ(blue[2], 0);
  const std::uint8_t* red = &picture[(1 * 4 + 2) * 4];
  EXPECT_EQ(red[0], 100);  // 0 + 200 × 127/255, rounded
  EXPECT_EQ(red[1], 100);
  EXPECT_EQ(red[2], 0x40 + 100);
  EXPECT_EQ(picture[(1 * 4 + 3) * 4], 200) << "pixels beside the cursor are untouched";

  // Outside the clip nothing is drawn.
  std::vector<std::uint8_t> other(4 * 4 * 4, 200);
  // The clip leaves column 3, and the cursor covers columns 1 and 2.
  drawCursor(other.data(), 16, 4, 4, cursor, 2, 1, {3, 0, 1, 4});
  EXPECT_EQ(other, std::vector<std::uint8_t>(4 * 4 * 4, 200));
}

TEST(CursorOverlay, IgnoresBrokenImagesAndCursorsOffThePicture) {
  CursorImage broken;
  // The size promises 16 pixels but the list is empty, so the drawing must compare the two before
  // it reads.
  broken.width = 4, broken.height = 4;  // no pixels
  std::vector<std::uint8_t> picture(16 * 4, 9);
  EXPECT_TRUE(drawCursor(picture.data(), 16, 4, 4, broken, 1, 1, {0, 0, 4, 4}).empty());
  CursorImage dot;
  dot.width = dot.height = 1;
  dot.pixels = {0xffffffff};
  EXPECT_TRUE(drawCursor(picture.data(), 16, 4, 4, dot, 10, 10, {0, 0, 4, 4}).empty());
  EXPECT_EQ(picture, std::vector<std::uint8_t>(16 * 4, 9));
}

}  // namespace
}  // namespace vorlan

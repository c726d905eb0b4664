/*
 * Checks the conversion of BGRA pixels into three full-size planes against known colours, a
 * floating-point reference and the converter itself. The static bgraToI444Rows is the baseline; a
 * ColorConversion object, which splits the rows into bands, must match it byte for byte. Another
 * overload converts only given areas and must leave the planes as a whole conversion would. Random
 * pictures use fixed seeds, so a failure can be repeated.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "VorlanAgent/Media/ColorConversion.h"

namespace vorlan {
namespace {

// Holds unrounded values, so that a test can measure how far the converted bytes are from the
// exact result.
struct Yuv {
  double y, u, v;
};

// BT.709 with 8-bit video range, from the definition.
Yuv reference(int r, int g, int b) {
  // The divisors are 2 * (1 - 0.0722) and 2 * (1 - 0.2126); they bring the colour differences to
  // at most one half either way. For pure blue, b - luma is 236.6, the quotient is 0.5, and u
  // becomes 128 + 112 = 240.
  double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return {16 + 219 * luma / 255, 128 + 224 * (b - luma) / 1.8556 / 255,
          128 + 224 * (r - luma) / 1.5748 / 255};
}

// One BGRA picture with its three output planes. No plane is subsampled, so each holds width *
// height bytes and its stride is the width.
struct Picture {
  int width, height;
  std::vector<std::uint8_t> bgra, y, u, v;
  Picture(int w, int h) : width(w), height(h), bgra(w * h * 4 + 4), y(w * h), u(w * h), v(w * h) {}
  // The pointers lead into this picture's own vectors. A copied picture needs its own planes()
  // call, or the conversion would write into the original.
  ColorConversion::Planes planes() { return {y.data(), width, u.data(), width, v.data(), width}; }
};

TEST(ColorConversion, KnownColours) {
  struct Case {
    const char* name;
    int r, g, b;
    int y, u, v;
  };
  // Greys have no colour difference and give 128 twice. For red, y is 16 + 219 * 0.2126 = 62.6,
  // rounded to 63, and u is 128 - 25.7 = 102.3, rounded to 102.
  const Case cases[] = {
      {"black", 0, 0, 0, 16, 128, 128},       {"white", 255, 255, 255, 235, 128, 128},
      {"grey", 128, 128, 128, 126, 128, 128}, {"red", 255, 0, 0, 63, 102, 240},
      {"green", 0, 255, 0, 173, 42, 26},      {"blue", 0, 0, 255, 32, 240, 118},
  };
  Picture p(std::size(cases), 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Bytes lie in the order blue, green, red; the fourth does not enter the expected values.
    p.bgra[4 * i] = cases[i].b, p.bgra[4 * i + 1] = cases[i].g, p.bgra[4 * i + 2] = cases[i].r,
               p.bgra[4 * i + 3] = 0;
  }
  ColorConversion::bgraToI444Rows(p.bgra.data(), p.width * 4, p.width, 1, p.planes());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(p.y[i], cases[i].y) << cases[i].name;
    EXPECT_EQ(p.u[i], cases[i].u) << cases[i].name;
    EXPECT_EQ(p.v[i], cases[i].v) << cases[i].name;
  }
}

TEST(ColorConversion, EveryPixelWithinRoundingOfTheDefinition) {
  // Odd width so vector code and its scalar tail both run.
  Picture p(1021, 97);
  std::mt19937 random(7);
  // The fourth byte of each pixel is random too. The reference ignores it, so a converter that
  // used it would fail here.
  for (auto& byte : p.bgra) byte = static_cast<std::uint8_t>(random());
  ColorConversion::bgraToI444Rows(p.bgra.data(), p.width * 4, p.width, p.height, p.planes());
  double worst = 0;
  for (int i = 0; i < p.width * p.height; ++i) {
    Yuv want = reference(p.bgra[4 * i + 2], p.bgra[4 * i + 1], p.bgra[4 * i]);
    worst =
        std::max({worst, std::abs(p.y[i] - want.y), std::abs(p.u[i] - want.u), std::abs(p.v[i] - want.v)});
  }
  // Perfect rounding is off by up to 0.5; the remaining 0.1 is room for inexact arithmetic in the
  // converter.
  EXPECT_LT(worst, 0.6);
}

TEST(ColorConversion, BandsGiveTheSameResultAsOneThread) {
  struct Case {
    int bands, width, height;
  };
  // Includes heights that do not divide evenly, such as 7 rows in 3 bands, and pictures with fewer
  // rows than bands, such as 1 row in 4.
  const Case cases[] = {{2, 64, 33}, {3, 17, 7}, {4, 8, 1}, {4, 640, 360}, {4, 3, 3}};
  for (const auto& c : cases) {
    Picture single(c.width, c.height), banded(c.width, c.height);
    std::mt19937 random(c.width * 31 + c.height);
    for (auto& byte : single.bgra) byte = static_cast<std::uint8_t>(random());
    banded.bgra = single.bgra;
    ColorConversion::bgraToI444Rows(single.bgra.data(), c.width * 4, c.width, c.height, single.planes());
    ColorConversion conversion(c.bands);
    EXPECT_EQ(conversion.bands(), c.bands);
    for (int round = 0; round < 3; ++round) {  // the workers serve more than one picture
      // Converted luma is at least 16, so a row that a band left out in this round stays 0 and
      // shows as a difference.
      std::fill(banded.y.begin(), banded.y.end(), 0);
      conversion.bgraToI444(banded.bgra.data(), c.width * 4, c.width, c.height, banded.planes());
      SCOPED_TRACE(std::to_string(c.bands) + " bands, " + std::to_string(c.width) + "x" +
                   std::to_string(c.height));
      EXPECT_EQ(banded.y, single.y);
      EXPECT_EQ(banded.u, single.u);
      EXPECT_EQ(banded.v, single.v);
    }
  }
}

TEST(ColorConversion, RespectsStrides) {
  // Five pixels fill 20 of 32 source bytes, and 5 of 8 bytes in each destination row; the rest is
  // padding.
  const int width = 5, height = 3, srcStride = 32, dstStride = 8;
  std::vector<std::uint8_t> bgra(srcStride * height, 0xee);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      bgra[y * srcStride + 4 * x] = bgra[y * srcStride + 4 * x + 1] = bgra[y * srcStride + 4 * x + 2] = 0;
  // Black gives 16 or 128, so a 1 that is still there proves that the byte was not written.
  std::vector<std::uint8_t> Y(dstStride * height, 1), U(dstStride * height, 1), V(dstStride * height, 1);
  ColorConversion(2).bgraToI444(bgra.data(), srcStride, width, height,
                                {Y.data(), dstStride, U.data(), dstStride, V.data(), dstStride});
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < dstStride; ++x) {
      bool inside = x < width;
      EXPECT_EQ(Y[y * dstStride + x], inside ? 16 : 1) << x << "," << y;
      EXPECT_EQ(U[y * dstStride + x], inside ? 128 : 1) << x << "," << y;
    }
  }
}

// A picture converted once, then changed in some areas and converted only there, must equal
// the changed picture converted whole; pixels outside the areas are not touched.
TEST(ColorConversion, ConvertingOnlyChangedAreasMatchesAWholeConversion) {
  using Area = ColorConversion::Area;
  struct Case {
    const char* name;
    int width, height;
    std::vector<Area> areas;
  };
  // The areas may overlap, hang over an edge, lie wholly outside or have no or negative size; the
  // converter has to clip them itself.
  const Case cases[] = {
      {"one inside", 64, 48, {{10, 7, 9, 5}}},
      {"one pixel", 64, 48, {{63, 47, 1, 1}}},
      {"at the edges", 64, 48, {{0, 0, 64, 1}, {0, 47, 64, 1}, {0, 0, 1, 48}, {63, 0, 1, 48}}},
      {"overlapping", 64, 48, {{5, 5, 20, 20}, {15, 15, 20, 20}}},
      {"partly outside", 64, 48, {{-8, -8, 16, 16}, {60, 40, 30, 30}}},
      {"wholly outside or empty", 64, 48, {{70, 0, 5, 5}, {0, 50, 5, 5}, {3, 3, 0, 9}, {3, 3, 9, -1}}},
      {"large (bands)", 1600, 900, {{0, 100, 1600, 700}, {7, 3, 11, 13}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(7);
    Picture before(c.width, c.height), after(c.width, c.height);
    for (auto& b : before.bgra) b = static_cast<std::uint8_t>(random());
    after.bgra = before.bgra;
    // Changes pixels only within the clipped areas, so the planes of the old picture stay correct
    // everywhere else.
    for (const Area& a : c.areas)
      for (int y = std::max(a.y, 0); y < std::min(a.y + a.height, c.height); ++y)
        for (int x = std::max(a.x, 0); x < std::min(a.x + a.width, c.width); ++x)
          for (int k = 0; k < 3; ++k)
            after.bgra[(y * c.width + x) * 4 + k] = static_cast<std::uint8_t>(random());

    ColorConversion conversion(ColorConversion::bandsFor(std::int64_t(c.width) * c.height));
    // Must run before the partial conversion, which starts from these planes.
    conversion.bgraToI444(before.bgra.data(), c.width * 4, c.width, c.height, before.planes());
    Picture whole = after;
    conversion.bgraToI444(whole.bgra.data(), c.width * 4, c.width, c.height, whole.planes());

    Picture partial = after;
    // New pixels with the old planes: only the areas given to the converter can bring them up to
    // date.
    partial.y = before.y, partial.u = before.u, partial.v = before.v;
    // The returned count adds up the clipped areas one by one, so shared pixels count twice. The
    // two overlapping 20 x 20 areas give 800 although they cover 700 pixels. In "partly outside",
    // 8 x 8 and 4 x 8 remain, 96 in total.
    std::int64_t expected = 0;
    for (const Area& a : c.areas) {
      const int w = std::min(a.x + a.width, c.width) - std::max(a.x, 0);
      const int h = std::min(a.y + a.height, c.height) - std::max(a.y, 0);
      if (w > 0 && h > 0) expected += std::int64_t(w) * h;
    }
    EXPECT_EQ(
        conversion.bgraToI444(partial.bgra.data(), c.width * 4, c.width, c.height, c.areas, partial.planes()),
        expected);
    EXPECT_EQ(partial.y, whole.y);
    EXPECT_EQ(partial.u, whole.u);
    EXPECT_EQ(partial.v, whole.v);
  }
}

}  // namespace
}  // namespace vorlan

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "VorlanAgent/Media/ColorConversion.h"

namespace vorlan {
namespace {

struct Yuv {
  double y, u, v;
};

// BT.709 with 8-bit video range, from the definition.
Yuv reference(int r, int g, int b) {
  double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return {16 + 219 * luma / 255, 128 + 224 * (b - luma) / 1.8556 / 255,
          128 + 224 * (r - luma) / 1.5748 / 255};
}

struct Picture {
  int width, height;
  std::vector<std::uint8_t> bgra, y, u, v;
  Picture(int w, int h) : width(w), height(h), bgra(w * h * 4 + 4), y(w * h), u(w * h), v(w * h) {}
  ColorConversion::Planes planes() { return {y.data(), width, u.data(), width, v.data(), width}; }
};

TEST(ColorConversion, KnownColours) {
  struct Case {
    const char* name;
    int r, g, b;
    int y, u, v;
  };
  const Case cases[] = {
      {"black", 0, 0, 0, 16, 128, 128},       {"white", 255, 255, 255, 235, 128, 128},
      {"grey", 128, 128, 128, 126, 128, 128}, {"red", 255, 0, 0, 63, 102, 240},
      {"green", 0, 255, 0, 173, 42, 26},      {"blue", 0, 0, 255, 32, 240, 118},
  };
  Picture p(std::size(cases), 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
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
  for (auto& byte : p.bgra) byte = static_cast<std::uint8_t>(random());
  ColorConversion::bgraToI444Rows(p.bgra.data(), p.width * 4, p.width, p.height, p.planes());
  double worst = 0;
  for (int i = 0; i < p.width * p.height; ++i) {
    Yuv want = reference(p.bgra[4 * i + 2], p.bgra[4 * i + 1], p.bgra[4 * i]);
    worst =
        std::max({worst, std::abs(p.y[i] - want.y), std::abs(p.u[i] - want.u), std::abs(p.v[i] - want.v)});
  }
  EXPECT_LT(worst, 0.6);
}

TEST(ColorConversion, BandsGiveTheSameResultAsOneThread) {
  struct Case {
    int bands, width, height;
  };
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
  const int width = 5, height = 3, srcStride = 32, dstStride = 8;
  std::vector<std::uint8_t> bgra(srcStride * height, 0xee);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      bgra[y * srcStride + 4 * x] = bgra[y * srcStride + 4 * x + 1] = bgra[y * srcStride + 4 * x + 2] = 0;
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

}  // namespace
}  // namespace vorlan

/*
 * Checks how loosely typed values become settings: the viewer's surface read from JSON, and the
 * pixel budget and codec list that the host reports. Reading a surface does not fail; a field that
 * cannot be used takes its own default while its neighbours are kept. The budget works
 * differently, as a number outside its range becomes 0 and is not moved to the nearest limit. The
 * tables hold the values on both sides of those limits, so a changed limit shows up as a failing
 * row.
 */
#include <gtest/gtest.h>

#include <limits>

#include "VorlanAgent/Session/HostVideoCapabilities.h"
#include "VorlanAgent/Session/ViewerSurface.h"

namespace vorlan {
namespace {

// The text must be valid JSON, since the result is taken without a check.
json::Value parsed(const char* text) { return json::parse(text).value(); }

TEST(ViewerSurface, ReadsEachFieldWithinItsRange) {
  struct Case {
    const char* json;
    int width, height;
    std::optional<int> cssWidth;
    double dpr;
  };
  // Width and height drop their fraction first: 1920.9 gives 1920, while 1.99 becomes 1, is too
  // small and gives the default 2560. Too large is cut to 3840 by 2400. The css width is checked
  // before it is rounded, so 0.5 is refused although it would round to 1, and 2.5 gives 3. A dpr
  // above 8 falls back to 1 and is not cut to 8. Booleans never count as numbers.
  const Case cases[] = {
      {R"({"width":1,"height":5000})", 2560, 2400, std::nullopt, 1.0},
      {R"({"width":true,"height":false})", 2560, 1600, std::nullopt, 1.0},
      {R"({"width":1920.9,"height":2})", 1920, 2, std::nullopt, 1.0},
      {R"({"width":1.99,"height":"1080"})", 2560, 1600, std::nullopt, 1.0},
      {R"({"width":1e300,"height":-5})", 3840, 1600, std::nullopt, 1.0},
      {R"({"cssWidth":0.5})", 2560, 1600, std::nullopt, 1.0},
      {R"({"cssWidth":1.5})", 2560, 1600, 2, 1.0},
      {R"({"cssWidth":2.5})", 2560, 1600, 3, 1.0},
      {R"({"cssWidth":1})", 2560, 1600, 1, 1.0},
      {R"({"cssWidth":99999})", 2560, 1600, 16384, 1.0},
      {R"({"cssWidth":true})", 2560, 1600, std::nullopt, 1.0},
      {R"({"dpr":0})", 2560, 1600, std::nullopt, 1.0},
      {R"({"dpr":9})", 2560, 1600, std::nullopt, 1.0},
      {R"({"dpr":2.5})", 2560, 1600, std::nullopt, 2.5},
      {R"({"dpr":8})", 2560, 1600, std::nullopt, 8.0},
      {R"({"dpr":-1})", 2560, 1600, std::nullopt, 1.0},
      {R"({"dpr":true})", 2560, 1600, std::nullopt, 1.0},
      {R"({"dpr":false})", 2560, 1600, std::nullopt, 1.0},
      {R"({"dpr":"2"})", 2560, 1600, std::nullopt, 1.0},
      {R"({"devicePixelRatio":2})", 2560, 1600, std::nullopt, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    ViewerSurface s(parsed(c.json));
    EXPECT_EQ(s.width, c.width);
    EXPECT_EQ(s.height, c.height);
    EXPECT_EQ(s.cssWidth, c.cssWidth);
    EXPECT_DOUBLE_EQ(s.devicePixelRatio, c.dpr);
  }
}

// Matching is case-sensitive: "Fill" is known, "fill" is not and falls back to fit, just as
// "Matched" falls back to mac.
TEST(ViewerSurface, ModesMatchTheirRawValuesExactly) {
  struct Case {
    const char* json;
    ViewerSurface::FitMode fit;
    DisplayMode display;
  };
  const Case cases[] = {
      {R"({"fitMode":"Fill","displayMode":"matched"})", ViewerSurface::FitMode::fill, DisplayMode::matched},
      {R"({"fitMode":"100%","displayMode":"mac"})", ViewerSurface::FitMode::native, DisplayMode::mac},
      {R"({"fitMode":"fill","displayMode":"Matched"})", ViewerSurface::FitMode::fit, DisplayMode::mac},
      {R"({"fitMode":3,"displayMode":true})", ViewerSurface::FitMode::fit, DisplayMode::mac},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    ViewerSurface s(parsed(c.json));
    EXPECT_EQ(s.fitMode, c.fit);
    EXPECT_EQ(s.displayMode, c.display);
  }
  // The round trip keeps the writing and the reading of a mode from drifting apart.
  for (auto mode :
       {ViewerSurface::FitMode::fit, ViewerSurface::FitMode::fill, ViewerSurface::FitMode::native})
    EXPECT_EQ(ViewerSurface::fitModeFromRaw(ViewerSurface::rawValue(mode)), mode);
}

TEST(ViewerSurface, AnythingButAnObjectGivesTheDefaults) {
  for (const json::Value& value : {json::Value(), json::Value("x"), json::Value::array({1}), json::Value(4)})
    EXPECT_EQ(ViewerSurface(value), ViewerSurface()) << value.dump();
  ViewerSurface defaults;
  // The numbers are spelled out because the comparison above would still hold if a default
  // changed.
  EXPECT_EQ(defaults.width, 2560);
  EXPECT_EQ(defaults.height, 1600);
  EXPECT_EQ(defaults.cssHeight, std::nullopt);
}

// Accepted are whole numbers from 4 to 9'216'000, which is 3840 times 2400. 4.0 counts as whole
// and 1280.5 does not. The largest uint64_t must give 0 and not wrap into some small or negative
// int.
TEST(HostVideoCapabilities, SoftwareBudgetValidation) {
  const std::pair<json::Value, int> cases[] = {
      {0, 0},
      {3, 0},
      {4, 4},
      {4.0, 4},
      {1280.5, 0},
      {9'216'000, 9'216'000},
      {9'216'001, 0},
      {-4, 0},
      {1e300, 0},
      {true, 0},
      {"1000000", 0},
      {nullptr, 0},
      {std::numeric_limits<uint64_t>::max(), 0},
  };
  for (auto& [value, expected] : cases)
    EXPECT_EQ(HostVideoCapabilities::softwareEncodeMaxPixels(value), expected) << value.dump();
  EXPECT_EQ(HostVideoCapabilities::softwareEncodeMaxPixels(std::optional<double>()), 0);
  EXPECT_EQ(HostVideoCapabilities::softwareEncodeMaxPixels(std::optional<double>(2'000'000)), 2'000'000);
}

// Two H264 entries with different profiles both stay in encoderCodecs, in the order given, but
// yield a single "video/h264" in the sorted type list.
TEST(HostVideoCapabilities, PayloadListsCodecsInOrderAndTypesOnceSorted) {
  std::vector<rtc::VideoCodec> codecs = {
      {"H264", {{"profile-level-id", "f4001f"}, {"packetization-mode", "1"}}},
      {"VP8", {}},
      {"H264", {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}}},
      {"AV1", {}},
  };
  auto payload = HostVideoCapabilities::payload(2880, 1800, codecs, 1'000'000);
  EXPECT_EQ(payload["display"], json::Value({{"width", 2880}, {"height", 1800}}));
  EXPECT_EQ(payload["maxCapture"], json::Value({{"width", 3840}, {"height", 2400}}));
  EXPECT_EQ(payload["encoderMimeTypes"], json::Value({"video/av1", "video/h264", "video/vp8"}));
  ASSERT_EQ(payload["encoderCodecs"].size(), 4u);
  EXPECT_EQ(payload["encoderCodecs"][0],
            json::Value({{"mimeType", "video/h264"},
                         {"parameters", {{"profile-level-id", "f4001f"}, {"packetization-mode", "1"}}}}));
  EXPECT_EQ(payload["encoderCodecs"][1],
            json::Value({{"mimeType", "video/vp8"}, {"parameters", json::Value::object()}}));
  EXPECT_EQ(payload["encoderCodecs"][2]["parameters"]["profile-level-id"], "42e01f");
  EXPECT_EQ(payload["softwareEncodeMaxPixels"], 1'000'000);
  // payload() applies the same budget check itself, so 3 is reported as 0, and an empty codec list
  // is accepted.
  EXPECT_EQ(HostVideoCapabilities::payload(1, 1, {}, 3)["softwareEncodeMaxPixels"], 0);
}

}  // namespace
}  // namespace vorlan

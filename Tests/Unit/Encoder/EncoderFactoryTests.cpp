/*
 * Checks how H.264 levels and a software budget shape what is offered and encoded. H264LevelLimits
 * turns a profile-level-id into limits, EncoderCaptureFormat::resolve applies them or the budget
 * to a requested size, frame rate and bitrate, and ScreenVideoEncoderFactory builds the codec list
 * and picks the encoder. Most tests are tables of exact results. The factory object is tested on
 * top of a fake fallback that records what it is asked for, while one test asks the real encoder
 * of the machine.
 */
#include <gtest/gtest.h>

#include "VorlanAgent/Media/EncoderCaptureFormat.h"
#include "VorlanAgent/Media/H264LevelLimits.h"
#include "VorlanAgent/Media/ScreenVideoEncoderFactory.h"
#include "WebRTC/Fake/FakeVideoEncoderFactory.h"

namespace vorlan {
namespace {

using rtc::VideoCodec;

// Codecs are compared with their parameters, so an expected value built here must match in all
// three, not just in the level.
VideoCodec h264(const std::string& profileLevelID) {
  return {
      "H264",
      {{"profile-level-id", profileLevelID}, {"packetization-mode", "1"}, {"level-asymmetry-allowed", "1"}}};
}

// Both H.264 entries end in 1f, which is 31 or level 3.1, so a test can see a level being raised.
// The order matters, as lists are compared element by element.
std::vector<VideoCodec> defaultCodecs() {
  return {h264("640c1f"), h264("42e01f"), {"VP8", {}}, {"VP9", {{"profile-id", "0"}}}};
}

// ---- H264LevelLimits ----

TEST(H264LevelLimits, TableIsAscendingAndMatchesAnnexA) {
  // A level is stored as ten times its number. Level 1b is not in this table, though parse can
  // return it, as level 9.
  const auto& levels = H264LevelLimits::supportedLevels;
  std::vector<int> ids;
  for (const auto& row : levels) ids.push_back(row.level);
  EXPECT_EQ(ids, (std::vector<int>{10, 11, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51, 52}));
  // The fields are level, macroblocks per frame and macroblocks per second. 1280 x 720 is 80 x 45
  // = 3600 macroblocks, and 30 such frames a second make 108000.
  EXPECT_EQ(levels[8], (H264LevelLimits{31, 3600, 108000}));
  EXPECT_EQ(levels[12], (H264LevelLimits{42, 8704, 522240}));
  EXPECT_EQ(levels[15], (H264LevelLimits{52, 36864, 2073600}));
}

TEST(H264LevelLimits, Parse) {
  struct Case {
    std::optional<std::string> id;
    std::optional<H264LevelLimits> expected;
  };
  // The last two hex digits are the level: 1f is 31, 34 is 52. No id at all means level 3.1, but
  // an empty or malformed one gives nothing. "42f00b" differs from "42e00b" by the bit 0x10 in the
  // middle byte, which turns level 1.1 into 1b. "0x001f", "+2e01f" and " 2e01f" have six
  // characters that a lenient number parser would take, so each character has to be checked as a
  // hex digit.
  const Case cases[] = {
      {std::nullopt, H264LevelLimits{31, 3600, 108000}},
      {"42e01f", H264LevelLimits{31, 3600, 108000}},
      {"42E01F", H264LevelLimits{31, 3600, 108000}},
      {"42e00b", H264LevelLimits{11, 396, 3000}},
      {"42f00b", H264LevelLimits{9, 99, 1485}},    // constraint_set3 with Baseline: level 1b
      {"4d100b", H264LevelLimits{9, 99, 1485}},    // Main
      {"58100b", H264LevelLimits{9, 99, 1485}},    // Extended
      {"64100b", H264LevelLimits{11, 396, 3000}},  // High has no level 1b by this flag
      {"42e00a", H264LevelLimits{10, 99, 1485}},
      {"640c34", H264LevelLimits{52, 36864, 2073600}},
      {"f4001f", H264LevelLimits{31, 3600, 108000}},
      {"42e0zz", std::nullopt},
      {"42e00f", std::nullopt},  // level 1.5 does not exist
      {"42e01", std::nullopt},
      {"42e01f0", std::nullopt},
      {"", std::nullopt},
      {"0x001f", std::nullopt},
      {"+2e01f", std::nullopt},
      {" 2e01f", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(H264LevelLimits::parse(c.id), c.expected) << c.id.value_or("(none)");
  }
}

TEST(H264LevelLimits, MaximumFramerate) {
  struct Case {
    int level;
    int width;
    int height;
    int expected;
  };
  // Sides are rounded up to whole macroblocks of 16, and the rate is rounded down. 640 x 360 is 40
  // x 23 = 920 macroblocks, and 108000 / 920 gives 117. A side may have at most sqrt(8 * 3600) =
  // 169.7 macroblocks at level 3.1, hence 169 fits and 170 does not. Zero means that the size is
  // not allowed at all.
  const Case cases[] = {
      {31, 1280, 720, 30},   {31, 1282, 720, 0},  // 81 x 45 = 3645 macroblocks > 3600
      {31, 0, 720, 0},       {31, 1280, 0, 0},     {31, -16, 720, 0},
      {31, 2704, 16, 639},  // 169 macroblocks wide: exactly the side limit
      {31, 2720, 16, 0},    // 170 macroblocks wide is over it although the area fits
      {31, 640, 360, 117},  // 40 x 23 macroblocks: the last row is partly padding
      {52, 1920, 1080, 254}, {51, 3840, 2160, 30}, {42, 1920, 1080, 64},
  };
  for (const auto& c : cases) {
    // The search result is dereferenced without a check, so a row may only name a level that is in
    // the table.
    auto limits =
        *std::find_if(H264LevelLimits::supportedLevels.begin(), H264LevelLimits::supportedLevels.end(),
                      [&](const auto& row) { return row.level == c.level; });
    EXPECT_EQ(limits.maximumFramerate(c.width, c.height), c.expected)
        << c.level << " " << c.width << "x" << c.height;
  }
}

TEST(H264LevelLimits, MaximumBitrate) {
  struct Case {
    std::string level;              // profile-level-id that picks the limits
    std::optional<std::string> id;  // profile-level-id that decides the High factor
    std::int64_t expected;
  };
  // The High profile may use a quarter more: 14,000,000 * 1.25 = 17,500,000 at level 3.1. The
  // second row takes its limits from one id and the factor from another, which shows that they are
  // separate inputs; without the second id there is no factor. Levels 1 and 1b share their
  // macroblock limits but differ in bitrate, 64,000 against 128,000.
  const Case cases[] = {
      {"42e01f", "42e01f", 14'000'000},     {"42e01f", "640c1f", 17'500'000},
      {"42e01f", std::nullopt, 14'000'000}, {"42f00b", "42f00b", 128'000},
      {"42e00a", "42e00a", 64'000},         {"42e016", "42e016", 4'000'000},
      {"640c2a", "640c2a", 62'500'000},     {"42e033", "42e033", 240'000'000},
      {"640c34", "640c34", 300'000'000},
  };
  for (const auto& c : cases) {
    auto limits = H264LevelLimits::parse(c.level);
    ASSERT_TRUE(limits) << c.level;
    EXPECT_EQ(limits->maximumBitrate(c.id), c.expected) << c.level;
  }
}

TEST(H264LevelLimits, FitKeepsFittingSizesAndShrinksOthersToTheLargestEvenFit) {
  auto level31 = *H264LevelLimits::parse("42e01f");
  EXPECT_EQ(level31.fit({1280, 720}), (StreamDimensions{1280, 720}));
  EXPECT_EQ(level31.fit({1279, 719}), (StreamDimensions{1279, 719}));  // odd but fits: returned as it is
  // 1080p needs 120 x 68 = 8160 macroblocks, more than the 3600 of level 3.1; 1280 x 720 uses
  // exactly 3600.
  EXPECT_EQ(level31.fit({1920, 1080}), (StreamDimensions{1280, 720}));

  struct Case {
    std::string id;
    StreamDimensions size;
  };
  // 5000 x 100 is 313 x 7 = 2191 macroblocks, within the area of level 3.1, and has to shrink
  // because of its width alone. 2 x 100000 cannot get any narrower and still be even.
  const Case cases[] = {
      {"42e00a", {1920, 1080}}, {"42e01f", {3840, 2400}}, {"640c2a", {3840, 2160}},
      {"42e01f", {5000, 100}},  {"42e00a", {2, 100000}},  {"42e016", {1366, 768}},
  };
  for (const auto& c : cases) {
    auto limits = *H264LevelLimits::parse(c.id);
    StreamDimensions fitted = limits.fit(c.size);
    SCOPED_TRACE(c.id + " " + std::to_string(c.size.width) + "x" + std::to_string(c.size.height));
    // maximumFramerate returns 0 for a size over the limits, so a positive value means that the
    // size fits.
    EXPECT_GT(limits.maximumFramerate(fitted.width, fitted.height), 0);
    EXPECT_EQ(fitted.width % 2, 0);
    EXPECT_EQ(fitted.height % 2, 0);
    EXPECT_LE(fitted.width, c.size.width);
    EXPECT_LE(fitted.height, c.size.height);
    double aspect = static_cast<double>(c.size.width) / c.size.height;
    double fittedAspect = static_cast<double>(fitted.width) / fitted.height;
    // On a very small side the step to an even number shifts the shape too much to compare. The 2
    // x 100000 picture has to lose height while its width stays at 2, so its aspect cannot be
    // kept.
    if (fitted.width > 16 && fitted.height > 16) {
      EXPECT_NEAR(fittedAspect, aspect, aspect * 0.05);
    }
  }
}

// ---- EncoderCaptureFormat ----

TEST(EncoderCaptureFormat, Resolve) {
  // One request and its outcome. The constraint in the expected format is set only if something
  // was cut, and it names what forced the cut.
  struct Case {
    const char* what;
    StreamDimensions size;
    int fps;
    std::int64_t bitrate;
    std::optional<VideoCodec> codec;
    std::int64_t budget;
    EncoderCaptureFormat expected;
  };
  const std::string limit = EncoderCaptureFormat::receiverCodecLimit;
  const std::string budget = EncoderCaptureFormat::hostSoftwareBudget;
  // For H.264 the level decides: 1080p at level 3.1 becomes 1280 x 720, and 108000 / 3600 caps the
  // rate at 30. In "64zzzz" the level is unreadable and counts as 3.1, yet the leading 64 still
  // earns the High bitrate. VP8, VP9 and AV1 follow the pixel budget, where 0 means none: 3840 x
  // 2160 is four times 2,073,600, so both sides are halved.
  const Case cases[] = {
      {"baseline 3.1 cuts size and bitrate",
       {1920, 1080},
       30,
       18'000'000,
       h264("42e01f"),
       0,
       {{1280, 720}, 30, 14'000'000, limit}},
      {"high 3.1 allows a quarter more",
       {1920, 1080},
       30,
       18'000'000,
       h264("640c1f"),
       0,
       {{1280, 720}, 30, 17'500'000, limit}},
      {"level 5.2 passes 1080p60",
       {1920, 1080},
       60,
       18'000'000,
       h264("640c34"),
       0,
       {{1920, 1080}, 60, 18'000'000, std::nullopt}},
      {"within the level",
       {1280, 720},
       30,
       2'000'000,
       h264("42e01f"),
       0,
       {{1280, 720}, 30, 2'000'000, std::nullopt}},
      {"frame rate alone over",
       {1280, 720},
       60,
       2'000'000,
       h264("42e01f"),
       0,
       {{1280, 720}, 30, 2'000'000, limit}},
      {"bitrate alone over",
       {1280, 720},
       30,
       20'000'000,
       h264("42e01f"),
       0,
       {{1280, 720}, 30, 14'000'000, limit}},
      {"no profile-level-id counts as 42e01f",
       {1920, 1080},
       30,
       18'000'000,
       VideoCodec{"h264", {}},
       0,
       {{1280, 720}, 30, 14'000'000, limit}},
      {"unreadable level uses 42e01f's limits",
       {1920, 1080},
       30,
       18'000'000,
       h264("64zzzz"),
       0,
       {{1280, 720}, 30, 17'500'000, limit}},
      {"vp9 over the budget",
       {3840, 2160},
       30,
       18'000'000,
       VideoCodec{"VP9", {{"profile-id", "0"}}},
       2'073'600,
       {{1920, 1080}, 30, 18'000'000, budget}},
      {"av1 named in capitals",
       {3840, 2160},
       30,
       18'000'000,
       VideoCodec{"AV1", {}},
       2'073'600,
       {{1920, 1080}, 30, 18'000'000, budget}},
      {"thin picture needs the second cut",
       {3, 1'000'000},
       30,
       1'000'000,
       VideoCodec{"VP8", {}},
       1000,
       {{2, 500}, 30, 1'000'000, budget}},
      {"vp9 without a budget",
       {3840, 2160},
       30,
       18'000'000,
       VideoCodec{"VP9", {}},
       0,
       {{3840, 2160}, 30, 18'000'000, std::nullopt}},
      {"vp8 under the budget",
       {1280, 720},
       30,
       4'000'000,
       VideoCodec{"VP8", {}},
       2'073'600,
       {{1280, 720}, 30, 4'000'000, std::nullopt}},
      {"full chroma is never cut",
       {3840, 2160},
       60,
       50'000'000,
       ScreenVideoEncoderFactory::fullChromaCodec(),
       2'073'600,
       {{3840, 2160}, 60, 50'000'000, std::nullopt}},
      {"no codec yet",
       {3840, 2160},
       60,
       50'000'000,
       std::nullopt,
       2'073'600,
       {{3840, 2160}, 60, 50'000'000, std::nullopt}},
      {"other codecs pass",
       {3840, 2160},
       60,
       50'000'000,
       VideoCodec{"H265", {}},
       2'073'600,
       {{3840, 2160}, 60, 50'000'000, std::nullopt}},
  };
  // In the thin case scaling by sqrt(1000 / 3,000,000) leaves less than one pixel of width, which
  // is lifted to 2. The height would then still be about 18,000, so it is cut once more to 1000 /
  // 2 = 500.
  for (const auto& c : cases) {
    auto got = EncoderCaptureFormat::resolve(c.size, c.fps, c.bitrate, c.codec, c.budget);
    EXPECT_EQ(got, c.expected) << c.what << ": got " << got.dimensions.width << "x" << got.dimensions.height
                               << " @" << got.framerate << " " << got.bitrate << " "
                               << got.constraint.value_or("-");
  }
}

// Complements the table with odd and very narrow sizes, for which rounding to even numbers could
// push the area over the budget.
TEST(EncoderCaptureFormat, BudgetResultNeverExceedsTheBudget) {
  const StreamDimensions sizes[] = {{3840, 2160}, {3840, 2400}, {2561, 1441},
                                    {7, 9999},    {10000, 3},   {1921, 1079}};
  // 4 is the area of 2 x 2, the smallest even picture, so no smaller budget could be met.
  const std::int64_t budgets[] = {4, 1000, 921'600, 2'073'600, 3'686'400};
  for (auto size : sizes) {
    for (auto budget : budgets) {
      // A size within the budget is returned as it is, odd or not. 1921 x 1079 is 2,072,759 pixels
      // and fits 2,073,600, so the checks for even sides would fail on it.
      if (static_cast<std::int64_t>(size.width) * size.height <= budget) continue;
      auto got = EncoderCaptureFormat::resolve(size, 30, 1'000'000, VideoCodec{"VP8", {}}, budget);
      SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " / " +
                   std::to_string(budget));
      EXPECT_LE(static_cast<std::int64_t>(got.dimensions.width) * got.dimensions.height, budget);
      EXPECT_EQ(got.dimensions.width % 2, 0);
      EXPECT_EQ(got.dimensions.height % 2, 0);
      EXPECT_GE(got.dimensions.width, 2);
      EXPECT_GE(got.dimensions.height, 2);
    }
  }
}

// ---- Codec list ----

TEST(ScreenVideoEncoderFactory, CodecListPutsFullChromaFirstAndRaisesLevels) {
  // The names carry the highest level of each profile: 4_2 is 42 or hex 2a, and 5_2 is 52 or hex
  // 34. The High 4:4:4 entry brings in the full chroma codec at the front.
  std::set<std::string> profiles{"H264_High444Predictive_AutoLevel", "H264_Baseline_5_2", "H264_High_4_2"};
  auto codecs = ScreenVideoEncoderFactory::supportedCodecs(defaultCodecs(), profiles);
  std::vector<VideoCodec> expected{ScreenVideoEncoderFactory::fullChromaCodec(),
                                   h264("640c2a"),
                                   h264("42e034"),
                                   {"VP8", {}},
                                   {"VP9", {{"profile-id", "0"}}}};
  EXPECT_EQ(codecs, expected);
  // Spelled out in full, because the list above takes this codec from the same function as the
  // code under test and would not notice a change in it.
  EXPECT_EQ(
      codecs[0],
      (VideoCodec{
          "H264",
          {{"profile-level-id", "f4001f"}, {"packetization-mode", "1"}, {"level-asymmetry-allowed", "1"}}}));
}

TEST(ScreenVideoEncoderFactory, LevelRaise) {
  struct Case {
    const char* what;
    VideoCodec codec;
    std::set<std::string> profiles;
    VideoCodec expected;
  };
  const std::set<std::string> both{"H264_Baseline_5_2", "H264_High_4_2"};
  // Only the level digits of Baseline and High ids are replaced, by the highest listed level of
  // the same profile if that is higher. With 3_2, 5_1 and 4_0 listed, "640c1f" becomes "640c33",
  // as hex 33 is 51; the order of the names does not matter. The profile digits stay, apart from
  // being lower-cased, and the codec's name keeps its spelling.
  const Case cases[] = {
      {"Main is not raised", h264("4d001f"), {"H264_Main_5_2", "H264_Baseline_5_2"}, h264("4d001f")},
      {"five characters are not raised", h264("42e01"), both, h264("42e01")},
      {"already above every listed level", h264("42e034"), {"H264_Baseline_4_2"}, h264("42e034")},
      {"only lower levels listed", h264("640c1f"), {"H264_High_3_0", "H264_High_3_1"}, h264("640c1f")},
      {"highest listed level wins",
       h264("640c1f"),
       {"H264_High_3_2", "H264_High_5_1", "H264_High_4_0"},
       h264("640c33")},
      {"capital hex is lower-cased", h264("42E01F"), both, h264("42e034")},
      {"codec name ignores case", VideoCodec{"h264", {{"profile-level-id", "42e01f"}}}, both,
       VideoCodec{"h264", {{"profile-level-id", "42e034"}}}},
      {"unreadable level counts as 3.1",
       h264("42e0zz"),
       {"H264_Baseline_3_1", "H264_Baseline_3_2"},
       h264("42e020")},
      {"no profile-level-id", VideoCodec{"H264", {{"packetization-mode", "1"}}}, both,
       VideoCodec{"H264", {{"packetization-mode", "1"}}}},
      {"empty profile set", h264("42e01f"), {}, h264("42e01f")},
      {"other codecs untouched", VideoCodec{"VP9", {{"profile-id", "0"}}}, both,
       VideoCodec{"VP9", {{"profile-id", "0"}}}},
  };
  for (const auto& c : cases) {
    auto codecs = ScreenVideoEncoderFactory::supportedCodecs({c.codec}, c.profiles);
    // Stops the test if the list has another length, since the next line reads its first element.
    ASSERT_EQ(codecs.size(), 1u) << c.what;
    EXPECT_EQ(codecs[0], c.expected) << c.what << ": got " << codecs[0].parameter("profile-level-id");
  }
}

TEST(ScreenVideoEncoderFactory, NoProfilesMeansDefaultsUnchanged) {
  // Without the High 4:4:4 profile no full chroma entry is added, so even the length of the list
  // stays the same.
  EXPECT_EQ(ScreenVideoEncoderFactory::supportedCodecs(defaultCodecs(), {}), defaultCodecs());
}

TEST(ScreenVideoEncoderFactory, IsFullChroma) {
  struct Case {
    std::optional<VideoCodec> codec;
    bool expected;
  };
  // The name must be H264 and the id must start with f4, both in any letter case. The level does
  // not matter, as "f40032" shows.
  const Case cases[] = {
      {VideoCodec{"h264", {{"profile-level-id", "F4001F"}}}, true},
      {h264("f40032"), true},
      {VideoCodec{"H265", {{"profile-level-id", "f4001f"}}}, false},
      {h264("640c1f"), false},
      {VideoCodec{"H264", {}}, false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScreenVideoEncoderFactory::isFullChroma(c.codec), c.expected)
        << (c.codec ? c.codec->name + " " + c.codec->parameter("profile-level-id") : "none");
  }
}

// Asks the encoder of the machine it runs on and passes only if that one offers High 4:4:4 and has
// 5.1 as the highest level for High. Both raised ids then end in 33, hex for 51.
TEST(ScreenVideoEncoderFactory, HardwareProfilesOfThisMachinesEncoder) {
  auto profiles = ScreenVideoEncoderFactory::hardwareProfileLevels();
  EXPECT_TRUE(profiles.count("H264_High444Predictive_AutoLevel"));
  EXPECT_TRUE(profiles.count("H264_Baseline_5_1"));
  EXPECT_TRUE(profiles.count("H264_High_5_1"));
  EXPECT_FALSE(profiles.count("H264_High_5_2"));
  auto codecs = ScreenVideoEncoderFactory::supportedCodecs(defaultCodecs(), profiles);
  ASSERT_EQ(codecs.size(), 5u);
  EXPECT_EQ(codecs[0].parameter("profile-level-id"), "f4001f");
  EXPECT_EQ(codecs[1].parameter("profile-level-id"), "640c33");
  EXPECT_EQ(codecs[2].parameter("profile-level-id"), "42e033");
}

// ---- The factory object ----

struct FactoryFixture : ::testing::Test {
  // Shared with the factory under test, so a test can still read from it which codecs were
  // requested.
  std::shared_ptr<rtc::FakeVideoEncoderFactory> fallback =
      std::make_shared<rtc::FakeVideoEncoderFactory>(defaultCodecs());
  // Filled by the callback set in make(), in the order in which encoders were chosen.
  std::vector<VideoCodec> selected;

  ScreenVideoEncoderFactory make(std::set<std::string> profiles) {
    ScreenVideoEncoderFactory factory(fallback, std::move(profiles));
    // The callback holds a pointer to the fixture, so the factory must not be used after the test
    // object is gone. The tests keep it in a local variable.
    factory.onEncoderSelected = [this](const VideoCodec& codec) { selected.push_back(codec); };
    return factory;
  }
};

TEST_F(FactoryFixture, SupportedCodecsComeFromTheFallbackAndTheProfiles) {
  // No Baseline level is listed, so only the High entry is raised and "42e01f" stays.
  auto factory = make({"H264_High444Predictive_AutoLevel", "H264_High_4_2"});
  auto codecs = factory.supportedCodecs();
  ASSERT_EQ(codecs.size(), 5u);
  EXPECT_EQ(codecs[0], ScreenVideoEncoderFactory::fullChromaCodec());
  EXPECT_EQ(codecs[1], h264("640c2a"));
  EXPECT_EQ(codecs[2], h264("42e01f"));
}

TEST_F(FactoryFixture, FullChromaGetsItsOwnEncoderAndOthersGoToTheFallback) {
  auto factory = make({"H264_High444Predictive_AutoLevel"});

  auto fullChroma = factory.createEncoder(ScreenVideoEncoderFactory::fullChromaCodec());
  ASSERT_TRUE(fullChroma);
  EXPECT_EQ(fullChroma->implementationName(), "libx264 H.264 High 4:4:4");
  // Still empty, which proves that the full chroma encoder was made without asking the fallback.
  EXPECT_TRUE(fallback->requestedCodecs().empty());

  auto vp8 = factory.createEncoder({"VP8", {}});
  ASSERT_TRUE(vp8);
  EXPECT_EQ(vp8->implementationName(), "fake VP8");
  EXPECT_EQ(fallback->requestedCodecs(), (std::vector<VideoCodec>{{"VP8", {}}}));

  // The callback reports both kinds, the factory's own encoder and the one from the fallback.
  EXPECT_EQ(selected, (std::vector<VideoCodec>{ScreenVideoEncoderFactory::fullChromaCodec(), {"VP8", {}}}));
}

TEST_F(FactoryFixture, NoEncoderFromTheFallbackMeansNoSelection) {
  auto factory = make({});
  // AV1 is not among the codecs given to the fake, which returns no encoder; the callback must
  // then stay silent.
  EXPECT_EQ(factory.createEncoder({"AV1", {}}), nullptr);
  EXPECT_TRUE(selected.empty());
  // A null fallback is allowed: it yields no encoder and an empty list instead of a crash.
  ScreenVideoEncoderFactory withoutFallback(nullptr, {});
  EXPECT_EQ(withoutFallback.createEncoder({"VP8", {}}), nullptr);
  EXPECT_TRUE(withoutFallback.supportedCodecs().empty());
}

}  // namespace
}  // namespace vorlan

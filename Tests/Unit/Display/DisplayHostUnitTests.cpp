/*
 * Checks three independent parts of the virtual display code: reading the host's arguments,
 * deriving a display's size, modes and name, and storing the screen state as JSON. The tests
 * compare plain values, and the one call that would create a display is expected to be refused for
 * its width.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "VirtualDisplayBridge/ScreenStateFile.h"
#include "VirtualDisplayBridge/VorlanVirtualDisplay.h"
#include "VorlanDisplayHost/DisplayHostArguments.h"

namespace vorlan {
namespace {

using platform::ScreenState;
using platform::VorlanVirtualDisplay;

// Words that are not 32-bit unsigned numbers are skipped, and exactly four numbers must remain. In
// "2880 x 1800 1 7" the "x" drops out and four are left; 4294967296 drops out too, but leaves only
// three. A leading plus is accepted, width and height must be at least 2, and the third number
// must be 0 or 1.
TEST(DisplayHostArgumentsTest, ReadsFourNumbers) {
  struct Case {
    std::vector<std::string> args;
    std::optional<DisplayHostArguments> expected;
  } cases[] = {
      {{"2880", "1800", "1", "7"}, DisplayHostArguments{2880, 1800, true, 7}},
      {{"1001", "701", "0", "7"}, DisplayHostArguments{1001, 701, false, 7}},
      {{"2880", "x", "1800", "1", "7"}, DisplayHostArguments{2880, 1800, true, 7}},
      {{"+2880", "1800", "+1", "1447821313"}, DisplayHostArguments{2880, 1800, true, 1447821313}},
      {{"2", "2", "0", "4294967295"}, DisplayHostArguments{2, 2, false, 4294967295u}},
      {{"2880", "1800", "2", "7"}, std::nullopt},
      {{"1", "1800", "0", "7"}, std::nullopt},
      {{"1800", "1", "0", "7"}, std::nullopt},
      {{"2880", "1800", "1"}, std::nullopt},
      {{"2880", "1800", "1", "7", "8"}, std::nullopt},
      {{"2880", "1800", "1", "4294967296"}, std::nullopt},  // not a 32-bit number: skipped
      {{"2880", "1800", "1", "-7"}, std::nullopt},
      {{"2880", "1800", "1", "7.0"}, std::nullopt},
      {{"2880", "1800", "1", "+"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (auto& a : c.args) joined += a + " ";
    EXPECT_EQ(DisplayHostArguments::parse(c.args), c.expected) << joined;
  }
  // With HiDPI a point is two pixels wide and high. The division drops the remainder, so 1001 x
  // 701 pixels give 500 x 350 points.
  auto hiDPI = DisplayHostArguments::parse({"2880", "1800", "1", "7"});
  EXPECT_EQ(hiDPI->pointWidth(), 1440u);
  EXPECT_EQ(hiDPI->pointHeight(), 900u);
  auto odd = DisplayHostArguments::parse({"1001", "701", "1", "7"});
  EXPECT_EQ(odd->pointWidth(), 500u);
  EXPECT_EQ(odd->pointHeight(), 350u);
}

TEST(VorlanVirtualDisplayTest, SizeAndModes) {
  struct Case {
    unsigned width, height;
    bool hiDPI;
    double mmWidth, mmHeight;
    // The sizes follow from 220 pixels per inch with HiDPI and 110 without: 2880 * 25.4 / 220 =
    // 332.5 mm. At 110, 3840 x 2400 would be about 887 mm wide; the expected 600 x 375 is smaller
    // but keeps the 16:10 shape. HiDPI adds a second mode of half the size, rounded down, after
    // the full one.
    std::vector<VorlanVirtualDisplay::Mode> modes;
  } cases[] = {
      {2880, 1800, true, 332.5, 207.8, {{2880, 1800, 60}, {1440, 900, 60}}},
      {3840, 2400, false, 600.0, 375.0, {{3840, 2400, 60}}},
      {1000, 700, false, 230.9, 161.6, {{1000, 700, 60}}},
      {1001, 701, true, 115.6, 80.9, {{1001, 701, 60}, {500, 350, 60}}},
  };
  for (const auto& c : cases) {
    auto mm = VorlanVirtualDisplay::sizeInMillimetres(c.width, c.height, c.hiDPI);
    // The table holds one decimal, so the tolerance is half of its last digit.
    EXPECT_NEAR(mm.width, c.mmWidth, 0.05) << c.width << "x" << c.height;
    EXPECT_NEAR(mm.height, c.mmHeight, 0.05) << c.width << "x" << c.height;
    EXPECT_EQ(VorlanVirtualDisplay::modes(c.width, c.height, c.hiDPI), c.modes);
  }
  EXPECT_EQ(VorlanVirtualDisplay::monitorName(0x564C0001), "VORLAN-564C0001");
  EXPECT_FALSE(VorlanVirtualDisplay::create("Vorlan", 0x564C0001, 1, 900, false)) << "too narrow";
}

TEST(ScreenStateTest, RoundTripsAndRefusesForeignFiles) {
  ScreenState s;
  s.width = 1920, s.height = 1080, s.mmWidth = 508, s.mmHeight = 286, s.primaryOutput = 60;
  // One entry has a filled list and the other an empty one, so both forms must survive the round
  // trip.
  s.crtcs = {{59, 58, 0, 0, 1, {60}}, {61, 0, 0, 0, 1, {}}};
  s.hosts = {{1234, 987654, 0x564C0001, 1600, 900, 369, 208, 60, 59, {1303, 1304}}};
  EXPECT_EQ(ScreenState::fromJson(s.toJson()), s);

  const char* foreign[] = {
      "null",
      "[]",
      R"({"format":2,"width":1920,"height":1080,"mmWidth":1,"mmHeight":1,"primaryOutput":0,"crtcs":[],"hosts":[]})",
      R"({"format":1,"width":0,"height":1080,"mmWidth":1,"mmHeight":1,"primaryOutput":0,"crtcs":[],"hosts":[]})",
      R"({"format":1,"width":1920,"height":1080,"mmWidth":1,"mmHeight":1,"primaryOutput":-1,"crtcs":[],"hosts":[]})",
      R"({"format":1,"width":1920,"height":1080,"mmWidth":1,"mmHeight":1,"primaryOutput":0,"crtcs":[{"id":1}],"hosts":[]})",
      R"({"format":1,"width":1920,"height":1080,"mmWidth":1,"mmHeight":1,"primaryOutput":0,"crtcs":[],"hosts":[{"pid":0}]})",
  };
  // The parse result is dereferenced unchecked, so each text here must be valid JSON; the refusal
  // has to come from fromJson.
  for (const char* text : foreign) EXPECT_FALSE(ScreenState::fromJson(*json::parse(text))) << text;
}

}  // namespace
}  // namespace vorlan

/*
 * Checks how a display chosen for capture is described, rechecked and addressed, with an in-memory
 * list of displays as input. A snapshot is taken by id and later compared with the displays that
 * are online; a difference that matters comes back as a CaptureError. The same value also turns
 * fractions of the picture into screen points and writes itself out as JSON. Pixel sizes and
 * bounds are separate quantities throughout, and several tests depend on the two differing.
 */
#include "VorlanAgent/Media/SelectedDisplay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Platform/Fake/FakeDisplays.h"

namespace vorlan {
namespace {

using platform::DisplayInfo;
using platform::FakeDisplays;

// Baseline for tests that need no display list. Its 2880x1800 pixels over 1440x900 points give a
// scale of 2, and a mainDisplayID equal to its id makes it the main display. The expected payload
// and points further down are worked out from these numbers, so changing one here means
// recalculating them.
SelectedDisplay physical(std::uint32_t id = 1) {
  SelectedDisplay d;
  d.id = id;
  d.name = "Built-in";
  d.bounds = {0, 0, 1440, 900};
  d.pixelWidth = 2880;
  d.pixelHeight = 1800;
  d.mainDisplayID = id;
  return d;
}

TEST(SelectedDisplaySnapshot, TakesModeBoundsMainAndRotation) {
  FakeDisplays displays;
  DisplayInfo info = FakeDisplays::physical(7, 1920, 1080, 100, 50);
  info.rotation = 90;
  // A second display is present so that the main display's id, expected to be 3, can't be mistaken
  // for the id being snapshotted, 7.
  displays.set(FakeDisplays::physical(3, 800, 600));
  displays.set(info);
  auto d = SelectedDisplay::snapshot(displays, 7, std::nullopt, std::nullopt);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "Display 7");
  EXPECT_EQ(d->bounds, (DisplayBounds{100, 50, 1920, 1080}));
  EXPECT_EQ(d->pixelWidth, 1920);
  EXPECT_EQ(d->pixelHeight, 1080);
  EXPECT_EQ(d->mainDisplayID, 3u);
  EXPECT_EQ(d->rotation, 90);
  EXPECT_FALSE(d->isVirtual);
  // A name passed in wins over the "Display 7" that the same display got above.
  EXPECT_EQ(SelectedDisplay::snapshot(displays, 7, std::string("Studio"), std::nullopt)->name, "Studio");
}

TEST(SelectedDisplaySnapshot, MissingModesAndInactiveDisplays) {
  // The geometry replaces a mode that lacks a dimension: 3000x2000 comes out although the frame is
  // 1920x1080, so the size isn't taken from the bounds. It doesn't rescue an inactive display, and
  // a usable mode doesn't rescue an empty frame.
  struct Case {
    const char* what;
    int modeW, modeH;
    bool active;
    double boundsW;
    std::optional<MatchedDisplayGeometry> geometry;
    bool expected;
    std::int64_t pw, ph;
  } cases[] = {
      {"height 0 from the virtual geometry", 1920, 0, true, 1920, MatchedDisplayGeometry{1920, 1200, false},
       true, 1920, 1200},
      {"height 0 without geometry", 1920, 0, true, 1920, std::nullopt, false, 0, 0},
      {"no mode at all with geometry", 0, 0, true, 1920, MatchedDisplayGeometry{3000, 2000, true}, true, 3000,
       2000},
      {"inactive", 1920, 1080, false, 1920, MatchedDisplayGeometry{1920, 1080, false}, false, 0, 0},
      {"empty frame", 1920, 1080, true, 0, std::nullopt, false, 0, 0},
  };
  for (const auto& c : cases) {
    FakeDisplays displays;
    DisplayInfo info = FakeDisplays::physical(5, 1920, 1080);
    // boundsW goes into the frame's width, not the mode's, so the "empty frame" row keeps a
    // complete 1920x1080 mode and fails on the frame alone.
    info.pixelWidth = c.modeW, info.pixelHeight = c.modeH, info.active = c.active, info.width = c.boundsW;
    displays.set(info);
    auto d = SelectedDisplay::snapshot(displays, 5, std::nullopt, c.geometry);
    ASSERT_EQ(d.has_value(), c.expected) << c.what;
    // The assertion above has already confirmed that a missing snapshot was expected, and an empty
    // optional must not be dereferenced below.
    if (!d) continue;
    EXPECT_EQ(d->pixelWidth, c.pw) << c.what;
    EXPECT_EQ(d->pixelHeight, c.ph) << c.what;
    // Both rows that get this far carry a geometry, so this shows that passing one marks the
    // display virtual. The physical case is covered by the previous test.
    EXPECT_EQ(d->isVirtual, c.geometry.has_value()) << c.what;
  }
  FakeDisplays none;
  EXPECT_FALSE(SelectedDisplay::snapshot(none, 1, std::nullopt, std::nullopt));
}

TEST(SelectedDisplay, SingleDisplayAndNames) {
  // Starts as a value that neither refusal below produces, so a call that left it untouched would
  // fail the comparison.
  CaptureError error = CaptureError::displayChanged;
  EXPECT_EQ(SelectedDisplay::singleDisplayID({4}, &error), 4u);
  EXPECT_FALSE(SelectedDisplay::singleDisplayID({}, &error));
  EXPECT_EQ(error, CaptureError::noDisplay);
  EXPECT_FALSE(SelectedDisplay::singleDisplayID({1, 2}, &error));
  EXPECT_EQ(error, CaptureError::multipleDisplaysUnsupported);

  FakeDisplays displays;
  DisplayInfo named = FakeDisplays::physical(9, 10, 10);
  named.name = "DELL U2720Q";
  displays.set(named);
  EXPECT_EQ(SelectedDisplay::nameFor(displays, 9), "DELL U2720Q");
  // Display 3 is not in the list, so the fallback name must be built from the id alone.
  EXPECT_EQ(SelectedDisplay::nameFor(displays, 3), "Display 3");
}

TEST(SelectedDisplay, ConfigurationErrorOfAPhysicalDisplay) {
  const SelectedDisplay d = physical(1);
  // Copies the baseline and applies a single change, so a row's result can be traced to one field.
  auto with = [&](auto change) {
    SelectedDisplay s = d;
    change(s);
    return std::optional<SelectedDisplay>(s);
  };
  // The number of online displays is judged before the snapshot: with two online, a changed
  // display still reports multipleDisplaysUnsupported, not displayChanged. With exactly one
  // online, its id must match and a fresh snapshot must exist and agree. The name takes no part in
  // that comparison, so a rename leaves capture running.
  struct Case {
    const char* what;
    std::vector<std::uint32_t> online;
    std::optional<SelectedDisplay> current;
    std::optional<CaptureError> expected;
  } cases[] = {
      {"unchanged", {1}, d, std::nullopt},
      {"renamed", {1}, with([](auto& s) { s.name = "Other"; }), std::nullopt},
      {"two online, itself unchanged", {1, 2}, d, CaptureError::multipleDisplaysUnsupported},
      {"two online and changed",
       {1, 2},
       with([](auto& s) { s.pixelWidth = 1; }),
       CaptureError::multipleDisplaysUnsupported},
      {"none online", {}, d, CaptureError::noDisplay},
      {"another display", {2}, d, CaptureError::displayChanged},
      {"no snapshot", {1}, std::nullopt, CaptureError::displayChanged},
      {"snapshot of another id", {1}, with([](auto& s) { s.id = 2; }), CaptureError::displayChanged},
      {"moved", {1}, with([](auto& s) { s.bounds.x = 10; }), CaptureError::displayChanged},
      {"new mode", {1}, with([](auto& s) { s.pixelHeight = 1600; }), CaptureError::displayChanged},
      {"main display changed", {1}, with([](auto& s) { s.mainDisplayID = 2; }), CaptureError::displayChanged},
      {"rotated", {1}, with([](auto& s) { s.rotation = 90; }), CaptureError::displayChanged},
      {"now virtual", {1}, with([](auto& s) { s.isVirtual = true; }), CaptureError::displayChanged},
  };
  for (const auto& c : cases) EXPECT_EQ(d.configurationError(c.online, c.current), c.expected) << c.what;
}

// The rule of a single display doesn't apply to a virtual one, which may have others beside it.
// What has to hold is that its own id is online and that the fresh snapshot agrees, including on
// being virtual.
TEST(SelectedDisplay, ConfigurationErrorOfAVirtualDisplay) {
  SelectedDisplay v = physical(0x564C0001);
  v.isVirtual = true;
  SelectedDisplay physicalSnapshot = v;
  physicalSnapshot.isVirtual = false;
  SelectedDisplay moved = v;
  moved.bounds.y = 5;
  EXPECT_EQ(v.configurationError({1, 2, 0x564C0001}, v), std::nullopt) << "other displays online";
  // The snapshot passed here still equals v, so the missing id is the sole cause of the error.
  EXPECT_EQ(v.configurationError({1, 2}, v), CaptureError::displayChanged) << "gone offline";
  EXPECT_EQ(v.configurationError({0x564C0001}, std::nullopt), CaptureError::displayChanged);
  EXPECT_EQ(v.configurationError({0x564C0001}, moved), CaptureError::displayChanged);
  EXPECT_EQ(v.configurationError({0x564C0001}, physicalSnapshot), CaptureError::displayChanged);
}

TEST(SelectedDisplay, IsCurrentTakesAFreshSnapshot) {
  FakeDisplays displays;
  displays.set(FakeDisplays::physical(1, 1920, 1080));
  auto d = SelectedDisplay::snapshot(displays, 1, std::string("Screen"), std::nullopt);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->isCurrent(displays));
  // Setting id 1 again replaces the entry instead of adding one; otherwise the result would be
  // multipleDisplaysUnsupported.
  displays.set(FakeDisplays::physical(1, 1280, 720));
  EXPECT_EQ(d->changeError(displays), CaptureError::displayChanged);
  displays.set(FakeDisplays::physical(1, 1920, 1080));
  displays.set(FakeDisplays::physical(2, 1920, 1080));
  EXPECT_EQ(d->changeError(displays), CaptureError::multipleDisplaysUnsupported);

  // A virtual display keeps its size from the geometry while its mode reports none.
  FakeDisplays withVirtual;
  withVirtual.set(FakeDisplays::physical(1, 1920, 1080));
  DisplayInfo virt = FakeDisplays::physical(0x564C0002, 1280, 800);
  virt.pixelHeight = 0;
  withVirtual.set(virt);
  auto v = SelectedDisplay::snapshot(withVirtual, 0x564C0002, std::string("Matched display"),
                                     MatchedDisplayGeometry{1280, 800, false});
  ASSERT_TRUE(v);
  // isCurrent is given no geometry, so the 1280x800 has to come from v itself. Without it the
  // fresh snapshot would be empty, as in the "height 0 without geometry" row, and the display
  // would count as changed.
  EXPECT_TRUE(v->isCurrent(withVirtual));
}

// A fraction of 1 lands on the last pixel, not one past it: 2880 is held to 2879, and 2879 * 1440
// / 2880 = 1439.5 points, to which the display's origin of 100 is added. Vertically, 1799 * 900 /
// 1800 = 899.5 is added to 200.
TEST(SelectedDisplay, PointMapsOntoTheLastPixelAtMost) {
  SelectedDisplay d = physical();
  d.bounds = {100, 200, 1440, 900};
  // NaN compares false with everything, so a range check that looks for values below 0 or above 1
  // would let it through. Its row guards against that form.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x, y;
    std::optional<DisplayPoint> expected;
  } cases[] = {
      {1, 1, DisplayPoint{100 + 1439.5, 200 + 899.5}},
      {0, 0, DisplayPoint{100, 200}},
      {0.5, 0.25, DisplayPoint{100 + 720, 200 + 225}},
      {1.0001, 0, std::nullopt},
      {-0.0001, 0.5, std::nullopt},
      {nan, 0.5, std::nullopt},
      {0.5, inf, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(d.point(c.x, c.y), c.expected) << c.x << "," << c.y;
  SelectedDisplay noPixels = d;
  noPixels.pixelWidth = 0;  // taken as 1 pixel: the whole width is that pixel
  EXPECT_EQ(noPixels.point(1, 0), (DisplayPoint{100, 200}));
}

// Width and height are pixels while bounds are points, and scale is their ratio, 2880 / 1440 = 2.
// isMain is false because mainDisplayID is 5 and id is 4. The count makes an added member fail
// here too.
TEST(SelectedDisplay, PayloadHasTheNineMembers) {
  SelectedDisplay d = physical(4);
  d.bounds = {10, 20, 1440, 900};
  d.mainDisplayID = 5;
  d.rotation = 180;
  const json::Value p = d.payload();
  EXPECT_EQ(p.size(), 9u);
  EXPECT_EQ(p["id"], 4);
  EXPECT_EQ(p["name"], "Built-in");
  EXPECT_EQ(p["width"], 2880);
  EXPECT_EQ(p["height"], 1800);
  EXPECT_DOUBLE_EQ(p["scale"].get<double>(), 2.0);
  EXPECT_EQ(p["isMain"], false);
  EXPECT_EQ(p["rotation"], 180.0);
  EXPECT_EQ(p["virtual"], false);
  EXPECT_EQ(p["bounds"], (json::Value{{"x", 10.0}, {"y", 20.0}, {"width", 1440.0}, {"height", 900.0}}));
}

// Matching is case-sensitive, and unknown text gives no mode instead of a default.
TEST(DisplayMode, RawValuesAreExact) {
  EXPECT_EQ(displayModeFromRaw("matched"), DisplayMode::matched);
  EXPECT_EQ(displayModeFromRaw("mac"), DisplayMode::mac);
  EXPECT_EQ(displayModeFromRaw("Matched"), std::nullopt);
  EXPECT_EQ(displayModeFromRaw(""), std::nullopt);
}

TEST(CaptureError, SentencesAndFailures) {
  EXPECT_STREQ(
      description(CaptureError::noDisplay),
      "This Mac has no screen to show. Wake the Mac or connect a display, then connect again from the "
      "browser.");
  EXPECT_STREQ(
      description(CaptureError::multipleDisplaysUnsupported),
      "Vorlan can show only one display right now. Disconnect the extra displays from this Mac, then "
      "reconnect from the browser.");
  // A failure built from text carries no error code and repeats that text; one built from a
  // CaptureError takes its sentence from description().
  CaptureFailure platformFailure("stream refused");
  EXPECT_FALSE(platformFailure.error);
  EXPECT_EQ(platformFailure.sentence(), "stream refused");
  EXPECT_EQ(CaptureFailure(CaptureError::unavailable).sentence(), description(CaptureError::unavailable));
}

}  // namespace
}  // namespace vorlan

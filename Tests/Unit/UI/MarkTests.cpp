#include <gtest/gtest.h>

#include "UiHarness.h"

#include <QPainter>

#include "VorlanAgent/UI/Brand.h"
#include "VorlanAgent/UI/MenuBarGlyph.h"
#include "VorlanAgent/UI/StatusDot.h"
#include "VorlanAgent/UI/Theme.h"
#include "VorlanAgent/UI/VorlanMark.h"

using namespace vorlan;
using K = AgentPhase::Kind;

namespace {

class MarkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uitest::ensureApplication();
    Theme::current().setAppearanceOverride(Appearance::light);
    Theme::current().setReduceMotion(false);
  }
  void TearDown() override {
    Theme::current().setAppearanceOverride(std::nullopt);
    Theme::current().setReduceMotion(false);
  }
};

bool near(QColor a, QColor b, int tolerance = 3) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance && std::abs(a.alpha() - b.alpha()) <= tolerance;
}

// The pixel of a logo image under a point of the 1024-unit design space.
QColor markPixel(const QImage& img, qreal size, qreal x, qreal y) {
  const qreal s = size / 824.0 * img.devicePixelRatio();
  return img.pixelColor(int((x - 100) * s), int((y - 100) * s));
}

AgentPhase phase(K kind, std::string code = "") {
  AgentPhase p;
  p.kind = kind;
  if (kind == K::waiting) p.code = EnrollmentCode{"d", code, 900, 5};
  return p;
}

}  // namespace

TEST_F(MarkTest, LogoIsTheSameDrawingAtEverySize) {
  for (qreal size : {30.0, 60.0, 120.0}) {
    SCOPED_TRACE(size);
    const QImage img = VorlanMark::image(size);
    ASSERT_EQ(img.width(), qRound(size));
    // The dot, centred on (512, 532), is the brand blue.
    EXPECT_TRUE(near(markPixel(img, size, 512, 532), Brand::accent()));
    // A point on the left leg of the arch is near white (the top of its gradient).
    const QColor leg = markPixel(img, size, 322, 420);
    EXPECT_GT(leg.red(), 225);
    EXPECT_GT(leg.blue(), 220);
    // Outside the rounded corner of the tile there is nothing.
    EXPECT_EQ(img.pixelColor(0, 0).alpha(), 0);
    // Far from the glow the tile is the dark base colour (with its faint sheen).
    const QColor tile = markPixel(img, size, 300, 850);
    EXPECT_TRUE(near(tile, Brand::base(), 6)) << tile.name().toStdString();
  }
  // Between the legs and below the top, beside the dot, the glow tints the tile blue.
  const QImage big = VorlanMark::image(240);
  const QColor glow = markPixel(big, 240, 420, 600);
  EXPECT_GT(glow.blue(), glow.red() + 40);
}

TEST_F(MarkTest, LogoHairlineIsOnePointAndShadowScales) {
  // The hairline is centred on the tile's edge and one point wide, so half a point of it
  // lies on the tile: half of the top pixel row at 1x, the whole top row at 2x, and never
  // the row below.
  auto brightening = [](const QImage& img, int row) {
    const int x = img.width() / 2;
    return img.pixelColor(x, row).red() - img.pixelColor(x, 3 * int(img.devicePixelRatio())).red();
  };
  const QImage one = VorlanMark::image(60, 1.0);
  const QImage two = VorlanMark::image(60, 2.0);
  EXPECT_NEAR(brightening(one, 0), 11, 4);
  EXPECT_NEAR(brightening(two, 0), 21, 4);
  EXPECT_LE(brightening(two, 1), 2);

  EXPECT_DOUBLE_EQ(VorlanMark::shadowRadius(30), 2.5);
  EXPECT_NEAR(VorlanMark::shadowOffset(30), 1.36, 0.01);
  EXPECT_DOUBLE_EQ(VorlanMark::shadowRadius(60), 5.0);
}

TEST_F(MarkTest, TrayGlyphVariants) {
  struct Row {
    bool inSession, paused;
    const char* description;
    int archAlpha;  // at a point on the left leg
    int dotAlpha;   // at the dot's centre
  } rows[] = {
      {false, false, "Vorlan", 255, 0},
      {false, true, "Vorlan, paused", 115, 0},
      {true, false, "Vorlan, in session", 255, 255},
      {true, true, "Vorlan, in session", 115, 255},  // the dot stays at full alpha
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.description);
    EXPECT_EQ(MenuBarGlyph::description(r.inSession, r.paused), r.description);
    const QImage img = MenuBarGlyph::image(r.inSession, r.paused, 72);  // 4 pixels per unit
    EXPECT_EQ(img.text("Description"), r.description);
    EXPECT_NEAR(img.pixelColor(int(3.5 * 4), 12 * 4).alpha(), r.archAlpha, 3);
    EXPECT_NEAR(img.pixelColor(9 * 4, int(9.8 * 4)).alpha(), r.dotAlpha, 3);
    // Only alpha matters: whatever is drawn is black.
    const QColor leg = img.pixelColor(int(3.5 * 4), 12 * 4);
    EXPECT_EQ(leg.red() + leg.green() + leg.blue(), 0);
  }
  EXPECT_FALSE(MenuBarGlyph::draw(nullptr, true, false));
}

TEST_F(MarkTest, TrayIconTakesTheInkAndKeepsTheAlpha) {
  const QIcon icon = MenuBarGlyph::icon(true, true, Qt::white);
  const QImage img = icon.pixmap(QSize(72, 72)).toImage();
  ASSERT_EQ(img.width(), 64);  // the largest size drawn, not a scaled copy beyond it
  const QColor leg = img.pixelColor(int(3.5 * 64 / 18), int(12 * 64 / 18));
  EXPECT_EQ(leg.red(), 255);
  EXPECT_NEAR(leg.alpha(), 115, 4);
}

TEST_F(MarkTest, StatusDotColourByPhase) {
  struct Row {
    K kind;
    QColor color;
  } rows[] = {
      {K::ready, Theme::current().color(Ink::systemGreen)},
      {K::inSession, Brand::accent()},
      {K::waiting, Brand::accent()},
      {K::confirming, Brand::amber()},
      {K::needsPermission, Brand::amber()},
      {K::paused, Brand::amber()},
      {K::notAdded, Theme::current().color(Ink::systemSecondary)},
      {K::offline, Theme::current().color(Ink::systemSecondary)},
  };
  Theme::current().setReduceMotion(true);
  for (auto& r : rows) {
    SCOPED_TRACE(toString(r.kind));
    StatusDot dot;
    dot.setPhase(phase(r.kind, "ABCD"));
    QImage img(dot.size(), QImage::Format_ARGB32);
    img.fill(Qt::white);
    dot.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
    EXPECT_TRUE(near(img.pixelColor(StatusDot::kSide / 2, StatusDot::kSide / 2), r.color))
        << img.pixelColor(StatusDot::kSide / 2, StatusDot::kSide / 2).name().toStdString();
    // At rest the halo lies under the dot: nothing shows beyond its 8 points.
    EXPECT_TRUE(near(img.pixelColor(StatusDot::kSide / 2, StatusDot::kSide / 2 - 6), Qt::white));
  }
}

TEST_F(MarkTest, StatusDotPulsesOnlyInSession) {
  struct Step {
    K kind;
    std::string code;
    bool reduceMotion;
    bool pulsing;
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
  } rows[] = {
      {"a session starts the pulse", {{K::ready, "", false, false}, {K::inSession, "", false, true}}},
      {"pausing stops it", {{K::inSession, "", false, true}, {K::paused, "", false, false}}},
      {"reduce motion at the start: never", {{K::ready, "", true, false}, {K::inSession, "", true, false}}},
      {"reduce motion during the session: keeps pulsing",
       {{K::ready, "", false, false}, {K::inSession, "", false, true}, {K::inSession, "", true, true}}},
      {"a new code is no change", {{K::waiting, "AAAA", false, false}, {K::waiting, "BBBB", false, false}}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    Theme::current().setReduceMotion(false);
    StatusDot dot;
    bool first = true;
    for (auto& s : r.steps) {
      Theme::current().setReduceMotion(s.reduceMotion);
      dot.setPhase(phase(s.kind, s.code));
      if (first) dot.show();  // coming on screen starts or stops the pulse
      first = false;
      EXPECT_EQ(dot.isPulsing(), s.pulsing) << toString(s.kind);
    }
  }
  // Coming on screen anew re-decides with the setting in force then.
  Theme::current().setReduceMotion(false);
  StatusDot dot;
  dot.setPhase(phase(K::inSession));
  dot.show();
  ASSERT_TRUE(dot.isPulsing());
  Theme::current().setReduceMotion(true);
  dot.hide();
  dot.show();
  EXPECT_FALSE(dot.isPulsing());
}

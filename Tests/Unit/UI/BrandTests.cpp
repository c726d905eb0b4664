/*
 * Checks the brand colours, how the theme picks light or dark, how glass cards paint and how glass
 * groups lay out. The painting tests render a card over a known backdrop and compare single pixels
 * with colours blended by hand in over(). Theme::current() is shared by the tests, so the painting
 * tests pin the appearance first and the fixture unpins it after each one.
 */
#include <gtest/gtest.h>

#include "UiHarness.h"

#include <QLabel>
#include <QPainter>
#include <QSignalSpy>
#include <QVBoxLayout>

#include "VorlanAgent/UI/Brand.h"
#include "VorlanAgent/UI/GlassCard.h"
#include "VorlanAgent/UI/GlassGroup.h"
#include "VorlanAgent/UI/Theme.h"

using namespace vorlan;

namespace {

class BrandTest : public ::testing::Test {
 protected:
  // Widgets and palettes need an application object, so it has to exist before a test body runs.
  void SetUp() override { uitest::ensureApplication(); }
  // Runs after a failed assertion too, so a pinned appearance does not leak into the next test.
  void TearDown() override { Theme::current().setAppearanceOverride(std::nullopt); }
};

// Packs a colour as 0xAARRGGBB for exact comparison, which is why the expected values carry FF for
// opaque alpha.
QRgb rgb(const QColor& c) { return c.rgba(); }

// Channels within a small tolerance: antialiasing and 8-bit blending round differently.
::testing::AssertionResult near(QColor actual, QColor expected, int tolerance = 3) {
  auto d = [](int a, int b) { return std::abs(a - b); };
  if (d(actual.red(), expected.red()) <= tolerance && d(actual.green(), expected.green()) <= tolerance &&
      d(actual.blue(), expected.blue()) <= tolerance && d(actual.alpha(), expected.alpha()) <= tolerance)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << actual.name(QColor::HexArgb).toStdString() << " is not near "
                                       << expected.name(QColor::HexArgb).toStdString();
}

// Blends top over an opaque bottom; the bottom's alpha is ignored and the result is opaque. Black
// at 8 % over white gives 0.92 per channel, about 235 of 255.
QColor over(QColor top, QColor bottom) {
  const double a = top.alphaF();
  return QColor::fromRgbF(float(top.redF() * a + bottom.redF() * (1 - a)),
                          float(top.greenF() * a + bottom.greenF() * (1 - a)),
                          float(top.blueF() * a + bottom.blueF() * (1 - a)));
}

// Leaving out DrawWindowBackground keeps the widget's window background from covering the
// backdrop, so translucent parts blend with it. The image is as large as the widget, so pixel and
// widget coordinates agree.
QImage render(QWidget& w, QColor backdrop) {
  QImage img(w.size(), QImage::Format_ARGB32);
  img.fill(backdrop);
  w.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
  return img;
}

}  // namespace

TEST_F(BrandTest, PaletteInLightDarkAndUnknownAppearances) {
  // The fixed colours ignore the appearance and list the same value twice. Values are 0xRRGGBB,
  // and the checks add the opaque alpha.
  struct Row {
    const char* name;
    std::function<QColor(Appearance)> color;
    uint32_t light, dark;
  } rows[] = {
      {"base", [](Appearance) { return Brand::base(); }, 0x101115, 0x101115},
      {"accent", [](Appearance) { return Brand::accent(); }, 0x4D6BFF, 0x4D6BFF},
      {"amber", [](Appearance) { return Brand::amber(); }, 0xF0B43C, 0xF0B43C},
      {"background", [](Appearance a) { return Brand::background.resolve(a); }, 0xF6F5F2, 0x101115},
      {"text", [](Appearance a) { return Brand::text.resolve(a); }, 0x101115, 0xF2F1EE},
      {"accentInk", [](Appearance a) { return Brand::accentInk.resolve(a); }, 0x3A55E6, 0x8EA2FF},
      {"amberInk", [](Appearance a) { return Brand::amberInk.resolve(a); }, 0x9A6A00, 0xF0B43C},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(rgb(r.color(Appearance::light)), 0xFF000000u | r.light);
    EXPECT_EQ(rgb(r.color(Appearance::dark)), 0xFF000000u | r.dark);
    // An appearance that is neither resolves like light.
    EXPECT_EQ(rgb(r.color(Appearance::other)), 0xFF000000u | r.light);
  }
}

TEST_F(BrandTest, AppearanceFollowsTheApplicationPaletteUntilPinned) {
  auto& theme = Theme::current();
  const QPalette original = QGuiApplication::palette();
  // The spy is attached before the palette changes, or the first signal would be missed.
  QSignalSpy changed(&theme, &Theme::changed);

  QPalette dark = original;
  // Only the Window role changes, so this alone must be enough for the theme to report dark.
  dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x24));
  QApplication::setPalette(dark);
  // Gives Qt a chance to deliver pending palette events before the theme is read.
  QCoreApplication::processEvents();
  EXPECT_EQ(theme.appearance(), Appearance::dark);
  EXPECT_EQ(rgb(theme.color(Ink::text)), 0xFFF2F1EEu);
  // At least one, because a single palette change may be announced more than once.
  EXPECT_GE(changed.count(), 1);

  // The application palette is still dark here, so a light result shows that the override wins.
  theme.setAppearanceOverride(Appearance::light);
  EXPECT_EQ(theme.appearance(), Appearance::light);
  EXPECT_EQ(rgb(theme.color(Ink::accentInk)), 0xFF3A55E6u);
  // The fixed colours never change with the appearance.
  EXPECT_EQ(rgb(theme.color(Ink::accent)), 0xFF4D6BFFu);

  theme.setAppearanceOverride(std::nullopt);
  // TearDown clears only the override, so the test has to restore the palette itself. The last
  // check also relies on that original palette being light.
  QApplication::setPalette(original);
  QCoreApplication::processEvents();
  EXPECT_EQ(theme.appearance(), Appearance::light);
}

TEST_F(BrandTest, CardSurfaceLayersMaterialThenTintThenHairline) {
  Theme::current().setAppearanceOverride(Appearance::light);
  const QColor backdrop(200, 210, 220);
  GlassCard plain(16);
  GlassCard tinted(16, Ink::accent);
  // At 120x80 the pixel (60, 40) is the centre, clear of the hairline and the rounded corners.
  for (auto* card : {&plain, &tinted}) card->resize(120, 80);
  const QImage a = render(plain, backdrop);
  const QImage b = render(tinted, backdrop);

  // The expected colours are built in painting order, each layer blended onto the result of the
  // one below.
  const QColor material = over(Theme::current().material(), backdrop);
  EXPECT_TRUE(near(a.pixelColor(60, 40), material));
  // The tint lies over the material at 10 %.
  QColor tint = Brand::accent();
  tint.setAlphaF(0.1f);
  EXPECT_TRUE(near(b.pixelColor(60, 40), over(tint, material)));

  // The hairline: the primary ink at 8 % on the outermost pixel row, inside the shape.
  QColor hairline = Brand::text.resolve(Appearance::light);
  hairline.setAlphaF(0.08f);
  EXPECT_TRUE(near(a.pixelColor(60, 0), over(hairline, material), 4));
  // Two rows further in, the plain material is back, so the hairline has to be thinner than that.
  EXPECT_TRUE(near(a.pixelColor(60, 2), material));
  // Outside the rounded corner nothing is drawn.
  EXPECT_TRUE(near(a.pixelColor(0, 0), backdrop));
}

TEST_F(BrandTest, CardHairlineStaysOverItsContent) {
  Theme::current().setAppearanceOverride(Appearance::light);
  GlassCard card(16);
  auto* layout = new QVBoxLayout(&card);
  // Without margins the child reaches the outermost pixel row, where the hairline is drawn.
  layout->setContentsMargins(0, 0, 0, 0);
  auto* content = new QWidget(&card);
  // A plain QWidget does not fill itself from its palette unless this is set; the card would show
  // through.
  content->setAutoFillBackground(true);
  QPalette pal;
  pal.setColor(QPalette::Window, Qt::black);
  content->setPalette(pal);
  layout->addWidget(content);
  card.resize(120, 80);
  card.show();
  const QImage img = render(card, Qt::white);
  // A black child filling the card still shows the border's lighter ring only if the
  // border were under it; over it, the edge pixel is the hairline blended onto black.
  QColor hairline = Brand::text.resolve(Appearance::light);
  hairline.setAlphaF(0.08f);
  EXPECT_TRUE(near(img.pixelColor(60, 0), over(hairline, Qt::black), 4));
  EXPECT_TRUE(near(img.pixelColor(60, 40), Qt::black));
}

TEST_F(BrandTest, GlassGroupLaysOutAsItsContentAlone) {
  GlassGroup group(12);
  QWidget plain;
  auto* reference = new QVBoxLayout(&plain);
  reference->setContentsMargins(0, 0, 0, 0);
  // Both sides get the same children, 30 and 50 high. With the spacing of 12 the expected height
  // is 30 + 12 + 50 = 92, so any margin added by the group would show up in its size hint.
  for (int h : {30, 50}) {
    auto* a = new QWidget(&group);
    a->setFixedHeight(h);
    group.content()->addWidget(a);
    auto* b = new QWidget(&plain);
    b->setFixedHeight(h);
    reference->addWidget(b);
  }
  group.content()->setSpacing(12);
  reference->setSpacing(12);
  EXPECT_EQ(group.sizeHint(), plain.sizeHint());
  EXPECT_EQ(group.spacing(), 12);
}

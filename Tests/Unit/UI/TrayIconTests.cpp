/*
 * Drives the tray item through model changes alone, with no window open, and reads the result back
 * from its tooltip, icon pixels and click callback. The last constructor argument decides whether
 * an item exists at all: false leaves it null.
 */
#include <gtest/gtest.h>

#include "UiHarness.h"

#include <QSystemTrayIcon>

#include "VorlanAgent/UI/TrayIcon.h"

using namespace vorlan;
using namespace vorlan::uitest;

TEST(TrayIcon, NothingWithoutATray) {
  ensureApplication();
  UiHarness u;
  u.make(Kind::ready);
  int opened = 0;
  TrayIcon tray(
      u.model(), [&] { ++opened; }, false);
  EXPECT_EQ(tray.item(), nullptr);
  u.model().sessionActive.set(true);  // changes reach nothing, and nothing breaks
}

TEST(TrayIcon, GlyphFollowsThePhaseWithoutAWindow) {
  ensureApplication();
  UiHarness u;
  u.make(Kind::ready);
  int opened = 0;
  TrayIcon tray(
      u.model(), [&] { ++opened; }, true);
  ASSERT_TRUE(tray.item());
  auto dotAlpha = [&] {
    QImage img = tray.item()->icon().pixmap(QSize(36, 36)).toImage();
    // 9.8 * 2 is 19.6 and truncates to 19, so this samples pixel (18, 19).
    return img.pixelColor(18, int(9.8 * 2)).alpha();
  };
  EXPECT_EQ(tray.item()->toolTip(), "Vorlan");
  EXPECT_EQ(dotAlpha(), 0);

  u.model().sessionActive.set(true);
  EXPECT_EQ(tray.item()->toolTip(), "Vorlan, in session");
  EXPECT_GT(dotAlpha(), 250);

  u.model().remoteAccessPaused.set(true);  // paused outranks the session in the phase
  EXPECT_EQ(tray.item()->toolTip(), "Vorlan, paused");
  EXPECT_EQ(dotAlpha(), 0);

  // Emitting the signal stands in for a desktop click; a context click must leave the count at 0.
  emit tray.item()->activated(QSystemTrayIcon::Context);
  EXPECT_EQ(opened, 0);
  emit tray.item()->activated(QSystemTrayIcon::Trigger);
  EXPECT_EQ(opened, 1);
}

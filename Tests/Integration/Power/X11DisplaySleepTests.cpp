// The display-sleep hold and wake against a real X server (Xvfb): waking forces display
// power saving back on, and holding keeps the screen saver from starting while idle.
#include <gtest/gtest.h>
// After GoogleTest: Xlib defines None, which GoogleTest also names.
#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>

#include <chrono>
#include <thread>

#include "Platform/Linux/X11DisplaySleep.h"

namespace {

using namespace std::chrono_literals;

// One connection for the whole suite: the X server resets when its last client leaves.
struct Display_ : ::testing::Test {
  static Display* shared() {
    static Display* display = XOpenDisplay(nullptr);
    return display;
  }
  Display* d = shared();
  int screenSaverState() {
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    XScreenSaverQueryInfo(d, DefaultRootWindow(d), info);
    int state = info->state;
    XFree(info);
    return state;
  }
};

TEST_F(Display_, UserActivityEndsTheScreenSaver) {
  ASSERT_TRUE(d);
  XSetScreenSaver(d, 1, 0, DontPreferBlanking, AllowExposures);
  XSync(d, False);
  std::this_thread::sleep_for(2500ms);
  ASSERT_EQ(screenSaverState(), ScreenSaverOn);
  vorlan::platform::X11DisplaySleep sleep;
  sleep.declareUserActivity();
  EXPECT_EQ(screenSaverState(), ScreenSaverOff);
}

// Xvfb offers no DPMS; on a server that does, waking also forces the display back on.
TEST_F(Display_, UserActivityWakesTheDisplayFromPowerSaving) {
  ASSERT_TRUE(d);
  int event = 0, error = 0;
  if (!DPMSQueryExtension(d, &event, &error) || !DPMSCapable(d)) GTEST_SKIP() << "no DPMS on this X server";
  DPMSEnable(d);
  DPMSForceLevel(d, DPMSModeOff);
  XSync(d, False);
  CARD16 level = 0;
  BOOL enabled = False;
  DPMSInfo(d, &level, &enabled);
  ASSERT_EQ(level, DPMSModeOff);

  vorlan::platform::X11DisplaySleep sleep;
  sleep.declareUserActivity();
  DPMSInfo(d, &level, &enabled);
  EXPECT_EQ(level, DPMSModeOn);
}

TEST_F(Display_, HoldKeepsTheScreenSaverOffUntilReleased) {
  ASSERT_TRUE(d);
  XSetScreenSaver(d, 1, 0, DontPreferBlanking, AllowExposures);  // starts after 1 s idle
  XSync(d, False);
  vorlan::platform::X11DisplaySleep sleep;
  sleep.declareUserActivity();
  ASSERT_TRUE(sleep.holdAwake());
  std::this_thread::sleep_for(2500ms);
  EXPECT_NE(screenSaverState(), ScreenSaverOn);
  sleep.release();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(screenSaverState(), ScreenSaverOn);
}

}  // namespace

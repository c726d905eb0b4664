// The display-sleep hold and wake against a real X server (Xvfb, which has no DPMS): waking
// ends the screen saver, and holding keeps it from starting while idle.
#include <gtest/gtest.h>
// After GoogleTest: Xlib defines None, which GoogleTest also names.
#include <X11/Xlib.h>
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

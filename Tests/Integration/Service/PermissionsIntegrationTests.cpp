/*
 * Checks the X11 permission answers with and without a display, and that the logging URL opener
 * turns a link into a single log line.
 */
#include <gtest/gtest.h>

#include "Platform/Linux/LoggingUrlOpener.h"
#include "Platform/Linux/X11Permissions.h"
#include "VorlanCore/Log.h"

namespace vorlan::platform {
namespace {

// Runs under its own Xvfb, which offers MIT-SHM and XTEST.
TEST(X11Permissions, GrantedWhenTheDisplayOffersSharedMemoryAndXTest) {
  X11Permissions permissions;
  EXPECT_TRUE(permissions.screenCaptureGranted());
  EXPECT_TRUE(permissions.accessibilityGranted());
  // With both permissions granted, the requests only have to return without harm.
  permissions.requestScreenCapture();
  permissions.requestAccessibility();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(permissions.screenCaptureGranted());  // one connection, kept
}

TEST(X11Permissions, MissingWithoutADisplay) {
  X11Permissions permissions(":4711");  // no server there
  EXPECT_FALSE(permissions.screenCaptureGranted());
  EXPECT_FALSE(permissions.accessibilityGranted());
}

TEST(LoggingUrlOpener, LogsTheLinkAndOpensNothing) {
  CapturingLogSink logs;
  LoggingUrlOpener opener;
  // The link contains a line break on purpose: written unchanged, it would let the text after it
  // pose as a log line of its own.
  opener.open("x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture\nforged line");
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_NE(logs.lines()[0].find("Privacy_ScreenCapture"), std::string::npos);
  EXPECT_EQ(logs.lines()[0].find('\n'), std::string::npos);
}

}  // namespace
}  // namespace vorlan::platform

/*
 * Feeds the measurement hand-picked millisecond times and reads them back through snapshot(now),
 * which derives ages and waits from the last recorded frame. No clock is involved, so derived
 * values can be compared exactly.
 */
#include "VorlanAgent/Media/CaptureMeasurement.h"

#include <gtest/gtest.h>

#include <limits>

namespace vorlan {
namespace {

TEST(CaptureMeasurement, BeforeTheFirstFrameEverythingTimedIsNull) {
  CaptureMeasurement m;
  const json::Value s = m.snapshot(1234.5);
  EXPECT_EQ(s["captureHealth"], "starting");
  EXPECT_EQ(s["framesSubmitted"], 0);
  EXPECT_EQ(s["hostStatsAtMs"], 1234.5);
  for (const char* key : {"hostCaptureReceivedAtMs", "hostSubmittedToEncoderAtMs",
                          "capturePresentationTimeMs", "captureToEncoderQueueMs", "lastCaptureAgeMs",
                          "encodeCompletedAtMs", "frameSentAtMs", "captureWidth", "captureHeight"})
    EXPECT_TRUE(s[key].is_null()) << key;
  // The three values checked first and the nine null keys make 12, so an added or dropped key
  // fails here.
  EXPECT_EQ(s.size(), 12u);
}

TEST(CaptureMeasurement, RecordsTheLastFrameAndNeverAnAgeBelowZero) {
  CaptureMeasurement m;
  m.recordFrame(100, 104, 90, 1920, 1080);
  // The queue time becomes 203 - 200 = 3 and the age at 250 is 50. A height of 0 reads back as
  // null, while the width beside it is kept.
  m.recordFrame(200, 203, 190, 1280, 0);
  json::Value s = m.snapshot(250);
  EXPECT_EQ(s["framesSubmitted"], 2);
  EXPECT_EQ(s["hostCaptureReceivedAtMs"], 200.0);
  EXPECT_EQ(s["captureToEncoderQueueMs"], 3.0);
  EXPECT_EQ(s["lastCaptureAgeMs"], 50.0);
  EXPECT_EQ(s["captureWidth"], 1280);
  EXPECT_TRUE(s["captureHeight"].is_null());
  // 150 lies before the receipt at 200, so the plain difference of -50 is held at 0.
  EXPECT_EQ(m.snapshot(150)["lastCaptureAgeMs"], 0.0);
}

TEST(CaptureMeasurement, IgnoresFramesWithBrokenTimes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  CaptureMeasurement m;
  m.recordFrame(100, 99, 90, 10, 10);  // submitted before received
  m.recordFrame(nan, 100, 90, 10, 10);
  m.recordFrame(100, 101, std::numeric_limits<double>::infinity(), 10, 10);
  EXPECT_EQ(m.frames(), 0);
}

TEST(CaptureMeasurement, HealthFreezesAtStoppedOrFailed) {
  for (const char* final : {"stopped", "failed"}) {
    CaptureMeasurement m;
    m.setHealth("running");
    m.setHealth(final);
    m.setHealth("running");
    EXPECT_EQ(m.snapshot(0)["captureHealth"], final);
  }
}

}  // namespace
}  // namespace vorlan

#include <gtest/gtest.h>

#include "WebRTC/GStreamer/RateController.h"

namespace vorlan::rtc {
namespace {

struct Step {
  std::optional<double> loss;
  std::optional<double> rtt;
  std::optional<long long> bytes;  // sent in the one-second interval
  int expectedBps;
};

struct RateCase {
  const char* name;
  RateController::Bounds bounds;
  std::vector<Step> steps;
};

class RateControllerTest : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateControllerTest, FollowsReceiverReportsWithinBounds) {
  RateController rc(GetParam().bounds);
  int i = 0;
  for (const Step& s : GetParam().steps) {
    RateController::Report r;
    r.intervalSeconds = 1.0;
    r.fractionLost = s.loss;
    r.roundTripSeconds = s.rtt;
    r.bytesSent = s.bytes;
    int got = rc.update(r);
    EXPECT_NEAR(got, s.expectedBps, 2) << GetParam().name << ", step " << i;
    EXPECT_GE(got, rc.minBps());
    EXPECT_LE(got, rc.maxBps());
    ++i;
  }
}

constexpr long long kFull = 1'000'000;  // 8 Mbit/s for one second

INSTANTIATE_TEST_SUITE_P(
    Cases, RateControllerTest,
    ::testing::Values(
        // No loss while using the budget: +8 % a second.
        RateCase{
            "grows", {300'000, 8'000'000, 0}, {{0.0, 0.01, kFull, 8'640'000}, {0.0, 0.01, kFull, 9'331'200}}},
        // ... but never above the caller's maximum.
        RateCase{"capped by max",
                 {300'000, 8'000'000, 8'500'000},
                 {{0.0, 0.01, kFull, 8'500'000}, {0.0, 0.01, kFull, 8'500'000}}},
        // An idle sender does not inflate its estimate (1.5 x 1 Mbit/s sent < target).
        RateCase{"app limited", {300'000, 8'000'000, 0}, {{0.0, 0.01, 125'000, 8'000'000}}},
        // Loss of 2-10 % holds the rate.
        RateCase{"holds on moderate loss", {300'000, 8'000'000, 0}, {{0.05, 0.01, kFull, 8'000'000}}},
        // Loss above 10 % cuts by half the loss fraction: 20 % → x0.9.
        RateCase{"cuts on heavy loss",
                 {300'000, 8'000'000, 0},
                 {{0.2, 0.01, kFull, 7'200'000}, {0.5, 0.01, kFull, 5'400'000}}},
        // Total loss cannot go below the minimum.
        RateCase{"floor",
                 {2'000'000, 3'000'000, 0},
                 {{1.0, 0.01, kFull, 2'000'000}, {1.0, 0.01, kFull, 2'000'000}}},
        // A queue on the path: round trip far above the lowest seen → 85 % of what was sent.
        RateCase{"delay cut",
                 {300'000, 8'000'000, 0},
                 {{0.0, 0.010, kFull, 8'640'000}, {0.0, 0.200, 500'000, 3'400'000}}},
        // Noise in a low round trip is no queue.
        RateCase{"rtt noise",
                 {300'000, 8'000'000, 0},
                 {{0.0, 0.002, kFull, 8'640'000}, {0.0, 0.030, kFull, 9'331'200}}},
        // Nothing known about the path or the sending: hold.
        RateCase{
            "no report", {300'000, 8'000'000, 0}, {{std::nullopt, std::nullopt, std::nullopt, 8'000'000}}},
        // Values a broken report could carry are clamped, not trusted.
        RateCase{"nonsense loss", {300'000, 8'000'000, 0}, {{7.0, -1.0, kFull, 4'000'000}}}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (auto& ch : n)
        if (ch == ' ' || ch == '-') ch = '_';
      return n;
    });

TEST(RateController, NewBoundsMoveTheTargetIntoThem) {
  RateController rc({300'000, 8'000'000, 0});
  rc.setBounds({300'000, 0, 2'000'000});
  EXPECT_EQ(rc.targetBps(), 2'000'000);
  rc.setBounds({3'000'000, 0, 0});
  EXPECT_EQ(rc.targetBps(), 3'000'000);
  // A maximum below the minimum is lifted to it rather than inverting the range.
  rc.setBounds({1'000'000, 0, 500'000});
  EXPECT_EQ(rc.minBps(), 1'000'000);
  EXPECT_EQ(rc.maxBps(), 1'000'000);
  EXPECT_EQ(rc.targetBps(), 1'000'000);
}

}  // namespace
}  // namespace vorlan::rtc

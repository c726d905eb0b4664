#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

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

constexpr long long kFull = 1'000'000;    // 8 Mbit/s for one second
constexpr long long kFuller = 1'080'000;  // 8.64 Mbit/s for one second

INSTANTIATE_TEST_SUITE_P(
    Cases, RateControllerTest,
    ::testing::Values(
        // No loss while using the budget: +8 % a second.
        RateCase{"grows",
                 {300'000, 8'000'000, 0},
                 {{0.0, 0.01, kFull, 8'640'000}, {0.0, 0.01, kFuller, 9'331'200}}},
        // ... as long as what is sent follows: past 1.25 x what was sent it stops.
        RateCase{"growth follows what is sent",
                 {300'000, 8'000'000, 0},
                 {{0.0, 0.01, kFull, 8'640'000}, {0.0, 0.01, 700'000, 8'640'000}}},
        // ... but never above the caller's maximum.
        RateCase{"capped by max",
                 {300'000, 8'000'000, 8'500'000},
                 {{0.0, 0.01, kFull, 8'500'000}, {0.0, 0.01, kFull, 8'500'000}}},
        // A start rate the sender never uses is not kept: 1.25 x the 1 Mbit/s the path carried.
        RateCase{"unused start rate", {300'000, 8'000'000, 0}, {{0.0, 0.01, 125'000, 1'250'000}}},
        // A sender that goes quiet keeps what the path carried (it neither grows nor falls).
        RateCase{
            "quiet sender keeps its rate",
            {300'000, 8'000'000, 0},
            {{0.0, 0.01, kFull, 8'640'000}, {0.0, 0.01, 12'500, 8'640'000}, {0.0, 0.01, 12'500, 8'640'000}}},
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
        // A queue on the path: round trip far above the lowest seen in two reports running →
        // 85 % of what was sent.
        RateCase{"delay cut",
                 {300'000, 8'000'000, 0},
                 {{0.0, 0.010, kFull, 8'640'000},
                  {0.0, 0.200, 500'000, 8'640'000},
                  {0.0, 0.200, 500'000, 3'400'000}}},
        // One late report is no queue.
        RateCase{"one late report",
                 {300'000, 8'000'000, 0},
                 {{0.0, 0.010, kFull, 8'640'000},
                  {0.0, 0.200, kFull, 8'640'000},
                  {0.0, 0.010, kFuller, 9'331'200}}},
        // Noise in a low round trip is no queue.
        RateCase{"rtt noise",
                 {300'000, 8'000'000, 0},
                 {{0.0, 0.002, kFull, 8'640'000}, {0.0, 0.012, kFuller, 9'331'200}}},
        // A small queue (20 ms above the lowest round trip) stops growth without a cut ...
        RateCase{"small queue holds",
                 {300'000, 8'000'000, 0},
                 {{0.0, 0.020, kFull, 8'640'000}, {0.0, 0.040, kFull, 8'640'000}}},
        // ... a larger one (35 ms) cuts to 85 % of what was sent, well before the queue is full
        // (the old rule waited for twice the round trip plus 50 ms) ...
        RateCase{
            "queue cut",
            {300'000, 8'000'000, 0},
            {{0.0, 0.040, kFull, 8'640'000}, {0.0, 0.060, kFull, 8'640'000}, {0.0, 0.075, kFull, 6'800'000}}},
        // ... and so does a small one that stays: the rate is a little above the path's ...
        // (the second report of the queue already holds the target at what was sent).
        RateCase{"standing small queue cuts",
                 {300'000, 8'000'000, 0},
                 {{0.0, 0.020, kFull, 8'640'000},
                  {0.0, 0.040, kFull, 8'640'000},
                  {0.0, 0.040, kFull, 8'000'000},
                  {0.0, 0.040, kFull, 6'800'000}}},
        // ... and a small one that comes with loss: the queue is full.
        RateCase{"queue with loss cuts",
                 {300'000, 8'000'000, 0},
                 {{0.0, 0.020, kFull, 8'640'000}, {0.05, 0.040, kFull, 6'800'000}}},
        // Nothing known about the path or the sending: hold.
        RateCase{
            "no report", {300'000, 8'000'000, 0}, {{std::nullopt, std::nullopt, std::nullopt, 8'000'000}}},
        // Bytes went out but no new receiver report came: nothing confirms the path, hold.
        RateCase{
            "stale report holds",
            {300'000, 8'000'000, 0},
            {{std::nullopt, std::nullopt, kFull, 8'000'000}, {std::nullopt, std::nullopt, kFull, 8'000'000}}},
        // Moderate loss on every other report, stale ones between: the rate never climbs.
        RateCase{"moderate loss with stale reports between",
                 {300'000, 8'000'000, 0},
                 {{0.05, 0.01, kFull, 8'000'000},
                  {std::nullopt, std::nullopt, kFull, 8'000'000},
                  {0.05, 0.01, kFull, 8'000'000},
                  {std::nullopt, std::nullopt, kFull, 8'000'000}}},
        // Heavy loss is not undone by the stale reports between the cuts.
        RateCase{"heavy loss with stale reports between",
                 {300'000, 8'000'000, 0},
                 {{0.2, 0.01, kFull, 7'200'000},
                  {std::nullopt, std::nullopt, kFull, 7'200'000},
                  {0.2, 0.01, kFull, 6'480'000},
                  {std::nullopt, std::nullopt, kFull, 6'480'000}}},
        // The next new report makes up for the time the stale ones covered.
        RateCase{"growth spans the stale interval",
                 {300'000, 8'000'000, 0},
                 {{std::nullopt, std::nullopt, kFull, 8'000'000}, {0.0, 0.01, 1'200'000, 9'331'200}}},
        // Values a broken report could carry are clamped, not trusted.
        RateCase{"nonsense loss", {300'000, 8'000'000, 0}, {{7.0, -1.0, kFull, 4'000'000}}}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (auto& ch : n)
        if (ch == ' ' || ch == '-') ch = '_';
      return n;
    });

RateController::Report report(std::optional<double> loss, std::optional<double> rtt, long long bytes) {
  RateController::Report r;
  r.intervalSeconds = 1.0;
  r.fractionLost = loss;
  r.roundTripSeconds = rtt;
  r.bytesSent = bytes;
  return r;
}

// Bytes a sender using all of `bps` sends in one second.
long long full(int bps) { return bps / 8; }

TEST(RateController, ARoundTripThatStaysHigherBecomesTheBaseline) {
  RateController rc({300'000, 4'000'000, 6'000'000});
  for (int i = 0; i < 20; ++i) rc.update(report(0.0, 0.020, full(rc.targetBps())));
  const int before = rc.targetBps();
  ASSERT_EQ(before, 6'000'000);
  // The path's round trip rises from 20 to 120 ms and stays there.
  int lowest = before;
  for (int i = 0; i < 20; ++i) lowest = std::min(lowest, rc.update(report(0.0, 0.120, full(rc.targetBps()))));
  EXPECT_LT(lowest, before);     // the rise was taken for a queue at first
  EXPECT_GT(lowest, 1'000'000);  // cuts are spaced, so it never falls to the floor
  // Back to 20 ms: within 15 s the target is back to at least 80 % of what it was.
  for (int i = 0; i < 15; ++i) rc.update(report(0.0, 0.020, full(rc.targetBps())));
  EXPECT_GE(rc.targetBps(), before * 8 / 10);
}

TEST(RateController, AfterASpellOfCongestionTheRateComesBackQuickly) {
  RateController rc({300'000, 6'000'000, 0});
  rc.update(report(0.0, 0.020, full(rc.targetBps())));
  const int before = rc.targetBps();
  // Three seconds of 30 % loss cut the rate by 15 % a report.
  for (int i = 0; i < 3; ++i) rc.update(report(0.3, 0.020, full(rc.targetBps())));
  const int cut = rc.targetBps();
  ASSERT_LT(cut, before * 65 / 100);
  // Clear again: back to just below the rate held before (where the queue began) within 2 s
  // (8 % a second would take 5 s), then on at 8 % a second.
  for (int i = 0; i < 2; ++i) rc.update(report(0.0, 0.020, full(rc.targetBps())));
  EXPECT_EQ(rc.targetBps(), static_cast<int>(before * 0.9));
  // Growth from there follows what was sent lately, the spell's low seconds included.
  const int grown = rc.update(report(0.0, 0.020, full(rc.targetBps())));
  EXPECT_GT(grown, static_cast<int>(before * 0.9));
  EXPECT_LE(grown, static_cast<int>(before * 0.9 * 1.08));

  // A cut on the way back lowers the rate to come back to: the path no longer carries it.
  RateController again({300'000, 6'000'000, 0});
  again.update(report(0.0, 0.020, full(6'000'000)));
  for (int i = 0; i < 3; ++i) again.update(report(0.3, 0.020, full(again.targetBps())));
  again.update(report(0.0, 0.020, full(again.targetBps())));
  const int halfway = again.targetBps();
  again.update(report(0.3, 0.020, full(again.targetBps())));
  for (int i = 0; i < 4; ++i) again.update(report(0.0, 0.020, full(again.targetBps())));
  EXPECT_LT(again.targetBps(), 6'480'000);
  EXPECT_GE(again.targetBps(), halfway);

  // The way back does not wait for the sender to use the rate: a screen that went still
  // during the spell gets its rate back too, but growth past it still needs the rate used.
  RateController still({300'000, 6'000'000, 0});
  still.update(report(0.0, 0.020, full(6'000'000)));
  const int stillBefore = still.targetBps();
  for (int i = 0; i < 3; ++i) still.update(report(0.3, 0.020, full(still.targetBps())));
  for (int i = 0; i < 4; ++i) still.update(report(0.0, 0.020, full(500'000)));
  EXPECT_EQ(still.targetBps(), static_cast<int>(stillBefore * 0.9));
  EXPECT_EQ(still.update(report(0.0, 0.020, full(500'000))), static_cast<int>(stillBefore * 0.9));

  // Only a rate the path was trusted with is come back to: the start rate, above 1.25 times
  // anything the sender sent, is not.
  RateController unproven({300'000, 8'000'000, 0});
  EXPECT_NEAR(unproven.update(report(0.0, 0.020, full(3'000'000))), 3'750'000, 2);  // 3 Mbit/s carried
  for (int i = 0; i < 3; ++i) unproven.update(report(0.3, 0.020, full(unproven.targetBps())));
  for (int i = 0; i < 2; ++i) unproven.update(report(0.0, 0.020, full(unproven.targetBps())));
  EXPECT_NEAR(unproven.targetBps(), 3'375'000, 2);
  const int unprovenGrown = unproven.update(report(0.0, 0.020, full(unproven.targetBps())));
  EXPECT_GT(unprovenGrown, 3'375'002);
  EXPECT_LE(unprovenGrown, 3'645'004);
  // And with nothing carried yet, there is nothing to come back to quickly.
  RateController fresh({300'000, 8'000'000, 0});
  for (int i = 0; i < 3; ++i) fresh.update(report(0.3, 0.020, full(fresh.targetBps())));
  const int freshCut = fresh.targetBps();
  EXPECT_EQ(fresh.update(report(0.0, 0.020, full(fresh.targetBps()))), static_cast<int>(freshCut * 1.08));
}

// Content that needs more than it has is given more: what it sends follows the target up,
// 8 % a second, to the caller's maximum.
TEST(RateController, ContentThatNeedsMoreGrowsTheTarget) {
  RateController rc({300'000, 1'000'000, 12'000'000});
  for (int i = 0; i < 20; ++i) rc.update(report(0.0, 0.020, full(rc.targetBps())));
  EXPECT_NEAR(rc.targetBps(), 1'000'000 * std::pow(1.08, 20), 10'000);
  for (int i = 0; i < 20; ++i) rc.update(report(0.0, 0.020, full(rc.targetBps())));
  EXPECT_EQ(rc.targetBps(), 12'000'000);
  // After a quiet spell, busy content finds its rate still there.
  for (int i = 0; i < 30; ++i) rc.update(report(0.0, 0.020, full(200'000)));
  EXPECT_EQ(rc.targetBps(), 12'000'000);
}

// A sender that uses little of its target, with a burst now and then: the target follows
// what is sent lately, bursts averaged out, not the burst.
TEST(RateController, AnApplicationLimitedSenderDoesNotGrowOnItsBursts) {
  RateController rc({300'000, 3'000'000, 0});
  int highest = 0;
  for (int i = 0; i < 60; ++i) {
    const int sent = i % 4 == 3 ? 4'500'000 : 2'500'000;
    highest = std::max(highest, rc.update(report(0.0, 0.040, full(sent))));
  }
  // 1.25 x the mean of the three seconds with the burst; the burst alone would allow 5.6 Mbit/s.
  EXPECT_LE(highest, static_cast<int>((4'500'000 + 2 * 2'500'000) / 3 * 1.25) + 2);
  EXPECT_GE(highest, 3'000'000);
}

// Each sign that the path carries no more than was sent holds the target at or below what it
// carried lately (the last three seconds), and an application-limited sender sending a little
// less does not lift it again at once, even after a cut it would otherwise climb back from:
// only after a few clean reports does the ceiling rise, 2 % a second, so one reading does not
// hold the target for good.
struct QueueSignCase {
  const char* name;
  std::vector<std::pair<double, double>> signs;  // (loss, round trip) after a clean start
  int carriedBps;                                // what was sent at the signs
};

class RateControllerQueueSignTest : public ::testing::TestWithParam<QueueSignCase> {};

TEST_P(RateControllerQueueSignTest, HoldsTheTargetBelowWhatThePathCarried) {
  const auto& c = GetParam();
  RateController rc({300'000, 5'000'000, 0});
  for (int i = 0; i < 5; ++i) rc.update(report(0.0, 0.040, full(4'000'000)));
  ASSERT_EQ(rc.targetBps(), 5'000'000);
  for (auto [loss, rtt] : c.signs) rc.update(report(loss, rtt, full(c.carriedBps)));
  const auto signs = static_cast<double>(c.signs.size());
  const double lately = (4'000'000 * (3 - signs) + c.carriedBps * signs) / 3;
  EXPECT_LE(rc.targetBps(), lately + 2) << c.name;
  int highest = 0;
  for (int i = 1; i <= 30; ++i) {
    const int got = rc.update(report(0.0, 0.040, full(c.carriedBps * 8 / 10)));
    highest = std::max(highest, got);
    const double lifted =
        std::pow(RateController::kCeilingLift, std::max(0, i - RateController::kCeilingCleanReports));
    EXPECT_LE(got, lately * lifted + 2)
        << c.name << ": rose faster than the ceiling lifts, clean report " << i;
  }
  EXPECT_GT(highest, lately * 1.1) << c.name << ": the ceiling held for good";
  // A sender that uses the whole ceiling finds the path again: the target grows past it.
  for (int i = 0; i < 10; ++i) rc.update(report(0.0, 0.040, full(rc.targetBps())));
  EXPECT_GT(rc.targetBps(), c.carriedBps * 12 / 10) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Signs, RateControllerQueueSignTest,
    ::testing::Values(QueueSignCase{"small queue in two reports", {{0.0, 0.060}, {0.0, 0.060}}, 3'800'000},
                      QueueSignCase{"queue with loss", {{0.03, 0.060}}, 3'800'000},
                      QueueSignCase{"delay cut", {{0.0, 0.100}, {0.0, 0.100}}, 3'800'000},
                      QueueSignCase{"delay cut of a quiet sender", {{0.0, 0.100}, {0.0, 0.100}}, 2'000'000}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (auto& ch : n)
        if (ch == ' ') ch = '_';
      return n;
    });

// A path in virtual time: a link with a rate cap (0: none), a queue of 100 ms at that rate
// whose excess is lost, and a round trip of its own; a sender whose content asks for a rate of
// its own, bursts included, and an encoder that spends no more than 80 % of its target (as the
// video encoder does on a screen). Ticks every half second with a receiver report every other
// tick, as the session does.
struct PathAt {
  double capBps;
  double roundTripSeconds;
};

struct PathCase {
  const char* name;
  double seconds;
  std::function<PathAt(double)> path;
  std::function<double(double)> content;  // the rate the content asks for at a time
  // The target must be back to `recoverFraction` of its mean over the five seconds before
  // `eventAt` by `recoveredBy` (0: not checked).
  double eventAt;
  double recoveredBy;
  double recoverFraction;
  // From 10 s on the target stays below this cap, and its median above `settleFraction` of it
  // (0: not checked).
  double capBps;
  double settleFraction;
};

struct Trace {
  std::vector<std::pair<double, int>> targets;  // (time, target) per tick
  std::vector<double> queueSeconds;             // the link's queue at each report, from 10 s on
};

Trace simulate(const PathCase& c) {
  RateController rc({300'000, 8'000'000, 0});
  Trace trace;
  double backlogBits = 0, sentBits = 0, lostBits = 0;
  long long bytes = 0;
  constexpr double kTick = 0.5;
  for (int tick = 1; tick * kTick <= c.seconds; ++tick) {
    const double t = tick * kTick;
    const PathAt at = c.path(t);
    const double sent = std::min(c.content(t), 0.8 * rc.targetBps()) * kTick;
    bytes += static_cast<long long>(sent / 8);
    sentBits += sent;
    if (at.capBps > 0) {
      backlogBits = std::max(0.0, backlogBits + sent - at.capBps * kTick);
      const double limit = at.capBps * 0.1;
      if (backlogBits > limit) lostBits += backlogBits - limit, backlogBits = limit;
    } else {
      backlogBits = 0;
    }
    RateController::Report r;
    r.intervalSeconds = kTick;
    r.bytesSent = bytes;
    bytes = 0;
    if (tick % 2 == 0) {
      const double queue = at.capBps > 0 ? backlogBits / at.capBps : 0;
      r.fractionLost = sentBits > 0 ? lostBits / sentBits : 0;
      r.roundTripSeconds = at.roundTripSeconds + queue;
      sentBits = lostBits = 0;
      if (t >= 10) trace.queueSeconds.push_back(queue);
    }
    trace.targets.emplace_back(t, rc.update(r));
  }
  return trace;
}

class RateControllerPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(RateControllerPathTest, FollowsThePath) {
  const PathCase& c = GetParam();
  const Trace trace = simulate(c);
  std::string line;
  for (size_t i = 1; i < trace.targets.size(); i += 2)
    line += " " + std::to_string(trace.targets[i].second / 1000);
  SCOPED_TRACE(std::string(c.name) + ", target kbit/s every second:" + line);
  if (c.recoveredBy > 0) {
    double sum = 0;
    int count = 0;
    for (auto [t, bps] : trace.targets)
      if (t > c.eventAt - 5 && t <= c.eventAt) sum += bps, ++count;
    const double before = sum / count;
    int at = 0;
    for (auto [t, bps] : trace.targets)
      if (std::abs(t - c.recoveredBy) < 1e-9) at = bps;
    EXPECT_GE(at, c.recoverFraction * before)
        << "not back to " << c.recoverFraction << " of " << before << " by " << c.recoveredBy << " s";
  }
  if (c.capBps > 0) {
    std::vector<int> settled;
    for (auto [t, bps] : trace.targets)
      if (t >= 10) {
        settled.push_back(bps);
        EXPECT_LT(bps, c.capBps) << "above the cap at " << t << " s";
      }
    std::sort(settled.begin(), settled.end());
    EXPECT_GE(settled[settled.size() / 2], c.settleFraction * c.capBps) << "settled far below the cap";
    std::vector<double> queue = trace.queueSeconds;
    std::sort(queue.begin(), queue.end());
    EXPECT_LT(queue[queue.size() * 95 / 100], 0.050) << "a queue stands on the link";
  }
}

// Content that asks for about 2.5 Mbit/s, with one second of 4.8 in every four, after a first
// picture that takes all there is.
double bursty(double t) {
  if (t <= 1) return 8'000'000;
  return std::fmod(t, 4.0) >= 3.0 ? 4'800'000 : 2'500'000;
}
// Content that asks for 4 to 6 Mbit/s, changing every second.
double busy(double t) { return std::fmod(t, 3.0) >= 2.0 ? 6'000'000 : 4'000'000; }

INSTANTIATE_TEST_SUITE_P(
    Paths, RateControllerPathTest,
    ::testing::Values(
        // The round trip steps from 20 to 120 ms at 30 s and back at 45 s: taken for a queue
        // at first, then the path's own; the rate comes back within 15 s of the step back.
        PathCase{"round trip step up and back", 75,
                 [](double t) {
                   return PathAt{0, t > 30 && t <= 45 ? 0.120 : 0.020};
                 },
                 busy, 30, 60, 0.8, 0, 0},
        // Two reports late by 40 ms on a free path (a busy machine): the rate comes back to
        // where it climbs back to after a cut (90 % of where it was).
        PathCase{"one busy reading", 50,
                 [](double t) {
                   return PathAt{0, t > 20 && t <= 22 ? 0.060 : 0.020};
                 },
                 busy, 20, 35, 0.85, 0, 0},
        // A 4 Mbit/s cap with bursty content that uses little of it: below the cap from 10 s
        // on, but not far below, and no queue stands.
        PathCase{"4 Mbit/s cap, bursty content", 60,
                 [](double) {
                   return PathAt{4'000'000, 0.040};
                 },
                 bursty, 0, 0, 0, 4'000'000, 0.6},
        // ... and so it does with a busy reading at 20 s: the ceiling that reading sets lifts
        // again, but not past the cap.
        PathCase{"4 Mbit/s cap, bursty content, a busy reading", 60,
                 [](double t) {
                   return PathAt{4'000'000, t > 20 && t <= 22 ? 0.080 : 0.040};
                 },
                 bursty, 20, 35, 0.85, 4'000'000, 0.6}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// One late report is no queue: it sets no ceiling.
TEST(RateController, OneLateReportSetsNoCeiling) {
  RateController rc({300'000, 5'000'000, 0});
  for (int i = 0; i < 5; ++i) rc.update(report(0.0, 0.040, full(4'000'000)));
  rc.update(report(0.0, 0.200, full(3'000'000)));
  for (int i = 0; i < 5; ++i) rc.update(report(0.0, 0.040, full(4'000'000)));
  EXPECT_EQ(rc.targetBps(), 5'000'000);
}

TEST(RateController, DelayCutsAreSpacedSoAQueueCanDrain) {
  RateController rc({300'000, 8'000'000, 0});
  rc.update(report(0.0, 0.020, full(8'000'000)));
  const int start = rc.targetBps();
  EXPECT_EQ(rc.update(report(0.0, 0.200, full(start))), start);
  EXPECT_EQ(rc.update(report(0.0, 0.200, full(start))), start * 85 / 100);
  // One second later the queue is still there: hold, do not cut again yet.
  EXPECT_EQ(rc.update(report(0.0, 0.200, full(start))), start * 85 / 100);
  EXPECT_LT(rc.update(report(0.0, 0.200, full(start))), start * 85 / 100);
}

TEST(RateController, ResetPathForgetsTheOldRoundTrip) {
  RateController rc({300'000, 8'000'000, 0});
  rc.update(report(0.0, 0.010, full(8'000'000)));
  const int target = rc.targetBps();
  rc.resetPath();
  // The new path is slower: its first round trip is its baseline, not a queue.
  EXPECT_GT(rc.update(report(0.0, 0.150, full(target))), target);
  EXPECT_GT(rc.update(report(0.0, 0.150, full(rc.targetBps()))), target);
}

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

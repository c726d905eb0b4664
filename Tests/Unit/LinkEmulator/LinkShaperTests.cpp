/*
 * Tests the parsing of link settings and the shaper that decides when, or whether, each packet
 * leaves. admit() takes a size and a time and returns when the packet is due, or nothing if it is
 * lost or finds the queue full; the counters tell these cases apart. The tests compute the times
 * themselves and never sleep, so thousands of packets run at once and the results do not depend on
 * the speed of the machine.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "LinkShaper.h"

namespace vorlan {
namespace {

using namespace std::chrono_literals;
using Clock = LinkShaper::Clock;

double msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// A line is applied as a whole or not at all. In "delay=20 bogus=1" the first word is good, yet
// delay must still be 7 afterwards, a value no row sets. "nan" needs a row of its own: it parses
// as a floating-point number, but every range comparison with it is false.
TEST(LinkSettingsTest, AppliesKeysAndRefusesBadWordsWithoutChangingAnything) {
  struct Row {
    const char* words;
    bool ok;
    const char* errorPart;
  };
  const Row rows[] = {
      {"delay=20 jitter=5 loss=2.5 rate=4000 queue=30000", true, ""},
      {"burst-enter=1 burst-exit=20 burst-loss=50", true, ""},
      {"", true, ""},
      {"delay=20 bogus=1", false, "unknown setting \"bogus\""},
      {"loss=101", false, "at most 100"},
      {"delay=-1", false, "at least 0"},
      {"delay=abc", false, "needs a number"},
      {"delay=nan", false, "needs a number"},
      {"delay", false, "expected key=value"},
      {"=5", false, "expected key=value"},
      {"rate=", false, "expected key=value"},
      {"queue=2000000000", false, "queue"},
  };
  for (const auto& row : rows) {
    LinkSettings s;
    s.delayMs = 7;
    std::string error;
    bool ok = applyLinkSettings(row.words, s, error);
    EXPECT_EQ(ok, row.ok) << row.words;
    if (!row.ok) {
      EXPECT_THAT(error, ::testing::HasSubstr(row.errorPart)) << row.words;
      EXPECT_EQ(s.delayMs, 7) << "a refused line changed the settings: " << row.words;
    }
  }
  LinkSettings s;
  std::string error;
  ASSERT_TRUE(applyLinkSettings("delay=20 jitter=5 loss=2.5 rate=4000 queue=30000", s, error));
  EXPECT_EQ(s.delayMs, 20);
  EXPECT_EQ(s.jitterMs, 5);
  EXPECT_EQ(s.lossPercent, 2.5);
  EXPECT_EQ(s.rateKbps, 4000);
  EXPECT_EQ(s.queueLimit(), 30000u);
}

// Without a rate the limit is 0. 4000 kbit/s is 500 bytes per ms, so 100 ms hold 50000 bytes. At
// 10 kbit/s the same sum gives 125 bytes, less than one full packet, so the limit is raised to
// 1500.
TEST(LinkSettingsTest, DefaultQueueHoldsOneHundredMillisecondsAtTheRate) {
  LinkSettings s;
  EXPECT_EQ(s.queueLimit(), 0u);
  s.rateKbps = 4000;  // 500 kB/s
  EXPECT_EQ(s.queueLimit(), 50000u);
  s.rateKbps = 10;  // never below one large packet
  EXPECT_EQ(s.queueLimit(), 1500u);
}

// Packets come every 0.1 ms while jitter varies by up to 10 ms, so separate draws would often put
// a packet ahead of the one before it. Each due time must therefore be no earlier than the last.
TEST(LinkShaperTest, DelayIsAddedAndJitterStaysInRangeWithoutReordering) {
  LinkShaper shaper(42);
  LinkSettings s;
  s.delayMs = 20;
  s.jitterMs = 10;
  shaper.setSettings(s);
  auto start = Clock::now();
  Clock::time_point last{};
  double lowest = 1e9, highest = 0;
  for (int i = 0; i < 2000; ++i) {
    auto at = start + i * 100us;
    auto due = shaper.admit(1200, at);
    ASSERT_TRUE(due);
    EXPECT_GE(*due, last) << "packet " << i << " overtook an earlier one";
    last = *due;
    lowest = std::min(lowest, msBetween(at, *due));
    highest = std::max(highest, msBetween(at, *due));
  }
  EXPECT_GE(lowest, 20.0);
  // Order is kept, so a packet can wait for the one before it, never past the largest draw.
  EXPECT_LE(highest, 30.0 + 0.1);
  EXPECT_GT(highest, 25.0) << "no jitter";
}

// About 1000 of the 20000 packets should be lost. The tolerance allows 800 to 1200, roughly six
// standard deviations, so chance alone hardly ever fails the test.
TEST(LinkShaperTest, RandomLossLosesAboutTheShareAsked) {
  LinkShaper shaper(7);
  LinkSettings s;
  s.lossPercent = 5;
  shaper.setSettings(s);
  auto now = Clock::now();
  int lost = 0;
  for (int i = 0; i < 20000; ++i)
    if (!shaper.admit(100, now)) ++lost;
  EXPECT_NEAR(lost / 20000.0, 0.05, 0.01);
  EXPECT_EQ(shaper.counters().lostRandom, static_cast<uint64_t>(lost));
  EXPECT_EQ(shaper.counters().packets, 20000u);
}

// A burst ends with a chance of 10% per packet, so its mean length is 1 / 0.10 = 10 packets.
// Single random losses would give runs of hardly more than one. The limits of 6 and 15 leave room
// for chance, and the check on runs makes sure there are enough of them to average.
TEST(LinkShaperTest, BurstsLoseRunsOfPackets) {
  LinkShaper shaper(3);
  LinkSettings s;
  s.burstEnterPercent = 1;
  s.burstExitPercent = 10;  // bursts of ten packets on average
  shaper.setSettings(s);
  auto now = Clock::now();
  int lost = 0, runs = 0;
  bool previousLost = false;
  for (int i = 0; i < 50000; ++i) {
    bool isLost = !shaper.admit(100, now);
    lost += isLost;
    if (isLost && !previousLost) ++runs;
    previousLost = isLost;
  }
  ASSERT_GT(runs, 100);
  double meanRun = static_cast<double>(lost) / runs;
  EXPECT_GT(meanRun, 6.0);
  EXPECT_LT(meanRun, 15.0);
  EXPECT_EQ(shaper.counters().lostBurst, static_cast<uint64_t>(lost));
  EXPECT_EQ(shaper.counters().lostRandom, 0u);

  // Turning bursts off ends one in progress.
  s.burstEnterPercent = 100;
  s.burstExitPercent = 0;
  // With these values the first packet starts a burst and no later packet can end it, so only the
  // new settings below can.
  shaper.setSettings(s);
  EXPECT_FALSE(shaper.admit(100, now));
  EXPECT_TRUE(shaper.inBurst());
  shaper.setSettings(LinkSettings{});
  EXPECT_FALSE(shaper.inBurst());
  EXPECT_TRUE(shaper.admit(100, now));
}

// 1250 bytes at 125 bytes per ms take 10 ms, and a packet starts only when the one before it has
// crossed, so the nth admitted packet is due after n x 10 ms. The queue of 12500 bytes takes ten
// such packets.
TEST(LinkShaperTest, RateCapSendsPacketsOneAfterTheOtherAndDropsWhenTheQueueIsFull) {
  LinkShaper shaper(1);
  LinkSettings s;
  s.rateKbps = 1000;  // 125 bytes per ms
  s.queueBytes = 12500;
  shaper.setSettings(s);
  auto start = Clock::now();
  // A burst of 20 packets of 1250 bytes (10 ms each on the link) at once.
  std::vector<std::optional<Clock::time_point>> dues;
  for (int i = 0; i < 20; ++i) dues.push_back(shaper.admit(1250, start));
  int admitted = 0;
  for (int i = 0; i < 20; ++i) {
    if (!dues[i]) continue;
    ++admitted;
    EXPECT_NEAR(msBetween(start, *dues[i]), 10.0 * admitted, 0.01) << "packet " << i;
  }
  // The queue (the packet on the link included) holds ten; the rest find it full.
  EXPECT_EQ(admitted, 10);
  EXPECT_EQ(shaper.counters().droppedQueue, 10u);
  EXPECT_EQ(shaper.backlog(start), 12500u);
  // Once the link has drained, packets go straight through again.
  auto later = start + 200ms;
  // The backlog shrinks with the time passed in: the ten packets needed 100 ms, so nothing is left
  // after 200.
  EXPECT_EQ(shaper.backlog(later), 0u);
  auto due = shaper.admit(1250, later);
  ASSERT_TRUE(due);
  EXPECT_NEAR(msBetween(later, *due), 10.0, 0.01);
}

// One packet of 1250 bytes every 1.25 ms is 8000 kbit/s, twice the cap.
TEST(LinkShaperTest, ThroughputUnderTheCapMatchesTheRate) {
  LinkShaper shaper(1);
  LinkSettings s;
  s.rateKbps = 4000;
  s.delayMs = 20;
  shaper.setSettings(s);
  // 8 Mbit/s offered for one second: about half gets through, the rest overflows the queue.
  auto start = Clock::now();
  size_t deliveredBytes = 0;
  Clock::time_point lastDue = start;
  for (int i = 0; i < 800; ++i) {
    auto due = shaper.admit(1250, start + i * 1250us);
    if (due) {
      deliveredBytes += 1250;
      lastDue = *due;
    }
  }
  // The last packet's due time includes the fixed delay of 20 ms, which is taken off because it is
  // not time spent sending.
  double seconds = std::chrono::duration<double>(lastDue - start).count() - 0.020;
  double kbps = deliveredBytes * 8.0 / 1000.0 / seconds;
  EXPECT_NEAR(kbps, 4000, 100);
  // Each packet takes 2.5 ms on the link, so about 400 cross in the second and 40 more fit in the
  // queue of 50000 bytes. That leaves about 360 of the 800 to be dropped.
  EXPECT_GT(shaper.counters().droppedQueue, 350u);
  // The standing queue never holds more than its limit (100 ms at 4 Mbit/s).
  EXPECT_LE(msBetween(start + 799 * 1250us, lastDue), 100.0 + 20.0 + 2.5);
}

}  // namespace
}  // namespace vorlan

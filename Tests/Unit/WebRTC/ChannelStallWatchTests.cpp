#include <gtest/gtest.h>

#include "WebRTC/GStreamer/ChannelStallWatch.h"

namespace vorlan::rtc {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

struct Look {
  double atSeconds;
  std::uint64_t delivered;
  std::uint64_t dataIn;
  std::uint64_t buffered;  // on one channel
  bool stalled;
};

struct WatchCase {
  const char* name;
  std::vector<Look> looks;
};

class ChannelStallWatchTest : public ::testing::TestWithParam<WatchCase> {};

TEST_P(ChannelStallWatchTest, TellsStalledChannelsFromBusyAndIdleOnes) {
  ChannelStallWatch watch;
  int i = 0;
  for (const Look& look : GetParam().looks) {
    ChannelStallWatch::Sample s;
    s.nowNs = static_cast<std::int64_t>(look.atSeconds * kSecond);
    s.messagesDelivered = look.delivered;
    s.dataPacketsIn = look.dataIn;
    s.buffered = {{"kv.control.v1", look.buffered}};
    EXPECT_EQ(watch.update(s).has_value(), look.stalled) << GetParam().name << ", look " << i;
    ++i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelStallWatchTest,
    ::testing::Values(
        // Nothing sent either way for a minute.
        WatchCase{"idle", {{0, 0, 0, 0, false}, {30, 0, 0, 0, false}, {60, 0, 0, 0, false}}},
        // Messages keep arriving and being delivered.
        WatchCase{"busy", {{0, 0, 0, 0, false}, {5, 500, 600, 0, false}, {11, 900, 1100, 0, false}}},
        // The viewer keeps sending, nothing is delivered: stalled once 10 s have passed.
        WatchCase{
            "receiving stalled",
            {{0, 10, 10, 0, false}, {5, 10, 40, 0, false}, {9.9, 10, 60, 0, false}, {10.1, 10, 70, 0, true}}},
        // Undelivered for 10 s, but only a few packets (a heartbeat or a late retransmission).
        WatchCase{"a few stray packets", {{0, 10, 10, 0, false}, {12, 10, 15, 0, false}}},
        // A message after a long wait starts the count again.
        WatchCase{
            "delivery resumes",
            {{0, 10, 10, 0, false}, {9, 10, 40, 0, false}, {9.5, 11, 41, 0, false}, {15, 11, 60, 0, false}}},
        // Our bytes wait and never get fewer.
        WatchCase{"sending stalled",
                  {{0, 0, 0, 5000, false},
                   {5, 0, 0, 5000, false},
                   {10, 0, 0, 7000, false},
                   {10.5, 0, 0, 7000, true}}},
        // A busy channel: its buffered amount goes down between looks, however full.
        WatchCase{"sending busy",
                  {{0, 0, 0, 900000, false},
                   {4, 0, 0, 800000, false},
                   {8, 0, 0, 1900000, false},
                   {12, 0, 0, 1800000, false},
                   {16, 0, 0, 1700000, false}}}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (auto& ch : n)
        if (ch == ' ') ch = '_';
      return n;
    });

TEST(ChannelStallWatch, ResetForgetsWhatCameBefore) {
  ChannelStallWatch watch;
  watch.update({0, 10, 10, {{"kv.pointer.v1", 100}}});
  watch.reset();
  // After a silence the old figures do not count against the channels.
  EXPECT_FALSE(watch.update({11 * kSecond, 10, 60, {{"kv.pointer.v1", 100}}}));
  EXPECT_FALSE(watch.update({15 * kSecond, 10, 70, {{"kv.pointer.v1", 100}}}));
  EXPECT_TRUE(watch.update({22 * kSecond, 10, 90, {{"kv.pointer.v1", 100}}}));
}

}  // namespace
}  // namespace vorlan::rtc

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "WebRTC/GStreamer/RtpPacer.h"

namespace vorlan::rtc {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Records when each packet left the pacer.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Clock::time_point> sent;

  RtpPacer::Send send() {
    return [this](GstBuffer* b) {
      gst_buffer_unref(b);
      std::lock_guard lock(mutex);
      sent.push_back(Clock::now());
      changed.notify_all();
    };
  }
  bool waitFor(size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return sent.size() >= count; });
  }
};

GstBuffer* packet(size_t bytes) { return gst_buffer_new_allocate(nullptr, bytes, nullptr); }

class RtpPacerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

// Retransmissions sent by another way are charged to the same budget: media queued after them
// waits until the link has had time for both. (Only the earliest departure is checked: a busy
// machine can make it later, never earlier.)
TEST_F(RtpPacerTest, RetransmissionsTakeFromTheMediaBudget) {
  Recorder recorder;
  RtpPacer pacer(recorder.send());
  pacer.setRate(800'000);  // 100,000 bytes a second
  auto start = Clock::now();
  ASSERT_TRUE(pacer.pace(1'000, 1s));  // goes at once
  ASSERT_TRUE(pacer.pace(6'000, 1s));  // waits until the first one's 10 ms have passed
  auto paced = Clock::now();
  EXPECT_GE(paced - start, 8ms) << "the second retransmission went ahead of the rate";
  pacer.enqueue({packet(1'000)});
  ASSERT_TRUE(recorder.waitFor(1));
  // 6,000 bytes at 100,000 a second: 60 ms before anything else may go.
  EXPECT_GE(recorder.sent[0] - paced, 50ms) << "media went out inside the retransmission's share";
}

// A pacer that stops releases a caller waiting for the budget, without charging it.
TEST_F(RtpPacerTest, StopReleasesAWaitingRetransmission) {
  Recorder recorder;
  RtpPacer pacer(recorder.send());
  pacer.setRate(100'000);
  ASSERT_TRUE(pacer.pace(20'000, 1s));  // a debt of over a second
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    pacer.stop();
  });
  auto start = Clock::now();
  EXPECT_FALSE(pacer.pace(1'000, 5s));
  EXPECT_LT(Clock::now() - start, 4s);
  stopper.join();
}

}  // namespace
}  // namespace vorlan::rtc

// The SCTP timer thread's 10 ms sleeps taken several at a time, and every other sleep untouched.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "WebRTC/GStreamer/SctpTimerTicks.h"

using namespace vorlan::rtc;

namespace {

TEST(SctpTimerTicks, TicksAreSleptInGroups) {
  constexpr int n = kSctpTicksPerSleep;
  constexpr std::int64_t tick = kSctpTickNanos;
  static_assert(n >= 3);
  // A group's length, then n - 1 ticks that return at once, then the next group.
  std::vector<std::int64_t> groupsAsked(n + 1, tick);
  std::vector<std::int64_t> groupsSlept(n + 1, 0);
  groupsSlept.front() = groupsSlept.back() = n * tick;
  struct Row {
    const char* name;
    std::vector<std::int64_t> asked;
    std::vector<std::int64_t> slept;
  } rows[] = {
      {"ticks", groupsAsked, groupsSlept},
      {"other lengths pass and leave the ticks owed",
       {tick, 3'000'000, tick, 20'000'000, 0},
       {n * tick, 3'000'000, 0, 20'000'000, 0}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    int owed = 0;
    std::vector<std::int64_t> slept;
    for (auto asked : r.asked) slept.push_back(sctpTickSleepNanos(asked, owed));
    EXPECT_EQ(slept, r.slept);
  }
}

// Not in ThreadSanitizer builds, where the process's nanosleep is the sanitizer's.
#if !defined(__SANITIZE_THREAD__)

// What `sleeps` calls of nanosleep of `nanos` each cost on a thread named `name`: the thread's
// voluntary context switches and the time they took.
struct Cost {
  long switches = 0;
  std::chrono::milliseconds took{};
};
Cost sleepOn(const char* name, int sleeps, long nanos, bool signalled = false) {
  Cost cost;
  std::thread t([&] {
    pthread_setname_np(pthread_self(), name);
    rusage before{}, after{};
    getrusage(RUSAGE_THREAD, &before);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < sleeps; ++i) {
      timespec asked{0, nanos}, left{};
      while (::nanosleep(&asked, &left) == -1) asked = left;
    }
    cost.took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    getrusage(RUSAGE_THREAD, &after);
    cost.switches = after.ru_nvcsw - before.ru_nvcsw;
  });
  if (signalled) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pthread_kill(t.native_handle(), SIGUSR1);
  }
  t.join();
  return cost;
}

TEST(SctpTimerTicks, OnlyTheSctpTimerThreadsTicksAreGrouped) {
  ASSERT_EQ(sctpTimerTicks(), SctpTimerTicks::grouped) << "the program's nanosleep is not the grouping one";

  // 25 ticks: a few sleeps, the whole time kept.
  const Cost timer = sleepOn("SCTP timer", 25, kSctpTickNanos);
  EXPECT_LE(timer.switches, 8);
  EXPECT_GE(timer.took.count(), 245);

  const Cost other = sleepOn("webrtc:pc", 25, kSctpTickNanos);
  EXPECT_GE(other.switches, 25);
  EXPECT_GE(other.took.count(), 245);

  const Cost otherLength = sleepOn("SCTP timer", 10, 3'000'000);
  EXPECT_GE(otherLength.switches, 10);
}

// A signal (the handler returns; the call is not restarted) does not cut a grouped sleep short:
// the thread would take the rest for a tick of its own.
TEST(SctpTimerTicks, AGroupedSleepLastsThroughASignal) {
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  const Cost timer = sleepOn("SCTP timer", 5, kSctpTickNanos, true);
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_GE(timer.took.count(), 49);
  EXPECT_LE(timer.switches, 3);
}

#endif

}  // namespace

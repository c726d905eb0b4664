#include "WebRTC/GStreamer/SctpTimerTicks.h"

#include <dlfcn.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstring>
#include <ctime>

// ThreadSanitizer's runtime keeps its own nanosleep, for what sleeps tell it of ordering.
#if defined(__SANITIZE_THREAD__)
#define VORLAN_GROUP_SCTP_TICKS 0
#else
#define VORLAN_GROUP_SCTP_TICKS 1
#endif

namespace vorlan::rtc {

std::int64_t sctpTickSleepNanos(std::int64_t askedNanos, int& owed) {
  if (askedNanos != kSctpTickNanos) return askedNanos;
  if (owed > 0) {
    --owed;
    return 0;
  }
  owed = kSctpTicksPerSleep - 1;
  return askedNanos * kSctpTicksPerSleep;
}

}  // namespace vorlan::rtc

#if VORLAN_GROUP_SCTP_TICKS

namespace {

// The stack names its timer thread before its first sleep.
bool onSctpTimerThread() {
  thread_local int known = -1;
  if (known < 0) {
    char name[17] = {};
    known = prctl(PR_GET_NAME, name) == 0 && std::strcmp(name, "SCTP timer") == 0;
  }
  return known == 1;
}

int sleepAsAsked(const timespec* asked, timespec* left) {
  const int error = clock_nanosleep(CLOCK_REALTIME, 0, asked, left);
  if (error == 0) return 0;
  errno = error;
  return -1;
}

}  // namespace

extern "C" int nanosleep(const timespec* asked, timespec* left) {
  if (!asked || !onSctpTimerThread() || asked->tv_nsec < 0 || asked->tv_nsec >= 1'000'000'000)
    return sleepAsAsked(asked, left);
  thread_local int owed = 0;
  const std::int64_t askedNanos = std::int64_t(asked->tv_sec) * 1'000'000'000 + asked->tv_nsec;
  const std::int64_t nanos = vorlan::rtc::sctpTickSleepNanos(askedNanos, owed);
  if (nanos == askedNanos) return sleepAsAsked(asked, left);
  if (nanos == 0) return 0;
  // Slept to its end through signals: the thread would sleep an interrupted rest as a sleep of
  // another length, one tick, and the ticks owed would be lost.
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += time_t(nanos / 1'000'000'000);
  until.tv_nsec += long(nanos % 1'000'000'000);
  if (until.tv_nsec >= 1'000'000'000) {
    until.tv_nsec -= 1'000'000'000;
    ++until.tv_sec;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
  return 0;
}

namespace vorlan::rtc {
SctpTimerTicks sctpTimerTicks() {
  return dlsym(RTLD_DEFAULT, "nanosleep") == reinterpret_cast<void*>(&::nanosleep) ? SctpTimerTicks::grouped
                                                                                   : SctpTimerTicks::notBound;
}
}  // namespace vorlan::rtc

#else

namespace vorlan::rtc {
SctpTimerTicks sctpTimerTicks() { return SctpTimerTicks::off; }
}  // namespace vorlan::rtc

#endif

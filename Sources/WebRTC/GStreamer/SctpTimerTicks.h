#pragma once

#include <cstdint>

namespace vorlan::rtc {

// GStreamer's SCTP elements carry a private copy of the SCTP stack, whose timer thread ("SCTP
// timer") sleeps 10 ms and then moves the stack's clock on by 10 ms, for as long as an
// association lives: a hundred wake-ups a second on a still session, about 40 % of the agent's
// CPU there. The copy's tick cannot be set, but its sleep is a call of the C library's
// nanosleep, which programs linking this layer define and export (the plugin then binds to
// theirs): that thread's 10 ms sleeps are taken ten at a time, one 100 ms sleep and nine that
// return at once. The stack's clock keeps time on average and its timers fire at most 90 ms
// late, against 200 ms for its shortest on a session (the delayed acknowledgement) and 1 s for
// retransmission. Every other sleep is passed on unchanged.
inline constexpr int kSctpTicksPerSleep = 10;
inline constexpr std::int64_t kSctpTickNanos = 10'000'000;

// For one sleep of the SCTP timer thread of `askedNanos`: how long to really sleep. `owed`
// counts the ticks of the last long sleep not yet handed out (the thread's own, starts at 0).
std::int64_t sctpTickSleepNanos(std::int64_t askedNanos, int& owed);

enum class SctpTimerTicks {
  grouped,   // the process's nanosleep is the one above
  notBound,  // built in but not what the process calls (not exported)
  off,       // not built in (ThreadSanitizer builds, whose runtime has a nanosleep of its own)
};
SctpTimerTicks sctpTimerTicks();

}  // namespace vorlan::rtc

#pragma once

namespace vorlan::rtc {

// Numbered as the session's state machine and its log lines expect.
enum class IceConnectionState : int {
  newState = 0,
  checking = 1,
  connected = 2,
  completed = 3,
  failed = 4,
  disconnected = 5,
  closed = 6,
};

}  // namespace vorlan::rtc

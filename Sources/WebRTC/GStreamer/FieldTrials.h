#pragma once

#include <map>
#include <optional>
#include <string>

namespace vorlan::rtc {

// The playout-delay request sent on video, in milliseconds.
struct PlayoutDelay {
  int minMs = 0;
  int maxMs = 0;
};

// Parses a "WebRTC-ForcePlayoutDelay" value such as "Enabled,min_ms:0,max_ms:0"; nullopt
// unless it starts with "Enabled" and both bounds are integers with 0 <= min <= max <= 40950.
std::optional<PlayoutDelay> parseForcePlayoutDelay(const std::string& value);

// Process-wide trials, set once by initializeFieldTrials() before any peer connection.
void setFieldTrials(const std::map<std::string, std::string>& trials);
std::optional<PlayoutDelay> forcedPlayoutDelay();

}  // namespace vorlan::rtc

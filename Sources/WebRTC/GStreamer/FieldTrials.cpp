/*
 * Parses the forced playout delay out of a trial string and keeps the result for the process
 * behind a mutex, so readers get a copy.
 */
#include "WebRTC/GStreamer/FieldTrials.h"

#include <charconv>
#include <mutex>

namespace vorlan::rtc {

namespace {
std::mutex trialsMutex;
std::optional<PlayoutDelay> playoutDelay;

std::optional<int> number(const std::string& s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number: "", "5ms" and an overflowing value all give nullopt.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}
}  // namespace

std::optional<PlayoutDelay> parseForcePlayoutDelay(const std::string& value) {
  std::optional<int> minMs, maxMs;
  bool enabled = false;
  size_t i = 0;
  int index = 0;
  // With <= an empty value still gets one pass. For "Enabled,min_ms:0" (16 characters) i goes 0,
  // 8, 17 and the loop ends.
  while (i <= value.size()) {
    size_t j = value.find(',', i);
    if (j == std::string::npos) j = value.size();
    std::string part = value.substr(i, j - i);
    if (index == 0) {
      enabled = part == "Enabled";
    } else if (part.rfind("min_ms:", 0) == 0) {
      // A repeated key overwrites the earlier one, even with nullopt.
      minMs = number(part.substr(7));
    } else if (part.rfind("max_ms:", 0) == 0) {
      maxMs = number(part.substr(7));
    }
    ++index;
    i = j + 1;
  }
  if (!enabled || !minMs || !maxMs) return std::nullopt;
  // The header extension carries each bound in 12 bits of 10 ms.
  if (*minMs < 0 || *maxMs < *minMs || *maxMs > 40950) return std::nullopt;
  return PlayoutDelay{*minMs, *maxMs};
}

void setFieldTrials(const std::map<std::string, std::string>& trials) {
  std::lock_guard lock(trialsMutex);
  // Cleared first, so a map without the trial drops an earlier setting.
  playoutDelay.reset();
  if (auto it = trials.find("WebRTC-ForcePlayoutDelay"); it != trials.end())
    playoutDelay = parseForcePlayoutDelay(it->second);
}

std::optional<PlayoutDelay> forcedPlayoutDelay() {
  std::lock_guard lock(trialsMutex);
  return playoutDelay;
}

}  // namespace vorlan::rtc

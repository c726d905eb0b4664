/*
 * Turns "key=value" text into link settings and settings into JSON under the same key names.
 * applyLinkSettings() changes a copy and assigns it once every word has passed, which is what
 * leaves the caller's settings whole on an error. queueLimit() works out the queue size from the
 * stored values on each call, so it follows a change of rate.
 */
#include "LinkSettings.h"

#include <cmath>
#include <cstdlib>
#include <sstream>

namespace vorlan {

size_t LinkSettings::queueLimit() const {
  if (queueBytes > 0) return queueBytes;
  if (rateKbps <= 0) return 0;
  // At 1000 kbit/s this is 12500 bytes; at 64 kbit/s it is 800, which is raised to 1500.
  double hundredMs = rateKbps * 1000.0 / 8.0 * 0.1;
  return static_cast<size_t>(std::max(hundredMs, 1500.0));
}

nlohmann::json LinkSettings::toJson() const {
  return {{"delay", delayMs},
          {"jitter", jitterMs},
          {"loss", lossPercent},
          {"burst-enter", burstEnterPercent},
          {"burst-exit", burstExitPercent},
          {"burst-loss", burstLossPercent},
          {"rate", rateKbps},
          {"queue", queueLimit()}};
}

bool applyLinkSettings(const std::string& words, LinkSettings& settings, std::string& error) {
  struct Key {
    const char* name;
    // A pointer to member lets one loop set any of the double fields; "queue" is a size_t and is
    // handled apart.
    double LinkSettings::*field;
    double max;
  };
  static const Key keys[] = {{"delay", &LinkSettings::delayMs, 10'000},
                             {"jitter", &LinkSettings::jitterMs, 10'000},
                             {"loss", &LinkSettings::lossPercent, 100},
                             {"burst-enter", &LinkSettings::burstEnterPercent, 100},
                             {"burst-exit", &LinkSettings::burstExitPercent, 100},
                             {"burst-loss", &LinkSettings::burstLossPercent, 100},
                             {"rate", &LinkSettings::rateKbps, 10'000'000}};
  LinkSettings result = settings;
  std::istringstream in(words);
  std::string word;
  while (in >> word) {
    size_t eq = word.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == word.size()) {
      error = "expected key=value, got \"" + word + "\"";
      return false;
    }
    std::string key = word.substr(0, eq), text = word.substr(eq + 1);
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it can't use, so "5ms" fails on *end; it also accepts
    // "inf" and "nan", which isfinite turns away.
    if (!end || *end != '\0' || !std::isfinite(value) || value < 0) {
      error = "\"" + key + "\" needs a number of at least 0, got \"" + text + "\"";
      return false;
    }
    if (key == "queue") {
      if (value > 1e9) {
        error = "\"queue\" is at most 1000000000 bytes";
        return false;
      }
      result.queueBytes = static_cast<size_t>(value);
      continue;
    }
    const Key* found = nullptr;
    for (auto& k : keys)
      if (key == k.name) found = &k;
    if (!found) {
      error = "unknown setting \"" + key + "\"";
      return false;
    }
    if (value > found->max) {
      std::ostringstream message;
      message << "\"" << key << "\" is at most " << found->max;
      error = message.str();
      return false;
    }
    // A key given twice keeps its last value.
    result.*(found->field) = value;
  }
  settings = result;
  return true;
}

}  // namespace vorlan

#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vorlan {

// One line per event, to the system log (syslog, which journald collects) and to
// standard error. Thread-safe. Lines are written as given: callers keep secrets out, and
// text that came from outside goes through logSafe() first.
void log(std::string_view line);

// Replaces control characters and cuts overly long outside text so it cannot forge or
// flood log lines.
std::string logSafe(std::string_view outside, size_t maxLength = 200);

// Where log lines go. The default writes syslog and stderr; tests install a capturing sink.
using LogSink = std::function<void(std::string_view)>;
void setLogSink(LogSink sink);              // an empty sink restores the default
void setLogIdentity(const char* identity);  // syslog ident, e.g. "VorlanAgent"

// Captures log lines for the lifetime of the object (tests).
class CapturingLogSink {
 public:
  CapturingLogSink();
  ~CapturingLogSink();
  std::vector<std::string> lines() const;
  bool contains(std::string_view fragment) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace vorlan

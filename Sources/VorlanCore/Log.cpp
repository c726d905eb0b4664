/*
 * Passes each log line to one replaceable sink, or to both syslog and standard error when none is
 * set. The sink is shared by the whole process and guarded by a mutex. logSafe() is a separate
 * step that callers apply to outside text before logging it.
 */
#include "VorlanCore/Log.h"

#include <syslog.h>

#include <cstdio>

namespace vorlan {
namespace {

// A local static is built on first use, so logging works even while other static objects are still
// being built.
std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
LogSink& currentSink() {
  static LogSink sink;
  return sink;
}

void defaultSink(std::string_view line) {
  // A string_view need not end in a null character, so the length is passed along. The fixed
  // format keeps percent signs in the line from being read as directives.
  syslog(LOG_NOTICE, "%.*s", static_cast<int>(line.size()), line.data());
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

}  // namespace

void setLogIdentity(const char* identity) { openlog(identity, LOG_PID, LOG_USER); }

void log(std::string_view line) {
  // The sink is copied under the lock and called after its release, so a sink may itself call
  // setLogSink() without a deadlock.
  LogSink sink;
  {
    std::lock_guard lock(sinkMutex());
    sink = currentSink();
  }
  if (sink) {
    sink(line);
  } else {
    defaultSink(line);
  }
}

std::string logSafe(std::string_view outside, size_t maxLength) {
  std::string out;
  out.reserve(std::min(outside.size(), maxLength) + 3);
  for (char c : outside) {
    if (out.size() >= maxLength) {
      // Never leave half a UTF-8 sequence behind.
      while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
      // Removes the lead byte after its continuation bytes, so a complete character at the cut
      // goes too: "aéb" with a limit of 3 bytes becomes "a...".
      if (!out.empty() && (static_cast<unsigned char>(out.back()) & 0x80)) out.pop_back();
      out += "...";
      break;
    }
    auto u = static_cast<unsigned char>(c);
    // Control characters become '?', so a line break in outside text can't split a log line. UTF-8
    // bytes pass unchanged.
    out += (u < 0x20 || u == 0x7f) ? '?' : c;
  }
  return out;
}

void setLogSink(LogSink sink) {
  std::lock_guard lock(sinkMutex());
  currentSink() = std::move(sink);
}

CapturingLogSink::CapturingLogSink() {
  setLogSink([this](std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  });
}

// Returns to the default output, not to a sink that was set before this one.
CapturingLogSink::~CapturingLogSink() { setLogSink({}); }

std::vector<std::string> CapturingLogSink::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

// The fragment must lie within a single line; text spread over two lines is not found.
bool CapturingLogSink::contains(std::string_view fragment) const {
  std::lock_guard lock(mutex_);
  for (auto& l : lines_)
    if (l.find(fragment) != std::string::npos) return true;
  return false;
}

void CapturingLogSink::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace vorlan

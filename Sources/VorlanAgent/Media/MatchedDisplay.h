#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Displays.h"

namespace vorlan {

// The size of a virtual display made for a viewer.
struct MatchedDisplayGeometry {
  int pixelWidth = 0;
  int pixelHeight = 0;
  bool hiDPI = false;  // two pixels per point
  bool operator==(const MatchedDisplayGeometry&) const = default;

  // The viewer's window in CSS pixels and its device-pixel ratio → the display's size: at most
  // one point per CSS pixel, each side even and within 640…3840 × 400…2400 points, doubled in
  // pixels when the ratio is above 1.05. Absent for a size below 1 or a ratio that is not a
  // positive finite number.
  static std::optional<MatchedDisplayGeometry> forViewer(int cssWidth, int cssHeight,
                                                         double devicePixelRatio);
};

// Why no matched display could be made: no display-host program, or the host said virtual
// displays are unavailable (`unsupported`); anything else, a timeout included (`failed`).
enum class MatchedDisplayError { unsupported, failed };

// One running display host (the VorlanDisplayHost program) and its virtual display. The host
// lives while its standard input (kept here) is open; it ends when stop() closes it, when this
// object is released, or when the agent ends in any way.
//
// Threads: every operation may be called on any thread; the asynchronous ones block helper
// threads of their own and call their completion there, exactly once. The object may be
// released while an operation runs.
class MatchedDisplayHost {
 public:
  struct Result {
    std::shared_ptr<MatchedDisplayHost> host;  // set on success
    std::optional<MatchedDisplayError> error;  // set on failure
  };

  // "VorlanDisplayHost" beside the agent's own executable, when that file is executable.
  static std::optional<std::string> helperURL();
  static std::optional<std::string> helperURL(const std::string& executablePath);

  // Starts the program with the geometry and the next serial and waits for its ready line, at
  // most `timeout`. No program: `unsupported` at once. `displays` answers waitUntilMain() and
  // stop().
  static void start(const MatchedDisplayGeometry& geometry, const std::optional<std::string>& helper,
                    std::chrono::milliseconds timeout, std::shared_ptr<platform::Displays> displays,
                    std::function<void(Result)> done);
  // The same, blocking the calling thread.
  static Result startAndWait(const MatchedDisplayGeometry& geometry, const std::optional<std::string>& helper,
                             std::chrono::milliseconds timeout, std::shared_ptr<platform::Displays> displays);

  ~MatchedDisplayHost();  // ends the host (without waiting) unless stop() did
  MatchedDisplayHost(const MatchedDisplayHost&) = delete;
  MatchedDisplayHost& operator=(const MatchedDisplayHost&) = delete;

  const MatchedDisplayGeometry& geometry() const { return geometry_; }
  std::uint32_t displayID() const { return displayID_; }
  pid_t processID() const;

  // Until the virtual display is the main display or the timeout passes; never fails.
  void waitUntilMain(std::chrono::milliseconds timeout, std::function<void()> done);
  // Ends the host and waits, at most 3 s, until it and its display are gone. The host is told
  // to end once; a second call only waits.
  void stop(std::function<void()> done);
  void stopAndWait();

  // The next virtual-display serial: 0x564C0000 | n, n cycling 1…7, 0 within one run.
  static std::uint32_t nextSerial();

  // The first line of the host's output. `incomplete`: read on (no newline yet, or not UTF-8);
  // otherwise the display identifier, or absent for a malformed line.
  struct ReadyLine {
    bool incomplete = false;
    std::optional<std::uint32_t> displayID;
  };
  static ReadyLine readyLine(std::string_view output);

  struct Process;  // the child, shared with the helper threads

 private:
  MatchedDisplayHost(MatchedDisplayGeometry geometry, std::uint32_t displayID,
                     std::shared_ptr<Process> process, std::shared_ptr<platform::Displays> displays);
  bool end();  // closes the lifeline and terminates; false when that happened before

  MatchedDisplayGeometry geometry_;
  std::uint32_t displayID_ = 0;
  std::shared_ptr<Process> process_;
  std::shared_ptr<platform::Displays> displays_;
};

}  // namespace vorlan

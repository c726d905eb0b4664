#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VorlanAgent/Media/CaptureError.h"
#include "VorlanAgent/Media/SelectedDisplay.h"
#include "VorlanCore/Json.h"

// What the remote session needs of capture, input, displays and the matched display, kept to
// the few operations it calls. The app fills them with adapters over the media and input
// components; unit tests fill them with fakes.

namespace vorlan {

// Display questions the session asks. All are called on the main thread and must not block
// for long; none throws.
struct DisplayChecks {
  // Whether the captured display is still the same display in the same configuration.
  std::function<bool(const SelectedDisplay&)> isCurrent;
  // The error a fresh look at the display finds, or none while it is unchanged.
  std::function<std::optional<CaptureError>(const SelectedDisplay&)> configurationError;
  // Online displays that are not virtual displays made for a viewer.
  std::function<int()> physicalDisplayCount;
};

enum class MatchedFailure { unsupported, failed };

// One running virtual-display host. Owned by shared_ptr; called on the main thread;
// completions may arrive on any thread. Neither operation fails. Releasing the last
// reference without stop() ends the host without waiting.
class MatchedDisplay {
 public:
  virtual ~MatchedDisplay() = default;
  virtual MatchedDisplayGeometry geometry() const = 0;
  virtual std::uint32_t displayID() const = 0;
  // Waits until the virtual display is the main display, or the timeout passes.
  virtual void waitUntilMain(std::chrono::milliseconds timeout, std::function<void()> done) = 0;
  // Ends the host and waits (at most a few seconds) until it is gone.
  virtual void stop(std::function<void()> done) = 0;
};

// Starts virtual-display hosts and reads the viewer's wish from its surface. Called on the
// main thread; start()'s completion may come on any thread, exactly once.
class MatchedDisplays {
 public:
  struct Request {
    bool matched = false;                            // the viewer asks for the "matched" mode
    std::optional<MatchedDisplayGeometry> geometry;  // with both CSS sizes and a usable size
  };
  using StartResult = std::pair<std::shared_ptr<MatchedDisplay>, std::optional<MatchedFailure>>;

  virtual ~MatchedDisplays() = default;
  virtual Request request(const json::Value& surface) const = 0;
  // Answers a host, or the failure; a missing program is `unsupported`.
  virtual void start(const MatchedDisplayGeometry& geometry, const std::optional<std::string>& helper,
                     std::chrono::milliseconds timeout, std::function<void(StartResult)> done) = 0;
};

// The capture source behind the session's video track. Created by the session on the
// track's video source, owned by shared_ptr, called on the main thread. Completions and the
// four callbacks may arrive on any thread; each completion is called exactly once.
class SessionCapture {
 public:
  using Done = std::function<void(CaptureStatus)>;

  virtual ~SessionCapture() = default;

  std::function<void(double dirtyRatio)> onActivity;
  std::function<void(int width, int height)> onDimensions;
  std::function<void(CaptureFailure)> onError;
  std::function<void(std::string word)> onHealth;

  // Chooses and checks the display (the matched host's, or the only physical one).
  virtual void prepare(const json::Value& surface, std::shared_ptr<MatchedDisplay> matched, Done done) = 0;
  virtual void startPrepared(Done done) = 0;
  // Stops the stream but keeps the source ready for another prepare.
  virtual void suspend(std::function<void()> done) = 0;
  virtual void setPaused(bool paused) = 0;
  virtual void setFullChroma(bool fullChroma) = 0;
  // Whether the pointer is drawn into the video (off while the viewer draws it itself).
  virtual void setShowsCursor(bool shows) = 0;
  // The size and frame rate capture should deliver; the size is kept exactly only when
  // `enforceDimensions` is set (otherwise small width changes are ignored).
  virtual void setOutputFormat(int width, int height, int fps, bool enforceDimensions) = 0;
  // Final stop; idempotent, never fails.
  virtual void stop() = 0;

  virtual std::optional<SelectedDisplay> selectedDisplay() const = 0;
  virtual std::pair<int, int> nativeSize() const = 0;
  // The size capture currently produces, when it has produced one.
  virtual std::optional<std::pair<int, int>> captureSize() const = 0;
  // The timing of the last frame handed on, taken at `nowMs` of uptime (see CaptureMeasurement).
  virtual json::Value measurementSnapshot(double nowMs) const = 0;
};

// The session's input controller. Main thread only; nothing here fails.
class SessionInput {
 public:
  virtual ~SessionInput() = default;
  // Called by the controller when it found the display changed (the session then ends).
  std::function<void()> onDisplayChanged;

  virtual void setActive(bool active) = 0;
  virtual void handle(const json::Value& message) = 0;
  virtual void releaseAll() = 0;
  virtual bool hasHeldButtons() const = 0;
  virtual void setSelectedDisplay(const SelectedDisplay& display) = 0;

  // Whether synthetic input is allowed, read fresh.
  virtual bool permissionCheck() const = 0;
  // The clipboard's text (at most 1 MiB of UTF-8) or absent, on the main queue.
  virtual void readClipboard(std::function<void(std::optional<std::string>)> completion) = 0;
  // Copy or cut for the viewer; the resulting text or absent, on the main queue.
  virtual void performClipboardShortcut(bool cut,
                                        std::function<void(std::optional<std::string>)> completion) = 0;
  // Takes the clipboard's current state as the baseline: what is there now is never reported.
  virtual void takeClipboardBaseline() = 0;
  // The clipboard's new text when it changed since the baseline (the baseline moves on).
  virtual std::optional<std::string> takeClipboardChange() = 0;
};

}  // namespace vorlan

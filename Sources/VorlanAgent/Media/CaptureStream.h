#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/ScreenGrabber.h"
#include "VorlanAgent/Media/CaptureError.h"
#include "WebRTC/VideoFrame.h"

namespace vorlan {

// What a capture stream shows: one display's rectangle of the global space, without the
// listed windows.
struct CaptureContentFilter {
  std::uint32_t displayID = 0;
  platform::PixelRect displayRect;
  std::vector<std::uint32_t> excludedWindowIDs;
  bool operator==(const CaptureContentFilter&) const = default;
};

// How a capture stream produces frames.
struct CaptureStreamConfiguration {
  int width = 2;
  int height = 2;
  int maximumFPS = 30;  // the minimum frame interval is 1/maximumFPS seconds
  int queueDepth = 3;   // frames in flight at most
  rtc::PixelFormat pixelFormat = rtc::PixelFormat::i420;
  bool showsCursor = true;
  bool operator==(const CaptureStreamConfiguration&) const = default;
};

// Frame status values of a sample.
enum class CaptureFrameStatus : int {
  complete = 0,
  idle = 1,
  blank = 2,
  suspended = 3,
  started = 4,
  stopped = 5
};

// One sample of a stream. Complete samples carry a picture and the rectangles (in the
// picture's pixels) that changed since the stream's previous picture.
struct CaptureSample {
  std::optional<int> status;  // absent: the sample carries no frame information
  std::shared_ptr<const rtc::VideoFrameBuffer> pixelBuffer;
  std::optional<std::int64_t> presentationTimeNs;  // monotonic nanoseconds; absent: not valid
  std::vector<platform::PixelRect> dirtyRects;
};

class CaptureStream;

// Receives a stream's samples and its end. Called on the stream's capture thread (samples)
// and on the thread that ended the stream (errors); must not block for long.
class CaptureStreamOutput {
 public:
  virtual ~CaptureStreamOutput() = default;
  virtual void streamDidOutputSample(CaptureStream& stream, const CaptureSample& sample) = 0;
  virtual void streamDidStopWithError(CaptureStream& stream, const CaptureFailure& failure) = 0;
};

// A running screen capture. Owned by its creator (shared_ptr); may be destroyed on any thread,
// its own capture thread included. Calls may come from any thread. The output is held weakly:
// once it is gone, samples are dropped.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Fails when the output cannot be attached (the stream takes one output).
  virtual CaptureStatus addOutput(std::weak_ptr<CaptureStreamOutput> output) = 0;
  // Starts producing samples; returns once the stream runs or failed to start.
  virtual CaptureStatus startCapture() = 0;
  // Stops producing samples and, unless called on the capture thread, waits until the last
  // sample has been delivered. Never fails; a second call does nothing.
  virtual void stopCapture() = 0;
  // Applied from the next frame on. A failure ends nothing by itself; the caller decides.
  virtual CaptureStatus updateConfiguration(const CaptureStreamConfiguration& configuration) = 0;
  virtual CaptureStatus updateContentFilter(const CaptureContentFilter& filter) = 0;
};

}  // namespace vorlan

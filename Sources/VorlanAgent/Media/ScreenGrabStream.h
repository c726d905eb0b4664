#pragma once

#include <cstdint>
#include <memory>

#include "Platform/ScreenGrabber.h"
#include "VorlanAgent/Media/CaptureStream.h"

namespace vorlan {

// The capture stream on a ScreenGrabber: a thread ("com.vorlan.capture") ticks at the
// configured frame rate and works only where the screen changed. An unchanged screen costs
// no grab and no conversion: the tick reports an idle sample once and sends no picture, and
// after a few such ticks the thread stops ticking and waits for the server to report a change
// (where the grabber can), looking again at least every 100 ms. Where the server reports
// changes, a change is taken as soon as the burst of drawing it belongs to is over (nothing
// more reported for 1 ms, at most 6 ms) rather than at the next tick, and frames stay at least
// one interval apart.
// Changed rectangles are grabbed into a persistent picture of the display (or, when the
// output is B G R A at the display's own size, straight into the frame handed on, with no
// copy at all) and converted or scaled into a pool of `queueDepth` frames; each frame
// remembers what changed since it was last filled. When every frame of the pool is still
// held downstream, the tick is skipped. Frames are stamped with the scheduled tick time, so
// a late tick never makes two frames look closer than the interval.
// Thread-safe; see CaptureStream for the contract.
class ScreenGrabStream final : public CaptureStream {
 public:
  static constexpr const char* kThreadLabel = "com.vorlan.capture";

  ScreenGrabStream(std::shared_ptr<platform::ScreenGrabber> grabber, CaptureContentFilter filter,
                   CaptureStreamConfiguration configuration);
  ~ScreenGrabStream() override;

  CaptureStatus addOutput(std::weak_ptr<CaptureStreamOutput> output) override;
  CaptureStatus startCapture() override;
  void stopCapture() override;
  CaptureStatus updateConfiguration(const CaptureStreamConfiguration& configuration) override;
  CaptureStatus updateContentFilter(const CaptureContentFilter& filter) override;

  // Runs one tick on the calling thread, stamped `timestampNs`. Only for a stream that was
  // never started (tests and benchmarks drive it this way).
  void captureOnce(std::int64_t timestampNs);

  // Work done so far, to show what a tick cost.
  struct Counters {
    std::uint64_t ticks = 0;
    std::uint64_t idleTicks = 0;
    std::uint64_t frames = 0;
    std::uint64_t grabbedPixels = 0;    // pixels read from the screen
    std::uint64_t convertedPixels = 0;  // pixels written by conversion or scaling
    std::uint64_t skippedTicks = 0;     // changes waited because every frame was held
    std::uint64_t lateSlots = 0;        // ticks of the frame grid passed while a tick ran late
    std::uint64_t reportedFrames = 0;   // frames taken on a change the server reported
  };
  Counters counters() const;

  struct Engine;

 private:
  std::shared_ptr<Engine> engine_;
};

}  // namespace vorlan

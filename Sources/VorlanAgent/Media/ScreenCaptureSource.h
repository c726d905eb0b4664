#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "Platform/Displays.h"
#include "Platform/ScreenGrabber.h"
#include "VorlanAgent/Media/CaptureError.h"
#include "VorlanAgent/Media/CaptureMeasurement.h"
#include "VorlanAgent/Media/CaptureRegion.h"
#include "VorlanAgent/Media/CaptureStream.h"
#include "VorlanAgent/Media/SelectedDisplay.h"
#include "VorlanCore/Clock.h"
#include "WebRTC/VideoSource.h"

namespace vorlan {

// The capturer behind the session's video track: one display's capture stream turned into
// frames for the video source. It paces frames to the requested rate against the last frame
// handed on, keeps at most one frame waiting for delivery (a newer one replaces it), reports
// how much of each frame changed, keeps a one-word health, ends on a sleeping or lost
// display, notes timings in `measurement`, and leaves the viewer's own windows out. Frames
// handed on are numbered and carry the rectangles changed since the previous one (those of
// frames dropped on the way included), so the encoder can work on what changed only.
//
// Threads: prepare(), startPrepared() and suspend() block (up to 4 s for a matched display)
// and belong off the main thread; the setters may be called from any thread. Samples arrive
// on the stream's capture thread ("com.vorlan.capture"); frames go to the video source on
// the delivery thread ("com.vorlan.capture.latest"). Callbacks run on the thread of the event
// and must be set before prepare(). Always held by shared_ptr (create()).
class ScreenCaptureSource final : public CaptureStreamOutput,
                                  public std::enable_shared_from_this<ScreenCaptureSource> {
 public:
  enum class FitMode { fit, fill, native };
  // The viewer's drawing surface, as far as capture sizing needs it.
  struct Surface {
    int width = 2560;
    int height = 1600;
    FitMode fitMode = FitMode::fit;
  };
  // The virtual display made for the viewer, when there is one.
  struct MatchedTarget {
    std::uint32_t displayID = 0;
    MatchedDisplayGeometry geometry;
  };

  using StreamResult = std::variant<std::shared_ptr<CaptureStream>, CaptureFailure>;
  using MakeStream =
      std::function<StreamResult(const CaptureContentFilter&, const CaptureStreamConfiguration&)>;

  struct Services {
    std::shared_ptr<platform::Displays> displays;
    std::shared_ptr<platform::ScreenGrabber> grabber;  // windows, and the default stream's pixels
    const Clock* clock = &SystemClock::shared();
    // Runs work on the delivery queue, in order. Default: the source's own delivery thread.
    std::function<void(std::function<void()>)> deliver;
    // Waits between display look-ups while preparing. Default: sleeps the calling thread.
    std::function<void(std::chrono::milliseconds)> sleep;
    // This application's process, whose windows are never left out. Default: getpid().
    std::optional<std::int64_t> ownProcess;
  };

  static constexpr const char* kCaptureQueueLabel = "com.vorlan.capture";
  static constexpr const char* kDeliveryQueueLabel = "com.vorlan.capture.latest";
  static constexpr const char* kViewerWindowPrefix = "Vorlan session \u00B7";

  // `makeStream` empty: a ScreenGrabStream on services.grabber.
  static std::shared_ptr<ScreenCaptureSource> create(std::shared_ptr<rtc::VideoSource> source,
                                                     Services services, MakeStream makeStream = {});
  ~ScreenCaptureSource() override;

  std::function<void(double)> onActivity;              // 0…1 of a frame that changed; capture thread
  std::function<void(int, int)> onDimensions;          // capture size once a stream runs
  std::function<void(const CaptureFailure&)> onError;  // the error that ended the stream
  std::function<void(const std::string&)> onHealth;    // the new health word

  // Chooses, snapshots and checks the display and computes the capture size.
  CaptureStatus prepare(const Surface& surface, const std::optional<MatchedTarget>& matched);
  // Creates and starts the stream on what prepare() made.
  CaptureStatus startPrepared();
  // Stops the stream but keeps the source usable for another prepare() and startPrepared().
  void suspend();
  void setPaused(bool paused);
  // Final stop; later prepare() and startPrepared() fail with noDisplay.
  void stop();
  void setOutputFormat(int width, int height, int fps, bool enforceDimensions);
  void setShowsCursor(bool shows);
  void setFullChroma(bool fullChroma);

  std::optional<SelectedDisplay> selectedDisplay() const;
  const std::shared_ptr<CaptureMeasurement>& measurement() const { return measurement_; }
  std::string health() const;
  int nativeWidth() const;
  int nativeHeight() const;
  std::pair<int, int> captureSize() const;
  int maximumFPS() const;
  std::vector<std::uint32_t> excludedWindowIDs() const;

  // From the stream.
  void streamDidOutputSample(CaptureStream& stream, const CaptureSample& sample) override;
  void streamDidStopWithError(CaptureStream& stream, const CaptureFailure& failure) override;

  // The capture size for a display of pw × ph pixels shown on `surface` (2 × 2 without a size).
  static std::pair<int, int> captureSizeFor(std::int64_t pw, std::int64_t ph, const Surface& surface);
  // Windows of other applications whose title begins with the viewer's window prefix.
  static std::vector<platform::WindowInfo> viewerWindows(const std::vector<platform::WindowInfo>& windows,
                                                         std::int64_t ownProcess);
  static std::int64_t dirtyArea(const std::vector<platform::PixelRect>& rects);

  // Runs the viewer-window watch once (the watch thread does this every 2 s).
  void refreshViewerWindows();

 private:
  ScreenCaptureSource(std::shared_ptr<rtc::VideoSource> source, Services services, MakeStream makeStream);

  // Pixels changed since some earlier frame, for pictures of one size.
  struct Changes {
    bool all = true;  // everything, or a picture of another size
    CaptureRegion region;
    void add(int width, int height, const std::vector<platform::PixelRect>& rects);
    void add(const Changes& other);
    void addAll() { all = true; }
    // The rectangles for a picture of width × height, none when it all changed.
    std::optional<std::vector<rtc::VideoRect>> rects(int width, int height) const;
  };
  struct PendingFrame {
    std::shared_ptr<const rtc::VideoFrameBuffer> pixelBuffer;
    std::int64_t timestamp = 0;
    double receivedAtMs = 0;
    Changes changes;  // since the last frame handed on
  };
  struct Watch;
  class DeliveryQueue;

  CaptureStreamConfiguration makeConfiguration(int width, int height) const;
  void applyConfiguration(const std::shared_ptr<CaptureStream>& stream,
                          const CaptureStreamConfiguration& config);
  void drainLatestFrame();
  void setHealth(const std::string& health);
  void startWatch(const std::shared_ptr<CaptureStream>& stream);
  void cancelWatch();
  std::shared_ptr<CaptureStream> current() const;
  bool isStopped() const;
  double uptimeSeconds() const { return services_.clock->uptimeSeconds(); }
  static void stopInBackground(std::shared_ptr<CaptureStream> stream);
  // Whether the selected display's size, mode or arrangement differs from what was prepared.
  bool displayReconfigured() const;
  void endStreamQuietly(CaptureStream& stream);

  const std::shared_ptr<rtc::VideoSource> source_;
  Services services_;
  MakeStream makeStream_;
  const std::shared_ptr<CaptureMeasurement> measurement_ = std::make_shared<CaptureMeasurement>();
  std::unique_ptr<DeliveryQueue> deliveryQueue_;

  // Guards isStopped_, currentStream_, preparedFilter_, preparedDisplay_ and excludedWindowIDs_.
  mutable std::mutex streamLock_;
  bool isStopped_ = false;
  std::shared_ptr<CaptureStream> currentStream_;
  std::optional<CaptureContentFilter> preparedFilter_;
  std::optional<CaptureContentFilter> preparedDisplay_;  // the display of the last prepare()
  std::vector<std::uint32_t> excludedWindowIDs_;
  std::shared_ptr<Watch> watch_;  // touched by the calling threads of start, suspend and stop

  // Guards everything below. Never held together with streamLock_, nor while calling out.
  mutable std::mutex frameLock_;
  std::optional<PendingFrame> pendingFrame_;
  bool deliveryScheduled_ = false;
  bool paused_ = false;
  int maximumFPS_ = 30;
  std::int64_t lastDeliveredTimestamp_ = 0;
  Changes droppedChanges_;  // of samples dropped since the pending (or last delivered) frame
  std::uint64_t changeSerial_ = 0;
  int captureWidth_ = 0, captureHeight_ = 0;
  int nativeWidth_ = 0, nativeHeight_ = 0;
  bool showsCursor_ = true;
  bool fullChroma_ = false;
  std::string health_ = "starting";
  std::optional<double> wakingSince_;
  std::optional<SelectedDisplay> selectedDisplay_;
};

}  // namespace vorlan

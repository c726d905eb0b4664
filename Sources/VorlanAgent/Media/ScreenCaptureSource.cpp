#include "VorlanAgent/Media/ScreenCaptureSource.h"

#include <pthread.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cmath>
#include <deque>

#include "VorlanAgent/Media/ScreenGrabStream.h"

namespace vorlan {

namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr double kWakingGraceSeconds = 10.0;
constexpr int kMatchedAttempts = 40;
constexpr auto kAttemptWait = std::chrono::milliseconds(100);
constexpr auto kWatchInterval = std::chrono::seconds(2);
constexpr int kMaxCaptureWidth = 3840;
constexpr int kMaxCaptureHeight = 2400;

int evenAtLeastTwo(std::int64_t v) { return int(std::max<std::int64_t>(2, v) & ~std::int64_t(1)); }

}  // namespace

// A serial queue on a thread of its own. Work still queued at destruction is dropped; a queue
// destroyed from its own thread lets that thread finish on its own.
class ScreenCaptureSource::DeliveryQueue {
 public:
  DeliveryQueue() : state_(std::make_shared<State>()) {
    auto state = state_;
    thread_ = std::thread([state] {
      pthread_setname_np(pthread_self(), "capture.latest");
      std::unique_lock lock(state->mutex);
      for (;;) {
        state->wake.wait(lock, [&] { return state->stop || !state->work.empty(); });
        if (state->stop) return;
        auto work = std::move(state->work.front());
        state->work.pop_front();
        lock.unlock();
        work();
        lock.lock();
      }
    });
  }
  ~DeliveryQueue() {
    {
      std::lock_guard lock(state_->mutex);
      state_->stop = true;
      state_->work.clear();
    }
    state_->wake.notify_all();
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
  void post(std::function<void()> work) {
    {
      std::lock_guard lock(state_->mutex);
      state_->work.push_back(std::move(work));
    }
    state_->wake.notify_one();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> work;
    bool stop = false;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// The viewer-window watch of one running stream.
struct ScreenCaptureSource::Watch {
  std::mutex mutex;
  std::condition_variable wake;
  bool cancelled = false;
  std::thread thread;

  void cancel() {
    {
      std::lock_guard lock(mutex);
      cancelled = true;
    }
    wake.notify_all();
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();
    else
      thread.join();
  }
};

std::shared_ptr<ScreenCaptureSource> ScreenCaptureSource::create(std::shared_ptr<rtc::VideoSource> source,
                                                                 Services services, MakeStream makeStream) {
  return std::shared_ptr<ScreenCaptureSource>(
      new ScreenCaptureSource(std::move(source), std::move(services), std::move(makeStream)));
}

ScreenCaptureSource::ScreenCaptureSource(std::shared_ptr<rtc::VideoSource> source, Services services,
                                         MakeStream makeStream)
    : source_(std::move(source)), services_(std::move(services)), makeStream_(std::move(makeStream)) {
  if (!services_.clock) services_.clock = &SystemClock::shared();
  if (!services_.ownProcess) services_.ownProcess = std::int64_t(::getpid());
  if (!services_.sleep) services_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!services_.deliver) {
    deliveryQueue_ = std::make_unique<DeliveryQueue>();
    services_.deliver = [queue = deliveryQueue_.get()](std::function<void()> work) {
      queue->post(std::move(work));
    };
  }
  if (!makeStream_) {
    makeStream_ = [grabber = services_.grabber](const CaptureContentFilter& filter,
                                                const CaptureStreamConfiguration& config) -> StreamResult {
      if (!grabber) return CaptureFailure("no screen grabber");
      return std::shared_ptr<CaptureStream>(std::make_shared<ScreenGrabStream>(grabber, filter, config));
    };
  }
}

ScreenCaptureSource::~ScreenCaptureSource() {
  cancelWatch();
  std::shared_ptr<CaptureStream> stream;
  {
    std::lock_guard lock(streamLock_);
    stream = std::move(currentStream_);
  }
  if (stream) stopInBackground(std::move(stream));
}

// ---- Sizes ------------------------------------------------------------------------------

std::pair<int, int> ScreenCaptureSource::captureSizeFor(std::int64_t pw, std::int64_t ph,
                                                        const Surface& surface) {
  if (pw <= 0 || ph <= 0) return {2, 2};
  const double cap =
      std::min({1.0, double(kMaxCaptureWidth) / double(pw), double(kMaxCaptureHeight) / double(ph)});
  const double sx = double(surface.width) / double(pw), sy = double(surface.height) / double(ph);
  double scale = cap;
  if (surface.fitMode == FitMode::fit) scale = std::min(cap, std::min(sx, sy));
  if (surface.fitMode == FitMode::fill) scale = std::min(cap, std::max(sx, sy));
  return {evenAtLeastTwo(std::int64_t(std::trunc(scale * double(pw)))),
          evenAtLeastTwo(std::int64_t(std::trunc(scale * double(ph))))};
}

std::vector<platform::WindowInfo> ScreenCaptureSource::viewerWindows(
    const std::vector<platform::WindowInfo>& windows, std::int64_t ownProcess) {
  const std::string prefix = kViewerWindowPrefix;
  std::vector<platform::WindowInfo> out;
  for (const auto& w : windows) {
    if (!w.title) continue;
    // A window that does not name its process belongs to some other application.
    if (w.pid && *w.pid == ownProcess) continue;
    if (w.title->compare(0, prefix.size(), prefix) == 0) out.push_back(w);
  }
  return out;
}

std::int64_t ScreenCaptureSource::dirtyArea(const std::vector<platform::PixelRect>& rects) {
  std::int64_t area = 0;
  for (const auto& r : rects) area += std::max<std::int64_t>(0, std::int64_t(r.width) * r.height);
  return area;
}

CaptureStreamConfiguration ScreenCaptureSource::makeConfiguration(int width, int height) const {
  CaptureStreamConfiguration c;
  c.width = evenAtLeastTwo(width);
  c.height = evenAtLeastTwo(height);
  c.queueDepth = 3;
  std::lock_guard lock(frameLock_);
  c.maximumFPS = maximumFPS_;
  c.pixelFormat = fullChroma_ ? rtc::PixelFormat::bgra : rtc::PixelFormat::i420;
  c.showsCursor = showsCursor_;
  return c;
}

// ---- Changed areas ---------------------------------------------------------------------------

void ScreenCaptureSource::Changes::add(int width, int height, const std::vector<platform::PixelRect>& rects) {
  if (all) return;
  const platform::PixelRect bounds{0, 0, width, height};
  // A frame without rectangles says nothing about what changed: all of it may have.
  if (region.bounds() != bounds || rects.empty()) {
    all = true;
    return;
  }
  for (const auto& r : rects) region.add(r);
}

void ScreenCaptureSource::Changes::add(const Changes& other) {
  if (all) return;
  if (other.all || other.region.bounds() != region.bounds()) {
    all = true;
    return;
  }
  region.add(other.region);
}

std::optional<std::vector<rtc::VideoRect>> ScreenCaptureSource::Changes::rects(int width, int height) const {
  if (all || region.bounds() != platform::PixelRect{0, 0, width, height}) return std::nullopt;
  std::vector<rtc::VideoRect> out;
  for (const auto& r : region.rects()) out.push_back({r.x, r.y, r.width, r.height});
  return out;
}

// ---- Preparing and starting ----------------------------------------------------------------

CaptureStatus ScreenCaptureSource::prepare(const Surface& surface,
                                           const std::optional<MatchedTarget>& matched) {
  if (!services_.displays) return CaptureError::noDisplay;
  const platform::Displays& displays = *services_.displays;
  std::uint32_t id;
  int attempts;
  if (matched) {
    id = matched->displayID;
    attempts = kMatchedAttempts;
  } else {
    CaptureError error = CaptureError::noDisplay;
    auto single = SelectedDisplay::singleDisplayID(SelectedDisplay::onlineDisplayIDs(displays), &error);
    if (!single) return error;
    id = *single;
    attempts = 1;
  }

  std::vector<platform::WindowInfo> windows;
  for (;;) {
    auto info = displays.display(id);
    windows = services_.grabber ? services_.grabber->windows() : std::vector<platform::WindowInfo>{};
    if (isStopped()) return CaptureError::noDisplay;
    if (info && info->active) break;
    if (--attempts <= 0) return CaptureError::noDisplay;
    services_.sleep(kAttemptWait);
  }

  auto snapshot =
      matched ? SelectedDisplay::snapshot(displays, id, std::string("Matched display"), matched->geometry)
              : SelectedDisplay::snapshot(displays, id, SelectedDisplay::nameFor(displays, id), std::nullopt);
  if (!snapshot || isStopped()) return CaptureError::noDisplay;
  if (auto error = snapshot->changeError(displays)) return *error;

  CaptureContentFilter filter;
  filter.displayID = id;
  filter.displayRect = {int(std::lround(snapshot->bounds.x)), int(std::lround(snapshot->bounds.y)),
                        int(std::lround(snapshot->bounds.width)), int(std::lround(snapshot->bounds.height))};
  for (const auto& w : viewerWindows(windows, *services_.ownProcess))
    filter.excludedWindowIDs.push_back(w.id);

  const auto [cw, ch] = captureSizeFor(snapshot->pixelWidth, snapshot->pixelHeight, surface);
  {
    std::lock_guard lock(frameLock_);
    selectedDisplay_ = snapshot;
    nativeWidth_ = int(snapshot->pixelWidth);
    nativeHeight_ = int(snapshot->pixelHeight);
    captureWidth_ = cw;
    captureHeight_ = ch;
  }
  std::lock_guard lock(streamLock_);
  excludedWindowIDs_ = filter.excludedWindowIDs;
  preparedDisplay_ = filter;
  preparedFilter_ = filter;
  return std::nullopt;
}

CaptureStatus ScreenCaptureSource::startPrepared() {
  std::optional<CaptureContentFilter> filter;
  {
    std::lock_guard lock(streamLock_);
    if (isStopped_ || !preparedFilter_) return CaptureError::noDisplay;
    filter = preparedFilter_;
  }
  std::optional<SelectedDisplay> display = selectedDisplay();
  if (!display) return CaptureError::noDisplay;
  if (services_.displays)
    if (auto error = display->changeError(*services_.displays)) return *error;

  const auto [cw, ch] = captureSize();
  const CaptureStreamConfiguration config = makeConfiguration(cw, ch);
  if (source_) source_->adaptOutputFormat(config.width, config.height, config.maximumFPS);

  StreamResult made = makeStream_(*filter, config);
  if (auto* failure = std::get_if<CaptureFailure>(&made)) return *failure;
  std::shared_ptr<CaptureStream> stream = std::get<std::shared_ptr<CaptureStream>>(made);
  if (!stream) return CaptureFailure("the capture stream could not be made");
  {
    std::lock_guard lock(frameLock_);
    wakingSince_ = uptimeSeconds();
    droppedChanges_.addAll();  // a new stream: nothing is known of what its frames replace
  }
  if (auto failure = stream->addOutput(weak_from_this())) return failure;
  {
    std::lock_guard lock(streamLock_);
    currentStream_ = stream;
  }
  if (auto failure = stream->startCapture()) return failure;  // stays recorded until suspend or stop
  {
    std::unique_lock lock(streamLock_);
    if (isStopped_ || currentStream_ != stream) {
      lock.unlock();
      stream->stopCapture();
      return std::nullopt;
    }
  }
  setHealth("running");
  startWatch(stream);
  if (onDimensions) onDimensions(config.width, config.height);
  return std::nullopt;
}

// ---- Frames ---------------------------------------------------------------------------

void ScreenCaptureSource::streamDidOutputSample(CaptureStream& stream, const CaptureSample& sample) {
  {
    std::lock_guard lock(streamLock_);
    if (isStopped_ || currentStream_.get() != &stream) return;
  }
  if (!sample.status) return;
  bool paused;
  std::optional<double> waking;
  {
    std::lock_guard lock(frameLock_);
    paused = paused_;
    waking = wakingSince_;
  }
  if (paused) return;

  switch (CaptureFrameStatus(*sample.status)) {
    case CaptureFrameStatus::blank:
    case CaptureFrameStatus::suspended:
      if (waking && uptimeSeconds() - *waking <= kWakingGraceSeconds) return;
      [[fallthrough]];
    case CaptureFrameStatus::stopped:
      if (displayReconfigured()) {
        // The display was resized or replaced under the stream: it ends quietly, and the
        // session prepares capture again for the new configuration.
        endStreamQuietly(stream);
        return;
      }
      streamDidStopWithError(stream, CaptureError::unavailable);
      return;
    case CaptureFrameStatus::started:
      return;
    case CaptureFrameStatus::idle:
      setHealth("idle");
      return;
    case CaptureFrameStatus::complete:
      break;
    default:
      return;
  }

  const auto& buffer = sample.pixelBuffer;
  if (!buffer || !sample.presentationTimeNs) {
    std::lock_guard lock(frameLock_);
    droppedChanges_.addAll();
    return;
  }
  if (waking) {
    std::lock_guard lock(frameLock_);
    wakingSince_.reset();
  }
  setHealth("running");

  const std::int64_t area = dirtyArea(sample.dirtyRects);
  if (area > 0 && onActivity) {
    const double frameArea = std::max<double>(double(buffer->width()) * double(buffer->height()), 1.0);
    onActivity(std::min(double(area) / frameArea, 1.0));
  }

  const std::int64_t timestamp = *sample.presentationTimeNs;
  bool schedule = false;
  {
    std::lock_guard lock(frameLock_);
    const std::int64_t interval = kNsPerSecond / std::max(maximumFPS_, 1);
    const bool tooSoon = lastDeliveredTimestamp_ >= 1 && timestamp - lastDeliveredTimestamp_ < interval;
    // What this sample changed: carried by the pending frame that replaces an older one, or
    // kept for the next frame when this one is dropped.
    Changes changes = droppedChanges_;
    if (pendingFrame_) {
      Changes older = pendingFrame_->changes;
      older.add(changes);
      changes = older;
    }
    changes.add(buffer->width(), buffer->height(), sample.dirtyRects);
    if (!paused_ && !tooSoon) {
      pendingFrame_ = PendingFrame{buffer, timestamp, uptimeSeconds() * 1000.0, changes};
      droppedChanges_ = Changes{false, CaptureRegion({0, 0, buffer->width(), buffer->height()})};
      if (!deliveryScheduled_) deliveryScheduled_ = schedule = true;
    } else {
      droppedChanges_.add(buffer->width(), buffer->height(), sample.dirtyRects);
    }
  }
  if (schedule) {
    std::weak_ptr<ScreenCaptureSource> weak = weak_from_this();
    services_.deliver([weak] {
      if (auto self = weak.lock()) self->drainLatestFrame();
    });
  }
}

void ScreenCaptureSource::drainLatestFrame() {
  std::unique_lock lock(frameLock_);
  while (!paused_ && pendingFrame_) {
    PendingFrame frame = std::move(*pendingFrame_);
    pendingFrame_.reset();
    lastDeliveredTimestamp_ = frame.timestamp;
    const std::uint64_t serial = ++changeSerial_;
    lock.unlock();

    rtc::VideoFrame video{frame.pixelBuffer, rtc::VideoRotation::r0, frame.timestamp};
    video.changeSerial = serial;
    video.changedRects = frame.changes.rects(frame.pixelBuffer->width(), frame.pixelBuffer->height());
    const double submitted = uptimeSeconds() * 1000.0;
    const double presentation = double(frame.timestamp) / 1e6;
    measurement_->recordFrame(frame.receivedAtMs, submitted, presentation, video.width(), video.height());
    if (source_) source_->onCapturedFrame(video);
    frame.pixelBuffer.reset();  // back to the stream's pool before the lock is taken again

    lock.lock();
  }
  deliveryScheduled_ = false;
}

// ---- Health, pause, suspend, stop --------------------------------------------------------

void ScreenCaptureSource::setHealth(const std::string& health) {
  {
    std::lock_guard lock(frameLock_);
    if (health == health_ || health_ == "stopped" || health_ == "failed") return;
    health_ = health;
  }
  measurement_->setHealth(health);
  if (onHealth) onHealth(health);
}

void ScreenCaptureSource::setPaused(bool paused) {
  if (!isStopped()) setHealth(paused ? "paused" : "running");
  std::lock_guard lock(frameLock_);
  paused_ = paused;
  if (paused) {
    // Samples are not looked at while paused: the first frame after it is whole.
    droppedChanges_.addAll();
    pendingFrame_.reset();
  } else {
    lastDeliveredTimestamp_ = 0;
    if (wakingSince_) wakingSince_ = uptimeSeconds();
  }
}

void ScreenCaptureSource::suspend() {
  cancelWatch();
  setPaused(true);
  std::shared_ptr<CaptureStream> stream;
  {
    std::lock_guard lock(streamLock_);
    stream = std::move(currentStream_);
    currentStream_.reset();
    preparedFilter_.reset();
  }
  if (stream) stream->stopCapture();
}

void ScreenCaptureSource::stop() {
  {
    std::lock_guard lock(streamLock_);
    if (isStopped_) return;
    isStopped_ = true;
  }
  cancelWatch();
  {
    std::lock_guard lock(streamLock_);
    preparedFilter_.reset();
  }
  setPaused(true);
  setHealth("stopped");
  std::shared_ptr<CaptureStream> stream;
  {
    std::lock_guard lock(streamLock_);
    stream = std::move(currentStream_);
    currentStream_.reset();
  }
  if (stream) stopInBackground(std::move(stream));
  std::lock_guard lock(frameLock_);
  pendingFrame_.reset();
  droppedChanges_.addAll();
}

void ScreenCaptureSource::streamDidStopWithError(CaptureStream& stream, const CaptureFailure& failure) {
  std::shared_ptr<CaptureStream> ended;
  {
    std::lock_guard lock(streamLock_);
    if (isStopped_ || currentStream_.get() != &stream) return;
    ended = std::move(currentStream_);
    currentStream_.reset();
  }
  setPaused(true);
  setHealth("failed");
  stopInBackground(ended);
  if (onError) onError(failure);
}

bool ScreenCaptureSource::displayReconfigured() const {
  auto display = selectedDisplay();
  if (!display || !services_.displays) return false;
  return display->changeError(*services_.displays).has_value();
}

void ScreenCaptureSource::endStreamQuietly(CaptureStream& stream) {
  std::shared_ptr<CaptureStream> ended;
  {
    std::lock_guard lock(streamLock_);
    if (isStopped_ || currentStream_.get() != &stream) return;
    ended = std::move(currentStream_);
    currentStream_.reset();
  }
  {
    std::lock_guard lock(frameLock_);
    pendingFrame_.reset();
    droppedChanges_.addAll();
  }
  stopInBackground(std::move(ended));
}

void ScreenCaptureSource::stopInBackground(std::shared_ptr<CaptureStream> stream) {
  if (!stream) return;
  std::thread([stream = std::move(stream)]() mutable {
    stream->stopCapture();
    const bool last = stream.use_count() == 1;
    stream.reset();
#if defined(__GLIBC__)
    // The stream's frame pool is tens of megabytes; glibc keeps freed blocks of that size in
    // the arena unless asked to give them back.
    if (last) malloc_trim(0);
#else
    (void)last;
#endif
  }).detach();
}

// ---- Output format ----------------------------------------------------------------------

void ScreenCaptureSource::setOutputFormat(int width, int height, int fps, bool enforceDimensions) {
  const int rate = std::clamp(fps, 1, 60);
  bool stored = false, rateChanged = false;
  int cw, ch;
  {
    std::lock_guard lock(frameLock_);
    const int maxW = std::min(nativeWidth_ >= 1 ? nativeWidth_ : width, kMaxCaptureWidth);
    const int maxH = std::min(nativeHeight_ >= 1 ? nativeHeight_ : height, kMaxCaptureHeight);
    const int w = evenAtLeastTwo(std::min(width, maxW));
    const int h = evenAtLeastTwo(std::min(height, maxH));
    if (captureWidth_ == 0) {
      stored = true;
    } else if (enforceDimensions) {
      stored = w != captureWidth_ || h != captureHeight_;
    } else {
      // Only the width decides: small changes are ignored so the encoder is not rebuilt.
      stored = double(std::abs(w - captureWidth_)) / double(captureWidth_) > 0.05;
    }
    if (stored) captureWidth_ = w, captureHeight_ = h;
    rateChanged = rate != maximumFPS_;
    maximumFPS_ = rate;
    cw = captureWidth_, ch = captureHeight_;
  }
  if (source_) source_->adaptOutputFormat(cw, ch, rate);
  if (!stored && !rateChanged) return;
  if (auto stream = current()) applyConfiguration(stream, makeConfiguration(cw, ch));
}

void ScreenCaptureSource::setShowsCursor(bool shows) {
  int cw, ch;
  {
    std::lock_guard lock(frameLock_);
    if (showsCursor_ == shows) return;
    showsCursor_ = shows;
    cw = captureWidth_, ch = captureHeight_;
  }
  auto stream = current();
  if (stream && cw >= 1 && ch >= 1) applyConfiguration(stream, makeConfiguration(cw, ch));
}

void ScreenCaptureSource::setFullChroma(bool fullChroma) {
  int cw, ch;
  {
    std::lock_guard lock(frameLock_);
    if (fullChroma_ == fullChroma) return;
    fullChroma_ = fullChroma;
    cw = captureWidth_, ch = captureHeight_;
  }
  auto stream = current();
  if (stream && cw >= 1 && ch >= 1) applyConfiguration(stream, makeConfiguration(cw, ch));
}

void ScreenCaptureSource::applyConfiguration(const std::shared_ptr<CaptureStream>& stream,
                                             const CaptureStreamConfiguration& config) {
  if (auto failure = stream->updateConfiguration(config)) streamDidStopWithError(*stream, *failure);
}

// ---- Viewer windows -----------------------------------------------------------------------

void ScreenCaptureSource::refreshViewerWindows() {
  std::shared_ptr<CaptureStream> stream;
  std::optional<CaptureContentFilter> display;
  {
    std::lock_guard lock(streamLock_);
    if (isStopped_ || !currentStream_ || !preparedDisplay_) return;
    stream = currentStream_;
    display = preparedDisplay_;
  }
  if (!services_.grabber) return;
  std::vector<std::uint32_t> ids;
  for (const auto& w : viewerWindows(services_.grabber->windows(), *services_.ownProcess))
    ids.push_back(w.id);
  {
    std::lock_guard lock(streamLock_);
    if (ids == excludedWindowIDs_) return;
    excludedWindowIDs_ = ids;
  }
  display->excludedWindowIDs = ids;
  (void)stream->updateContentFilter(*display);  // a failure leaves the old filter; the watch goes on
}

void ScreenCaptureSource::startWatch(const std::shared_ptr<CaptureStream>& stream) {
  cancelWatch();
  auto watch = std::make_shared<Watch>();
  std::weak_ptr<ScreenCaptureSource> weakSelf = weak_from_this();
  std::weak_ptr<CaptureStream> weakStream = stream;
  watch->thread = std::thread([watch, weakSelf, weakStream] {
    pthread_setname_np(pthread_self(), "capture.windows");
    std::unique_lock lock(watch->mutex);
    for (;;) {
      if (watch->wake.wait_for(lock, kWatchInterval, [&] { return watch->cancelled; })) return;
      lock.unlock();
      {
        auto self = weakSelf.lock();
        auto stream = weakStream.lock();
        if (!self || !stream || self->isStopped() || self->current() != stream) return;
        self->refreshViewerWindows();
      }
      lock.lock();
    }
  });
  std::lock_guard lock(streamLock_);
  watch_ = watch;
}

void ScreenCaptureSource::cancelWatch() {
  std::shared_ptr<Watch> watch;
  {
    std::lock_guard lock(streamLock_);
    watch = std::move(watch_);
    watch_.reset();
  }
  if (watch) watch->cancel();
}

// ---- State readers --------------------------------------------------------------------------

std::shared_ptr<CaptureStream> ScreenCaptureSource::current() const {
  std::lock_guard lock(streamLock_);
  return currentStream_;
}

bool ScreenCaptureSource::isStopped() const {
  std::lock_guard lock(streamLock_);
  return isStopped_;
}

std::optional<SelectedDisplay> ScreenCaptureSource::selectedDisplay() const {
  std::lock_guard lock(frameLock_);
  return selectedDisplay_;
}

std::string ScreenCaptureSource::health() const {
  std::lock_guard lock(frameLock_);
  return health_;
}

int ScreenCaptureSource::nativeWidth() const {
  std::lock_guard lock(frameLock_);
  return nativeWidth_;
}

int ScreenCaptureSource::nativeHeight() const {
  std::lock_guard lock(frameLock_);
  return nativeHeight_;
}

std::pair<int, int> ScreenCaptureSource::captureSize() const {
  std::lock_guard lock(frameLock_);
  return {captureWidth_, captureHeight_};
}

int ScreenCaptureSource::maximumFPS() const {
  std::lock_guard lock(frameLock_);
  return maximumFPS_;
}

std::vector<std::uint32_t> ScreenCaptureSource::excludedWindowIDs() const {
  std::lock_guard lock(streamLock_);
  return excludedWindowIDs_;
}

}  // namespace vorlan

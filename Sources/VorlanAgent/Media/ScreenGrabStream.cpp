#include "VorlanAgent/Media/ScreenGrabStream.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <libyuv.h>

#include "VorlanAgent/Media/CaptureRegion.h"
#include "VorlanAgent/Media/CursorOverlay.h"
#include "VorlanCore/Log.h"

namespace vorlan {

using platform::PixelRect;

namespace {

// Scales the part `clip` of the output from the whole source picture. libyuv's bilinear clip
// reads past the end of the source when a clip that does not start at the left edge reaches
// the last output row; the screen copy ends exactly there (a shared-memory segment), so such
// a clip is widened to whole rows, which takes libyuv's full-width path.
void scaleClip(platform::GrabBuffer& source, int sourceWidth, int sourceHeight, std::uint8_t* dst,
               int dstStride, int dstWidth, int dstHeight, PixelRect clip) {
  if (clip.bottom() >= dstHeight) {
    clip.x = 0;
    clip.width = dstWidth;
  }
  libyuv::ARGBScaleClip(source.data(), source.stride(), sourceWidth, sourceHeight, dst, dstStride, dstWidth,
                        dstHeight, clip.x, clip.y, clip.width, clip.height, libyuv::kFilterBilinear);
}

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
// Window positions are read again at most this often while windows are left out.
constexpr std::int64_t kWindowQueryIntervalNs = 250'000'000;
// The screen's power state costs a round trip to the X server for each of its two sources:
// while the screen is on it is read again at most this often (a change a few times a second
// would otherwise pay them on every frame), while it is blank on every tick so a wake shows at
// once.
constexpr std::int64_t kPowerQueryIntervalNs = 1'000'000'000;
// After this many ticks without a change the thread stops ticking and waits for the server
// to report one. It still looks itself at what the server does not report: the pointer while
// it is drawn into the picture (every kPointerWaitMs), window positions while windows are left
// out (every kWindowQueryIntervalNs), the power state (every kQuietWaitMaxMs); stop and
// configuration requests end the wait.
constexpr int kQuietTicksBeforeWaiting = 8;
constexpr int kPointerWaitMs = 100;
constexpr int kQuietWaitMaxMs = 1000;
// The screen is reported idle once nothing has changed for this long, so a screen changing a
// few times a second (a blinking text cursor, a pulsing dot) stays running instead of turning
// idle and running again around every change.
constexpr std::int64_t kIdleAfterNs = 1'000'000'000;
// A reported change is taken once the server has reported nothing more for this long: drawing
// comes in bursts of requests (a window's body, then its details), and a frame taken mid-burst
// shows half of it until the next frame. A burst that does not pause is cut after kSettleMaxNs.
constexpr int kSettleQuietMs = 1;
constexpr std::int64_t kSettleMaxNs = 6'000'000;

std::int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

CaptureStreamConfiguration sanitized(CaptureStreamConfiguration c) {
  c.width = std::max(2, c.width) & ~1;
  c.height = std::max(2, c.height) & ~1;
  c.maximumFPS = std::clamp(c.maximumFPS, 1, 240);
  c.queueDepth = std::clamp(c.queueDepth, 1, 8);
  if (c.pixelFormat == rtc::PixelFormat::i444) c.pixelFormat = rtc::PixelFormat::bgra;
  return c;
}

PixelRect translated(const PixelRect& r, int dx, int dy) { return {r.x + dx, r.y + dy, r.width, r.height}; }

void fillBlack(std::uint8_t* data, int stride, const PixelRect& r) {
  for (int row = r.y; row < r.bottom(); ++row)
    std::memset(data + size_t(row) * stride + size_t(r.x) * 4, 0, size_t(r.width) * 4);
}

// A frame of the pool and what changed on the screen since it was last filled.
struct Slot {
  std::shared_ptr<platform::GrabBuffer> grab;    // B G R A at the display's size, filled by the server
  std::shared_ptr<rtc::VideoFrameBuffer> owned;  // any other output, filled by conversion
  std::shared_ptr<std::atomic<bool>> inUse = std::make_shared<std::atomic<bool>>(false);
  CaptureRegion stale;
};

}  // namespace

struct ScreenGrabStream::Engine {
  explicit Engine(std::shared_ptr<platform::ScreenGrabber> g) : grabber(std::move(g)) {}

  // Shared with the calling threads, under `mutex`.
  std::shared_ptr<platform::ScreenGrabber> grabber;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::weak_ptr<CaptureStreamOutput> output;
  bool hasOutput = false;
  CaptureStream* identity = nullptr;
  CaptureStreamConfiguration requestedConfig;
  CaptureContentFilter requestedFilter;
  bool started = false;
  bool stopping = false;
  std::thread thread;
  std::thread::id threadId;
  Counters counts;

  // Capture thread only (or the caller of captureOnce).
  CaptureStreamConfiguration config;
  CaptureContentFilter filter;
  bool built = false;
  std::shared_ptr<platform::GrabBuffer> mirror;   // the display as composed (cursor, windows left out)
  std::shared_ptr<rtc::VideoFrameBuffer> scaled;  // B G R A at the output size, for scaled 4:2:0
  std::vector<Slot> slots;
  CaptureRegion pendingDirty;  // output pixels changed since the last frame handed on
  bool needsFull = true;
  bool idleSent = false;
  std::int64_t lastFrameOutNs = 0;  // the tick time of the last frame handed on
  bool failed = false;
  bool wasBlank = false;
  bool blankNow = false;  // the power state as last read
  std::shared_ptr<const platform::CursorImage> cursor;
  PixelRect cursorArea;               // display pixels the drawn cursor covers; empty: none drawn
  std::vector<PixelRect> exclusions;  // display pixels left out
  std::int64_t lastWindowQueryNs = 0;
  std::optional<std::int64_t> lastPowerQueryNs;

  bool direct() const {
    return config.pixelFormat == rtc::PixelFormat::bgra && config.width == filter.displayRect.width &&
           config.height == filter.displayRect.height;
  }
  PixelRect displayLocal() const { return {0, 0, filter.displayRect.width, filter.displayRect.height}; }
  PixelRect outputBounds() const { return {0, 0, config.width, config.height}; }

  void emit(const CaptureSample& sample) {
    std::shared_ptr<CaptureStreamOutput> out;
    CaptureStream* self;
    {
      std::lock_guard lock(mutex);
      if (stopping && started) return;
      out = output.lock();
      self = identity;
    }
    if (out && self) out->streamDidOutputSample(*self, sample);
  }

  void fail(const CaptureFailure& failure) {
    failed = true;
    std::shared_ptr<CaptureStreamOutput> out;
    CaptureStream* self;
    {
      std::lock_guard lock(mutex);
      out = output.lock();
      self = identity;
    }
    if (out && self) out->streamDidStopWithError(*self, failure);
  }

  void emitStatus(CaptureFrameStatus status, std::int64_t ts) {
    CaptureSample s;
    s.status = int(status);
    s.presentationTimeNs = ts;
    emit(s);
  }

  // Takes what the callers asked for; a new size, format or display starts a new pool.
  void applyRequests() {
    CaptureStreamConfiguration c;
    CaptureContentFilter f;
    {
      std::lock_guard lock(mutex);
      c = requestedConfig;
      f = requestedFilter;
    }
    const bool rebuild = !built || c.width != config.width || c.height != config.height ||
                         c.pixelFormat != config.pixelFormat || c.queueDepth != config.queueDepth ||
                         f.displayRect != filter.displayRect;
    if (f.excludedWindowIDs != filter.excludedWindowIDs) lastWindowQueryNs = 0;
    config = c;
    filter = f;
    if (!rebuild) return;
    built = true;
    needsFull = true;
    mirror.reset();
    scaled.reset();
    slots.clear();
    cursorArea = {};
    exclusions.clear();
    pendingDirty = CaptureRegion(outputBounds());
    const PixelRect d = filter.displayRect;
    if (d.empty()) return fail(CaptureFailure("the display has no area to capture"));
    if (!direct()) {
      mirror = grabber->allocateBuffer(d.width, d.height);
      if (!mirror) return fail(CaptureFailure("no memory for the capture picture"));
      if (config.pixelFormat == rtc::PixelFormat::i420 &&
          (config.width != d.width || config.height != d.height)) {
        scaled = rtc::VideoFrameBuffer::allocate(rtc::PixelFormat::bgra, config.width, config.height);
        if (!scaled) return fail(CaptureFailure("no memory for the scaled capture picture"));
      }
    }
    slots.resize(size_t(config.queueDepth));
    for (auto& slot : slots) {
      slot.stale = CaptureRegion(direct() ? displayLocal() : outputBounds());
      slot.stale.addAll();
      if (direct())
        slot.grab = grabber->allocateBuffer(config.width, config.height);
      else
        slot.owned = rtc::VideoFrameBuffer::allocate(config.pixelFormat, config.width, config.height);
      if (!slot.grab && !slot.owned) return fail(CaptureFailure("no memory for capture frames"));
    }
  }

  // Where windows of the filter are visible on the display, in display pixels.
  std::vector<PixelRect> excludedAreas() {
    std::vector<PixelRect> out;
    auto windows = grabber->windows();
    const PixelRect d = filter.displayRect;
    for (size_t i = 0; i < windows.size(); ++i) {
      const auto& ids = filter.excludedWindowIDs;
      if (std::find(ids.begin(), ids.end(), windows[i].id) == ids.end()) continue;
      std::vector<PixelRect> visible{windows[i].frame.intersected(d)};
      for (size_t above = i + 1; above < windows.size() && !visible.empty(); ++above) {
        std::vector<PixelRect> next;
        for (const auto& r : visible)
          for (const auto& part : subtractRect(r, windows[above].frame)) next.push_back(part);
        visible.swap(next);
      }
      for (const auto& r : visible)
        if (!r.empty()) out.push_back(translated(r, -d.x, -d.y));
    }
    return out;
  }

  // Fills `into` from the screen over `area` (display pixels, widened where that is cheaper),
  // then leaves out the excluded windows and draws the cursor. Returns what was refreshed.
  std::optional<CaptureRegion> refreshFromScreen(platform::GrabBuffer& into, const CaptureRegion& area) {
    const int width = filter.displayRect.width;
    CaptureRegion grab(displayLocal());
    for (PixelRect r : area.rects()) {
      // A full-width band lands in shared memory in one piece; narrow pieces take a detour.
      if (r.width * 2 > width) r = {0, r.y, width, r.height};
      grab.add(r);
    }
    const bool drawCursorHere = cursor && !cursorArea.empty() && grab.intersects(cursorArea);
    if (drawCursorHere) grab.add(cursorArea);  // the cursor is drawn over fresh pixels only
    const PixelRect origin = filter.displayRect;
    for (const auto& r : grab.rects()) {
      if (!grabber->grab(into, translated(r, origin.x, origin.y), r.x, r.y)) return std::nullopt;
      std::lock_guard lock(mutex);
      counts.grabbedPixels += std::uint64_t(r.area());
    }
    for (const auto& ex : exclusions)
      for (const auto& r : grab.rects()) fillBlack(into.data(), into.stride(), ex.intersected(r));
    if (drawCursorHere) {
      auto [px, py] = cursorHotSpot;
      drawCursor(into.data(), into.stride(), into.width(), into.height(), *cursor, px, py, cursorArea);
    }
    return grab;
  }
  std::pair<int, int> cursorHotSpot{0, 0};

  // Output pixels of `slot` brought up to date from the composed picture.
  void convertInto(Slot& slot) {
    rtc::VideoFrameBuffer& dst = *slot.owned;
    const bool i420 = config.pixelFormat == rtc::PixelFormat::i420;
    for (const auto& r0 : slot.stale.rects()) {
      PixelRect r = r0;
      if (i420) {
        r = PixelRect{r.x & ~1, r.y & ~1, 0, 0};
        r.width = ((r0.right() + 1) & ~1) - r.x;
        r.height = ((r0.bottom() + 1) & ~1) - r.y;
        r = r.intersected(outputBounds());
      }
      if (r.empty()) continue;
      if (i420) {
        const std::uint8_t* src;
        int srcStride;
        if (scaled) {
          src = scaled->data(0), srcStride = scaled->stride(0);
        } else {
          src = mirror->data(), srcStride = mirror->stride();
        }
        libyuv::ARGBToI420(src + size_t(r.y) * srcStride + size_t(r.x) * 4, srcStride,
                           dst.mutableData(0) + size_t(r.y) * dst.stride(0) + r.x, dst.stride(0),
                           dst.mutableData(1) + size_t(r.y / 2) * dst.stride(1) + r.x / 2, dst.stride(1),
                           dst.mutableData(2) + size_t(r.y / 2) * dst.stride(2) + r.x / 2, dst.stride(2),
                           r.width, r.height);
      } else if (config.width == mirror->width() && config.height == mirror->height()) {
        for (int row = r.y; row < r.bottom(); ++row)
          std::memcpy(dst.mutableData(0) + size_t(row) * dst.stride(0) + size_t(r.x) * 4,
                      mirror->data() + size_t(row) * mirror->stride() + size_t(r.x) * 4, size_t(r.width) * 4);
      } else {
        scaleClip(*mirror, mirror->width(), mirror->height(), dst.mutableData(0), dst.stride(0), config.width,
                  config.height, r);
      }
      std::lock_guard lock(mutex);
      counts.convertedPixels += std::uint64_t(r.area());
    }
    slot.stale.clear();
  }

  Slot* freeSlot() {
    for (auto& s : slots)
      if (!s.inUse->load()) return &s;
    return nullptr;
  }

  std::shared_ptr<const rtc::VideoFrameBuffer> handOut(Slot& slot) {
    slot.inUse->store(true);
    auto inUse = slot.inUse;
    if (slot.grab) {
      auto grab = slot.grab;
      auto keepGrabber = grabber;
      return rtc::VideoFrameBuffer::wrap(rtc::PixelFormat::bgra, grab->width(), grab->height(),
                                         {grab->data(), nullptr, nullptr}, {grab->stride(), 0, 0},
                                         [grab, keepGrabber, inUse] { inUse->store(false); });
    }
    auto owned = slot.owned;
    std::array<std::uint8_t*, 3> planes{};
    std::array<int, 3> strides{};
    for (int p = 0; p < owned->planeCount(); ++p)
      planes[p] = owned->mutableData(p), strides[p] = owned->stride(p);
    return rtc::VideoFrameBuffer::wrap(owned->format(), owned->width(), owned->height(), planes, strides,
                                       [owned, inUse] { inUse->store(false); });
  }

  // Returns true for a tick that found nothing to do (no change, nothing waiting).
  bool tick(std::int64_t ts) {
    {
      std::lock_guard lock(mutex);
      ++counts.ticks;
    }
    applyRequests();
    if (failed) return false;
    if (wasBlank || !lastPowerQueryNs || ts - *lastPowerQueryNs >= kPowerQueryIntervalNs ||
        ts < *lastPowerQueryNs) {
      lastPowerQueryNs = ts;
      blankNow = grabber->powerState() == platform::ScreenPowerState::blank;
    }
    if (blankNow) {
      wasBlank = true;
      emitStatus(CaptureFrameStatus::blank, ts);
      return false;
    }
    if (wasBlank) wasBlank = false, needsFull = true;

    const PixelRect d = filter.displayRect;
    CaptureRegion changed(displayLocal());
    for (const auto& r : grabber->takeDamage()) changed.add(translated(r.intersected(d), -d.x, -d.y));
    if (needsFull) changed.addAll();

    // The cursor as it should appear now; its old and new places change when it moves.
    PixelRect newCursorArea;
    std::shared_ptr<const platform::CursorImage> newCursor;
    if (config.showsCursor) {
      auto pos = grabber->pointerPosition();
      newCursor = grabber->cursorImage();
      if (pos && newCursor) {
        cursorHotSpot = {pos->first - d.x, pos->second - d.y};
        newCursorArea =
            cursorRect(*newCursor, cursorHotSpot.first, cursorHotSpot.second).intersected(displayLocal());
      }
    }
    if (newCursorArea.empty()) newCursor.reset();
    const bool cursorChanged = newCursorArea != cursorArea ||
                               (newCursor && cursor && newCursor->serial != cursor->serial) ||
                               (newCursor == nullptr) != (cursor == nullptr);
    if (cursorChanged) {
      changed.add(cursorArea);
      changed.add(newCursorArea);
    }
    cursor = newCursor;
    cursorArea = newCursorArea;

    if (filter.excludedWindowIDs.empty()) {
      for (const auto& r : exclusions) changed.add(r);
      exclusions.clear();
    } else if (ts - lastWindowQueryNs >= kWindowQueryIntervalNs || lastWindowQueryNs == 0) {
      lastWindowQueryNs = ts;
      auto now = excludedAreas();
      if (now != exclusions) {
        for (const auto& r : exclusions) changed.add(r);
        for (const auto& r : now) changed.add(r);
        exclusions = std::move(now);
      }
    }

    // A change that waited for a free frame still goes out, even on a quiet tick.
    if (changed.empty() && pendingDirty.empty()) {
      {
        std::lock_guard lock(mutex);
        ++counts.idleTicks;
      }
      if (!idleSent && (ts - lastFrameOutNs >= kIdleAfterNs || ts < lastFrameOutNs)) {
        emitStatus(CaptureFrameStatus::idle, ts);
        idleSent = true;
      }
      return true;
    }
    needsFull = false;

    Slot* slot = nullptr;
    if (direct()) {
      for (auto& s : slots) s.stale.add(changed);
      for (const auto& r : changed.rects()) pendingDirty.add(r);
      slot = freeSlot();
      if (!slot) return skipped();
      if (!refreshFromScreen(*slot->grab, slot->stale)) return lost(ts);
      slot->stale.clear();
    } else {
      auto refreshed = refreshFromScreen(*mirror, changed);
      if (!refreshed) return lost(ts);
      CaptureRegion out(outputBounds());
      const bool same = config.width == d.width && config.height == d.height;
      for (const auto& r : refreshed->rects())
        out.add(same ? r : scaleRect(r, d.width, d.height, config.width, config.height, true));
      if (scaled) {
        for (const auto& r : out.rects()) {
          scaleClip(*mirror, d.width, d.height, scaled->mutableData(0), scaled->stride(0), config.width,
                    config.height, r);
          std::lock_guard lock(mutex);
          counts.convertedPixels += std::uint64_t(r.area());
        }
      }
      for (auto& s : slots) s.stale.add(out);
      pendingDirty.add(out);
      slot = freeSlot();
      if (!slot) return skipped();
      convertInto(*slot);
    }

    CaptureSample sample;
    sample.status = int(CaptureFrameStatus::complete);
    sample.presentationTimeNs = ts;
    sample.pixelBuffer = handOut(*slot);
    sample.dirtyRects = pendingDirty.rects();  // in output pixels
    pendingDirty.clear();
    idleSent = false;
    lastFrameOutNs = ts;
    {
      std::lock_guard lock(mutex);
      ++counts.frames;
    }
    emit(sample);
    return false;
  }

  bool skipped() {
    std::lock_guard lock(mutex);
    ++counts.skippedTicks;
    return false;
  }

  // The display's area is no longer on the screen: the stream ends as a stopped display.
  bool lost(std::int64_t ts) {
    failed = true;
    emitStatus(CaptureFrameStatus::stopped, ts);
    return false;
  }

  // Ends the running thread's wait for the server, so that a request is taken at once.
  void interruptWait() {
    bool running;
    {
      std::lock_guard lock(mutex);
      running = started && !stopping;
    }
    if (running && grabber) grabber->interruptWait();
  }

  // How long a quiet stream waits for the server before it looks again itself (capture thread).
  int quietWaitMs(std::int64_t now) const {
    std::int64_t ms = kQuietWaitMaxMs;
    if (config.showsCursor) ms = std::min<std::int64_t>(ms, kPointerWaitMs);
    if (!filter.excludedWindowIDs.empty()) ms = std::min(ms, kWindowQueryIntervalNs / 1'000'000);
    if (!idleSent)
      ms = std::min(ms,
                    std::max<std::int64_t>(0, (lastFrameOutNs + kIdleAfterNs - now + 999'999) / 1'000'000));
    return int(ms);
  }

  // Sleeps until `at` on the steady clock or until stop or a new frame rate is asked for.
  // False when the caller should look again (stopping or the rate changed).
  bool sleepUntil(std::unique_lock<std::mutex>& lock, std::int64_t at, int fps) {
    const auto goOn = [&] { return !stopping && std::clamp(requestedConfig.maximumFPS, 1, 240) == fps; };
    // A time already passed is not waited for: a wait on it still costs the thread a switch.
    if (at > steadyNowNs())
      wake.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)),
                      [&] { return !goOn(); });
    return goOn();
  }

  void run() {
    pthread_setname_np(pthread_self(), "vorlan.capture");
    const std::int64_t startNs = steadyNowNs();
    emitStatus(CaptureFrameStatus::started, startNs);
    std::int64_t t0 = startNs;
    std::int64_t k = 1;
    int fps = 0;
    int quietTicks = 0;
    // Where the server reports changes, a tick follows the change it reports (once the burst
    // of drawing it belongs to is over) instead of waiting for the next slot of a fixed grid;
    // frames still stay an interval apart.
    bool reported = true;
    std::int64_t lastFrameNs = 0;
    bool framed = false;
    std::unique_lock lock(mutex);
    while (!stopping) {
      const int wanted = std::clamp(requestedConfig.maximumFPS, 1, 240);
      if (wanted != fps) {
        fps = wanted;
        t0 = steadyNowNs();
        k = 1;
      }
      const std::int64_t interval = kNsPerSecond / fps;
      std::int64_t due = t0 + k * kNsPerSecond / fps;
      bool waited = false;
      bool onReport = false;
      if (reported) {
        // Until the next slot (a still screen: see quietWaitMs), watch for a change.
        const std::int64_t now = steadyNowNs();
        const std::int64_t until =
            quietTicks >= kQuietTicksBeforeWaiting ? now + quietWaitMs(now) * 1'000'000LL : due;
        const int timeoutMs =
            int(std::clamp<std::int64_t>((until - now + 999'999) / 1'000'000, 0, kQuietWaitMaxMs));
        lock.unlock();
        const auto result = grabber->waitForChange(timeoutMs);
        lock.lock();
        if (stopping) break;
        if (result == platform::ScreenGrabber::Wait::unsupported) {
          reported = false;
          continue;
        }
        if (result == platform::ScreenGrabber::Wait::changed) {
          // The burst is over once nothing more is reported for kSettleQuietMs (or, for drawing
          // that never pauses, kSettleMaxNs after it began).
          const std::int64_t firstNs = steadyNowNs();
          while (steadyNowNs() - firstNs < kSettleMaxNs) {
            lock.unlock();
            const auto more = grabber->waitForChange(kSettleQuietMs);
            lock.lock();
            if (stopping || more != platform::ScreenGrabber::Wait::changed) break;
          }
          if (stopping) break;
          std::int64_t at = std::max(steadyNowNs(), framed ? lastFrameNs + interval : 0);
          if (!sleepUntil(lock, at, fps)) continue;
          t0 = due = at;
          k = 0;
          waited = onReport = true;
        } else if (quietTicks >= kQuietTicksBeforeWaiting) {
          // Nothing reported: one tick now for what the server does not report (the pointer,
          // the power state, window positions).
          t0 = due = std::max(steadyNowNs(), framed ? lastFrameNs + interval : 0);
          k = 0;
          waited = true;
        } else if (steadyNowNs() < due) {
          continue;  // woke early (the time-out is in whole milliseconds): watch again
        }
      }
      if (!waited) {
        if (!sleepUntil(lock, due, fps)) continue;
        const std::int64_t now = steadyNowNs();
        if (now - due >= interval) {
          // Late: skip the slots that passed, staying on the grid.
          const std::int64_t passed = (now - t0) * fps / kNsPerSecond;
          counts.lateSlots += std::uint64_t(passed - k);
          k = passed;
          due = t0 + k * kNsPerSecond / fps;
        }
        if (framed && due < lastFrameNs + interval) {
          t0 = due = lastFrameNs + interval;
          k = 0;
          if (!sleepUntil(lock, due, fps)) continue;
        }
      }
      const std::uint64_t framesBefore = counts.frames;
      lock.unlock();
      const bool quiet = tick(due);
      lock.lock();
      const bool frameOut = counts.frames != framesBefore;
      if (frameOut) {
        lastFrameNs = due, framed = true;
        if (onReport) ++counts.reportedFrames;
      }
      if (quiet)
        ++quietTicks;
      else if (reported && frameOut && !config.showsCursor)
        // What the server reports is taken at once without ticks; with no pointer to follow,
        // ticks on the grid after a frame would only find nothing (a blinking cursor, a
        // pulsing dot: 8 of them after each frame). A change still waiting for a free frame
        // (no frame out) keeps the grid.
        quietTicks = kQuietTicksBeforeWaiting;
      else
        quietTicks = 0;
      ++k;
    }
    const Counters c = counts;
    lock.unlock();
    log("Vorlan capture: stream ended after " + std::to_string(c.ticks) +
        " ticks: " + std::to_string(c.frames) + " frames, " + std::to_string(c.idleTicks) +
        " without a change, " + std::to_string(c.skippedTicks) + " waiting for a free frame, " +
        std::to_string(c.lateSlots) + " grid ticks passed running late; " + std::to_string(c.reportedFrames) +
        " frames taken as the server reported a change");
  }
};

ScreenGrabStream::ScreenGrabStream(std::shared_ptr<platform::ScreenGrabber> grabber,
                                   CaptureContentFilter filter, CaptureStreamConfiguration configuration)
    : engine_(std::make_shared<Engine>(std::move(grabber))) {
  engine_->identity = this;
  engine_->requestedConfig = sanitized(configuration);
  engine_->requestedFilter = std::move(filter);
}

ScreenGrabStream::~ScreenGrabStream() {
  {
    std::lock_guard lock(engine_->mutex);
    engine_->identity = nullptr;
  }
  stopCapture();
}

CaptureStatus ScreenGrabStream::addOutput(std::weak_ptr<CaptureStreamOutput> output) {
  std::lock_guard lock(engine_->mutex);
  if (engine_->hasOutput) return CaptureFailure("the stream already has an output");
  engine_->output = std::move(output);
  engine_->hasOutput = true;
  return std::nullopt;
}

CaptureStatus ScreenGrabStream::startCapture() {
  std::lock_guard lock(engine_->mutex);
  if (engine_->started) return CaptureFailure("the stream was already started");
  if (!engine_->grabber) return CaptureFailure("no screen to capture");
  engine_->started = true;
  auto engine = engine_;
  engine_->thread = std::thread([engine] { engine->run(); });
  engine_->threadId = engine_->thread.get_id();
  return std::nullopt;
}

void ScreenGrabStream::stopCapture() {
  std::thread thread;
  {
    std::lock_guard lock(engine_->mutex);
    engine_->stopping = true;
    thread = std::move(engine_->thread);
  }
  engine_->wake.notify_all();
  if (engine_->grabber && thread.joinable()) engine_->grabber->interruptWait();
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id())
    thread.detach();  // asked from a sample callback: the loop ends after it returns
  else
    thread.join();
}

CaptureStatus ScreenGrabStream::updateConfiguration(const CaptureStreamConfiguration& configuration) {
  {
    std::lock_guard lock(engine_->mutex);
    engine_->requestedConfig = sanitized(configuration);
  }
  engine_->wake.notify_all();
  engine_->interruptWait();
  return std::nullopt;
}

CaptureStatus ScreenGrabStream::updateContentFilter(const CaptureContentFilter& filter) {
  {
    std::lock_guard lock(engine_->mutex);
    engine_->requestedFilter = filter;
  }
  engine_->interruptWait();
  return std::nullopt;
}

void ScreenGrabStream::captureOnce(std::int64_t timestampNs) {
  {
    std::lock_guard lock(engine_->mutex);
    if (engine_->started) return;
  }
  (void)engine_->tick(timestampNs);
}

ScreenGrabStream::Counters ScreenGrabStream::counters() const {
  std::lock_guard lock(engine_->mutex);
  return engine_->counts;
}

}  // namespace vorlan

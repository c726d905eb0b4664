#include "VorlanAgent/Media/ScreenGrabStream.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "Platform/Fake/FakeScreenGrabber.h"
#include "VorlanCore/Log.h"

namespace vorlan {
namespace {

using platform::FakeScreenGrabber;
using platform::PixelRect;

constexpr std::uint32_t kWhite = 0xffffffff, kBlack = 0xff000000, kRed = 0xffff0000;

struct Collector final : CaptureStreamOutput {
  std::vector<CaptureSample> samples;
  std::vector<CaptureFailure> failures;
  void streamDidOutputSample(CaptureStream&, const CaptureSample& s) override { samples.push_back(s); }
  void streamDidStopWithError(CaptureStream&, const CaptureFailure& f) override { failures.push_back(f); }
  // The newest sample, taken out so its frame goes back to the pool.
  CaptureSample take() {
    EXPECT_FALSE(samples.empty());
    if (samples.empty()) return {};
    CaptureSample s = samples.back();
    samples.clear();
    return s;
  }
};

std::uint32_t bgraAt(const rtc::VideoFrameBuffer& b, int x, int y) {
  const std::uint8_t* p = b.data(0) + size_t(y) * b.stride(0) + size_t(x) * 4;
  return 0xff000000u | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
}
int lumaAt(const rtc::VideoFrameBuffer& b, int x, int y) { return b.data(0)[size_t(y) * b.stride(0) + x]; }

struct StreamFixture {
  std::shared_ptr<FakeScreenGrabber> screen;
  std::shared_ptr<Collector> out = std::make_shared<Collector>();
  std::unique_ptr<ScreenGrabStream> stream;
  std::int64_t ts = 1'000'000'000;

  explicit StreamFixture(CaptureStreamConfiguration config, CaptureContentFilter filter = {},
                         int screenW = 64, int screenH = 48) {
    screen = std::make_shared<FakeScreenGrabber>(screenW, screenH, kBlack);
    if (filter.displayRect.empty()) filter.displayRect = {0, 0, screenW, screenH};
    stream = std::make_unique<ScreenGrabStream>(screen, filter, config);
    EXPECT_FALSE(stream->addOutput(out));
  }
  void tick(std::int64_t afterNs = 33'333'334) {
    ts += afterNs;
    stream->captureOnce(ts);
  }
};

CaptureStreamConfiguration bgra(int w = 64, int h = 48) {
  CaptureStreamConfiguration c;
  c.width = w, c.height = h, c.pixelFormat = rtc::PixelFormat::bgra, c.showsCursor = false;
  return c;
}

TEST(ScreenGrabStream, FirstTickIsTheWholeScreenStraightFromTheGrab) {
  StreamFixture f(bgra());
  f.screen->paint({8, 8, 16, 16}, kWhite);
  f.tick();
  ASSERT_EQ(f.out->samples.size(), 1u);
  CaptureSample s = f.out->take();
  EXPECT_EQ(s.status, int(CaptureFrameStatus::complete));
  EXPECT_EQ(s.presentationTimeNs, f.ts);
  ASSERT_TRUE(s.pixelBuffer);
  EXPECT_EQ(s.pixelBuffer->format(), rtc::PixelFormat::bgra);
  EXPECT_EQ(bgraAt(*s.pixelBuffer, 10, 10), kWhite);
  EXPECT_EQ(bgraAt(*s.pixelBuffer, 0, 0), kBlack);
  EXPECT_EQ(s.dirtyRects, (std::vector<PixelRect>{{0, 0, 64, 48}}));
  const auto c = f.stream->counters();
  EXPECT_EQ(c.grabbedPixels, 64u * 48u);
  EXPECT_EQ(c.convertedPixels, 0u) << "a frame of the right size and format is handed on as grabbed";
}

// Idle is said once, when the screen has been still for a second: a change every half second
// (a blinking text cursor) keeps it running.
TEST(ScreenGrabStream, AnUnchangedScreenCostsNothingAndSaysIdleOnceStillForASecond) {
  for (auto format : {rtc::PixelFormat::bgra, rtc::PixelFormat::i420}) {
    CaptureStreamConfiguration config = bgra(32, 24);
    config.pixelFormat = format;
    StreamFixture f(config);
    f.tick();
    f.out->take();
    for (int blink = 0; blink < 3; ++blink) {
      f.tick(500'000'000);
      EXPECT_TRUE(f.out->samples.empty()) << "half a second after a frame";
      f.screen->paint({1, 1, 2, 2}, blink % 2 ? kBlack : kWhite);
      f.tick();
      ASSERT_EQ(f.out->samples.size(), 1u);
      EXPECT_EQ(f.out->take().status, int(CaptureFrameStatus::complete));
    }
    const auto before = f.stream->counters();
    const int grabsBefore = f.screen->grabCalls();
    f.tick(900'000'000);
    EXPECT_TRUE(f.out->samples.empty());
    f.tick(100'000'000);
    f.tick();
    ASSERT_EQ(f.out->samples.size(), 1u);
    EXPECT_EQ(f.out->samples[0].status, int(CaptureFrameStatus::idle));
    EXPECT_FALSE(f.out->samples[0].pixelBuffer);
    const auto after = f.stream->counters();
    EXPECT_EQ(after.grabbedPixels, before.grabbedPixels);
    EXPECT_EQ(after.convertedPixels, before.convertedPixels);
    EXPECT_EQ(after.frames, before.frames);
    EXPECT_EQ(after.idleTicks, before.idleTicks + 3);
    EXPECT_EQ(f.screen->grabCalls(), grabsBefore);
  }
}

TEST(ScreenGrabStream, OnlyTheChangedRectangleIsGrabbedAndReported) {
  StreamFixture f(bgra());
  f.tick();
  f.out->take();
  const auto before = f.stream->counters().grabbedPixels;
  f.screen->paint({40, 30, 4, 4}, kRed);
  f.tick();
  CaptureSample s = f.out->take();
  EXPECT_EQ(s.dirtyRects, (std::vector<PixelRect>{{40, 30, 4, 4}}));
  EXPECT_EQ(f.stream->counters().grabbedPixels - before, 16u);
  EXPECT_EQ(bgraAt(*s.pixelBuffer, 41, 31), kRed);
  EXPECT_EQ(bgraAt(*s.pixelBuffer, 39, 31), kBlack);
}

TEST(ScreenGrabStream, FramesHeldDownstreamKeepTheirPixelsAndTheNextFrameCatchesUp) {
  StreamFixture f(bgra());
  std::vector<CaptureSample> held;
  f.tick();  // frame 1: black
  held.push_back(f.out->take());
  for (int i = 0; i < 2; ++i) {
    f.screen->paint({i * 10, 0, 5, 5}, kWhite);
    f.tick();
    held.push_back(f.out->take());
  }
  EXPECT_EQ(bgraAt(*held[0].pixelBuffer, 0, 0), kBlack) << "a held frame is never written";
  f.screen->paint({30, 30, 5, 5}, kRed);
  f.tick();
  EXPECT_TRUE(f.out->samples.empty()) << "all three frames are held: the change waits";
  EXPECT_EQ(f.stream->counters().skippedTicks, 1u);
  held.erase(held.begin());  // the first frame comes back
  f.tick();
  ASSERT_EQ(f.out->samples.size(), 1u);
  CaptureSample s = f.out->take();
  ASSERT_TRUE(s.pixelBuffer);
  EXPECT_EQ(bgraAt(*s.pixelBuffer, 0, 0), kWhite);  // painted after this frame was last filled
  EXPECT_EQ(bgraAt(*s.pixelBuffer, 10, 0), kWhite);
  EXPECT_EQ(bgraAt(*s.pixelBuffer, 31, 31), kRed);  // painted while every frame was held
  bool reported = false;
  for (const auto& r : s.dirtyRects) reported |= r.intersects({30, 30, 5, 5});
  EXPECT_TRUE(reported) << "the waiting change is reported with the frame that shows it";
}

TEST(ScreenGrabStream, ConvertsToScaled420AndOnlyWhereTheScreenChanged) {
  CaptureStreamConfiguration config = bgra(32, 24);
  config.pixelFormat = rtc::PixelFormat::i420;
  StreamFixture f(config);
  f.screen->paint({0, 0, 32, 48}, kWhite);  // left half white
  f.tick();
  CaptureSample s = f.out->take();
  ASSERT_EQ(s.pixelBuffer->format(), rtc::PixelFormat::i420);
  EXPECT_EQ(s.pixelBuffer->width(), 32);
  EXPECT_NEAR(lumaAt(*s.pixelBuffer, 4, 12), 235, 2);
  EXPECT_NEAR(lumaAt(*s.pixelBuffer, 28, 12), 16, 2);
  const auto before = f.stream->counters().convertedPixels;
  s = {};  // the frame goes back to the pool
  f.screen->paint({60, 44, 2, 2}, kWhite);
  f.tick();
  s = f.out->take();
  const auto converted = f.stream->counters().convertedPixels - before;
  EXPECT_GT(converted, 0u);
  EXPECT_LT(converted, 100u) << "a small change is converted as a small rectangle";
  EXPECT_GT(lumaAt(*s.pixelBuffer, 30, 22), 100);
  EXPECT_NEAR(lumaAt(*s.pixelBuffer, 4, 12), 235, 2) << "pixels carried over from before the change";
}

// Regression: a scaled change that reached the picture's last row away from its left edge
// made the bilinear scaler read past the end of the screen copy and crashed the agent.
TEST(ScreenGrabStream, ScaledChangesOnTheLastRowStayInsideTheScreenCopy) {
  for (auto format : {rtc::PixelFormat::bgra, rtc::PixelFormat::i420}) {
    SCOPED_TRACE(format == rtc::PixelFormat::bgra ? "BGRA" : "I420");
    CaptureStreamConfiguration config = bgra(978, 550);
    config.pixelFormat = format;
    StreamFixture f(config, {}, 1920, 1080);
    f.tick();
    f.out->take();
    for (PixelRect change :
         {PixelRect{1900, 1070, 20, 10}, PixelRect{980, 1078, 940, 2}, PixelRect{2, 1079, 1918, 1}}) {
      f.screen->paint(change, kWhite);
      f.tick();
      CaptureSample s = f.out->take();
      ASSERT_TRUE(s.pixelBuffer);
      if (format == rtc::PixelFormat::bgra) {
        EXPECT_GT(bgraAt(*s.pixelBuffer, 977, 549) & 0xff, 240u) << "the change reached the picture";
      }
    }
  }
}

TEST(ScreenGrabStream, DrawsTheCursorAndFollowsItWithoutScreenDamage) {
  CaptureStreamConfiguration config = bgra();
  config.showsCursor = true;
  StreamFixture f(config);
  auto cursor = std::make_shared<platform::CursorImage>();
  cursor->width = cursor->height = 2;
  cursor->pixels.assign(4, kRed);
  cursor->serial = 1;
  f.screen->setCursor(cursor);
  f.screen->setPointer(std::pair{20, 20});
  f.tick();
  CaptureSample s = f.out->take();
  EXPECT_EQ(bgraAt(*s.pixelBuffer, 20, 20), kRed);
  EXPECT_EQ(bgraAt(*s.pixelBuffer, 22, 20), kBlack);

  f.screen->setPointer(std::pair{40, 10});  // a pointer move damages nothing on the screen
  f.tick();
  ASSERT_EQ(f.out->samples.size(), 1u);
  s = f.out->take();
  EXPECT_EQ(s.status, int(CaptureFrameStatus::complete));
  EXPECT_EQ(bgraAt(*s.pixelBuffer, 20, 20), kBlack) << "the old place shows the screen again";
  EXPECT_EQ(bgraAt(*s.pixelBuffer, 41, 11), kRed);

  config.showsCursor = false;
  f.stream->updateConfiguration(config);
  f.tick();
  s = f.out->take();
  EXPECT_EQ(bgraAt(*s.pixelBuffer, 41, 11), kBlack);
}

TEST(ScreenGrabStream, TheCursorIsDrawnOnceOverDamageBeneathIt) {
  CaptureStreamConfiguration config = bgra();
  config.showsCursor = true;
  StreamFixture f(config);
  auto cursor = std::make_shared<platform::CursorImage>();
  cursor->width = cursor->height = 4;
  cursor->pixels.assign(16, 0x80000000);  // half-transparent black over the screen
  f.screen->setCursor(cursor);
  f.screen->setPointer(std::pair{10, 10});
  f.screen->paint({0, 0, 64, 48}, kWhite);
  f.tick();
  f.out->take();
  f.screen->paint({10, 10, 1, 1}, kWhite);  // damage under part of the cursor
  f.tick();
  CaptureSample s = f.out->take();
  // Every cursor pixel shows one blend of the white screen, the damaged one included.
  EXPECT_EQ(bgraAt(*s.pixelBuffer, 10, 10), bgraAt(*s.pixelBuffer, 13, 13));
  EXPECT_EQ(bgraAt(*s.pixelBuffer, 10, 10) & 0xff, 127u);
}

TEST(ScreenGrabStream, LeavesOutTheVisiblePartOfExcludedWindows) {
  CaptureContentFilter filter;
  filter.displayRect = {0, 0, 64, 48};
  filter.excludedWindowIDs = {5};
  StreamFixture f(bgra(), filter);
  f.screen->paint({0, 0, 64, 48}, kWhite);
  f.screen->setWindows({{5, std::string("Vorlan session \u00B7 viewer"), 99, {0, 0, 32, 48}},
                        {6, std::string("Editor"), 98, {16, 0, 48, 10}}});
  f.tick();
  CaptureSample s = f.out->take();
  EXPECT_EQ(bgraAt(*s.pixelBuffer, 5, 20), kBlack);
  EXPECT_EQ(bgraAt(*s.pixelBuffer, 20, 5), kWhite) << "the window above it stays visible";
  EXPECT_EQ(bgraAt(*s.pixelBuffer, 40, 20), kWhite);

  // Taken off the list, the window's pixels come back.
  filter.excludedWindowIDs.clear();
  f.stream->updateContentFilter(filter);
  f.tick();
  s = f.out->take();
  EXPECT_EQ(bgraAt(*s.pixelBuffer, 5, 20), kWhite);
}

TEST(ScreenGrabStream, CapturesOnlyItsDisplaysRectangle) {
  CaptureContentFilter filter;
  filter.displayRect = {64, 0, 32, 24};  // the right-hand display of two
  StreamFixture f(bgra(32, 24), filter, 96, 48);
  f.screen->paint({64, 0, 4, 4}, kRed);
  f.screen->paint({0, 0, 64, 48}, kWhite);
  f.tick();
  CaptureSample s = f.out->take();
  EXPECT_EQ(bgraAt(*s.pixelBuffer, 1, 1), kRed);
  EXPECT_EQ(bgraAt(*s.pixelBuffer, 10, 10), kBlack);
  f.screen->paint({10, 10, 5, 5}, kRed);  // on the other display
  f.tick(1'000'000'000);
  ASSERT_EQ(f.out->samples.size(), 1u);
  EXPECT_EQ(f.out->samples[0].status, int(CaptureFrameStatus::idle)) << "no frame for the other display";
}

TEST(ScreenGrabStream, BlankScreenAndLostDisplayAreStatuses) {
  StreamFixture f(bgra());
  f.screen->setPowerState(platform::ScreenPowerState::blank);
  f.tick();
  ASSERT_EQ(f.out->samples.size(), 1u);
  EXPECT_EQ(f.out->take().status, int(CaptureFrameStatus::blank));
  EXPECT_EQ(f.screen->grabCalls(), 0);

  f.screen->setPowerState(platform::ScreenPowerState::on);
  f.screen->resize(32, 24);  // the display's area left the screen
  f.tick();
  ASSERT_EQ(f.out->samples.size(), 1u);
  EXPECT_EQ(f.out->take().status, int(CaptureFrameStatus::stopped));
  f.tick();
  EXPECT_TRUE(f.out->samples.empty()) << "a lost display says so once";
}

// The power state is read at most once a second while the screen is on (ticks 33 ms apart),
// and on every tick while it is blank.
TEST(ScreenGrabStream, BlankIsSeenWithinASecondAndAWakeOnTheNextTick) {
  StreamFixture f(bgra());
  f.tick();
  EXPECT_EQ(f.out->take().status, int(CaptureFrameStatus::complete));
  f.screen->setPowerState(platform::ScreenPowerState::blank);
  int ticks = 0;
  bool blank = false;
  while (!blank && ticks < 40) {
    f.tick();
    ++ticks;
    for (const auto& s : f.out->samples) blank = blank || s.status == int(CaptureFrameStatus::blank);
    f.out->samples.clear();
  }
  EXPECT_TRUE(blank);
  EXPECT_EQ(ticks, 30) << "the first tick a second or more after the last reading";

  f.tick();
  ASSERT_EQ(f.out->samples.size(), 1u);
  EXPECT_EQ(f.out->take().status, int(CaptureFrameStatus::blank));
  f.screen->setPowerState(platform::ScreenPowerState::on);
  f.tick();
  ASSERT_EQ(f.out->samples.size(), 1u);
  CaptureSample s = f.out->take();
  EXPECT_EQ(s.status, int(CaptureFrameStatus::complete)) << "awake again: a whole frame at once";
  ASSERT_EQ(s.dirtyRects.size(), 1u);
  EXPECT_EQ(s.dirtyRects[0], (PixelRect{0, 0, 64, 48}));
}

TEST(ScreenGrabStream, RunsOnItsOwnThreadUntilStopped) {
  struct Counting final : CaptureStreamOutput {
    std::mutex mutex;
    std::vector<int> statuses;
    void streamDidOutputSample(CaptureStream&, const CaptureSample& s) override {
      std::lock_guard lock(mutex);
      statuses.push_back(s.status.value_or(-1));
    }
    void streamDidStopWithError(CaptureStream&, const CaptureFailure&) override {}
    size_t count() {
      std::lock_guard lock(mutex);
      return statuses.size();
    }
  };
  auto screen = std::make_shared<FakeScreenGrabber>(64, 48);
  auto out = std::make_shared<Counting>();
  CaptureStreamConfiguration config = bgra();
  config.maximumFPS = 120;
  ScreenGrabStream stream(screen, {0, {0, 0, 64, 48}, {}}, config);
  ASSERT_FALSE(stream.addOutput(out));
  EXPECT_TRUE(stream.addOutput(out)) << "one output per stream";
  ASSERT_FALSE(stream.startCapture());
  EXPECT_TRUE(stream.startCapture()) << "a stream starts once";
  for (int i = 0; i < 5000 && out->count() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stream.stopCapture();
  stream.stopCapture();
  const size_t n = out->count();
  ASSERT_GE(n, 2u);
  EXPECT_EQ(out->statuses[0], int(CaptureFrameStatus::started));
  EXPECT_EQ(out->statuses[1], int(CaptureFrameStatus::complete));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(out->count(), n) << "nothing arrives once stopCapture returned";
}

// A screen that reports its changes, as the X server's damage events do: waitForChange()
// returns when paint() is called (or at the time-out).
class ReportingScreen final : public platform::ScreenGrabber {
 public:
  explicit ReportingScreen(std::shared_ptr<FakeScreenGrabber> screen) : screen_(std::move(screen)) {}
  PixelRect screenBounds() override { return screen_->screenBounds(); }
  std::unique_ptr<platform::GrabBuffer> allocateBuffer(int w, int h) override {
    return screen_->allocateBuffer(w, h);
  }
  bool grab(platform::GrabBuffer& into, const PixelRect& area, int x, int y) override {
    return screen_->grab(into, area, x, y);
  }
  std::vector<PixelRect> takeDamage() override {
    std::lock_guard lock(mutex_);
    changed_ = false;
    return screen_->takeDamage();
  }
  std::optional<std::pair<int, int>> pointerPosition() override { return std::nullopt; }
  std::shared_ptr<const platform::CursorImage> cursorImage() override { return nullptr; }
  std::vector<platform::WindowInfo> windows() override { return {}; }
  platform::ScreenPowerState powerState() override { return platform::ScreenPowerState::on; }
  Wait waitForChange(int timeoutMs) override {
    std::unique_lock lock(mutex_);
    if (pending_) {
      screen_->paint(pending_->first, pending_->second);
      pendingAt_ = now();
      pending_.reset();
      wake_.notify_all();
      return Wait::changed;
    }
    const bool changed = wake_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return changed_; });
    changed_ = false;
    return changed ? Wait::changed : Wait::timedOut;
  }
  // Paints and reports it; returns when, on the steady clock (ns).
  std::int64_t paint(const PixelRect& r, std::uint32_t argb) {
    std::int64_t at;
    {
      std::lock_guard lock(mutex_);
      screen_->paint(r, argb);
      changed_ = true;
      at = now();
    }
    wake_.notify_all();
    return at;
  }
  // Paints as the stream next waits for a change, so that the change is reported during a wait
  // rather than landing between a wait that timed out and the tick after it (which takes it
  // too, unreported); returns when, on the steady clock (ns).
  std::int64_t paintDuringNextWait(const PixelRect& r, std::uint32_t argb) {
    std::unique_lock lock(mutex_);
    pending_.emplace(r, argb);
    wake_.wait(lock, [&] { return !pending_; });
    return pendingAt_;
  }

 private:
  static std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  std::shared_ptr<FakeScreenGrabber> screen_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool changed_ = false;
  std::optional<std::pair<PixelRect, std::uint32_t>> pending_;
  std::int64_t pendingAt_ = 0;
};

// Frames' presentation times, as they arrive from the stream's thread.
struct FrameTimes final : CaptureStreamOutput {
  std::mutex mutex;
  std::vector<std::int64_t> times;
  void streamDidOutputSample(CaptureStream&, const CaptureSample& s) override {
    if (s.status != int(CaptureFrameStatus::complete)) return;
    std::lock_guard lock(mutex);
    times.push_back(*s.presentationTimeNs);
  }
  void streamDidStopWithError(CaptureStream&, const CaptureFailure&) override {}
  std::vector<std::int64_t> waitFor(size_t n) {
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard lock(mutex);
        if (times.size() >= n) return times;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard lock(mutex);
    return times;
  }
};

// Where the server reports changes, a change is taken shortly after it arrives instead of at
// the next slot of the frame grid (at 5 fps, up to 200 ms later), both while the screen is
// busy and once it has gone still, and a burst of drawing is taken whole; frames stay at
// least an interval apart all the same.
TEST(ScreenGrabStream, AReportedChangeIsTakenAtOnceAndFramesStayAnIntervalApart) {
  constexpr std::int64_t kInterval = 200'000'000;  // 5 fps
  constexpr std::int64_t kPrompt = 60'000'000;  // well short of an interval, with room for a loaded machine
  auto screen = std::make_shared<ReportingScreen>(std::make_shared<FakeScreenGrabber>(64, 48));
  auto out = std::make_shared<FrameTimes>();
  CaptureStreamConfiguration config = bgra();
  config.maximumFPS = 5;
  ScreenGrabStream stream(screen, {0, {0, 0, 64, 48}, {}}, config);
  ASSERT_FALSE(stream.addOutput(out));
  ASSERT_FALSE(stream.startCapture());
  const auto first = out->waitFor(1);
  ASSERT_EQ(first.size(), 1u);

  // Busy: a change 300 ms after the first frame (the grid's next slot would be 400 ms).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::int64_t busyAt = screen->paint({0, 0, 8, 8}, kWhite);
  auto times = out->waitFor(2);
  ASSERT_EQ(times.size(), 2u);
  EXPECT_GE(times[1], busyAt);
  EXPECT_LT(times[1] - busyAt, kPrompt);

  // Two changes at once after a frame: the second waits for the interval.
  const std::int64_t quickAt = screen->paint({8, 0, 8, 8}, kRed);
  times = out->waitFor(3);
  ASSERT_EQ(times.size(), 3u);
  EXPECT_GE(times[2] - times[1], kInterval);
  EXPECT_LT(times[2] - std::max(quickAt, times[1] + kInterval), kPrompt);

  // Still (more than eight quiet slots), then a change.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  const std::int64_t stillAt = screen->paintDuringNextWait({16, 0, 8, 8}, kWhite);
  times = out->waitFor(4);
  ASSERT_EQ(times.size(), 4u);
  EXPECT_GE(times[3], stillAt);
  EXPECT_LT(times[3] - stillAt, kPrompt);

  // A burst of drawing (requests a fraction of a millisecond apart) goes out as one frame,
  // taken after its last request. A busy machine may hold this thread between two requests for
  // longer than the stream waits for the next one: such a burst is painted again.
  bool burstPainted = false;
  for (int attempt = 0; attempt < 10 && !burstPainted; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t before = out->waitFor(0).size();
    std::int64_t lastAt = 0, longestGap = 0;
    for (int i = 0; i < 6; ++i) {
      const std::int64_t at = i == 0 ? screen->paintDuringNextWait({0, 16, 8, 8}, kWhite)
                                     : screen->paint({8 * i, 16, 8, 8}, i % 2 ? kRed : kWhite);
      if (i > 0) longestGap = std::max(longestGap, at - lastAt);
      lastAt = at;
      // Spun rather than slept: waking from a sleep this short can take longer than the gap.
      while (std::chrono::steady_clock::now().time_since_epoch() < std::chrono::nanoseconds(at + 200'000)) {
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    times = out->waitFor(before + 1);
    burstPainted = longestGap < 800'000;
    if (!burstPainted) continue;
    ASSERT_EQ(times.size(), before + 1) << "the burst went out in more than one frame";
    EXPECT_GE(times.back(), lastAt);
  }
  ASSERT_TRUE(burstPainted) << "no burst was painted with its requests under 0.8 ms apart";
  stream.stopCapture();
  EXPECT_EQ(stream.counters().reportedFrames, out->waitFor(0).size() - 1)
      << "all but the first frame follow a report";
}

// With changes reported and no pointer to draw, a frame is not followed by ticks on the frame
// grid that find nothing: the stream goes back to waiting for the next report (a blinking
// cursor or a pulsing dot on a still screen would otherwise cost 8 empty ticks a frame).
TEST(ScreenGrabStream, AReportedChangeIsNotFollowedByEmptyGridTicks) {
  auto screen = std::make_shared<ReportingScreen>(std::make_shared<FakeScreenGrabber>(64, 48));
  auto out = std::make_shared<FrameTimes>();
  CaptureStreamConfiguration config = bgra();
  config.maximumFPS = 60;
  ScreenGrabStream stream(screen, {0, {0, 0, 64, 48}, {}}, config);
  ASSERT_FALSE(stream.addOutput(out));
  ASSERT_FALSE(stream.startCapture());
  ASSERT_EQ(out->waitFor(1).size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // gone still: waiting
  const auto before = stream.counters();
  constexpr int kChanges = 4;
  for (int i = 0; i < kChanges; ++i) {
    screen->paint({8 * i, 0, 8, 8}, i % 2 ? kRed : kWhite);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  const auto after = stream.counters();
  stream.stopCapture();
  EXPECT_EQ(after.frames - before.frames, std::uint64_t(kChanges));
  // Waiting wakes every 100 ms for what is not reported: about 3 in each 300 ms; grid ticks
  // at 60 fps would add 8 more after each frame.
  EXPECT_LE(after.idleTicks - before.idleTicks, std::uint64_t(kChanges * 5));
}

// A screen that changes on every tick and takes 30 ms to read, as a loaded X server might.
class SlowScreen final : public platform::ScreenGrabber {
 public:
  explicit SlowScreen(std::shared_ptr<FakeScreenGrabber> screen) : screen_(std::move(screen)) {}
  PixelRect screenBounds() override { return screen_->screenBounds(); }
  std::unique_ptr<platform::GrabBuffer> allocateBuffer(int w, int h) override {
    return screen_->allocateBuffer(w, h);
  }
  bool grab(platform::GrabBuffer& into, const PixelRect& area, int x, int y) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return screen_->grab(into, area, x, y);
  }
  std::vector<PixelRect> takeDamage() override { return {{0, 0, 8, 8}}; }
  std::optional<std::pair<int, int>> pointerPosition() override { return std::nullopt; }
  std::shared_ptr<const platform::CursorImage> cursorImage() override { return nullptr; }
  std::vector<platform::WindowInfo> windows() override { return {}; }
  platform::ScreenPowerState powerState() override { return platform::ScreenPowerState::on; }

 private:
  std::shared_ptr<FakeScreenGrabber> screen_;
};

// Ticks that run longer than a frame pass grid ticks by; those are counted, and the account of
// the stream's ticks is logged when it stops.
TEST(ScreenGrabStream, TicksPassedRunningLateAreCountedAndLogged) {
  CapturingLogSink logs;
  struct Counting final : CaptureStreamOutput {
    void streamDidOutputSample(CaptureStream&, const CaptureSample&) override {}
    void streamDidStopWithError(CaptureStream&, const CaptureFailure&) override {}
  };
  auto out = std::make_shared<Counting>();
  CaptureStreamConfiguration config = bgra();
  config.maximumFPS = 100;  // 10 ms a tick, each taking 30 ms or more
  ScreenGrabStream stream(std::make_shared<SlowScreen>(std::make_shared<FakeScreenGrabber>(64, 48)),
                          {0, {0, 0, 64, 48}, {}}, config);
  ASSERT_FALSE(stream.addOutput(out));
  ASSERT_FALSE(stream.startCapture());
  for (int i = 0; i < 5000 && stream.counters().frames < 6; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stream.stopCapture();
  const auto c = stream.counters();
  ASSERT_GE(c.frames, 6u);
  // Every tick after the first starts at least two grid ticks late.
  EXPECT_GE(c.lateSlots, 2 * (c.ticks - 1));
  bool logged = false;
  const std::string head = "capture: stream ended after " + std::to_string(c.ticks) +
                           " ticks: " + std::to_string(c.frames) + " frames";
  const std::string late = std::to_string(c.lateSlots) + " grid ticks passed running late";
  for (const auto& line : logs.lines())
    if (line.find(head) != std::string::npos && line.find(late) != std::string::npos) logged = true;
  EXPECT_TRUE(logged) << "no account of the stream's ticks in the log";
}

}  // namespace
}  // namespace vorlan

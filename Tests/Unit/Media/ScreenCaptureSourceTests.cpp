/*
 * Drives a screen capture source through its whole life: prepare picks a display, startPrepared
 * makes a stream, and samples then pass through pacing and a waiting slot to the video sinks. The
 * platform stream, the clock, the sleeps and the delivery queue are replaced, so a test decides
 * when time moves and when a waiting frame is handed on. The usual order is start, send, drain.
 * Health, errors and activity are collected through callbacks, and failed and stopped are checked
 * to be final. The last test follows the changed rectangles across dropped and replaced frames.
 */
#include "VorlanAgent/Media/ScreenCaptureSource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <tuple>
#include <thread>

#include "Platform/Fake/FakeDisplays.h"
#include "Platform/Fake/FakeScreenGrabber.h"
#include "VorlanCore/ManualExecutor.h"

namespace vorlan {
namespace {

using namespace std::chrono_literals;
using platform::FakeDisplays;
using platform::PixelRect;
using platform::WindowInfo;

// Presentation times are in nanoseconds, while the fake clock and the sleeps use milliseconds.
constexpr std::int64_t kMs = 1'000'000;

// Records what the source asks of a stream and lets the test play the platform by sending samples.
// The first entry in configs is the one the stream was created with and later ones are updates;
// filter holds the initial filter, and filters holds the updates.
struct FakeStream final : CaptureStream {
  // Weak, so the stream does not keep its receiver alive, and send does nothing once that is gone.
  std::weak_ptr<CaptureStreamOutput> output;
  CaptureContentFilter filter;
  std::vector<CaptureStreamConfiguration> configs;
  std::vector<CaptureContentFilter> filters;
  // Atomic because a stop may come from another thread while the test polls in waitStopped.
  std::atomic<bool> started{false}, stopped{false};
  // Empty means success. Only updateConfiguration returns it, and it records the configuration
  // first, so a refused one is in the list too.
  CaptureStatus updateFailure;

  CaptureStatus addOutput(std::weak_ptr<CaptureStreamOutput> o) override {
    output = std::move(o);
    return std::nullopt;
  }
  CaptureStatus startCapture() override {
    started = true;
    return std::nullopt;
  }
  void stopCapture() override { stopped = true; }
  CaptureStatus updateConfiguration(const CaptureStreamConfiguration& c) override {
    configs.push_back(c);
    return updateFailure;
  }
  CaptureStatus updateContentFilter(const CaptureContentFilter& f) override {
    filters.push_back(f);
    return std::nullopt;
  }
  // Calls the output directly on the test's thread, so its effects on health, errors and activity
  // can be checked right after.
  void send(const CaptureSample& s) {
    if (auto o = output.lock()) o->streamDidOutputSample(*this, s);
  }
  // Waits up to about 2 s of real time and returns false if no stop came; the fake clock does not
  // move here.
  bool waitStopped() {
    for (int i = 0; i < 2000 && !stopped; ++i) std::this_thread::sleep_for(1ms);
    return stopped;
  }
};

struct CountingSink final : rtc::VideoSink {
  std::vector<std::int64_t> timestamps;
  void onFrame(const rtc::VideoFrame& f) override { timestamps.push_back(f.timestampNs); }
};

// The default rectangle matters: with an empty list a frame reports no activity and names no
// changes. It covers one of the 16 pixels of the 4x4 picture.
CaptureSample complete(std::int64_t ts, std::vector<PixelRect> dirty = {{0, 0, 1, 1}}) {
  CaptureSample s;
  s.status = int(CaptureFrameStatus::complete);
  s.presentationTimeNs = ts;
  s.pixelBuffer = rtc::VideoFrameBuffer::allocate(rtc::PixelFormat::bgra, 4, 4);
  s.dirtyRects = std::move(dirty);
  return s;
}

// Carries neither a picture nor a time, for samples that only report a state.
CaptureSample status(CaptureFrameStatus st) {
  CaptureSample s;
  s.status = int(st);
  return s;
}

// Builds a source on one 1920x1080 display with hand-driven services. Several callbacks capture
// this, so the fixture must stay in place for as long as its source can call back.
struct SourceFixture {
  ManualExecutor time;
  std::shared_ptr<FakeDisplays> displays = std::make_shared<FakeDisplays>();
  std::shared_ptr<platform::FakeScreenGrabber> screen = std::make_shared<platform::FakeScreenGrabber>(64, 64);
  std::shared_ptr<rtc::VideoSource> video = std::make_shared<rtc::VideoSource>();
  std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
  std::vector<std::function<void()>> deliveries;
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::shared_ptr<FakeStream>> streams;
  std::shared_ptr<ScreenCaptureSource> source;
  std::vector<std::string> healths;
  std::vector<CaptureFailure> errors;
  std::vector<double> activity;

  explicit SourceFixture(int w = 1920, int h = 1080) {
    displays->set(FakeDisplays::physical(1, w, h));
    video->addSink(sink);
    ScreenCaptureSource::Services services;
    services.displays = displays;
    services.grabber = screen;
    services.clock = &time;
    // Work is queued and not run, which lets a test send a second frame while the first is still
    // waiting.
    services.deliver = [this](std::function<void()> work) { deliveries.push_back(std::move(work)); };
    // A sleep moves the fake clock on and returns at once, so retries that would take seconds cost
    // no real time but can still be counted.
    services.sleep = [this](std::chrono::milliseconds d) {
      sleeps.push_back(d);
      time.advance(d);
    };
    // Windows with process id 100 count as the agent's own in the window tests.
    services.ownProcess = 100;
    source = ScreenCaptureSource::create(
        video, services, [this](const CaptureContentFilter& f, const CaptureStreamConfiguration& c) {
          auto s = std::make_shared<FakeStream>();
          s->filter = f;
          // Storing the creation configuration makes it configs[0], so tests can count updates
          // from there.
          s->configs.push_back(c);
          streams.push_back(s);
          return ScreenCaptureSource::StreamResult(std::shared_ptr<CaptureStream>(s));
        });
    source->onHealth = [this](const std::string& h) { healths.push_back(h); };
    source->onError = [this](const CaptureFailure& f) { errors.push_back(f); };
    source->onActivity = [this](double a) { activity.push_back(a); };
  }
  // The newest stream; at least one start must have succeeded, since back() on an empty list is
  // undefined.
  FakeStream& stream() { return *streams.back(); }
  void start(ScreenCaptureSource::Surface surface = {}) {
    // Both calls return a failure or nothing, so false means success. A failed ASSERT leaves only
    // this helper, and the calling test runs on.
    ASSERT_FALSE(source->prepare(surface, std::nullopt));
    ASSERT_FALSE(source->startPrepared());
  }
  void drain() {
    // The list is moved out before it is run, because a piece of work may queue another, which
    // would change the vector during the loop. Work added this way waits for the next drain.
    auto work = std::move(deliveries);
    deliveries.clear();
    for (auto& w : work) w();
  }
};

TEST(ScreenCaptureSource, PacesAgainstTheLastDeliveredFrame) {
  SourceFixture f;
  f.start();
  const std::int64_t t0 = 5'000 * kMs;
  f.stream().send(complete(t0));
  f.drain();
  f.stream().send(complete(t0 + 30 * kMs));  // 30 ms < 33,333,333 ns: too soon
  f.drain();
  // 34 ms is counted from t0, the last frame delivered. Counted from the dropped frame at 30 ms it
  // would be 4 ms, and a steady run of early frames could hold back delivery without end.
  f.stream().send(complete(t0 + 34 * kMs));
  f.drain();
  EXPECT_EQ(f.sink->timestamps, (std::vector<std::int64_t>{t0, t0 + 34 * kMs}));
}

TEST(ScreenCaptureSource, ANewerFrameReplacesTheOneWaiting) {
  SourceFixture f;
  f.start();
  f.stream().send(complete(1000 * kMs));
  f.stream().send(complete(1040 * kMs));
  // The second frame takes the waiting place and finds a drain already queued. A drain per frame
  // would leave the second one with nothing to hand on.
  EXPECT_EQ(f.deliveries.size(), 1u) << "one drain for both";
  f.drain();
  EXPECT_EQ(f.sink->timestamps, (std::vector<std::int64_t>{1040 * kMs}));
  // The replaced frame is not counted as submitted. The width of 4 is that of the picture itself,
  // not the 1920 that was asked for.
  EXPECT_EQ(f.source->measurement()->frames(), 1);
  EXPECT_EQ(f.source->measurement()->snapshot(0)["captureWidth"], 4);
}

TEST(ScreenCaptureSource, AfterResumingTheFirstFrameIsNeverTooSoon) {
  SourceFixture f;
  f.start();
  f.stream().send(complete(1000 * kMs));
  f.drain();
  f.source->setPaused(true);
  // Dropped while paused: its time appears nowhere in the sink.
  f.stream().send(complete(1040 * kMs));
  f.drain();
  f.source->setPaused(false);
  // Resuming forgets the last delivery time. Otherwise this frame would be refused, and a still
  // screen might then show nothing new for long.
  f.stream().send(complete(1001 * kMs));  // 1 ms after the last delivered one
  f.drain();
  EXPECT_EQ(f.sink->timestamps, (std::vector<std::int64_t>{1000 * kMs, 1001 * kMs}));
  EXPECT_EQ(f.healths, (std::vector<std::string>{"running", "paused", "running"}));
}

TEST(ScreenCaptureSource, CaptureSizeFollowsTheSurfaceAndTheLimits) {
  using Fit = ScreenCaptureSource::FitMode;
  // Fill takes the larger of the two scales and fit the smaller: for 2880x1800 in 1920x1080 these
  // are 0.667, giving 1920x1200, and 0.6, giving 1728x1080. Nothing is scaled up, 3840x2400 caps
  // native sizes with the shape kept, and sides are even and at least 2. An empty source also
  // gives 2x2.
  struct Case {
    std::int64_t pw, ph;
    ScreenCaptureSource::Surface surface;
    std::pair<int, int> expected;
  } cases[] = {
      {2880, 1800, {1920, 1080, Fit::fill}, {1920, 1200}},
      {2880, 1800, {1920, 1080, Fit::fit}, {1728, 1080}},
      {2880, 1800, {1920, 1080, Fit::native}, {2880, 1800}},
      {5120, 2880, {3840, 2400, Fit::native}, {3840, 2160}},
      {1920, 1080, {2560, 1600, Fit::fit}, {1920, 1080}},
      {1001, 601, {4000, 4000, Fit::fill}, {1000, 600}},
      {1920, 1080, {2, 2, Fit::fit}, {2, 2}},
      {0, 1080, {1920, 1080, Fit::fit}, {2, 2}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ScreenCaptureSource::captureSizeFor(c.pw, c.ph, c.surface), c.expected) << c.pw << "x" << c.ph;
}

TEST(ScreenCaptureSource, OutputFormatKeepsSmallWidthChanges) {
  // Without enforcement the width decides: 1850 is 70 of 1920 or 3.6 % away and is kept out, while
  // 1800 is 6.25 % away and is taken. Frame rates are held between 1 and 60.
  struct Case {
    int width, height, fps;
    bool enforce;
    std::pair<int, int> expected;
    int expectedFPS;
  } cases[] = {
      {1850, 1000, 30, false, {1920, 1080}, 30},                                             // 3.6 %: kept
      {1850, 1000, 30, true, {1850, 1000}, 30},  {1800, 1000, 30, false, {1800, 1000}, 30},  // 6.25 %
      {1920, 900, 30, false, {1920, 1080}, 30},  // a height-only change waits for enforcement
      {1920, 1080, 90, false, {1920, 1080}, 60}, {1920, 1080, 0, false, {1920, 1080}, 1},
      {4000, 3000, 30, true, {1920, 1080}, 30},  // never beyond the display
  };
  for (const auto& c : cases) {
    SourceFixture f;
    f.start();
    const size_t configsBefore = f.stream().configs.size();
    f.source->setOutputFormat(c.width, c.height, c.fps, c.enforce);
    EXPECT_EQ(f.source->captureSize(), c.expected) << c.width << " enforce " << c.enforce;
    EXPECT_EQ(f.source->maximumFPS(), c.expectedFPS);
    // The video source must carry the same size and rate as the capture, even when a request was
    // ignored.
    const auto format = f.video->outputFormat();
    EXPECT_EQ(std::pair(format.width, format.height), c.expected);
    EXPECT_EQ(format.fps, c.expectedFPS);
    // A request that changes nothing must not reconfigure the stream; a real change does so
    // exactly once, even if size and rate were both given.
    const bool changed = c.expected != std::pair(1920, 1080) || c.expectedFPS != 30;
    EXPECT_EQ(f.stream().configs.size(), configsBefore + (changed ? 1 : 0));
    if (changed) {
      EXPECT_EQ(f.stream().configs.back().maximumFPS, c.expectedFPS);
    }
  }
}

TEST(ScreenCaptureSource, OutputFormatLimitsBeforeAndAfterPreparing) {
  struct Case {
    int width, height;
    std::pair<int, int> expected;
  } cases[] = {{1281, 721, {1280, 720}}, {0, 0, {2, 2}}, {5000, 3000, {3840, 2400}}};
  for (const auto& c : cases) {
    SourceFixture f;  // nothing prepared: no capture size yet, the native size is unknown
    // With no display size to compare against, only the general limits apply: even sides, at least
    // 2 and at most 3840x2400.
    f.source->setOutputFormat(c.width, c.height, 30, false);
    EXPECT_EQ(f.source->captureSize(), c.expected);
  }
  SourceFixture big(5120, 2880);
  big.start({5120, 2880, ScreenCaptureSource::FitMode::native});
  EXPECT_EQ(big.source->captureSize(), std::pair(3840, 2160));
  // The sides are limited one by one here, so the result has another shape than the 3840x2160 that
  // came from scaling the display.
  big.source->setOutputFormat(5000, 3000, 30, true);
  EXPECT_EQ(big.source->captureSize(), std::pair(3840, 2400));
}

TEST(ScreenCaptureSource, FrameStatusesAndTheWakingGrace) {
  // Blank and suspended are tolerated during the first 10 s, the tenth second included, to let a
  // display wake up. The first complete frame ends that grace early. A stopped status gets no
  // grace, and started changes nothing.
  struct Case {
    const char* what;
    bool completeFirst;
    CaptureFrameStatus status;
    std::chrono::milliseconds after;
    bool fails;
  } cases[] = {
      {"blank 5 s after start", false, CaptureFrameStatus::blank, 5000ms, false},
      {"blank 11 s after start", false, CaptureFrameStatus::blank, 11000ms, true},
      {"suspended 10 s after start", false, CaptureFrameStatus::suspended, 10000ms, false},
      {"blank after a complete frame", true, CaptureFrameStatus::blank, 1000ms, true},
      {"stopped", false, CaptureFrameStatus::stopped, 0ms, true},
      {"started", true, CaptureFrameStatus::started, 0ms, false},
  };
  for (const auto& c : cases) {
    SourceFixture f;
    f.start();
    // The frame is not drained, so its arrival alone ends the grace.
    if (c.completeFirst) f.stream().send(complete(1000 * kMs));
    f.time.advance(c.after);
    f.stream().send(status(c.status));
    EXPECT_EQ(f.errors.size(), c.fails ? 1u : 0u) << c.what;
    if (!c.fails) continue;
    EXPECT_EQ(f.errors[0].error, CaptureError::unavailable) << c.what;
    EXPECT_EQ(f.source->health(), "failed") << c.what;
    // The stop is polled for, since it need not have happened by the time the error is reported.
    EXPECT_TRUE(f.stream().waitStopped()) << c.what;
    // Resuming normally sets the health back to running; it must not cover up a failure.
    f.source->setPaused(false);
    EXPECT_EQ(f.source->health(), "failed") << "failed is final: " << c.what;
  }
}

TEST(ScreenCaptureSource, ResumingMovesTheGraceWindowToThePresent) {
  SourceFixture f;
  f.start();
  f.time.advance(9000ms);
  f.source->setPaused(true);
  f.source->setPaused(false);
  f.time.advance(9000ms);  // 18 s after start, 9 s after the resume
  // Counted from the start, the 10 s would have run out 8 s ago; counted from the resume, 1 s is
  // left.
  f.stream().send(status(CaptureFrameStatus::blank));
  EXPECT_TRUE(f.errors.empty());
}

TEST(ScreenCaptureSource, IdleAndActivityFromCompleteFramesOnly) {
  SourceFixture f;
  f.start();
  f.stream().send(status(CaptureFrameStatus::idle));
  EXPECT_EQ(f.source->health(), "idle");
  f.stream().send(complete(1000 * kMs, {{0, 0, 2, 2}}));
  // Activity is the changed area over the picture's 16 pixels: 2x2 gives 4 / 16 = 0.25, while 64 +
  // 16 = 80 is capped at 1. The next frame has no rectangles and reports nothing.
  f.stream().send(complete(1100 * kMs, {{0, 0, 8, 8}, {0, 0, 4, 4}}));
  f.stream().send(complete(1200 * kMs, {}));
  EXPECT_EQ(f.activity, (std::vector<double>{0.25, 1.0}));
  // Three complete frames after idle add a single "running", so the callback tells changes and not
  // every state.
  EXPECT_EQ(f.healths, (std::vector<std::string>{"running", "idle", "running"}));
  CaptureSample noInfo = complete(1300 * kMs);
  noInfo.status.reset();
  f.stream().send(noInfo);
  EXPECT_EQ(f.activity.size(), 2u) << "a sample without frame information is dropped";
}

TEST(ScreenCaptureSource, PreparingFindsTheOnlyDisplayOrFails) {
  SourceFixture f;
  f.displays->set(FakeDisplays::physical(2, 800, 600, 1920, 0));
  // With two displays online the source refuses to choose between them.
  EXPECT_EQ(f.source->prepare({}, std::nullopt), CaptureFailure(CaptureError::multipleDisplaysUnsupported));
  f.displays->remove(1);
  f.displays->remove(2);
  EXPECT_EQ(f.source->prepare({}, std::nullopt), CaptureFailure(CaptureError::noDisplay));
  // A prepare that failed leaves nothing to start, and the start reports that as a missing
  // display.
  EXPECT_EQ(f.source->startPrepared(), CaptureFailure(CaptureError::noDisplay));
  EXPECT_TRUE(f.sleeps.empty()) << "the machine's own display gets one look";
}

TEST(ScreenCaptureSource, AMatchedDisplayMayTakeAWhileToShowUp) {
  constexpr std::uint32_t kVirtual = 0x564C0001;
  SourceFixture f;
  auto info = FakeDisplays::physical(kVirtual, 1280, 800);
  info.vendor = platform::kVirtualDisplayVendor;
  f.displays->set(info);
  // Hidden for 15 looks, so the sixteenth finds it after 15 sleeps.
  f.displays->hideFor(kVirtual, 15);
  ScreenCaptureSource::MatchedTarget target{kVirtual, {1280, 800, false}};
  EXPECT_FALSE(f.source->prepare({}, target));
  EXPECT_EQ(f.sleeps.size(), 15u);
  auto d = f.source->selectedDisplay();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "Matched display");
  EXPECT_TRUE(d->isVirtual);

  SourceFixture never;
  ScreenCaptureSource::MatchedTarget missing{0x564C0002, {1280, 800, false}};
  // This fixture has display 1 online, and it must not be taken in place of the one asked for.
  // Forty looks have 39 gaps, so the source gives up after 3.9 s on the fake clock.
  EXPECT_EQ(never.source->prepare({}, missing), CaptureFailure(CaptureError::noDisplay));
  EXPECT_EQ(never.sleeps.size(), 39u) << "40 looks, 100 ms apart";
  EXPECT_EQ(never.sleeps.front(), 100ms);
}

TEST(ScreenCaptureSource, AStreamThatStopsBecauseTheDisplayWasResizedEndsQuietly) {
  SourceFixture f;
  f.start();
  f.stream().send(complete(1000 * kMs));
  // The display's size now differs from the one the stream was started for. That is what separates
  // this stop from the one that counts as a failure in the status test.
  f.displays->set(FakeDisplays::physical(1, 1280, 720));
  f.stream().send(status(CaptureFrameStatus::stopped));
  EXPECT_TRUE(f.errors.empty()) << "the session prepares capture again instead of ending";
  EXPECT_TRUE(f.stream().waitStopped());
  // The health stays at running, so whoever listens sees no end of the capture and the same source
  // can be prepared again.
  EXPECT_EQ(f.source->health(), "running");
  ASSERT_FALSE(f.source->prepare({}, std::nullopt));
  ASSERT_FALSE(f.source->startPrepared());
  EXPECT_EQ(f.streams.size(), 2u);
  EXPECT_EQ(f.source->nativeWidth(), 1280);
}

TEST(ScreenCaptureSource, StartingChecksTheDisplayAgain) {
  SourceFixture f;
  ASSERT_FALSE(f.source->prepare({}, std::nullopt));
  f.displays->set(FakeDisplays::physical(1, 1280, 720));
  // The display changed between the two calls, so the prepared size is out of date; the start
  // fails before any stream is made.
  EXPECT_EQ(f.source->startPrepared(), CaptureFailure(CaptureError::displayChanged));
  EXPECT_TRUE(f.streams.empty());
}

TEST(ScreenCaptureSource, StopIsFinalAndIdempotent) {
  SourceFixture f;
  f.start();
  int dims = 0;
  f.source->stop();
  f.source->stop();
  EXPECT_TRUE(f.stream().waitStopped());
  // The stream object can still reach the source, so a late sample has to be refused there and not
  // merely go unsent.
  f.stream().send(complete(1000 * kMs));
  f.drain();
  EXPECT_TRUE(f.sink->timestamps.empty());
  EXPECT_EQ(f.source->health(), "stopped");
  f.source->setPaused(false);
  EXPECT_EQ(f.source->health(), "stopped");
  EXPECT_EQ(f.source->measurement()->health(), "stopped");
  EXPECT_EQ(f.source->prepare({}, std::nullopt), CaptureFailure(CaptureError::noDisplay));
  EXPECT_EQ(f.source->startPrepared(), CaptureFailure(CaptureError::noDisplay));
  // Two stops and an attempted resume report "stopped" a single time.
  EXPECT_EQ(std::count(f.healths.begin(), f.healths.end(), "stopped"), 1);
  (void)dims;
}

TEST(ScreenCaptureSource, SuspendAndStartAgainOnANewStream) {
  SourceFixture f;
  std::vector<std::pair<int, int>> dims;
  f.source->onDimensions = [&](int w, int h) { dims.emplace_back(w, h); };
  f.start();
  f.source->suspend();
  // Checked without polling: the stream has been stopped by the time suspend returns, before
  // another one is started.
  EXPECT_TRUE(f.streams[0]->stopped);
  EXPECT_EQ(f.source->health(), "paused");
  EXPECT_EQ(f.source->startPrepared(), CaptureFailure(CaptureError::noDisplay))
      << "suspend drops the prepared filter";
  f.start({1280, 720, ScreenCaptureSource::FitMode::fit});
  ASSERT_EQ(f.streams.size(), 2u);
  // The first stream still has its output, so the source must tell the two apart by the stream
  // passed along with the sample. Both samples carry the same time, and one delivery is expected.
  f.streams[0]->send(complete(1000 * kMs));  // the old stream's late sample
  f.source->setPaused(false);
  f.streams[1]->send(complete(1000 * kMs));
  f.drain();
  EXPECT_EQ(f.sink->timestamps.size(), 1u);
  // Each start reports its capture size once, the second one with the new surface.
  EXPECT_EQ(dims, (std::vector<std::pair<int, int>>{{1920, 1080}, {1280, 720}}));
}

TEST(ScreenCaptureSource, CursorAndChromaReconfigureTheStream) {
  SourceFixture f;
  f.start();
  ASSERT_EQ(f.stream().configs.size(), 1u);
  EXPECT_EQ(f.stream().configs[0].pixelFormat, rtc::PixelFormat::i420);
  EXPECT_EQ(f.stream().configs[0].queueDepth, 3);
  EXPECT_TRUE(f.stream().configs[0].showsCursor);
  f.source->setFullChroma(true);
  // Setting the value that already holds sends no update, so two real changes after the first
  // configuration make three.
  f.source->setFullChroma(true);
  f.source->setShowsCursor(false);
  ASSERT_EQ(f.stream().configs.size(), 3u);
  // I420 stores colour at half the resolution in both directions, so full chroma needs BGRA. The
  // cursor change that follows must keep this format and not fall back.
  EXPECT_EQ(f.stream().configs[1].pixelFormat, rtc::PixelFormat::bgra);
  EXPECT_FALSE(f.stream().configs[2].showsCursor);
  EXPECT_EQ(f.stream().configs[2].pixelFormat, rtc::PixelFormat::bgra);

  // A refused update is not ignored: the platform's text reaches onError and the capture fails.
  f.stream().updateFailure = CaptureFailure("configuration refused");
  f.source->setShowsCursor(true);
  ASSERT_EQ(f.errors.size(), 1u);
  EXPECT_EQ(f.errors[0].platformError, "configuration refused");
  EXPECT_EQ(f.source->health(), "failed");
}

TEST(ScreenCaptureSource, ViewerWindowsOfOtherApplicationsOnly) {
  const std::string title = "Vorlan session \u00B7 Work laptop";
  // A window is left out of the capture when its title starts with the prefix and it is not known
  // to be the agent's own. An unknown process id therefore still excludes it, while a missing
  // title, a plain hyphen or the prefix further along in the title does not.
  struct Case {
    std::optional<std::string> title;
    std::optional<std::int64_t> pid;
    bool excluded;
  } cases[] = {
      {title, 200, true},
      {title, std::nullopt, true},
      {title, 100, false},  // our own window
      {std::nullopt, 200, false},
      {std::string("Vorlan session - x"), 200, false},
      {std::string("Vorlan session \u00B7"), 200, true},
      {std::string("My Vorlan session \u00B7"), 200, false},
  };
  for (const auto& c : cases) {
    std::vector<WindowInfo> windows{{7, c.title, c.pid, {0, 0, 10, 10}}};
    EXPECT_EQ(ScreenCaptureSource::viewerWindows(windows, 100).size(), c.excluded ? 1u : 0u)
        << c.title.value_or("(none)");
  }
  // "Vorlan session " is 15 bytes and the middle dot takes two in UTF-8, which makes 17. The
  // comparison is on bytes, so the length must count them and not characters.
  EXPECT_EQ(std::string(ScreenCaptureSource::kViewerWindowPrefix).size(), 17u);
}

TEST(ScreenCaptureSource, TheWindowWatchUpdatesTheFilter) {
  SourceFixture f;
  f.screen->setWindows({{3, std::string("Vorlan session \u00B7 a"), 200, {0, 0, 10, 10}}});
  f.start();
  // Viewer windows already open at the start are in the first filter, with no update needed.
  EXPECT_EQ(f.stream().filter.excludedWindowIDs, (std::vector<std::uint32_t>{3}));
  f.source->refreshViewerWindows();
  EXPECT_TRUE(f.stream().filters.empty()) << "unchanged: no update";
  f.screen->setWindows({{3, std::string("Vorlan session \u00B7 a"), 200, {0, 0, 10, 10}},
                        {4, std::string("Vorlan session \u00B7 b"), 201, {0, 0, 10, 10}},
                        {5, std::string("Vorlan session \u00B7 mine"), 100, {0, 0, 10, 10}}});
  f.source->refreshViewerWindows();
  ASSERT_EQ(f.stream().filters.size(), 1u);
  // Window 4 joins the list, while window 5 belongs to process 100, the agent itself, and stays
  // visible.
  EXPECT_EQ(f.stream().filters[0].excludedWindowIDs, (std::vector<std::uint32_t>{3, 4}));
  EXPECT_EQ(f.stream().filters[0].displayRect, (PixelRect{0, 0, 1920, 1080}));
}

// Each frame handed on is numbered and names what changed since the one before it, the
// changes of frames dropped on the way included; where that is not known, it names nothing.
TEST(ScreenCaptureSource, FramesNameWhatChangedSinceTheFrameBefore) {
  struct ChangeSink final : rtc::VideoSink {
    std::vector<std::uint64_t> serials;
    // An empty optional means that the changes are unknown and the whole picture must be taken as
    // new; a list names just the changed parts.
    std::vector<std::optional<std::vector<rtc::VideoRect>>> changes;
    void onFrame(const rtc::VideoFrame& f) override {
      serials.push_back(f.changeSerial);
      changes.push_back(f.changedRects);
    }
  };
  SourceFixture f;
  auto sink = std::make_shared<ChangeSink>();
  f.video->addSink(sink);
  f.start();
  // One running time for all the steps, so each gap is counted from the sample before it, even if
  // that one was dropped.
  std::int64_t t = 5'000 * kMs;
  auto next = [&](std::int64_t ms) { return t += ms * kMs; };
  using Rects = std::vector<rtc::VideoRect>;
  // The order of gathered rectangles is not part of the promise, so both sides are compared in
  // order of x, then y.
  auto sorted = [](std::optional<Rects> r) {
    if (r)
      std::sort(r->begin(), r->end(),
                [](auto& a, auto& b) { return std::tie(a.x, a.y) < std::tie(b.x, b.y); });
    return r;
  };
  // The steps share one source and depend on their order, as each frame is described relative to
  // the one delivered before. Each step must end with exactly one frame reaching the sink.
  struct Step {
    const char* name;
    std::function<void()> run;
    std::optional<Rects> expected;
  };
  const Step steps[] = {
      {"the first frame of a stream is whole",
       [&] {
         f.stream().send(complete(next(0), {{0, 0, 1, 1}}));
       },
       std::nullopt},
      {"a frame names its rectangles",
       [&] {
         f.stream().send(complete(next(34), {{1, 1, 2, 1}}));
       },
       Rects{{1, 1, 2, 1}}},
      {"a frame dropped as too soon passes its change on",
       [&] {
         // 10 ms after the last delivery is too soon. The next frame comes 40 ms after it and must
         // name both rectangles, or a reader that redraws only named parts would keep old pixels
         // at (2, 2).
         f.stream().send(complete(next(10), {{2, 2, 1, 1}}));
         f.drain();
         f.stream().send(complete(next(30), {{0, 3, 1, 1}}));
       },
       Rects{{0, 3, 1, 1}, {2, 2, 1, 1}}},
      {"a frame replaced while waiting passes its change on",
       [&] {
         f.stream().send(complete(next(40), {{3, 0, 1, 1}}));
         // Sent before any drain, so it takes the place of the first and has to carry that one's
         // rectangle as well.
         f.stream().send(complete(next(40), {{3, 3, 1, 1}}));
       },
       Rects{{3, 0, 1, 1}, {3, 3, 1, 1}}},
      {"after a pause the frame is whole",
       [&] {
         f.source->setPaused(true);
         // Dropped during the pause, and its change is not kept, so the next frame cannot say what
         // differs and names nothing.
         f.stream().send(complete(next(40), {{0, 0, 1, 1}}));
         f.source->setPaused(false);
         f.stream().send(complete(next(40), {{1, 0, 1, 1}}));
       },
       std::nullopt},
      {"a frame without rectangles is whole", [&] { f.stream().send(complete(next(40), {})); }, std::nullopt},
      {"a frame of another size is whole",
       [&] {
         auto s = complete(next(40), {{0, 0, 1, 1}});
         // Rectangles cannot describe a change against a picture of another size, so the 8x4 frame
         // is whole although it names one.
         s.pixelBuffer = rtc::VideoFrameBuffer::allocate(rtc::PixelFormat::bgra, 8, 4);
         f.stream().send(s);
       },
       std::nullopt},
      {"and the next one of that size names its rectangles again",
       [&] {
         // x = 7 exists only in the wider picture, which shows that the new size has become the
         // base.
         auto s = complete(next(40), {{7, 3, 1, 1}});
         s.pixelBuffer = rtc::VideoFrameBuffer::allocate(rtc::PixelFormat::bgra, 8, 4);
         f.stream().send(s);
       },
       Rects{{7, 3, 1, 1}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::size_t before = sink->changes.size();
    step.run();
    f.drain();
    ASSERT_EQ(sink->changes.size(), before + 1);
    EXPECT_EQ(sorted(sink->changes.back()), step.expected);
  }
  // Numbers have no gaps although several frames were dropped or replaced, so a frame gets its
  // number when it is handed on and not when it arrives. A gap would therefore tell a sink that it
  // missed one.
  for (std::size_t i = 1; i < sink->serials.size(); ++i)
    EXPECT_EQ(sink->serials[i], sink->serials[i - 1] + 1);
  EXPECT_GE(sink->serials.front(), 1u);
}

}  // namespace
}  // namespace vorlan

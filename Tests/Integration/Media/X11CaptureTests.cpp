// Capture against a real X server (each test binary gets its own Xvfb, 1920x1080x24).

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "Platform/Linux/X11Displays.h"
#include "Platform/Linux/X11ScreenGrabber.h"
#include "VorlanAgent/Media/ScreenCaptureSource.h"
#include "VorlanAgent/Media/ScreenGrabStream.h"

// X headers last: their macros (None, Status, Bool) would break the headers above.
#include "Tests/Integration/Media/X11TestClient.h"
#include <X11/extensions/scrnsaver.h>

namespace vorlan {
namespace {

using namespace std::chrono_literals;
using platform::PixelRect;
using platform::X11Displays;
using platform::X11ScreenGrabber;
using testing::X11TestClient;

// Copies the four bytes out, as the address need not be aligned for a 32-bit read, and drops the
// top byte, which X leaves undefined at depth 24. On a little-endian machine the bytes 00 00 ff xx
// read as 0xxxff0000 and come back as 0xff0000, the form the painter takes its colours in. Neither
// x nor y is checked against the buffer.
std::uint32_t pixelAt(platform::GrabBuffer& b, int x, int y) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + size_t(y) * b.stride() + size_t(x) * 4, 4);
  return v & 0xffffff;
}
// The same for a picture from the stream. Only plane 0 is read, at four bytes per pixel, so the
// buffer must be bgra; in an i420 picture this would mix four neighbouring luma values.
std::uint32_t pixelAt(const rtc::VideoFrameBuffer& b, int x, int y) {
  std::uint32_t v;
  std::memcpy(&v, b.data(0) + size_t(y) * b.stride(0) + size_t(x) * 4, 4);
  return v & 0xffffff;
}

// Polls every 5 ms until the condition holds. The condition may run many times and may do work of
// its own: some callers tick a stream or collect damage in it. It runs once more after the
// deadline, so a thread that was held up past it still gets a last look.
template <class F>
bool eventually(F condition, std::chrono::milliseconds timeout = 3s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// Keeps the samples without a lock, which suits the tests that call captureOnce themselves and
// look at the samples right after. The test that runs startCapture has an output with a mutex
// instead.
struct Collector final : CaptureStreamOutput {
  std::vector<CaptureSample> samples;
  void streamDidOutputSample(CaptureStream&, const CaptureSample& s) override { samples.push_back(s); }
  void streamDidStopWithError(CaptureStream&, const CaptureFailure&) override {}
};

class X11Capture : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can use painter and grabber
  // without checking them again.
  void SetUp() override {
    ASSERT_TRUE(painter.ok()) << "no X server";
    grabber = X11ScreenGrabber::open();
    ASSERT_TRUE(grabber);
  }
  // Takes what the server still reports of the test's own set-up (a new window's paint, the
  // pointer's shape over it), which may come late on a busy machine, until it has been quiet
  // for 200 ms.
  void settle() {
    // Takes damage before the first wait, so old reports do not count as news. Each change starts
    // a new 200 ms wait, so a steadily changing screen would keep this loop going.
    do (void)grabber->takeDamage();
    while (grabber->waitForChange(200) == platform::ScreenGrabber::Wait::changed);
  }

  // Declared before the grabber, so it is destroyed after it: the painter's connection outlives
  // the fixture's hold on the grabber.
  X11TestClient painter;
  std::shared_ptr<X11ScreenGrabber> grabber;
};

TEST_F(X11Capture, GrabsPaintedPatternsAtTheirPixels) {
  EXPECT_TRUE(grabber->usesSharedMemory());
  EXPECT_EQ(grabber->screenBounds(), (PixelRect{0, 0, 1920, 1080}));
  Window red = painter.window(100, 100, 200, 100, 0xff0000);
  painter.fill(red, 50, 25, 10, 10, 0x00ff00);
  // Touches the bottom right corner: 1900 + 20 = 1920 and 1060 + 20 = 1080, so (1919, 1079) is
  // both its last pixel and the screen's.
  Window blue = painter.window(1900, 1060, 20, 20, 0x0000ff);

  auto full = grabber->allocateBuffer(1920, 1080);
  ASSERT_TRUE(full);
  ASSERT_TRUE(grabber->grab(*full, {0, 0, 1920, 1080}, 0, 0));
  EXPECT_EQ(pixelAt(*full, 100, 100), 0xff0000u);
  // The last pixel of the red window, 100 + 200 - 1 across and 100 + 100 - 1 down; a picture
  // shifted by one pixel would fail here or at (100, 100).
  EXPECT_EQ(pixelAt(*full, 299, 199), 0xff0000u);
  // fill counts from the window's corner, so the green square covers x 150 to 159 and y 125 to 134
  // on the screen, and this point lies in its middle.
  EXPECT_EQ(pixelAt(*full, 155, 130), 0x00ff00u);
  EXPECT_EQ(pixelAt(*full, 1919, 1079), 0x0000ffu);

  // A narrow piece lands at its place in a larger picture (through the bounce buffer), a
  // full-width band straight in its rows.
  auto part = grabber->allocateBuffer(400, 300);
  // The last two arguments are the place in the buffer. Screen (155, 130) is 5 right and 5 down of
  // the piece's corner, so it lands at (30 + 5, 40 + 5) = (35, 45).
  ASSERT_TRUE(grabber->grab(*part, {150, 125, 10, 10}, 30, 40));
  EXPECT_EQ(pixelAt(*part, 35, 45), 0x00ff00u);
  auto band = grabber->allocateBuffer(1920, 200);
  // Screen rows 100 to 199 go to buffer rows 50 to 149, so screen (155, 130) is found at (155,
  // 80).
  ASSERT_TRUE(grabber->grab(*band, {0, 100, 1920, 100}, 0, 50));
  EXPECT_EQ(pixelAt(*band, 120, 50), 0xff0000u);
  EXPECT_EQ(pixelAt(*band, 155, 80), 0x00ff00u);

  // 1900 + 40 = 1940 passes the right edge at 1920. The grab must refuse the whole request rather
  // than deliver the part that exists.
  EXPECT_FALSE(grabber->grab(*part, {1900, 0, 40, 10}, 0, 0)) << "off the screen";
  EXPECT_FALSE(grabber->grab(*part, {0, 0, 401, 10}, 0, 0)) << "larger than the buffer";
  painter.destroy(red);
  painter.destroy(blue);
}

// Each report is followed by a grab of what it names, as the stream does: drawing while a
// report is taken shows in that grab.
TEST_F(X11Capture, DamageReportsWhatWasDrawnEachTimeItIsDrawn) {
  auto part = grabber->allocateBuffer(64, 64);
  ASSERT_TRUE(part);
  // Has to be taken before the window is made, or the whole-screen report would cover the window's
  // area and prove nothing about it.
  auto first = grabber->takeDamage();
  ASSERT_EQ(first, (std::vector<PixelRect>{{0, 0, 1920, 1080}})) << "a new grabber reports the whole screen";
  ASSERT_TRUE(grabber->grab(*part, {0, 0, 64, 64}, 0, 0));
  Window w = painter.window(600, 400, 40, 30, 0xffffff);
  // Waits for the first damage that is not empty, grabs, then adds up how much of the area the
  // rectangles overlap. For an 8 × 8 area the sum must reach 64, so one rectangle of 64 pixels
  // passes and so do two halves of 32.
  auto reported = [&](const PixelRect& area) {
    std::vector<PixelRect> damage;
    const bool some = eventually([&] {
      for (auto r : grabber->takeDamage()) damage.push_back(r);
      return !damage.empty();
    });
    // Runs even when nothing was reported. The picture is not looked at here; the grab only keeps
    // to the order of report first, then read.
    EXPECT_TRUE(grabber->grab(*part, {0, 0, 64, 64}, 0, 0));
    if (!some) return false;
    // Reports may name an area in parts.
    std::int64_t covered = 0;
    for (const auto& r : damage) covered += r.intersected(area).area();
    return covered >= area.area();
  };
  EXPECT_TRUE(reported({600, 400, 40, 30})) << "a new window";
  // The same pixels drawn again (a pulsing dot) are reported again, every time.
  for (int i = 0; i < 5; ++i) {
    painter.fill(w, 10, 10, 8, 8, i % 2 ? 0x00ff00 : 0xff0000);
    EXPECT_TRUE(reported({610, 410, 8, 8})) << "drawing " << i;
  }
  // More small drawings than are kept one by one (text drawn glyph by glyph): all still covered.
  for (int i = 0; i < 300; ++i) painter.fill(w, i % 38, i / 38 * 3, 1, 1, 0x0000ff);
  // Lives outside the condition so that it gathers reports over several polls, as 300 separate
  // drawings need not arrive together. The dots stand 38 to a row with rows 3 apart: number 299 is
  // at x = 33, y = 21, still inside the 40 × 30 window.
  std::vector<PixelRect> damage;
  ASSERT_TRUE(eventually([&] {
    for (auto r : grabber->takeDamage()) damage.push_back(r);
    std::int64_t covered = 0;
    for (int i = 0; i < 300; ++i) {
      const PixelRect dot{600 + i % 38, 400 + i / 38 * 3, 1, 1};
      // Adds 1 for a dot that at least one rectangle touches, however many do, so 300 means that
      // no dot was missed.
      covered += std::any_of(damage.begin(), damage.end(), [&](auto& r) { return r.intersects(dot); });
    }
    return covered == 300;
  })) << damage.size()
      << " rectangles";
  EXPECT_TRUE(grabber->grab(*part, {0, 0, 64, 64}, 0, 0));
  // Gives a late report time to arrive, so that the empty result below is not just a result read
  // too early.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(grabber->takeDamage().empty()) << "nothing drawn, nothing reported";
  painter.destroy(w);
}

TEST_F(X11Capture, StreamSendsChangedPixelsAndStaysIdleOtherwise) {
  // Covers the whole screen, so the first picture has one known colour and a later change can only
  // come from the fill.
  Window w = painter.window(0, 0, 1920, 1080, 0x202020);
  CaptureStreamConfiguration config;
  config.width = 1920, config.height = 1080, config.pixelFormat = rtc::PixelFormat::bgra,
  config.showsCursor = false;
  ScreenGrabStream stream(grabber, {1, {0, 0, 1920, 1080}, {}}, config);
  auto out = std::make_shared<Collector>();
  stream.addOutput(out);
  std::int64_t ts = 0;
  // The test supplies the time stamps, so when a sample counts as idle does not depend on how fast
  // the machine runs. One tick moves them by 33'333'334, about a thirtieth of the long step used
  // further down.
  auto tick = [&] { stream.captureOnce(ts += 33'333'334); };
  tick();
  ASSERT_EQ(out->samples.size(), 1u);
  ASSERT_TRUE(out->samples[0].pixelBuffer);
  EXPECT_EQ(pixelAt(*out->samples[0].pixelBuffer, 960, 540), 0x202020u);
  out->samples.clear();

  tick();
  EXPECT_TRUE(out->samples.empty()) << "not idle yet a frame after a change";
  // A step of 1'000'000'000 without a change is long enough for an idle sample, where the single
  // tick before it was not.
  stream.captureOnce(ts += 1'000'000'000);
  // The base for the pixel count at the end: it already includes the first full picture, so the
  // difference holds only what was read for the yellow square.
  const auto quiet = stream.counters();
  ASSERT_EQ(out->samples.size(), 1u);
  EXPECT_EQ(out->samples[0].status, int(CaptureFrameStatus::idle));
  out->samples.clear();

  painter.fill(w, 1000, 500, 16, 16, 0xffff00);
  // The drawing reaches the grabber over another connection, so the first ticks may find nothing.
  // Ticking goes on until the newest sample carries a picture.
  ASSERT_TRUE(eventually([&] {
    tick();
    return !out->samples.empty() && out->samples.back().pixelBuffer;
  }));
  const CaptureSample& s = out->samples.back();
  EXPECT_EQ(pixelAt(*s.pixelBuffer, 1008, 508), 0xffff00u);
  bool reported = false;
  for (const auto& r : s.dirtyRects) reported |= r.intersects({1000, 500, 16, 16});
  EXPECT_TRUE(reported);
  // The limit is 518400 pixels, far above the 256 that changed, so dirty rectangles may be
  // somewhat larger than the drawing but may not name the whole screen.
  EXPECT_LT(ScreenCaptureSource::dirtyArea(s.dirtyRects), 1920 * 1080 / 4) << "only the change is dirty";
  EXPECT_EQ(stream.counters().grabbedPixels - quiet.grabbedPixels, 16u * 16u) << "exactly the change is read";
  painter.destroy(w);
}

// A wait for the server ends when interrupted, from another thread during the wait or before
// it starts, and a change still shows at the next wait.
TEST_F(X11Capture, AWaitForTheServerEndsWhenInterrupted) {
  Window w = painter.window(0, 0, 1920, 1080, 0x303030);
  // Without this, a late report of the new window could end the first wait as changed before the
  // interrupt came.
  settle();
  const auto start = std::chrono::steady_clock::now();
  std::thread interrupter([&] {
    std::this_thread::sleep_for(100ms);
    grabber->interruptWait();
  });
  // An interrupted wait gives the same result as one that ran out, so only the elapsed time tells
  // them apart: about 100 ms against 20 s.
  EXPECT_EQ(grabber->waitForChange(20000), platform::ScreenGrabber::Wait::timedOut);
  interrupter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "ended by the interrupt, not the time-out";

  // No wait is under way now, so the interrupt has to be remembered until the next one. The start
  // time is not reset: both waits together must stay under 10 s.
  grabber->interruptWait();
  EXPECT_EQ(grabber->waitForChange(20000), platform::ScreenGrabber::Wait::timedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  painter.fill(w, 10, 10, 8, 8, 0x00ffff);
  // Shows that an interrupt is used up by the wait it ended; a leftover one would give timedOut
  // here.
  EXPECT_EQ(grabber->waitForChange(2000), platform::ScreenGrabber::Wait::changed);
  painter.destroy(w);
}

// Change reports that another thread's call reads off the connection (the cursor image is
// fetched from the main thread) still end a wait under way at once: the waiting thread finds
// nothing more on the socket, and with nothing else drawn it used to wait out its time-out.
TEST_F(X11Capture, AChangeReadByAnotherThreadEndsAWaitUnderWay) {
  Window w = painter.window(0, 0, 1920, 1080, 0x303030);
  settle();
  // Keeps a second thread reading from the grabber's connection for the whole test, so change
  // reports are often taken in by it and not by the waiting thread.
  std::atomic<bool> done = false;
  std::thread reader([&] {
    while (!done) (void)grabber->cursorImage();
  });
  int late = 0;
  for (int i = 0; i < 40; ++i) {
    // Set before the fill, so a waiter woken by the drawing finds it true, and one that finds it
    // false was woken by something else. Each round has its own flag, and the waiter is joined
    // before the flag goes out of scope.
    std::atomic<bool> painted = false;
    std::thread waiter([&] {
      // The time-out lies well above the 500 ms limit for a late wake, so a lost report shows up
      // as timedOut and a slow one in the late count.
      const auto result = grabber->waitForChange(1500);
      EXPECT_EQ(result, platform::ScreenGrabber::Wait::changed) << "wait " << i;
      EXPECT_TRUE(painted) << "wait " << i << " ended before the change";
    });
    std::this_thread::sleep_for(20ms);  // the waiter is in its wait by now
    painted = true;
    const auto paintedAt = std::chrono::steady_clock::now();
    painter.fill(w, 10 + 20 * i, 10, 8, 8, i % 2 ? 0x00ffff : 0xff00ff);
    waiter.join();
    if (std::chrono::steady_clock::now() - paintedAt > 500ms) ++late;
    (void)grabber->takeDamage();
  }
  // Must come before the join, since the reader's loop ends on nothing else.
  done = true;
  reader.join();
  EXPECT_EQ(late, 0) << "waits that outlasted their change by more than half a second";
  painter.destroy(w);
}

// A still screen: the server is waited on instead of ticking at the frame rate; a change
// wakes the wait and reaches the output.
TEST_F(X11Capture, AStillScreenIsWaitedOnAndAChangeWakesIt) {
  Window w = painter.window(0, 0, 1920, 1080, 0x303030);
  settle();
  EXPECT_EQ(grabber->waitForChange(30), platform::ScreenGrabber::Wait::timedOut);
  painter.fill(w, 10, 10, 8, 8, 0x00ffff);
  // The wait only says that something changed; where it changed comes from takeDamage below, which
  // also clears it before the stream starts using the same grabber.
  EXPECT_EQ(grabber->waitForChange(2000), platform::ScreenGrabber::Wait::changed);
  bool seen = false;
  for (const auto& r : grabber->takeDamage()) seen |= r.intersects({10, 10, 8, 8});
  EXPECT_TRUE(seen);

  CaptureStreamConfiguration config;
  config.width = 1920, config.height = 1080, config.pixelFormat = rtc::PixelFormat::bgra,
  config.showsCursor = false, config.maximumFPS = 60;
  // startCapture ticks without the test calling it, so the colours are guarded by a mutex. Samples
  // without a picture are passed over and cannot hide the last colour seen.
  struct Frames final : CaptureStreamOutput {
    std::mutex mutex;
    std::vector<std::uint32_t> colours;  // at (500, 500) of each picture
    void streamDidOutputSample(CaptureStream&, const CaptureSample& s) override {
      if (!s.pixelBuffer) return;
      std::lock_guard lock(mutex);
      colours.push_back(pixelAt(*s.pixelBuffer, 500, 500));
    }
    void streamDidStopWithError(CaptureStream&, const CaptureFailure&) override {}
  };
  auto out = std::make_shared<Frames>();
  ScreenGrabStream stream(grabber, {1, {0, 0, 1920, 1080}, {}}, config);
  stream.addOutput(out);
  // The result holds a failure if there is one, so false means that capture has started.
  ASSERT_FALSE(stream.startCapture());
  std::this_thread::sleep_for(500ms);  // the first frame, then quiet ticks
  const auto before = stream.counters();
  std::this_thread::sleep_for(1s);
  const auto after = stream.counters();
  // The counters are compared over one second of stillness: no new frame at all, and few enough
  // ticks to show that the stream is not running at its maximum of 60.
  EXPECT_EQ(after.frames, before.frames);
  EXPECT_LE(after.ticks - before.ticks, 15u) << "a 60 fps grid would tick 60 times";
  // Covers 496 to 503 in both directions and so includes (500, 500), the one point the output
  // records.
  painter.fill(w, 496, 496, 8, 8, 0xff00ff);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(out->mutex);
    return !out->colours.empty() && out->colours.back() == 0xff00ffu;
  }));
  stream.stopCapture();
  painter.destroy(w);
}

TEST_F(X11Capture, DrawsTheCursorOnlyWhenAsked) {
  Window w = painter.window(0, 0, 400, 400, 0xffffff);
  // With no source window and the root as the target, the pointer goes to an absolute place, here
  // inside the white window. The sync matters because the grabber asks over its own connection and
  // could otherwise see the old place.
  XWarpPointer(painter.display(), None, painter.root(), 0, 0, 0, 0, 200, 200);
  XSync(painter.display(), False);
  auto cursor = grabber->cursorImage();
  ASSERT_TRUE(cursor);
  EXPECT_GT(cursor->width, 0);
  ASSERT_EQ(grabber->pointerPosition(), (std::pair{200, 200}));

  for (bool shows : {true, false}) {
    CaptureStreamConfiguration config;
    config.width = 1920, config.height = 1080, config.pixelFormat = rtc::PixelFormat::bgra;
    config.showsCursor = shows;
    ScreenGrabStream stream(grabber, {1, {0, 0, 1920, 1080}, {}}, config);
    auto out = std::make_shared<Collector>();
    stream.addOutput(out);
    stream.captureOnce(1);
    ASSERT_TRUE(out->samples.at(0).pixelBuffer);
    int changed = 0;
    // The hot spot, not the image's corner, sits at the pointer. With a hot spot of (4, 4) the
    // image would start at (196, 196).
    const PixelRect area = {200 - cursor->hotX, 200 - cursor->hotY, cursor->width, cursor->height};
    for (int y = area.y; y < area.bottom(); ++y)
      for (int x = area.x; x < area.right(); ++x)
        changed += pixelAt(*out->samples[0].pixelBuffer, x, y) != 0xffffff;
    // Only pixels that are no longer white count. Transparent and white parts of the pointer do
    // not, so the test asks for more than 10 and not for an exact number.
    if (shows)
      EXPECT_GT(changed, 10) << "the pointer is in the picture";
    else
      EXPECT_EQ(changed, 0) << "the picture shows the screen alone";
  }
  painter.destroy(w);
}

TEST_F(X11Capture, LeavesOutViewerWindowsOfOtherProcesses) {
  Window back = painter.window(0, 0, 1920, 1080, 0x808080);
  Window viewer = painter.window(500, 500, 100, 100, 0xffffff);
  painter.setTitle(viewer, "Vorlan session \u00B7 test machine");
  // Both titled windows begin with the same words, so the process is what sets them apart: this
  // one claims process 1, the other the test's own.
  painter.setPid(viewer, 1);
  Window mine = painter.window(700, 500, 100, 100, 0xffffff);
  painter.setTitle(mine, "Vorlan session \u00B7 our own");
  painter.setPid(mine, unsigned(getpid()));

  auto windows = grabber->windows();
  auto viewers = ScreenCaptureSource::viewerWindows(windows, getpid());
  ASSERT_EQ(viewers.size(), 1u);
  EXPECT_EQ(viewers[0].id, std::uint32_t(viewer));
  EXPECT_EQ(viewers[0].frame, (PixelRect{500, 500, 100, 100}));
  EXPECT_EQ(viewers[0].pid, 1);

  CaptureStreamConfiguration config;
  config.width = 1920, config.height = 1080, config.pixelFormat = rtc::PixelFormat::bgra,
  config.showsCursor = false;
  // The last part of the filter lists the windows to leave out, by id.
  ScreenGrabStream stream(grabber, {1, {0, 0, 1920, 1080}, {std::uint32_t(viewer)}}, config);
  auto out = std::make_shared<Collector>();
  stream.addOutput(out);
  stream.captureOnce(1);
  ASSERT_TRUE(out->samples.at(0).pixelBuffer);
  const auto& frame = *out->samples[0].pixelBuffer;
  // The place of the left-out window is black (0), not the grey 0x808080 of the window behind it.
  EXPECT_EQ(pixelAt(frame, 550, 550), 0u) << "the viewer's window is left out";
  EXPECT_EQ(pixelAt(frame, 750, 550), 0xffffffu) << "our own window stays";
  EXPECT_EQ(pixelAt(frame, 450, 550), 0x808080u);
  for (Window win : {viewer, mine, back}) painter.destroy(win);
}

TEST_F(X11Capture, WindowsAreListedWithTheirTitlesFromEitherNameProperty) {
  struct Case {
    const char* what;
    std::optional<std::string> newTitle;  // _NET_WM_NAME, UTF-8
    std::string oldTitle;                 // WM_NAME, when an encoding is given
    const char* encoding;
    std::optional<std::string> expected;
  };
  // The middle dot makes a wrong decoding visible: it is the single byte B7 in Latin-1 but the two
  // bytes C2 B7 in UTF-8.
  const std::string middleDot = "Vorlan session \u00B7 a";
  const Case cases[] = {
      {"the newer title alone", middleDot, "", nullptr, middleDot},
      {"the newer title over the older", middleDot, "older", "STRING", middleDot},
      {"Latin-1", std::nullopt, "Vorlan session \xB7 a", "STRING", middleDot},
      {"UTF-8", std::nullopt, middleDot, "UTF8_STRING", middleDot},
      {"compound text", std::nullopt, middleDot, "COMPOUND_TEXT", middleDot},
      {"no title", std::nullopt, "", nullptr, std::nullopt},
  };
  std::vector<Window> made;
  for (const auto& c : cases) {
    // Windows 30 wide at steps of 40 do not overlap, and each has its own frame and process id, so
    // a mix-up between entries shows in the checks below.
    Window w = painter.window(100 + 40 * int(made.size()), 100, 30, 20, 0xffffff);
    if (c.newTitle) painter.setTitle(w, *c.newTitle);
    if (c.encoding) painter.setOldTitle(w, c.oldTitle, c.encoding);
    painter.setPid(w, 4242 + made.size());
    made.push_back(w);
  }
  // Created but not mapped. The sync makes sure the server knows it before the list is read, so
  // its absence is due to its state and not to timing.
  Window hidden = XCreateSimpleWindow(painter.display(), painter.root(), 0, 0, 10, 10, 0, 0, 0);
  XSync(painter.display(), False);

  const auto windows = grabber->windows();
  for (std::size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    // Looks each window up by id, so the test does not depend on the order of the list.
    auto it = std::find_if(windows.begin(), windows.end(),
                           [&](const platform::WindowInfo& w) { return w.id == std::uint32_t(made[i]); });
    // Has to stop the test here, as the checks below read through the iterator.
    ASSERT_NE(it, windows.end());
    EXPECT_EQ(it->title, cases[i].expected);
    EXPECT_EQ(it->pid, std::int64_t(4242 + i));
    EXPECT_EQ(it->frame, (PixelRect{100 + 40 * int(i), 100, 30, 20}));
  }
  EXPECT_TRUE(std::none_of(windows.begin(), windows.end(), [&](const platform::WindowInfo& w) {
    return w.id == std::uint32_t(hidden);
  })) << "an unmapped window is not listed";
  XDestroyWindow(painter.display(), hidden);
  for (Window w : made) painter.destroy(w);
}

TEST_F(X11Capture, ABlankedScreenIsReported) {
  EXPECT_EQ(grabber->powerState(), platform::ScreenPowerState::on);
  XForceScreenSaver(painter.display(), ScreenSaverActive);
  XSync(painter.display(), False);
  EXPECT_TRUE(eventually([&] { return grabber->powerState() == platform::ScreenPowerState::blank; }));
  // Also puts the server back as it was, since other tests in this binary run against the same
  // one.
  XForceScreenSaver(painter.display(), ScreenSaverReset);
  XSync(painter.display(), False);
  EXPECT_TRUE(eventually([&] { return grabber->powerState() == platform::ScreenPowerState::on; }));
}

// Guarded by a mutex, as frames may arrive while the test is reading. last() hands out a copy, so
// the test can keep using it after the lock is gone and after clear().
struct FrameSink final : rtc::VideoSink {
  std::mutex mutex;
  std::vector<rtc::VideoFrame> frames;
  void onFrame(const rtc::VideoFrame& f) override {
    std::lock_guard lock(mutex);
    frames.push_back(f);
  }
  std::optional<rtc::VideoFrame> last() {
    std::lock_guard lock(mutex);
    if (frames.empty()) return std::nullopt;
    return frames.back();
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return frames.size();
  }
  void clear() {
    std::lock_guard lock(mutex);
    frames.clear();
  }
};

TEST_F(X11Capture, TheSourceDeliversTheSelectedDisplayToTheVideoSource) {
  Window w = painter.window(0, 0, 1920, 1080, 0xffffff);
  // The left half, x 0 to 959, becomes black and the right half stays white, so x = 400 and x =
  // 1500 tell the halves apart and would catch a mirrored picture.
  painter.fill(w, 0, 0, 960, 1080, 0x000000);
  auto displays = X11Displays::open();
  ASSERT_TRUE(displays);
  auto video = std::make_shared<rtc::VideoSource>();
  auto sink = std::make_shared<FrameSink>();
  video->addSink(sink);
  ScreenCaptureSource::Services services;
  services.displays = displays;
  services.grabber = grabber;
  auto source = ScreenCaptureSource::create(video, services);
  std::atomic<int> dimensions{0};
  // Packs both numbers into one atomic so that they are read together: 1920 and 1080 become
  // 19201080.
  source->onDimensions = [&](int width, int height) { dimensions = width * 10000 + height; };

  // The order is fixed: prepare picks the display, startPrepared then starts on it. Both return a
  // failure if there is one, so false is success.
  ASSERT_FALSE(source->prepare({1920, 1080, ScreenCaptureSource::FitMode::fit}, std::nullopt));
  ASSERT_TRUE(source->selectedDisplay());
  EXPECT_EQ(source->selectedDisplay()->pixelWidth, 1920);
  ASSERT_FALSE(source->startPrepared());
  EXPECT_EQ(dimensions, 1920 * 10000 + 1080);
  ASSERT_TRUE(eventually([&] { return sink->count() > 0; }));
  auto frame = sink->last();
  ASSERT_EQ(frame->buffer->format(), rtc::PixelFormat::i420);
  EXPECT_EQ(frame->width(), 1920);
  // Video-range luma puts white at 235 and black at 16; the margin of 2 allows for rounding in the
  // conversion.
  EXPECT_NEAR(frame->buffer->data(0)[size_t(540) * frame->buffer->stride(0) + 1500], 235, 2);
  EXPECT_NEAR(frame->buffer->data(0)[size_t(540) * frame->buffer->stride(0) + 400], 16, 2);
  EXPECT_TRUE(source->health() == "running" || source->health() == "idle") << source->health();

  // For the full-chroma codec the frames become B G R A of the display's own size.
  source->setFullChroma(true);
  // Frames of the old format may still come in after the switch, so this waits for the first one
  // in the new format.
  ASSERT_TRUE(eventually([&] {
    auto f = sink->last();
    return f && f->buffer->format() == rtc::PixelFormat::bgra;
  }));
  frame = sink->last();
  EXPECT_EQ(pixelAt(*frame->buffer, 1500, 540), 0xffffffu);
  EXPECT_EQ(pixelAt(*frame->buffer, 400, 540), 0u);

  // An unchanged screen sends nothing more.
  ASSERT_TRUE(eventually([&] { return source->health() == "idle"; }));
  // Cleared only once the source is idle, so a frame counted afterwards would have been sent for
  // an unchanged screen.
  sink->clear();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sink->count(), 0u);
  EXPECT_GE(source->measurement()->frames(), 2);

  source->stop();
  EXPECT_EQ(source->health(), "stopped");
  painter.destroy(w);
}

TEST(X11DisplaysTest, ReportsTheScreenItsChangesAndOurVirtualDisplays) {
  X11TestClient randr;
  ASSERT_TRUE(randr.ok());
  auto displays = X11Displays::open();
  ASSERT_TRUE(displays);
  auto ids = displays->onlineDisplayIDs();
  ASSERT_EQ(ids.size(), 1u);
  auto info = displays->display(ids[0]);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->active);
  EXPECT_EQ(info->name, "screen");
  EXPECT_EQ(info->pixelWidth, 1920);
  EXPECT_EQ(info->pixelHeight, 1080);
  EXPECT_EQ(info->vendor, 0);
  EXPECT_EQ(displays->mainDisplayID(), ids[0]);
  auto before = SelectedDisplay::snapshot(*displays, ids[0], std::nullopt, std::nullopt);
  ASSERT_TRUE(before);
  // Counts the questions put to the server, so the limits below test the caching itself and not
  // how long the checks take.
  const int queries = displays->serverQueries();
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(before->isCurrent(*displays));
  EXPECT_LE(displays->serverQueries() - queries, 2) << "checks in a row share one answer of the server";
  // After a second only the monitors are asked for again; the rest is read anew only when
  // they differ (or RandR reports a change).
  const int later = displays->serverQueries();
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(before->isCurrent(*displays));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(displays->serverQueries() - later, 1) << "2.5 s of checks on an unchanged screen";

  std::atomic<int> changes{0};
  int token = displays->addChangeListener([&] { ++changes; });
  // The new mode belongs to this client's connection, and the old one is kept to restore the
  // screen at the end.
  auto previous = randr.setMode(1280, 720);
  ASSERT_TRUE(previous);
  EXPECT_TRUE(eventually([&] { return changes > 0; })) << "the mode change is announced";
  auto after = displays->display(ids[0]);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->pixelWidth, 1280);
  EXPECT_EQ(after->height, 720);
  // The snapshot was taken at 1920 × 1080 and is not updated, so held against the 1280 × 720
  // screen it must report the change.
  EXPECT_EQ(before->changeError(*displays), CaptureError::displayChanged);

  // The hexadecimal digits in the name become the display's id: 564C0003 is looked up below as
  // 0x564C0003.
  randr.addMonitor("VORLAN-564C0003", 0, 0, 640, 480, true);
  EXPECT_TRUE(eventually([&] { return displays->onlineDisplayIDs().size() == 2; }));
  auto virt = displays->display(0x564C0003);
  ASSERT_TRUE(virt);
  EXPECT_EQ(virt->vendor, platform::kVirtualDisplayVendor);
  EXPECT_EQ(virt->pixelWidth, 640);
  EXPECT_EQ(displays->mainDisplayID(), 0x564C0003u) << "the primary virtual display is the main one";
  // Taken anew, as the older snapshot would already fail for its changed size; this one matches
  // the screen, so what is left to object to is the second display.
  auto now = SelectedDisplay::snapshot(*displays, ids[0], std::nullopt, std::nullopt);
  EXPECT_EQ(now->configurationError(displays->onlineDisplayIDs(), now),
            CaptureError::multipleDisplaysUnsupported);

  randr.removeMonitor("VORLAN-564C0003");
  randr.restoreMode(*previous);
  EXPECT_TRUE(eventually([&] { return displays->display(ids[0])->pixelWidth == 1920; }));
  EXPECT_EQ(displays->onlineDisplayIDs().size(), 1u);
  // The listener refers to a local counter that is destroyed before displays, so it is removed
  // while the counter still exists.
  displays->removeChangeListener(token);
}

// The accepted names show the rule: the prefix in capitals, then eight hexadecimal digits in
// either case that begin with 564C. The refused ones each break one part of it: other leading
// digits, seven digits, a lower-case prefix, and a G among the digits.
TEST(X11DisplaysTest, NamesOfVirtualDisplays) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> id;
  } cases[] = {{"VORLAN-564C0001", 0x564C0001},   {"VORLAN-564c000a", 0x564C000A},
               {"VORLAN-12340001", std::nullopt}, {"VORLAN-564C001", std::nullopt},
               {"vorlan-564C0001", std::nullopt}, {"VORLAN-564C00G1", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(X11Displays::virtualDisplayID(c.name), c.id) << c.name;
}

}  // namespace
}  // namespace vorlan

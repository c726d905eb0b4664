// bench_capture: what a captured frame costs on this X server, at the screen's own size and
// at 3840x2160 (on a private Xvfb of that size, started through Tests/Support/with-xvfb).
// Figures: the raw shared-memory grab, a frame after a full-screen change and after a small
// change on each output path, and what an unchanged screen costs per tick and per second.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Linux/X11ScreenGrabber.h"
#include "VorlanAgent/Media/ScreenGrabStream.h"
#include "VorlanBuildSettings.h"

#include <X11/Xlib.h>

namespace {

using namespace vorlan;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double processCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Paints a full-screen window of this client in changing colours, or a small square of it.
class Painter {
 public:
  Painter(int w, int h) : dpy_(XOpenDisplay(nullptr)), w_(w), h_(h) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = 0;
    win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, unsigned(w), unsigned(h), 0, CopyFromParent,
                         InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(dpy_, win_);
    gc_ = XCreateGC(dpy_, win_, 0, nullptr);
    XSync(dpy_, False);
  }
  ~Painter() {
    XFreeGC(dpy_, gc_);
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
  }
  void paint(bool full) {
    colour_ = (colour_ * 1103515245u + 12345u) & 0xffffff;
    XSetForeground(dpy_, gc_, colour_);
    if (full)
      XFillRectangle(dpy_, win_, gc_, 0, 0, unsigned(w_), unsigned(h_));
    else
      XFillRectangle(dpy_, win_, gc_, w_ / 3, h_ / 3, 256, 256);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
  Window win_;
  GC gc_;
  int w_, h_;
  unsigned long colour_ = 1;
};

struct Dropper final : CaptureStreamOutput {
  int frames = 0;
  void streamDidOutputSample(CaptureStream&, const CaptureSample& s) override {
    if (s.pixelBuffer) ++frames;  // the frame goes straight back to the pool
  }
  void streamDidStopWithError(CaptureStream&, const CaptureFailure&) override {}
};

struct PathFigures {
  double fullMs = 0, smallMs = 0;
};

PathFigures measurePath(const std::shared_ptr<platform::X11ScreenGrabber>& grabber, Painter& painter, int w,
                        int h, rtc::PixelFormat format, int outW, int outH, int rounds) {
  CaptureStreamConfiguration config;
  config.width = outW, config.height = outH, config.pixelFormat = format, config.showsCursor = true;
  ScreenGrabStream stream(grabber, {1, {0, 0, w, h}, {}}, config);
  auto out = std::make_shared<Dropper>();
  stream.addOutput(out);
  std::int64_t ts = 0;
  stream.captureOnce(ts += 33'333'334);  // the first, whole frame
  PathFigures f;
  for (bool full : {true, false}) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
      painter.paint(full);
      // Time the tick that produces the frame (the damage notice may take a moment to arrive).
      for (int tries = 0; tries < 200; ++tries) {
        const int before = out->frames;
        const auto t0 = Clock::now();
        stream.captureOnce(ts += 33'333'334);
        const auto t1 = Clock::now();
        if (out->frames > before) {
          times.push_back(ms(t1 - t0));
          break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    (full ? f.fullMs : f.smallMs) = median(times);
  }
  return f;
}

void run(const char* label) {
  auto grabber = platform::X11ScreenGrabber::open();
  if (!grabber) {
    std::printf("%s: no X server with MIT-SHM, DAMAGE and XFIXES\n", label);
    return;
  }
  const auto screen = grabber->screenBounds();
  const int w = screen.width, h = screen.height;
  const int rounds = w * h > 4'000'000 ? 15 : 30;
  Painter painter(w, h);

  // The floor: one shared-memory grab of the whole screen.
  auto buffer = grabber->allocateBuffer(w, h);
  std::vector<double> grabs;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    grabber->grab(*buffer, {0, 0, w, h}, 0, 0);
    grabs.push_back(ms(Clock::now() - t0));
  }

  struct Path {
    const char* name;
    rtc::PixelFormat format;
    int outW, outH;
  } paths[] = {
      {"BGRA, own size (full chroma)", rtc::PixelFormat::bgra, w, h},
      {"4:2:0, own size", rtc::PixelFormat::i420, w, h},
      {"4:2:0, half size", rtc::PixelFormat::i420, (w / 2) & ~1, (h / 2) & ~1},
  };
  std::printf("\n%s: %dx%d, shared memory %s\n", label, w, h, grabber->usesSharedMemory() ? "yes" : "no");
  std::printf("  %-34s %10.2f ms\n", "XShmGetImage of the whole screen", median(grabs));
  std::printf("  %-34s %14s %16s\n", "frame after a change", "whole screen", "256x256 square");
  for (const auto& p : paths) {
    auto f = measurePath(grabber, painter, w, h, p.format, p.outW, p.outH, rounds);
    std::printf("  %-34s %11.2f ms %13.3f ms\n", p.name, f.fullMs, f.smallMs);
  }

  // An unchanged screen: the cost of one tick, and of a running 30 fps stream for two seconds.
  CaptureStreamConfiguration config;
  config.width = w, config.height = h, config.pixelFormat = rtc::PixelFormat::i420, config.showsCursor = true;
  {
    ScreenGrabStream stream(grabber, {1, {0, 0, w, h}, {}}, config);
    auto out = std::make_shared<Dropper>();
    stream.addOutput(out);
    std::int64_t ts = 0;
    stream.captureOnce(ts += 33'333'334);
    std::vector<double> ticks;
    for (int i = 0; i < 200; ++i) {
      const auto t0 = Clock::now();
      stream.captureOnce(ts += 33'333'334);
      ticks.push_back(ms(Clock::now() - t0));
    }
    const auto c = stream.counters();
    std::printf("  %-34s %10.3f ms per tick (%llu frames, %llu pixels grabbed after the first)\n",
                "unchanged screen", median(ticks), static_cast<unsigned long long>(c.frames - 1),
                static_cast<unsigned long long>(c.grabbedPixels - std::uint64_t(w) * h));
  }
  {
    ScreenGrabStream stream(grabber, {1, {0, 0, w, h}, {}}, config);
    auto out = std::make_shared<Dropper>();
    stream.addOutput(out);
    stream.startCapture();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // past the first, whole frame
    const double cpu0 = processCpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double cpu = processCpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    stream.stopCapture();
    std::printf("  %-34s %10.2f %% of one core at 30 fps\n", "unchanged screen, running", 100.0 * cpu / wall);
  }
}

}  // namespace

int main(int argc, char** argv) {
  (void)argv;
  const bool child = argc > 1 && std::string(argv[1]) == "--this-screen";
  if (!std::getenv("DISPLAY")) {
    std::printf("bench_capture needs an X server (scripts/bench starts one)\n");
    return 0;
  }
  run(child ? "private Xvfb" : "this screen");
  if (child) return 0;
  // The same on a 3840x2160 server of its own.
  std::fflush(stdout);
  const std::string command = std::string("VORLAN_XVFB_SCREEN=3840x2160x24 '") + vorlan::build::kSourceDir +
                              "/Tests/Support/with-xvfb' /proc/" + std::to_string(getpid()) +
                              "/exe --this-screen";
  return std::system(command.c_str()) == 0 ? 0 : 1;
}

// latency_painter: covers the X screen with a desktop-like picture that changes every frame
// (windows of text moving about, one of them scrolling) and stamps each frame with its number
// and the time it reached the X server, as the block code of FrameCode.h, so that a viewer
// can tell how old each frame it shows is.
//
//   latency_painter [--fps N] [--area P]      (DISPLAY names the X server)
//
// --area P: instead of the moving windows, one window of P % of the screen, in place, whose text
// scrolls every frame, so that P % of the screen (and only that) changes in each frame.
//
// Prints "ready WxH" once its window is on screen, then one JSON line a second with the frames
// painted. SIGUSR1 freezes the picture (nothing is drawn: an unchanging screen), SIGUSR2 resumes,
// SIGHUP makes a frozen picture show a blinking text cursor (a 9x18 block, twice a second: a
// screen on which only a small region changes) until the next SIGUSR1 or SIGUSR2, SIGTERM or
// SIGINT ends it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "FrameCode.h"

namespace {

using namespace vorlan::latency;

volatile std::sig_atomic_t gRunning = 1;
volatile std::sig_atomic_t gFrozen = 0;
volatile std::sig_atomic_t gBlink = 0;

void onStop(int) { gRunning = 0; }
void onFreeze(int) {
  gFrozen = 1;
  gBlink = 0;
}
void onResume(int) {
  gFrozen = 0;
  gBlink = 0;
}
void onBlink(int) { gBlink = 1; }

std::int64_t nowNs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleepUntil(std::int64_t monotonicNs) {
  timespec ts{static_cast<time_t>(monotonicNs / 1000000000), static_cast<long>(monotonicNs % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR && gRunning) {
  }
}

unsigned long rgb(int r, int g, int b) {
  return (static_cast<unsigned long>(r) << 16) | (static_cast<unsigned long>(g) << 8) |
         static_cast<unsigned long>(b);
}

struct Rect {
  int x, y, w, h;
};

Rect unite(const Rect& a, const Rect& b) {
  const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  const int x1 = std::max(a.x + a.w, b.x + b.w), y1 = std::max(a.y + a.h, b.y + b.h);
  return {x0, y0, x1 - x0, y1 - y0};
}

// A window of "text": rows of word-sized bars under a title bar, drifting across the screen.
struct TextWindow {
  Rect frame;
  int dx, dy;
  unsigned long titleColor;
  bool scrolls;
  int scroll = 0;
  std::vector<XRectangle> words;  // relative to the window's content area, one page
  int pageHeight = 0;
};

constexpr int kTitle = 28;
constexpr int kLine = 18;

TextWindow makeWindow(std::mt19937& rng, Rect frame, int dx, int dy, unsigned long title, bool scrolls) {
  TextWindow w{frame, dx, dy, title, scrolls, 0, {}, 0};
  const int contentW = frame.w - 24;
  w.pageHeight = (frame.h - kTitle) * 2;
  std::uniform_int_distribution<int> wordWidth(12, 70);
  for (int y = 10; y + 8 < w.pageHeight; y += kLine) {
    int x = 12;
    const int lineEnd = contentW - std::uniform_int_distribution<int>(0, contentW / 3)(rng);
    while (true) {
      const int ww = wordWidth(rng);
      if (x + ww > lineEnd) break;
      w.words.push_back({static_cast<short>(x), static_cast<short>(y), static_cast<unsigned short>(ww), 9});
      x += ww + 8;
    }
  }
  return w;
}

void moveWindow(TextWindow& w, int screenW, int screenH) {
  w.frame.x += w.dx;
  w.frame.y += w.dy;
  if (w.frame.x < 0 || w.frame.x + w.frame.w > screenW) {
    w.dx = -w.dx;
    w.frame.x = std::clamp(w.frame.x, 0, screenW - w.frame.w);
  }
  if (w.frame.y < 40 || w.frame.y + w.frame.h > screenH) {
    w.dy = -w.dy;
    w.frame.y = std::clamp(w.frame.y, 40, screenH - w.frame.h);
  }
  if (w.scrolls) w.scroll = (w.scroll + 3) % w.pageHeight;
}

class Painter {
 public:
  Painter(Display* dpy, int fps, int areaPercent) : dpy_(dpy), fps_(fps), areaPercent_(areaPercent) {}

  bool open() {
    const int screen = DefaultScreen(dpy_);
    width_ = DisplayWidth(dpy_, screen);
    height_ = DisplayHeight(dpy_, screen);
    Visual* visual = DefaultVisual(dpy_, screen);
    if (DefaultDepth(dpy_, screen) != 24 || visual->c_class != TrueColor || visual->red_mask != 0xFF0000) {
      std::fprintf(stderr, "latency_painter: needs a 24-bit TrueColor screen\n");
      return false;
    }
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixmap = None;
    attrs.event_mask = StructureNotifyMask | ExposureMask;
    window_ =
        XCreateWindow(dpy_, RootWindow(dpy_, screen), 0, 0, width_, height_, 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWOverrideRedirect | CWBackPixmap | CWEventMask, &attrs);
    XStoreName(dpy_, window_, "latency painter");
    back_ = XCreatePixmap(dpy_, window_, width_, height_, 24);
    gc_ = XCreateGC(dpy_, window_, 0, nullptr);
    XSetGraphicsExposures(dpy_, gc_, False);
    layout();
    paintBack();
    XMapRaised(dpy_, window_);
    for (XEvent e; XWindowEvent(dpy_, window_, StructureNotifyMask, &e), e.type != MapNotify;) {
    }
    XCopyArea(dpy_, back_, window_, gc_, 0, 0, width_, height_, 0, 0);
    XSync(dpy_, False);
    std::printf("ready %dx%d\n", width_, height_);
    std::fflush(stdout);
    return true;
  }

  // Frees what the display does not free when it closes (the GC's client-side record).
  void close() {
    if (gc_) XFreeGC(dpy_, gc_);
    gc_ = nullptr;
  }

  void run() {
    const std::int64_t period = 1000000000 / fps_;
    std::int64_t next = nowNs(CLOCK_MONOTONIC);
    std::int64_t reportAt = next + 1000000000;
    std::uint64_t lastReported = 0;
    while (gRunning) {
      handleEvents();
      if (!gFrozen) {
        if (cursorShown_) blink();  // takes the cursor away
        frame();
        if (frames_ % 30 == 0) XRaiseWindow(dpy_, window_);
        XSync(dpy_, False);
      } else if (gBlink || cursorShown_) {
        blink();
      }
      next += period;
      const std::int64_t now = nowNs(CLOCK_MONOTONIC);
      if (now > next + period) next = now;  // late by more than a frame: drop the backlog
      if (now >= reportAt) {
        std::printf("{\"painted\":%llu,\"fps\":%.1f,\"frozen\":%s}\n",
                    static_cast<unsigned long long>(frames_),
                    static_cast<double>(frames_ - lastReported) * 1e9 /
                        static_cast<double>(now - reportAt + 1000000000),
                    gFrozen ? "true" : "false");
        std::fflush(stdout);
        lastReported = frames_;
        reportAt = now + 1000000000;
      }
      sleepUntil(next);
    }
    std::printf("{\"painted\":%llu,\"done\":true}\n", static_cast<unsigned long long>(frames_));
    std::fflush(stdout);
  }

 private:
  void layout() {
    std::mt19937 rng(20240611);
    if (areaPercent_ > 0) {
      // Below the code and the clock, centred: the same share of the width and of the height.
      const double side = std::sqrt(areaPercent_ / 100.0);
      const int w = static_cast<int>(width_ * side), h = static_cast<int>(height_ * side);
      windows_.push_back(makeWindow(rng, {(width_ - w) / 2, std::max(140, (height_ - h) / 2), w, h}, 0, 0,
                                    rgb(60, 90, 160), true));
      return;
    }
    const int w = width_ * 2 / 5, h = height_ * 2 / 5;
    windows_.push_back(makeWindow(rng, {width_ / 10, height_ / 5, w, h}, 3, 2, rgb(60, 90, 160), false));
    windows_.push_back(
        makeWindow(rng, {width_ / 2, height_ / 3, w, h * 5 / 4}, -2, 3, rgb(150, 70, 60), true));
    windows_.push_back(
        makeWindow(rng, {width_ / 3, height_ / 2, w * 3 / 4, h * 3 / 4}, 4, -3, rgb(70, 130, 80), false));
  }

  void fill(unsigned long color, const Rect& r) {
    XSetForeground(dpy_, gc_, color);
    XFillRectangle(dpy_, back_, gc_, r.x, r.y, static_cast<unsigned>(r.w), static_cast<unsigned>(r.h));
  }

  void paintWindow(const TextWindow& w) {
    const Rect& f = w.frame;
    fill(rgb(30, 30, 30), {f.x - 1, f.y - 1, f.w + 2, f.h + 2});
    fill(w.titleColor, {f.x, f.y, f.w, kTitle});
    fill(rgb(245, 245, 240), {f.x, f.y + kTitle, f.w, f.h - kTitle});
    XRectangle clip{static_cast<short>(f.x), static_cast<short>(f.y + kTitle),
                    static_cast<unsigned short>(f.w), static_cast<unsigned short>(f.h - kTitle)};
    XSetClipRectangles(dpy_, gc_, 0, 0, &clip, 1, Unsorted);
    XSetForeground(dpy_, gc_, rgb(50, 50, 60));
    std::vector<XRectangle> placed;
    placed.reserve(w.words.size() * 2);
    for (int copy = 0; copy < 2; ++copy) {
      const int base = f.y + kTitle - w.scroll + copy * w.pageHeight;
      for (const XRectangle& r : w.words) {
        const int y = base + r.y;
        if (y + r.height < f.y + kTitle || y > f.y + f.h) continue;
        placed.push_back({static_cast<short>(f.x + r.x), static_cast<short>(y), r.width, r.height});
      }
    }
    XFillRectangles(dpy_, back_, gc_, placed.data(), static_cast<int>(placed.size()));
    XSetClipMask(dpy_, gc_, None);
  }

  void paintBack() {
    fill(rgb(36, 94, 120), {0, 0, width_, height_});
    fill(rgb(24, 24, 28), {0, 0, width_, 36});
    // A panel clock: a bar whose length follows the frame number.
    fill(rgb(200, 200, 200), {width_ - 220, 12, static_cast<int>(frames_ % 200), 12});
    for (const TextWindow& w : windows_) paintWindow(w);
  }

  void paintCode(std::uint32_t captureMs) {
    const auto cells = encodeFrame(captureMs, static_cast<std::uint32_t>(frames_));
    std::vector<XRectangle> white, black;
    for (int i = 0; i < kColumns * kRows; ++i) {
      const XRectangle r{static_cast<short>(kCodeX + (i % kColumns) * kCell),
                         static_cast<short>(kCodeY + (i / kColumns) * kCell), kCell, kCell};
      (cells[i] ? white : black).push_back(r);
    }
    XSetForeground(dpy_, gc_, rgb(255, 255, 255));
    XFillRectangles(dpy_, back_, gc_, white.data(), static_cast<int>(white.size()));
    XSetForeground(dpy_, gc_, rgb(0, 0, 0));
    XFillRectangles(dpy_, back_, gc_, black.data(), static_cast<int>(black.size()));
  }

  void copy(const Rect& r) {
    const int x0 = std::max(0, r.x), y0 = std::max(0, r.y);
    const int x1 = std::min(width_, r.x + r.w), y1 = std::min(height_, r.y + r.h);
    if (x1 > x0 && y1 > y0) XCopyArea(dpy_, back_, window_, gc_, x0, y0, x1 - x0, y1 - y0, x0, y0);
  }

  // One frame: move the windows, repaint the picture off screen, show what changed, then
  // stamp the code last, in one request, so a captured code never belongs to a later frame.
  void frame() {
    std::vector<Rect> dirty;
    for (TextWindow& w : windows_) {
      const Rect before{w.frame.x - 1, w.frame.y - 1, w.frame.w + 2, w.frame.h + 2};
      moveWindow(w, width_, height_);
      dirty.push_back(unite(before, {w.frame.x - 1, w.frame.y - 1, w.frame.w + 2, w.frame.h + 2}));
    }
    dirty.push_back({width_ - 220, 12, 200, 12});
    ++frames_;
    paintBack();
    if (exposed_) {
      dirty.assign(1, Rect{0, 0, width_, height_});
      exposed_ = false;
    }
    for (const Rect& r : dirty) copy(r);
    XSync(dpy_, False);
    const auto captureMs =
        static_cast<std::uint32_t>(static_cast<std::uint64_t>(nowNs(CLOCK_REALTIME) / 1000000) & 0xFFFFFFFFu);
    paintCode(captureMs);
    copy({kCodeX, kCodeY, kColumns * kCell, kRows * kCell});
    XFlush(dpy_);
  }

  // The blinking cursor: on for 500 ms, off for 500 ms, drawn over the frozen picture.
  void blink() {
    const Rect cursor{width_ / 2, height_ / 2, 9, 18};
    const std::int64_t now = nowNs(CLOCK_MONOTONIC);
    const bool on = gBlink && (now / 500000000) % 2 == 0;
    if (on == cursorShown_) return;
    cursorShown_ = on;
    if (on) {
      XSetForeground(dpy_, gc_, 0x202020);
      XFillRectangle(dpy_, window_, gc_, cursor.x, cursor.y, unsigned(cursor.w), unsigned(cursor.h));
    } else {
      copy(cursor);
    }
    XFlush(dpy_);
  }

  void handleEvents() {
    while (XPending(dpy_) > 0) {
      XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type == Expose) exposed_ = true;
    }
    if (exposed_ && gFrozen) {
      copy({0, 0, width_, height_});
      exposed_ = false;
    }
  }

  Display* dpy_;
  int fps_;
  int areaPercent_;
  int width_ = 0, height_ = 0;
  Window window_ = 0;
  Pixmap back_ = 0;
  GC gc_ = nullptr;
  std::vector<TextWindow> windows_;
  std::uint64_t frames_ = 0;
  bool exposed_ = false;
  bool cursorShown_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  int fps = 60;
  int area = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--fps" && i + 1 < argc) {
      fps = std::atoi(argv[++i]);
    } else if (arg == "--area" && i + 1 < argc) {
      area = std::atoi(argv[++i]);
      if (area < 1 || area > 80) {
        std::fprintf(stderr, "latency_painter: --area must be 1 to 80\n");
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: latency_painter [--fps N] [--area P]\n");
      return 2;
    }
  }
  if (fps < 1 || fps > 240) {
    std::fprintf(stderr, "latency_painter: --fps must be 1 to 240\n");
    return 2;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "latency_painter: cannot open display %s\n",
                 std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "(unset)");
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = onStop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = onFreeze;
  sigaction(SIGUSR1, &sa, nullptr);
  sa.sa_handler = onResume;
  sigaction(SIGUSR2, &sa, nullptr);
  sa.sa_handler = onBlink;
  sigaction(SIGHUP, &sa, nullptr);
  Painter painter(dpy, fps, area);
  if (!painter.open()) return 1;
  painter.run();
  painter.close();
  XCloseDisplay(dpy);
  return 0;
}

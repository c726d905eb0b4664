/*
 * Holds one X connection of its own and changes the server's state through it, so that code on
 * another connection can be tested against known contents. The calls that draw, set properties or
 * change the screen end with XSync, so the server has handled the request when they return. Events
 * arrive in a single queue that waitFor, waitUntil and drain all empty, and an event one of them
 * passes over is gone for the others. For the screen's size, setMode returns what restoreMode
 * later needs.
 */
#pragma once

#include <unistd.h>

// A plain X client for integration tests: paints windows in known colours, names them,
// changes the screen's mode, and reads the events that arrive at its windows.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace vorlan::testing {

// Owns the connection and closes it once, which is why it cannot be copied. Check ok() first: the
// drawing, event and screen calls need an open connection.
class X11TestClient {
 public:
  X11TestClient() : dpy_(openWithRetry()) {}
  // Closing the connection also makes the server destroy windows a test left behind, for instance
  // after a failed assertion.
  ~X11TestClient() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  X11TestClient(const X11TestClient&) = delete;
  X11TestClient& operator=(const X11TestClient&) = delete;

  bool ok() const { return dpy_ != nullptr; }

  // Xvfb now and then refuses a new connection for a moment while a test opens and closes
  // several; a short retry tells that apart from a missing server.
  static Display* openWithRetry() {
    // 20 tries with 50 ms between them, so a missing server is reported after about a second.
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (Display* d = XOpenDisplay(nullptr)) return d;
      usleep(50000);
    }
    return nullptr;
  }
  Display* display() const { return dpy_; }
  Window root() const { return DefaultRootWindow(dpy_); }

  // A mapped window of one colour (0xRRGGBB), not managed by any window manager.
  Window window(int x, int y, int w, int h, unsigned long rgb, long events = 0) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    // The colour is used directly as a pixel value, which works on a TrueColor screen with eight
    // bits each for red, green and blue.
    a.background_pixel = rgb;
    // Exposure events are always asked for, whatever the caller wants, because the wait below
    // depends on one.
    a.event_mask = events | ExposureMask;
    Window win = XCreateWindow(dpy_, root(), x, y, unsigned(w), unsigned(h), 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
    XMapRaised(dpy_, win);
    XSync(dpy_, False);
    // The Expose event shows that the window is mapped and visible. If none comes within 3 s, the
    // window is returned all the same.
    waitFor(win, Expose);
    return win;
  }
  // Takes x and y from the window's own corner, not the screen's.
  void fill(Window win, int x, int y, int w, int h, unsigned long rgb) {
    GC gc = XCreateGC(dpy_, win, 0, nullptr);
    XSetForeground(dpy_, gc, rgb);
    XFillRectangle(dpy_, win, gc, x, y, unsigned(w), unsigned(h));
    XFreeGC(dpy_, gc);
    XSync(dpy_, False);
  }
  void setTitle(Window win, const std::string& utf8) {
    XChangeProperty(dpy_, win, XInternAtom(dpy_, "_NET_WM_NAME", False),
                    XInternAtom(dpy_, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(utf8.data()), int(utf8.size()));
    XSync(dpy_, False);
  }
  // WM_NAME (the older title) in the given encoding: "STRING" (Latin-1), "UTF8_STRING", or
  // "COMPOUND_TEXT" (converted from UTF-8).
  void setOldTitle(Window win, const std::string& text, const char* encoding) {
    if (std::strcmp(encoding, "COMPOUND_TEXT") == 0) {
      char* list[] = {const_cast<char*>(text.c_str())};
      XTextProperty prop{};
      // A result above zero counts characters that could not be converted and still leaves a
      // usable text; only negative results are errors, and then the title is not set.
      if (Xutf8TextListToTextProperty(dpy_, list, 1, XCompoundTextStyle, &prop) >= Success) {
        XSetWMName(dpy_, win, &prop);
        XFree(prop.value);
      }
    } else {
      XChangeProperty(dpy_, win, XA_WM_NAME, XInternAtom(dpy_, encoding, False), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    }
    XSync(dpy_, False);
  }
  void setPid(Window win, unsigned long pid) {
    // For format 32 Xlib reads an array of C longs, even where a long has 64 bits, so the id has
    // to be an unsigned long and the count is 1.
    XChangeProperty(dpy_, win, XInternAtom(dpy_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XSync(dpy_, False);
  }
  void destroy(Window win) {
    XDestroyWindow(dpy_, win);
    XSync(dpy_, False);
  }

  // The next event of this type for the window, waiting at most `timeout`.
  std::optional<XEvent> waitFor(Window win, int type,
                                std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    return waitUntil([&](const XEvent& e) { return e.xany.window == win && e.type == type; }, timeout);
  }
  // Takes events off the queue until one matches and drops the others, so wait for events in the
  // order they are expected. With a time-out of zero it returns without reading any.
  std::optional<XEvent> waitUntil(const std::function<bool(const XEvent&)>& match,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(dpy_) > 0) {
        XEvent e;
        XNextEvent(dpy_, &e);
        // Done before the match, so that a condition that looks up keys uses the new keyboard
        // mapping.
        if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
        if (match(e)) return e;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
  }
  void drain() {
    // Brings in the events caused by earlier requests first, so that they are thrown away too and
    // do not turn up in a later wait.
    XSync(dpy_, False);
    while (XPending(dpy_) > 0) {
      XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
    }
  }

  // Switches the screen's only output to a new mode of w × h (the mode lives as long as this
  // client). Returns the previous mode, to switch back.
  struct Mode {
    RRMode mode = 0;
    int width = 0, height = 0;
  };
  std::optional<Mode> setMode(int w, int h) {
    XRRScreenResources* r = XRRGetScreenResourcesCurrent(dpy_, root());
    if (!r || r->noutput < 1 || r->ncrtc < 1) return std::nullopt;
    RROutput out = r->outputs[0];
    RRCrtc crtc = r->crtcs[0];
    XRRCrtcInfo* ci = XRRGetCrtcInfo(dpy_, r, crtc);
    // Saved before anything changes, as it is the only record of the mode to go back to.
    Mode previous{ci->mode, int(ci->width), int(ci->height)};
    XRRFreeCrtcInfo(ci);
    XRRModeInfo info{};
    std::string name = std::to_string(w) + "x" + std::to_string(h) + "_test";
    info.width = unsigned(w), info.height = unsigned(h);
    // With the totals below, 1280 × 720 gives 1664 × 746 = 1241344 dots per frame, so this clock
    // makes about 60 frames a second. In both directions sync start, sync end and total must rise
    // in that order.
    info.dotClock = 74'480'000;
    info.hSyncStart = unsigned(w + 56), info.hSyncEnd = unsigned(w + 192), info.hTotal = unsigned(w + 384);
    info.vSyncStart = unsigned(h + 1), info.vSyncEnd = unsigned(h + 4), info.vTotal = unsigned(h + 26);
    info.name = name.data();
    info.nameLength = unsigned(name.size());
    RRMode mode = XRRCreateMode(dpy_, root(), &info);
    XRRAddOutputMode(dpy_, out, mode);
    // The server refuses a screen smaller than the picture area in use. Going from 1920 × 1080 to
    // 1280 × 720, the mode is switched first and the screen shrunk after; when growing, the screen
    // comes first.
    const bool shrinking = w <= previous.width && h <= previous.height;
    if (!shrinking) XRRSetScreenSize(dpy_, root(), w, h, w / 4, h / 4);
    XRRSetCrtcConfig(dpy_, r, crtc, CurrentTime, 0, 0, mode, RR_Rotate_0, &out, 1);
    if (shrinking) XRRSetScreenSize(dpy_, root(), w, h, w / 4, h / 4);
    XRRFreeScreenResources(r);
    XSync(dpy_, False);
    return previous;
  }
  // Enlarges the screen before switching the mode, which is the order for going back to a larger
  // mode than the present one.
  void restoreMode(const Mode& m) {
    XRRScreenResources* r = XRRGetScreenResourcesCurrent(dpy_, root());
    RROutput out = r->outputs[0];
    XRRSetScreenSize(dpy_, root(), m.width, m.height, m.width / 4, m.height / 4);
    XRRSetCrtcConfig(dpy_, r, r->crtcs[0], CurrentTime, 0, 0, m.mode, RR_Rotate_0, &out, 1);
    XRRFreeScreenResources(r);
    XSync(dpy_, False);
  }
  void addMonitor(const std::string& name, int x, int y, int w, int h, bool primary) {
    // Made with no outputs, so the monitor is just a named area of the screen. Its size in
    // millimetres is set at four pixels each: 640 wide becomes 160.
    XRRMonitorInfo* m = XRRAllocateMonitor(dpy_, 0);
    m->name = XInternAtom(dpy_, name.c_str(), False);
    m->x = x, m->y = y, m->width = w, m->height = h, m->mwidth = w / 4, m->mheight = h / 4;
    m->primary = primary;
    XRRSetMonitor(dpy_, root(), m);
    XRRFreeMonitors(m);
    XSync(dpy_, False);
  }
  void removeMonitor(const std::string& name) {
    XRRDeleteMonitor(dpy_, root(), XInternAtom(dpy_, name.c_str(), False));
    XSync(dpy_, False);
  }

 private:
  // Null when no connection could be opened.
  Display* dpy_;
};

}  // namespace vorlan::testing

/*
 * Adds a monitor of our own, with its own modes, to an output the X server already drives, and
 * later puts the screen back. create() locks the state file, clears up after dead hosts, picks an
 * output, makes the modes, records itself and only then sets the monitor; selectRequestedMode()
 * and mirrorOtherDisplays() change the CRTCs afterwards. The undo is reconcile(), shared by
 * create(), invalidate() and cleanUpStale(), and its callers must hold the file's lock. It works
 * from the recorded state, so any later host can undo what a killed one left.
 */
#include "VirtualDisplayBridge/VorlanVirtualDisplay.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "VirtualDisplayBridge/ScreenStateFile.h"

namespace vorlan::platform {

namespace {

// The upper 16 bits of every serial create() accepts, and the mark by which ourMonitorNumber()
// knows our monitors: 0x564C0001 >> 16 gives 0x564C.
constexpr std::uint32_t kVendor = 0x564C;

// Server errors of our requests are counted, never fatal: the process is single-threaded and
// each operation syncs and reads the count.
int gErrors = 0;
int countError(Display*, XErrorEvent*) {
  ++gErrors;
  return 0;
}

// X errors arrive some time after the request that caused them, so failed() first syncs to have
// them all counted. Traps share one counter: errors seen by an inner trap count for the outer one
// too, and a second failed() on the same trap still reports the earlier errors.
struct Trap {
  Display* dpy;
  int before;
  explicit Trap(Display* d) : dpy(d), before(gErrors) {}
  bool failed() {
    XSync(dpy, False);
    return gErrors != before;
  }
};

Display* openDisplay(const std::string& name) {
  // The handler is process-wide and replaces Xlib's default, which would exit on the first refused
  // request. It does not cover a lost connection.
  XSetErrorHandler(countError);
  Display* dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!dpy) return nullptr;
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  // RandR monitors came with version 1.5: a server with 1.4 is turned down, 1.5 and 2.0 pass.
  if (!XRRQueryExtension(dpy, &eventBase, &errorBase) || !XRRQueryVersion(dpy, &major, &minor) || major < 1 ||
      (major == 1 && minor < 5)) {
    XCloseDisplay(dpy);
    return nullptr;
  }
  return dpy;
}

// Owns the resource list for one scope; copying is ruled out because both copies would free it.
// `res` may be null, which users test before use. The "Current" request returns what the server
// knows without probing the outputs again.
struct Resources {
  XRRScreenResources* res;
  explicit Resources(Display* dpy) : res(XRRGetScreenResourcesCurrent(dpy, DefaultRootWindow(dpy))) {}
  ~Resources() {
    if (res) XRRFreeScreenResources(res);
  }
  Resources(const Resources&) = delete;
  Resources& operator=(const Resources&) = delete;
};

std::pair<int, int> screenSize(Display* dpy) {
  Window root;
  int x, y;
  unsigned w = 0, h = 0, border, depth;
  // Asks the server, because the size Xlib caches at connection time does not follow later changes
  // by itself. The size stays 0 x 0 if the request fails.
  XGetGeometry(dpy, DefaultRootWindow(dpy), &root, &x, &y, &w, &h, &border, &depth);
  return {int(w), int(h)};
}

// Keeps the millimetre size in proportion when only the pixel size is known.
void setScreenSize(Display* dpy, int w, int h, int mmW = 0, int mmH = 0) {
  if (mmW <= 0 || mmH <= 0) {
    const double dpi = 96.0;
    // 1920 pixels give 1920 * 25.4 / 96 = 508 mm. The lower bound of 1 keeps a tiny screen from
    // rounding to 0.
    mmW = std::max(1, int(w * 25.4 / dpi + 0.5));
    mmH = std::max(1, int(h * 25.4 / dpi + 0.5));
  }
  XRRSetScreenSize(dpy, DefaultRootWindow(dpy), w, h, mmW, mmH);
}

// Grows the screen (never shrinks it) so that a CRTC of this extent fits.
void growScreenTo(Display* dpy, int w, int h) {
  auto [cw, ch] = screenSize(dpy);
  // Each side is taken alone: a 1920 x 1080 screen asked to hold 1280 x 1440 becomes 1920 x 1440.
  if (w > cw || h > ch) setScreenSize(dpy, std::max(w, cw), std::max(h, ch));
}

std::optional<std::uint32_t> ourMonitorNumber(const char* name) {
  unsigned value = 0;
  char tail = 0;
  // A count of 1 means that the number was read and nothing follows it; "VORLAN-564C00012"
  // converts the extra character too and gives 2.
  if (!name || std::sscanf(name, "VORLAN-%8X%c", &value, &tail) != 1) return std::nullopt;
  // Seven characters of prefix plus eight digits make 15, so a short form such as "VORLAN-564C1"
  // is not taken for ours.
  if (std::string(name).size() != 15 || (value >> 16) != kVendor) return std::nullopt;
  return value;
}

void deleteMonitor(Display* dpy, std::uint32_t serial) {
  // With True the atom is looked up, not created; None means that no client has used the name, so
  // no such monitor can exist.
  Atom name = XInternAtom(dpy, VorlanVirtualDisplay::monitorName(serial).c_str(), True);
  if (name != None) XRRDeleteMonitor(dpy, DefaultRootWindow(dpy), name);
}

// A mode must leave its output before it can be destroyed, and the server refuses both while a
// CRTC shows it. Callers therefore switch the CRTC to something else first.
void deleteModes(Display* dpy, std::uint64_t output, const std::vector<std::uint64_t>& modes) {
  for (auto mode : modes) {
    XRRDeleteOutputMode(dpy, RROutput(output), RRMode(mode));
    XRRDestroyMode(dpy, RRMode(mode));
  }
}

// Disabled CRTCs are recorded as well, with mode 0, so that restoreScreen() switches them off
// again if they were turned on meanwhile.
ScreenState captureScreen(Display* dpy) {
  ScreenState s;
  std::tie(s.width, s.height) = screenSize(dpy);
  s.mmWidth = DisplayWidthMM(dpy, DefaultScreen(dpy));
  s.mmHeight = DisplayHeightMM(dpy, DefaultScreen(dpy));
  s.primaryOutput = XRRGetOutputPrimary(dpy, DefaultRootWindow(dpy));
  Resources r(dpy);
  if (!r.res) return s;
  for (int i = 0; i < r.res->ncrtc; ++i) {
    XRRCrtcInfo* ci = XRRGetCrtcInfo(dpy, r.res, r.res->crtcs[i]);
    if (!ci) continue;
    ScreenState::Crtc c;
    c.id = r.res->crtcs[i], c.mode = ci->mode, c.x = ci->x, c.y = ci->y, c.rotation = ci->rotation;
    for (int o = 0; o < ci->noutput; ++o) c.outputs.push_back(ci->outputs[o]);
    s.crtcs.push_back(std::move(c));
    XRRFreeCrtcInfo(ci);
  }
  return s;
}

// Mode 0 switches the CRTC off; the protocol then wants no outputs, so those passed are dropped.
// The request's status is not returned: callers learn the outcome from a Trap or from crtcShows().
void setCrtc(Display* dpy, XRRScreenResources* res, std::uint64_t crtc, std::uint64_t mode, int x, int y,
             int rotation, const std::vector<std::uint64_t>& outputs) {
  std::vector<RROutput> outs(outputs.begin(), outputs.end());
  XRRSetCrtcConfig(dpy, res, RRCrtc(crtc), CurrentTime, x, y, RRMode(mode),
                   Rotation(mode ? rotation : RR_Rotate_0), mode ? outs.data() : nullptr,
                   mode ? int(outs.size()) : 0);
}

// Puts the screen back as recorded: CRTCs first (on a screen large enough for both the current
// and the recorded layout), then the recorded size and primary output.
void restoreScreen(Display* dpy, const ScreenState& s) {
  Resources r(dpy);
  if (!r.res) return;
  // The server refuses a screen that does not contain every active CRTC. With 1920 x 1080 recorded
  // and a CRTC now showing 2560 x 1440 at the origin, the screen must hold 2560 x 1440 until that
  // CRTC is off.
  int needW = s.width, needH = s.height;
  for (int i = 0; i < r.res->ncrtc; ++i) {
    if (XRRCrtcInfo* ci = XRRGetCrtcInfo(dpy, r.res, r.res->crtcs[i])) {
      if (ci->mode)
        needW = std::max(needW, ci->x + int(ci->width)), needH = std::max(needH, ci->y + int(ci->height));
      XRRFreeCrtcInfo(ci);
    }
  }
  growScreenTo(dpy, needW, needH);
  // Switch off what must move or change, then set each recorded CRTC.
  for (const auto& c : s.crtcs) setCrtc(dpy, r.res, c.id, 0, 0, 0, RR_Rotate_0, {});
  // By now all recorded CRTCs are off, so an output can go back to its old CRTC without another
  // still holding it.
  for (const auto& c : s.crtcs)
    if (c.mode) setCrtc(dpy, r.res, c.id, c.mode, c.x, c.y, c.rotation, c.outputs);
  setScreenSize(dpy, s.width, s.height, s.mmWidth, s.mmHeight);
  XRRSetOutputPrimary(dpy, DefaultRootWindow(dpy), RROutput(s.primaryOutput));
}

// What one of our displays needs from the server. Callers fill it by position and most fields are
// plain integers, so a change in their order would compile and mix up the values.
struct Shape {
  std::uint64_t crtc = 0, output = 0, mode = 0;
  int width = 0, height = 0, mmWidth = 0, mmHeight = 0;
  // Another display still runs (a new one is made before the old one ends): the screen may
  // grow but not shrink, so the older display keeps its whole area until it ends.
  bool onlyGrow = false;
};

bool crtcShows(Display* dpy, const Shape& shape) {
  Resources r(dpy);
  if (!r.res) return false;
  bool shows = false;
  if (XRRCrtcInfo* ci = XRRGetCrtcInfo(dpy, r.res, RRCrtc(shape.crtc))) {
    // Judges by what the server reports now, not by how the request was answered: our mode, at the
    // origin.
    shows = ci->mode == shape.mode && ci->x == 0 && ci->y == 0;
    XRRFreeCrtcInfo(ci);
  }
  return shows;
}

// A copy of a CRTC's settings, so that mirror() can go on using the list while it reconfigures the
// CRTCs.
struct OtherCrtc {
  RRCrtc id;
  RRMode mode;
  int x, y, width, height;
  Rotation rotation;
  std::vector<std::uint64_t> outputs;
};

std::vector<OtherCrtc> otherActiveCrtcs(Display* dpy, XRRScreenResources* res, std::uint64_t ours) {
  std::vector<OtherCrtc> out;
  for (int i = 0; i < res->ncrtc; ++i) {
    if (res->crtcs[i] == RRCrtc(ours)) continue;
    if (XRRCrtcInfo* ci = XRRGetCrtcInfo(dpy, res, res->crtcs[i])) {
      if (ci->mode) {
        OtherCrtc c{res->crtcs[i], ci->mode, ci->x, ci->y, int(ci->width), int(ci->height), ci->rotation, {}};
        for (int o = 0; o < ci->noutput; ++o) c.outputs.push_back(ci->outputs[o]);
        out.push_back(std::move(c));
      }
      XRRFreeCrtcInfo(ci);
    }
  }
  return out;
}

// Puts the mode on the CRTC at the origin, then fits the screen to it where nothing else would be
// cut off. The screen must grow first, since a CRTC reaching beyond it is refused.
bool selectMode(Display* dpy, const Shape& shape) {
  Trap trap(dpy);
  growScreenTo(dpy, shape.width, shape.height);
  Resources r(dpy);
  if (!r.res) return false;
  setCrtc(dpy, r.res, shape.crtc, shape.mode, 0, 0, RR_Rotate_0, {shape.output});
  bool othersFit = true;
  // Another CRTC at x = 1920 that is 1280 wide ends at 3200, so beside a shape 2560 wide the
  // screen keeps its size.
  for (const auto& c : otherActiveCrtcs(dpy, r.res, shape.crtc))
    othersFit = othersFit && c.x + c.width <= shape.width && c.y + c.height <= shape.height;
  if (othersFit && !shape.onlyGrow)
    setScreenSize(dpy, shape.width, shape.height, shape.mmWidth, shape.mmHeight);
  XRRSetOutputPrimary(dpy, DefaultRootWindow(dpy), RROutput(shape.output));
  // Syncs so that late errors are counted inside this call. The count itself is not used: a
  // refused resize or primary output does not matter to the caller if the mode is shown.
  trap.failed();
  return crtcShows(dpy, shape);
}

// Brings every other active CRTC to the origin, where it shows the same pixels as ours. For a
// shape of 2560 x 1440, a 1920 x 1080 CRTC at (2560, 0) moves to (0, 0) in its own mode, while one
// of 3840 x 2160 cannot fit and is switched off.
bool mirror(Display* dpy, const Shape& shape) {
  Trap trap(dpy);
  Resources r(dpy);
  if (!r.res) return false;
  for (const auto& c : otherActiveCrtcs(dpy, r.res, shape.crtc)) {
    if (c.x == 0 && c.y == 0 && c.width <= shape.width && c.height <= shape.height)
      continue;  // mirrors already
    if (c.width <= shape.width && c.height <= shape.height)
      setCrtc(dpy, r.res, c.id, c.mode, 0, 0, c.rotation, c.outputs);
    else
      setCrtc(dpy, r.res, c.id, 0, 0, 0, RR_Rotate_0, {});
  }
  // All active CRTCs are meant to lie within the shape by now, so the screen may shrink to it
  // unless an older display still needs more.
  if (shape.onlyGrow)
    growScreenTo(dpy, shape.width, shape.height);
  else
    setScreenSize(dpy, shape.width, shape.height, shape.mmWidth, shape.mmHeight);
  return !trap.failed();
}

// The first recorded mode is the one to show. A host without modes gives mode 0, which setCrtc()
// treats as off.
Shape shapeOf(const ScreenState::Host& h) {
  return {h.crtc, h.output, h.modes.empty() ? 0 : h.modes.front(), h.width, h.height, h.mmWidth, h.mmHeight};
}

// Drops the monitors of ours that no running host claims.
void removeStrayMonitors(Display* dpy, const std::set<std::uint32_t>& claimed) {
  int count = 0;
  // False asks for inactive monitors as well, so a stray one is found even when it shows nothing.
  XRRMonitorInfo* monitors = XRRGetMonitors(dpy, DefaultRootWindow(dpy), False, &count);
  if (!monitors) return;
  for (int i = 0; i < count; ++i) {
    char* name = XGetAtomName(dpy, monitors[i].name);
    auto number = ourMonitorNumber(name);
    if (name) XFree(name);
    if (number && !claimed.count(*number)) XRRDeleteMonitor(dpy, DefaultRootWindow(dpy), monitors[i].name);
  }
  XRRFreeMonitors(monitors);
}

// With the state file locked: ends the hosts that no longer run (and the one ending now, when
// `ending` is given) and puts the screen back as the remaining hosts need it. Answers the
// hosts still running.
std::vector<ScreenState::Host> reconcile(Display* dpy, const ScreenStateFile& file,
                                         std::optional<std::uint32_t> ending) {
  Trap trap(dpy);
  bool unreadable = false;
  auto state = file.read(&unreadable);
  // Moved aside, not deleted: its content stays available, and the next write starts a new file.
  if (unreadable) rename(file.path().c_str(), (file.path() + ".unreadable").c_str());
  // Without a record the old layout is unknown, so only monitors recognisable by name can be
  // removed.
  if (!state) {
    removeStrayMonitors(dpy, {});
    trap.failed();
    return {};
  }
  std::vector<ScreenState::Host> live, ended;
  for (const auto& h : state->hosts) {
    // The pid must match as well, so that a caller can end its own entry but not that of another
    // process with the same serial.
    const bool endsNow = ending && h.serial == *ending && h.pid == getpid();
    (endsNow || !ScreenStateFile::isRunning(h.pid, h.startTime) ? ended : live).push_back(h);
  }
  for (const auto& h : ended) deleteMonitor(dpy, h.serial);
  if (live.empty()) {
    restoreScreen(dpy, *state);
    // The file goes only after the server has carried out the restore; if this process is killed
    // before that, the next host still finds the record and repeats it.
    XSync(dpy, False);
    file.remove();
  } else if (!ended.empty()) {
    // The newest display that still runs shows on the outputs; the screen is as large as the
    // largest running display, so each keeps its area.
    Shape newest = shapeOf(live.back());
    newest.onlyGrow = live.size() > 1;
    selectMode(dpy, newest);
    mirror(dpy, newest);
    if (newest.onlyGrow) {
      int w = 0, h = 0;
      for (const auto& host : live) w = std::max(w, host.width), h = std::max(h, host.height);
      auto [cw, ch] = screenSize(dpy);
      // Shrinks only: with the screen at 3840 x 2160 and 2560 x 1440 the largest need left, it
      // becomes 2560 x 1440. min() keeps a side that is already smaller from growing.
      if (cw > w || ch > h) setScreenSize(dpy, std::min(cw, w), std::min(ch, h));
    }
    // Only the host list changes; the recorded screen stays the one from before the first display,
    // for the last host to restore.
    state->hosts = live;
    file.write(*state);
  }
  // Comes after the CRTC was given another mode or restored, as the server does not delete a mode
  // in use.
  for (const auto& h : ended) deleteModes(dpy, h.output, h.modes);
  std::set<std::uint32_t> claimed;
  for (const auto& h : live) claimed.insert(h.serial);
  removeStrayMonitors(dpy, claimed);
  // Waits until the server has done all this before the caller releases the lock, and settles its
  // errors so that they are not charged to the next Trap.
  trap.failed();
  return live;
}

// Builds timings from fixed blanking. For 1920 x 1080 at 60 Hz the totals are 2080 x 1110, and the
// dot clock is 2080 * 1110 * 60 = 138,528,000 Hz.
RRMode createMode(Display* dpy, const std::string& name, unsigned w, unsigned h, double rate) {
  XRRModeInfo info{};
  info.width = w, info.height = h;
  info.hSyncStart = w + 48, info.hSyncEnd = w + 80, info.hTotal = w + 160;
  info.vSyncStart = h + 3, info.vSyncEnd = h + 8, info.vTotal = h + 30;
  info.dotClock = static_cast<unsigned long>(double(info.hTotal) * info.vTotal * rate);
  std::string n = name;
  info.name = n.data();
  info.nameLength = unsigned(n.size());
  return XRRCreateMode(dpy, DefaultRootWindow(dpy), &info);
}

std::string hex8(std::uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

}  // namespace

// ourMonitorNumber() parses this exact form; a change here must be made there too, or our own
// monitors are no longer recognised.
std::string VorlanVirtualDisplay::monitorName(std::uint32_t serial) { return "VORLAN-" + hex8(serial); }

VorlanVirtualDisplay::Millimetres VorlanVirtualDisplay::sizeInMillimetres(unsigned pixelWidth,
                                                                          unsigned pixelHeight, bool hiDPI) {
  const double scale = hiDPI ? 2.0 : 1.0;
  const double pointWidth = pixelWidth / scale, pointHeight = pixelHeight / scale;
  if (!(pointWidth > 0) || !(pointHeight > 0)) return {};
  // About 110 points per inch, but never wider than 600 mm. 1920 x 1080 without HiDPI takes 25.4 /
  // 110 and gives about 443 x 249 mm; 3840 x 2160 takes 600 / 3840 and gives 600 x 337.5 mm.
  const double perPoint = std::min(600.0 / pointWidth, 25.4 / 110.0);
  return {pointWidth * perPoint, pointHeight * perPoint};
}

std::vector<VorlanVirtualDisplay::Mode> VorlanVirtualDisplay::modes(unsigned pixelWidth, unsigned pixelHeight,
                                                                    bool hiDPI) {
  // The full size must come first, since modeIDs_.front() is used as the requested mode. HiDPI
  // adds the half size: 3840 x 2160 also offers 1920 x 1080.
  std::vector<Mode> out{{pixelWidth, pixelHeight, 60}};
  if (hiDPI) out.push_back({pixelWidth / 2, pixelHeight / 2, 60});
  return out;
}

bool VorlanVirtualDisplay::isSupported() {
  Display* dpy = openDisplay({});
  if (!dpy) return false;
  bool usable = false;
  {
    Resources r(dpy);
    for (int i = 0; r.res && i < r.res->noutput && !usable; ++i) {
      if (XRROutputInfo* oi = XRRGetOutputInfo(dpy, r.res, r.res->outputs[i])) {
        // The same condition by which create() picks its output: connected and driven by a CRTC.
        usable = oi->connection == RR_Connected && oi->crtc != None;
        XRRFreeOutputInfo(oi);
      }
    }
  }
  XCloseDisplay(dpy);
  return usable;
}

bool VorlanVirtualDisplay::cleanUpStale(const std::string& displayName, std::string* error) {
  Display* dpy = openDisplay(displayName);
  if (!dpy) {
    if (error) *error = "no X server with RandR 1.5";
    return false;
  }
  // Uses the name Xlib resolved, so that an empty argument and the display's explicit name lead to
  // the same state file.
  auto file = ScreenStateFile::lock(DisplayString(dpy), error);
  if (file) reconcile(dpy, *file, std::nullopt);
  XCloseDisplay(dpy);
  return file.has_value();
}

std::unique_ptr<VorlanVirtualDisplay> VorlanVirtualDisplay::create(const std::string& name,
                                                                   std::uint32_t serial, unsigned pixelWidth,
                                                                   unsigned pixelHeight, bool hiDPI,
                                                                   std::string* error) {
  auto fail = [error](const std::string& why) -> std::unique_ptr<VorlanVirtualDisplay> {
    if (error) *error = why;
    return nullptr;
  };
  // With HiDPI the size is halved, and a side of 1 would give a mode with a side of 0.
  if (pixelWidth < 2 || pixelHeight < 2) return fail("the size must be at least 2 x 2");
  if ((serial >> 16) != kVendor) return fail("the serial must carry the vendor number 564C");
  Display* dpy = openDisplay({});
  if (!dpy) return fail("no X server with RandR 1.5");
  std::unique_ptr<VorlanVirtualDisplay> self(new VorlanVirtualDisplay());
  self->display_ = dpy;
  self->displayName_ = DisplayString(dpy);
  self->serial_ = serial;
  self->width_ = pixelWidth, self->height_ = pixelHeight;
  auto mm = sizeInMillimetres(pixelWidth, pixelHeight, hiDPI);
  self->mmWidth_ = std::max(1, int(mm.width + 0.5));
  self->mmHeight_ = std::max(1, int(mm.height + 0.5));
  // Clearing display_ makes the destructor's invalidate() return at once, so it does not try to
  // undo a display that was not set up or is undone already.
  auto abandon = [&](const std::string& why) {
    XCloseDisplay(self->display_);
    self->display_ = nullptr;
    return fail(why);
  };

  int minW, minH, maxW, maxH;
  if (!XRRGetScreenSizeRange(dpy, DefaultRootWindow(dpy), &minW, &minH, &maxW, &maxH))
    return abandon("the screen size range is unknown");
  if (int(pixelWidth) > maxW || int(pixelHeight) > maxH)
    return abandon("the screen can be at most " + std::to_string(maxW) + " x " + std::to_string(maxH));

  std::string lockError;
  // Held until create() returns, so two hosts starting together do not both capture the screen or
  // pick an output in the middle of the other's changes.
  auto file = ScreenStateFile::lock(self->displayName_, &lockError);
  if (!file) return abandon(lockError);
  // Dead hosts are cleared first; otherwise the layout they left behind could be captured below as
  // the original one.
  auto live = reconcile(dpy, *file, std::nullopt);
  for (const auto& h : live)
    if (h.serial == serial) return abandon("a display with this serial runs already");

  // The main output: the primary one when it shows a picture, else the first that does.
  {
    Resources r(dpy);
    if (!r.res) return abandon("no screen resources");
    const RROutput primary = XRRGetOutputPrimary(dpy, DefaultRootWindow(dpy));
    // The first pass looks at the primary output alone, the second at all of them in the server's
    // order.
    for (int pass = 0; pass < 2 && !self->output_; ++pass) {
      for (int i = 0; i < r.res->noutput && !self->output_; ++i) {
        if (pass == 0 && r.res->outputs[i] != primary) continue;
        if (XRROutputInfo* oi = XRRGetOutputInfo(dpy, r.res, r.res->outputs[i])) {
          if (oi->connection == RR_Connected && oi->crtc != None)
            self->output_ = r.res->outputs[i], self->crtc_ = oi->crtc;
          XRRFreeOutputInfo(oi);
        }
      }
    }
  }
  if (!self->output_) return abandon("no output shows a picture");

  // A state is left here when other hosts still run. Its recorded screen is kept, because the
  // current one already shows their changes.
  auto state = file->read();
  if (!state) {
    state = captureScreen(dpy);
    state->hosts.clear();
  }
  Trap trap(dpy);
  for (const auto& m : modes(pixelWidth, pixelHeight, hiDPI)) {
    // The serial and size keep names apart, as the server refuses a second mode with the same
    // name: a serial of 564C0001 gives "<name>-564C0001-2560x1440".
    const std::string modeName =
        name + "-" + hex8(serial) + "-" + std::to_string(m.width) + "x" + std::to_string(m.height);
    RRMode mode = createMode(dpy, modeName, m.width, m.height, m.refreshRate);
    if (mode) {
      XRRAddOutputMode(dpy, RROutput(self->output_), mode);
      self->modeIDs_.push_back(mode);
    }
  }
  // Nothing is recorded yet, so the modes made so far are removed here and not by reconcile().
  if (trap.failed() || self->modeIDs_.empty()) {
    deleteModes(dpy, self->output_, self->modeIDs_);
    XSync(dpy, False);
    return abandon("the output refused the modes");
  }
  ScreenState::Host host;
  host.pid = getpid();
  host.startTime = ScreenStateFile::startTimeOf(getpid());
  host.serial = serial;
  host.width = int(pixelWidth), host.height = int(pixelHeight);
  host.mmWidth = self->mmWidth_, host.mmHeight = self->mmHeight_;
  host.output = self->output_, host.crtc = self->crtc_;
  host.modes = self->modeIDs_;
  // Appended last, because reconcile() takes the end of the list for the newest display.
  state->hosts.push_back(host);
  // Written before the monitor is set: if the process is killed from here on, the next host finds
  // the entry and undoes it.
  if (!file->write(*state)) {
    deleteModes(dpy, self->output_, self->modeIDs_);
    XSync(dpy, False);
    return abandon("cannot write " + file->path());
  }

  // Has no outputs of its own: it is a named area at the origin, which selectRequestedMode() later
  // fills with a picture.
  XRRMonitorInfo* monitor = XRRAllocateMonitor(dpy, 0);
  monitor->name = XInternAtom(dpy, monitorName(serial).c_str(), False);
  monitor->primary = True;
  monitor->automatic = False;
  monitor->x = 0, monitor->y = 0;
  monitor->width = int(pixelWidth), monitor->height = int(pixelHeight);
  monitor->mwidth = self->mmWidth_, monitor->mheight = self->mmHeight_;
  XRRSetMonitor(dpy, DefaultRootWindow(dpy), monitor);
  XRRFreeMonitors(monitor);
  if (trap.failed()) {
    // The recorded entry makes the undo complete.
    reconcile(dpy, *file, serial);
    // reconcile() has deleted these modes already.
    self->modeIDs_.clear();
    return abandon("the server refused the monitor");
  }
  // The event base is what drainOutputEvents() needs to recognise RandR events; the selection
  // below makes the server send them for output changes.
  int errorBase = 0;
  XRRQueryExtension(dpy, &self->eventBase_, &errorBase);
  XRRSelectInput(dpy, DefaultRootWindow(dpy), RROutputChangeNotifyMask);
  XFlush(dpy);
  return self;
}

VorlanVirtualDisplay::~VorlanVirtualDisplay() { invalidate(); }

// May be called repeatedly; after the first call there is no connection and nothing happens. If
// the lock cannot be had, the entry stays in the file and a later reconcile() ends it once this
// process is gone.
void VorlanVirtualDisplay::invalidate() {
  if (!display_) return;
  if (auto file = ScreenStateFile::lock(displayName_)) reconcile(display_, *file, serial_);
  XCloseDisplay(display_);
  display_ = nullptr;
}

bool VorlanVirtualDisplay::isOnlineAndActive() const {
  if (!display_) return false;
  int count = 0;
  bool found = false;
  // True limits the list to active monitors, so finding ours also shows that it is in use.
  if (XRRMonitorInfo* monitors = XRRGetMonitors(display_, DefaultRootWindow(display_), True, &count)) {
    for (int i = 0; i < count && !found; ++i) {
      char* name = XGetAtomName(display_, monitors[i].name);
      found = ourMonitorNumber(name) == serial_ && monitors[i].width > 0 && monitors[i].height > 0;
      if (name) XFree(name);
    }
    XRRFreeMonitors(monitors);
  }
  return found;
}

namespace {

// Whether a display of another running host exists beside this one.
bool anotherDisplayRuns(const std::string& displayName, std::uint32_t serial) {
  // The lock is held for this one look only. It must not be called while this process holds a
  // ScreenStateFile for the same display, as the second lock would wait for the first.
  auto file = ScreenStateFile::lock(displayName);
  auto state = file ? file->read() : std::nullopt;
  if (!state) return false;
  for (const auto& h : state->hosts)
    if (h.serial != serial && ScreenStateFile::isRunning(h.pid, h.startTime)) return true;
  return false;
}

}  // namespace

bool VorlanVirtualDisplay::selectRequestedMode() {
  if (!display_ || modeIDs_.empty()) return false;
  return selectMode(display_, {crtc_, output_, modeIDs_.front(), int(width_), int(height_), mmWidth_,
                               mmHeight_, anotherDisplayRuns(displayName_, serial_)});
}

bool VorlanVirtualDisplay::showsRequestedMode() const {
  if (!display_ || modeIDs_.empty()) return false;
  auto [w, h] = screenSize(display_);
  // Alone, the screen must match our size exactly. Beside another display selectRequestedMode()
  // only grows it, so a 3840 x 2160 screen is then right for a 2560 x 1440 display.
  const bool sized = anotherDisplayRuns(displayName_, serial_) ? w >= int(width_) && h >= int(height_)
                                                               : w == int(width_) && h == int(height_);
  return sized && crtcShows(display_, {crtc_, output_, modeIDs_.front(), int(width_), int(height_), 0, 0});
}

bool VorlanVirtualDisplay::mirrorOtherDisplays() {
  if (!display_ || modeIDs_.empty()) return false;
  return mirror(display_, {crtc_, output_, modeIDs_.front(), int(width_), int(height_), mmWidth_, mmHeight_,
                           anotherDisplayRuns(displayName_, serial_)});
}

// For waiting on, followed by drainOutputEvents(). Events that an earlier request already read
// into Xlib's queue do not make it readable.
int VorlanVirtualDisplay::eventFd() const { return display_ ? ConnectionNumber(display_) : -1; }

// Empties the event queue and answers whether another output now shows something that
// mirrorOtherDisplays() would move or switch off.
bool VorlanVirtualDisplay::drainOutputEvents() {
  if (!display_) return false;
  bool added = false;
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type != eventBase_ + RRNotify) continue;
    auto* notify = reinterpret_cast<XRRNotifyEvent*>(&event);
    if (notify->subtype != RRNotify_OutputChange) continue;
    auto* change = reinterpret_cast<XRROutputChangeNotifyEvent*>(&event);
    // Our own mode changes cause events for this output and call for no mirroring.
    if (change->output == RROutput(output_)) continue;
    // A newly connected output, or one that was given a CRTC, and is not at our origin yet.
    if (change->connection == RR_Connected && change->crtc != None) {
      Resources r(display_);
      if (!r.res) continue;
      if (XRRCrtcInfo* ci = XRRGetCrtcInfo(display_, r.res, change->crtc)) {
        // The opposite of the test by which mirror() leaves a CRTC alone, so the events caused by
        // mirroring do not ask for it again.
        if (ci->mode &&
            (ci->x != 0 || ci->y != 0 || int(ci->width) > int(width_) || int(ci->height) > int(height_)))
          added = true;
        XRRFreeCrtcInfo(ci);
      }
    }
  }
  return added;
}

}  // namespace vorlan::platform

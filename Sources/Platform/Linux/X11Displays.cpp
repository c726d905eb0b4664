/*
 * Reads outputs and monitors through RandR into one State and answers the public queries from a
 * cached copy of it. read() decides whether the copy still holds, query() builds a new one, and
 * readMonitors() serves the cheaper check in between. A watcher thread on the second connection
 * drops the copy when a RandR event arrives, then runs the listeners. queryMutex_ covers the copy
 * and the query connection, listenerMutex_ the listener table, and callMutex_ a running round of
 * listeners. The destructor wakes the watcher through a pipe and joins it before closing the pipe.
 */
#include "Platform/Linux/X11Displays.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorlan::platform {

namespace {

double rotationDegrees(Rotation r) {
  // The low four bits hold the rotation; the bits above them are reflections, which would
  // otherwise keep a mirrored output from matching a case.
  switch (r & 0xf) {
    case RR_Rotate_90:
      return 90;
    case RR_Rotate_180:
      return 180;
    case RR_Rotate_270:
      return 270;
    default:
      return 0;
  }
}

struct Edid {
  std::uint16_t vendor = 0;
  std::string name;
};

// Manufacturer number (bytes 8 and 9, big-endian) and the monitor-name descriptor (0xFC).
Edid readEdid(Display* dpy, RROutput output) {
  Edid edid;
  Atom edidAtom = XInternAtom(dpy, RR_PROPERTY_RANDR_EDID, True);
  if (edidAtom == None) return edid;
  unsigned char* data = nullptr;
  Atom type;
  int format;
  unsigned long items = 0, after = 0;
  // The length counts 32-bit units, so 64 asks for up to 256 bytes: the 128-byte base block used
  // below and one extension block.
  if (XRRGetOutputProperty(dpy, output, edidAtom, 0, 64, False, False, AnyPropertyType, &type, &format,
                           &items, &after, &data) != Success)
    return edid;
  if (data && format == 8 && items >= 128) {
    edid.vendor = std::uint16_t((data[8] << 8) | data[9]);
    // Four 18-byte descriptors start at 54, 72, 90 and 108; the next would start at 126, where the
    // extension count and the checksum are.
    for (int block = 54; block + 18 <= 126; block += 18) {
      const unsigned char* d = data + block;
      if (d[0] == 0 && d[1] == 0 && d[3] == 0xFC) {
        std::string name(reinterpret_cast<const char*>(d + 5), 13);
        // A name shorter than 13 bytes ends with a line feed and is padded with spaces.
        auto end = name.find_first_of("\n\r");
        if (end != std::string::npos) name.resize(end);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\0')) name.pop_back();
        edid.name = name;
      }
    }
  }
  if (data) XFree(data);
  return edid;
}

}  // namespace

std::optional<std::uint32_t> X11Displays::virtualDisplayID(const std::string& name) {
  static const std::string prefix = "VORLAN-";
  if (name.size() != prefix.size() + 8 || name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : name.substr(prefix.size())) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else
      return std::nullopt;
    // Each digit shifts the earlier ones up by four bits: 564C0003 passes through 0x5, 0x56 and
    // 0x564 and ends as 0x564C0003, whose upper half is then compared with the vendor.
    value = (value << 4) | std::uint32_t(digit);
  }
  if ((value >> 16) != kVirtualDisplayVendor) return std::nullopt;
  return value;
}

std::shared_ptr<X11Displays> X11Displays::open(const std::string& displayName) {
  auto query = X11Connection::open(displayName);
  auto watch = X11Connection::open(displayName);
  if (!query || !watch) return nullptr;
  int eventBase, errorBase, major = 0, minor = 0;
  // XRRGetMonitors needs RandR 1.5, so 1.4 is refused while 1.5 and 2.0 pass.
  if (!XRRQueryExtension(query->display(), &eventBase, &errorBase) ||
      !XRRQueryVersion(query->display(), &major, &minor) || major < 1 || (major == 1 && minor < 5))
    return nullptr;
  return std::shared_ptr<X11Displays>(new X11Displays(std::move(query), std::move(watch)));
}

X11Displays::X11Displays(std::unique_ptr<X11Connection> query, std::unique_ptr<X11Connection> watch)
    : query_(std::move(query)), watch_(std::move(watch)) {
  if (pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) wakePipe_[0] = wakePipe_[1] = -1;
  XRRSelectInput(watch_->display(), watch_->root(),
                 RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask |
                     RROutputPropertyNotifyMask | RRResourceChangeNotifyMask);
  XFlush(watch_->display());
  watcher_ = std::thread([this] { watchLoop(); });
}

X11Displays::~X11Displays() {
  if (wakePipe_[1] >= 0) {
    char c = 1;
    (void)!write(wakePipe_[1], &c, 1);
  }
  // The thread uses both the pipe and watch_, so it must have ended before the descriptors are
  // closed and the members destroyed.
  if (watcher_.joinable()) watcher_.join();
  for (int fd : wakePipe_)
    if (fd >= 0) close(fd);
}

void X11Displays::watchLoop() {
  pthread_setname_np(pthread_self(), "vorlan.displays");
  Display* dpy = watch_->display();
  int eventBase = 0, errorBase = 0;
  XRRQueryExtension(dpy, &eventBase, &errorBase);
  for (;;) {
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    // Xlib may already hold events it has read from the socket; poll() would not see those and
    // could sleep on them.
    if (XPending(dpy) == 0) {
      int n = poll(fds, wakePipe_[0] >= 0 ? 2 : 1, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN) || (fds[0].revents & (POLLERR | POLLHUP))) return;
    }
    bool changed = false;
    while (XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      if (event.type == eventBase + RRScreenChangeNotify) XRRUpdateConfiguration(&event);
      if (event.type == eventBase + RRScreenChangeNotify || event.type == eventBase + RRNotify)
        changed = true;
    }
    if (!changed) continue;
    {
      // Dropped before the listeners run, so that a listener that reads the displays gets the new
      // state.
      std::lock_guard lock(queryMutex_);
      cache_.reset();
    }
    std::lock_guard calling(callMutex_);
    std::map<int, std::function<void()>> listeners;
    {
      std::lock_guard lock(listenerMutex_);
      // The listeners run from a copy without listenerMutex_, so they may add or remove listeners
      // themselves; one added during the round is first called in the next.
      listeners = listeners_;
    }
    for (auto& [token, listener] : listeners) {
      {
        std::lock_guard lock(listenerMutex_);
        if (!listeners_.count(token)) continue;
      }
      listener();
    }
  }
}

int X11Displays::addChangeListener(std::function<void()> listener) {
  std::lock_guard lock(listenerMutex_);
  int token = nextToken_++;
  listeners_[token] = std::move(listener);
  return token;
}

void X11Displays::removeChangeListener(int token) {
  {
    std::lock_guard lock(listenerMutex_);
    listeners_.erase(token);
  }
  // Wait for a round of listeners in progress (re-entrant when called from a listener).
  std::lock_guard calling(callMutex_);
}

X11Displays::State X11Displays::read() const {
  std::lock_guard lock(queryMutex_);
  const auto now = std::chrono::steady_clock::now();
  // Under a second old, the copy is returned without asking the server. After that it is kept if
  // the monitors still match, and cachedAt_ moves on either way, so the next check is a second
  // off.
  if (!cache_ || now - cachedAt_ >= kCacheLifetime) {
    if (!cache_ || !monitorsAsQueried()) cache_ = query();  // a failed query is not kept
    cachedAt_ = now;
  }
  return cache_ ? *cache_ : State{};
}

std::optional<std::vector<X11Displays::Monitor>> X11Displays::readMonitors() const {
  X11Connection::keepErrorsNonFatal();
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(query_->display(), query_->root(), True, &count);
  if (!monitors) return std::nullopt;
  std::vector<Monitor> out;
  for (int i = 0; i < count; ++i)
    out.push_back({monitors[i].name, monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height,
                   monitors[i].primary != 0});
  XRRFreeMonitors(monitors);
  return out;
}

bool X11Displays::monitorsAsQueried() const {
  auto monitors = readMonitors();
  // Order counts in this comparison, so the same monitors listed in another order also lead to a
  // new query.
  return monitors && *monitors == queriedMonitors_;
}

int X11Displays::serverQueries() const {
  std::lock_guard lock(queryMutex_);
  return queries_;
}

std::optional<X11Displays::State> X11Displays::query() const {
  ++queries_;
  State state;
  Display* dpy = query_->display();
  Window root = query_->root();
  X11Connection::ErrorTrap trap(*query_);
  // The Current variant returns what the server already knows and does not make it probe the
  // outputs again, which can be slow.
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root);
  if (!res) return std::nullopt;
  const RROutput primary = XRRGetOutputPrimary(dpy, root);
  std::uint32_t primaryID = 0, firstActive = 0;
  for (int i = 0; i < res->noutput; ++i) {
    XRROutputInfo* oi = XRRGetOutputInfo(dpy, res, res->outputs[i]);
    if (!oi) continue;
    if (oi->connection == RR_Connected) {
      DisplayInfo info;
      info.id = std::uint32_t(res->outputs[i]);
      Edid edid = readEdid(dpy, res->outputs[i]);
      info.vendor = edid.vendor;
      info.name = !edid.name.empty() ? edid.name : std::string(oi->name, size_t(oi->nameLen));
      // A connected output without a CRTC is still listed; only one with a mode and a size is
      // marked active here.
      if (oi->crtc) {
        if (XRRCrtcInfo* ci = XRRGetCrtcInfo(dpy, res, oi->crtc)) {
          if (ci->mode != None && ci->width > 0 && ci->height > 0) {
            info.active = true;
            info.x = ci->x, info.y = ci->y, info.width = ci->width, info.height = ci->height;
            info.pixelWidth = int(ci->width), info.pixelHeight = int(ci->height);
            info.rotation = rotationDegrees(ci->rotation);
          }
          XRRFreeCrtcInfo(ci);
        }
      }
      if (info.active && !firstActive) firstActive = info.id;
      if (res->outputs[i] == primary && info.active) primaryID = info.id;
      state.displays.push_back(std::move(info));
    }
    XRRFreeOutputInfo(oi);
  }
  XRRFreeScreenResources(res);

  std::uint32_t virtualPrimary = 0;
  // None read counts as none there: the next check then reads the server's again.
  const auto monitors = readMonitors().value_or(std::vector<Monitor>{});
  for (const auto& m : monitors) {
    char* atomName = XGetAtomName(dpy, m.name);
    auto id = atomName ? virtualDisplayID(atomName) : std::nullopt;
    if (atomName) XFree(atomName);
    if (!id) continue;
    DisplayInfo info;
    info.id = *id;
    info.name = "Matched display";
    info.vendor = kVirtualDisplayVendor;
    info.active = m.width > 0 && m.height > 0;
    info.x = m.x, info.y = m.y;
    info.width = m.width, info.height = m.height;
    info.pixelWidth = m.width, info.pixelHeight = m.height;
    if (m.primary && info.active) virtualPrimary = info.id;
    state.displays.push_back(std::move(info));
  }
  // A virtual monitor marked primary wins over the primary output, and with neither the first
  // active output is taken. Virtual monitors do not count towards firstActive, so with nothing but
  // non-primary virtual ones mainID is 0.
  state.mainID = virtualPrimary ? virtualPrimary : primaryID ? primaryID : firstActive;
  // An error on the way, such as for an output that has just vanished, discards the whole state
  // instead of returning part of it. queriedMonitors_ is stored only on success, so it belongs to
  // the state that gets cached.
  if (trap.errorCode() != 0) return std::nullopt;
  queriedMonitors_ = monitors;
  return state;
}

std::vector<std::uint32_t> X11Displays::onlineDisplayIDs() const {
  std::vector<std::uint32_t> ids;
  for (const auto& d : read().displays) ids.push_back(d.id);
  return ids;
}

std::optional<DisplayInfo> X11Displays::display(std::uint32_t id) const {
  for (auto& d : read().displays)
    if (d.id == id) return d;
  return std::nullopt;
}

std::uint32_t X11Displays::mainDisplayID() const { return read().mainID; }

}  // namespace vorlan::platform

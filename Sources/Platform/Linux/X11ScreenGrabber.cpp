#include "Platform/Linux/X11ScreenGrabber.h"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace vorlan::platform {

namespace {

constexpr int kMaxCursorSide = 256;

bool isLocalDisplay(Display* dpy) {
  // Shared memory only works with a server on this machine.
  const char* name = DisplayString(dpy);
  return name && (name[0] == ':' || std::strncmp(name, "unix:", 5) == 0);
}

std::string latin1ToUtf8(const unsigned char* s, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n && s[i]; ++i) {
    if (s[i] < 0x80) {
      out.push_back(char(s[i]));
    } else {
      out.push_back(char(0xC0 | (s[i] >> 6)));
      out.push_back(char(0x80 | (s[i] & 0x3F)));
    }
  }
  return out;
}

struct FreeReply {
  void operator()(void* p) const { std::free(p); }
};

// The reply to `cookie`, or none when the server answered with an error (freed here).
template <typename Reply, typename Cookie>
std::unique_ptr<Reply, FreeReply> takeReply(xcb_connection_t* c,
                                            Reply* (*read)(xcb_connection_t*, Cookie, xcb_generic_error_t**),
                                            Cookie cookie) {
  xcb_generic_error_t* error = nullptr;
  std::unique_ptr<Reply, FreeReply> reply(read(c, cookie, &error));
  std::free(error);
  return reply;
}

}  // namespace

struct X11ScreenGrabber::Impl {
  std::unique_ptr<X11Connection> connection;
  Display* dpy = nullptr;
  // Plain round trips (the window stack, the pointer) from other threads go over a connection
  // of their own: their replies would otherwise wake the thread waiting on `dpy` for change
  // reports, and hold its lock meanwhile. `dpy` itself when no second connection could be had.
  std::unique_ptr<X11Connection> queryConnection;
  Display* queries = nullptr;
  Window root = 0;
  Visual* visual = nullptr;
  int depth = 0;
  int damageEvent = 0, damageError = 0;
  int fixesEvent = 0, fixesError = 0;
  int randrEvent = -1;
  bool randr = false;
  bool screenSaver = false;
  bool dpms = false;
  Damage damage = 0;
  int rootWidth = 0, rootHeight = 0;
  bool firstDamage = true;  // or the whole screen is to be reported again (a new size)
  int wakeFd = -1;          // readable: the running or next waitForChange() ends at once
  bool damageNotified = false;
  // What the change reports since takeDamage() last looked cover: each report carries the
  // area it added, so the damage need not be asked for (a round trip on every frame).
  std::vector<PixelRect> damaged;
  bool cursorChanged = true;
  bool changeNotified = false;  // any of the above since waitForChange() last looked
  std::shared_ptr<const CursorImage> cursor;
  std::unique_ptr<GrabBuffer> scratch;
  Atom netClientListStacking = 0, netWmName = 0, utf8String = 0, netWmPid = 0;

  void drainEvents() {
    while (XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      if (event.type == damageEvent + XDamageNotify) {
        const auto& area = reinterpret_cast<const XDamageNotifyEvent*>(&event)->area;
        noteDamage({area.x, area.y, area.width, area.height});
        damageNotified = changeNotified = true;
      } else if (event.type == fixesEvent + XFixesCursorNotify) {
        cursorChanged = changeNotified = true;
      } else if (randr && event.type == randrEvent + RRScreenChangeNotify) {
        XRRUpdateConfiguration(&event);
        auto* e = reinterpret_cast<XRRScreenChangeNotifyEvent*>(&event);
        rootWidth = e->width, rootHeight = e->height;
        firstDamage = damageNotified = changeNotified = true;
      }
    }
  }

  // Many small reports (text drawn glyph by glyph) are kept as their bounding box once there
  // are more than kMaxDamageRects.
  static constexpr std::size_t kMaxDamageRects = 256;
  void noteDamage(const PixelRect& r) {
    if (r.empty()) return;
    if (damaged.size() < kMaxDamageRects) {
      damaged.push_back(r);
      return;
    }
    PixelRect box = r;
    for (const auto& d : damaged) box = box.united(d);
    damaged.assign(1, box);
  }

  // For calls on `dpy` from threads other than the waiting one: any reply they wait for, and
  // XPending itself, reads what the server sent so far off the socket, change reports
  // included, and a waiter in poll() then sleeps on. The server does not report a repaint of
  // an area already damaged again, so the report must reach the waiter: a change now noted
  // ends its wait (or the next one).
  void drainAndWakeWaiter() {
    drainEvents();
    if (changeNotified && wakeFd >= 0) (void)eventfd_write(wakeFd, 1);
  }

  // A wake-up for a change already taken must not end the next wait early. (Stopping and new
  // settings, the other reasons for a wake-up, are looked at before every wait.)
  void clearWake() {
    eventfd_t count;
    if (wakeFd >= 0) (void)eventfd_read(wakeFd, &count);
  }

  // A window's title from its _NET_WM_NAME (UTF-8) or else its WM_NAME (Latin-1, UTF-8 or
  // compound text), as read for it.
  std::optional<std::string> titleFrom(xcb_get_property_reply_t* utf8Name, xcb_get_property_reply_t* name) {
    auto bytes = [](xcb_get_property_reply_t* r) {
      return std::pair{static_cast<const unsigned char*>(xcb_get_property_value(r)),
                       std::size_t(xcb_get_property_value_length(r))};
    };
    if (utf8Name && utf8Name->type == utf8String && utf8Name->format == 8) {
      auto [p, n] = bytes(utf8Name);
      return std::string(reinterpret_cast<const char*>(p), n);
    }
    if (!name || name->format != 8 || name->type == XCB_NONE) return std::nullopt;
    auto [p, n] = bytes(name);
    if (name->type == XA_STRING) return latin1ToUtf8(p, n);
    if (name->type == utf8String) return std::string(reinterpret_cast<const char*>(p), n);
    XTextProperty prop{const_cast<unsigned char*>(p), name->type, 8, n};
    char** list = nullptr;
    int count = 0;
    std::optional<std::string> out;
    if (Xutf8TextPropertyToTextList(queries, &prop, &list, &count) == Success && count > 0 && list)
      out = list[0];
    if (list) XFreeStringList(list);
    return out;
  }
};

namespace {

// ThreadSanitizer follows mmap and munmap but not shmat and shmdt, and the X server's writes
// into a segment are invisible to it. A segment attached where a thread stack or an earlier
// mapping used to be would keep what the sanitizer recorded of those addresses, and our first
// read of pixels the server wrote would be checked against accesses of threads long gone. In
// sanitizer builds the range is therefore taken with mmap first and the segment attached over
// it, so the sanitizer starts the range afresh as this thread's memory; on detach the range is
// replaced by an anonymous mapping and unmapped, so the sanitizer forgets it again. Our own
// accesses to the segment stay checked.
void* attachSegment(int shmid, [[maybe_unused]] size_t bytes) {
#if defined(__SANITIZE_THREAD__)
  void* range = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (range == MAP_FAILED) return nullptr;
  void* at = shmat(shmid, range, SHM_REMAP);
  if (at == reinterpret_cast<void*>(-1)) {
    munmap(range, bytes);
    return nullptr;
  }
  return at;
#else
  void* at = shmat(shmid, nullptr, 0);
  return at == reinterpret_cast<void*>(-1) ? nullptr : at;
#endif
}

void detachSegment(void* at, [[maybe_unused]] size_t bytes) {
#if defined(__SANITIZE_THREAD__)
  // Replaced in place, so no other mapping can land in the range before it is unmapped.
  if (mmap(at, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) !=
      MAP_FAILED) {
    munmap(at, bytes);
    return;
  }
#endif
  shmdt(at);
}

// Shared memory the server writes into directly.
class ShmBuffer final : public GrabBuffer {
 public:
  static std::unique_ptr<ShmBuffer> create(std::recursive_mutex& mutex, X11ScreenGrabber::Impl& impl,
                                           int width, int height) {
    std::unique_ptr<ShmBuffer> b(new ShmBuffer(mutex, impl));
    b->image_ = XShmCreateImage(impl.dpy, impl.visual, unsigned(impl.depth), ZPixmap, nullptr, &b->info_,
                                unsigned(width), unsigned(height));
    if (!b->image_ || b->image_->bits_per_pixel != 32) return nullptr;
    const size_t bytes = size_t(b->image_->bytes_per_line) * size_t(height);
    b->info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (b->info_.shmid < 0) return nullptr;
    b->info_.shmaddr = static_cast<char*>(attachSegment(b->info_.shmid, bytes));
    if (!b->info_.shmaddr) {
      shmctl(b->info_.shmid, IPC_RMID, nullptr);
      return nullptr;
    }
    b->bytes_ = bytes;
    b->image_->data = b->info_.shmaddr;
    b->info_.readOnly = False;
    X11Connection::ErrorTrap trap(*impl.connection);
    const bool attached = XShmAttach(impl.dpy, &b->info_) && trap.errorCode() == 0;
    shmctl(b->info_.shmid, IPC_RMID, nullptr);  // freed once both sides let go
    if (!attached) return nullptr;
    b->attached_ = true;
    return b;
  }
  ~ShmBuffer() override {
    if (attached_) {
      std::lock_guard lock(mutex_);
      XShmDetach(impl_.dpy, &info_);
      XSync(impl_.dpy, False);
    }
    if (image_) {
      image_->data = nullptr;
      XDestroyImage(image_);
    }
    if (info_.shmaddr) detachSegment(info_.shmaddr, bytes_);
  }
  std::uint8_t* data() override { return reinterpret_cast<std::uint8_t*>(image_->data); }
  int stride() const override { return image_->bytes_per_line; }
  int width() const override { return image_->width; }
  int height() const override { return image_->height; }
  XImage* image() { return image_; }

 private:
  ShmBuffer(std::recursive_mutex& mutex, X11ScreenGrabber::Impl& impl) : mutex_(mutex), impl_(impl) {}
  std::recursive_mutex& mutex_;
  X11ScreenGrabber::Impl& impl_;
  XShmSegmentInfo info_{};
  XImage* image_ = nullptr;
  size_t bytes_ = 0;
  bool attached_ = false;
};

class HeapBuffer final : public GrabBuffer {
 public:
  HeapBuffer(int width, int height)
      : width_(width), height_(height), stride_(width * 4), pixels_(size_t(width) * 4 * size_t(height)) {}
  std::uint8_t* data() override { return pixels_.data(); }
  int stride() const override { return stride_; }
  int width() const override { return width_; }
  int height() const override { return height_; }

 private:
  int width_, height_, stride_;
  std::vector<std::uint8_t> pixels_;
};

void copyRows(const std::uint8_t* src, int srcStride, GrabBuffer& into, int x, int y, int width, int height) {
  for (int row = 0; row < height; ++row)
    std::memcpy(into.data() + size_t(y + row) * into.stride() + size_t(x) * 4, src + size_t(row) * srcStride,
                size_t(width) * 4);
}

}  // namespace

std::shared_ptr<X11ScreenGrabber> X11ScreenGrabber::open(const std::string& displayName) {
  auto impl = std::make_unique<Impl>();
  impl->connection = X11Connection::open(displayName);
  if (!impl->connection) return nullptr;
  Display* dpy = impl->dpy = impl->connection->display();
  impl->root = impl->connection->root();
  impl->queryConnection = X11Connection::open(displayName);
  impl->queries = impl->queryConnection ? impl->queryConnection->display() : dpy;
  const int screen = DefaultScreen(dpy);
  impl->visual = DefaultVisual(dpy, screen);
  impl->depth = DefaultDepth(dpy, screen);
  impl->rootWidth = DisplayWidth(dpy, screen);
  impl->rootHeight = DisplayHeight(dpy, screen);

  // B G R X in memory: a 24- or 32-bit true-colour visual, 32 bits per pixel, least
  // significant byte first.
  int formats = 0;
  bool bpp32 = false;
  if (XPixmapFormatValues* pf = XListPixmapFormats(dpy, &formats)) {
    for (int i = 0; i < formats; ++i)
      if (pf[i].depth == impl->depth && pf[i].bits_per_pixel == 32) bpp32 = true;
    XFree(pf);
  }
  if (!bpp32 || impl->visual->red_mask != 0xff0000 || impl->visual->green_mask != 0xff00 ||
      impl->visual->blue_mask != 0xff || ImageByteOrder(dpy) != LSBFirst)
    return nullptr;

  int major = 0, minor = 0;
  if (!XDamageQueryExtension(dpy, &impl->damageEvent, &impl->damageError) ||
      !XFixesQueryExtension(dpy, &impl->fixesEvent, &impl->fixesError) ||
      !XFixesQueryVersion(dpy, &major, &minor) || major < 2)
    return nullptr;
  int randrError = 0;
  impl->randr = XRRQueryExtension(dpy, &impl->randrEvent, &randrError);
  int ssEvent = 0, ssError = 0;
  impl->screenSaver = XScreenSaverQueryExtension(dpy, &ssEvent, &ssError);
  int dpmsEvent = 0, dpmsError = 0;
  impl->dpms = DPMSQueryExtension(dpy, &dpmsEvent, &dpmsError) && DPMSCapable(dpy);

  // Every request that adds to the damage is reported with the area it adds, so that a waiter
  // sees when a burst of drawing is over and what it covered.
  impl->damage = XDamageCreate(dpy, impl->root, XDamageReportDeltaRectangles);
  XFixesSelectCursorInput(dpy, impl->root, XFixesDisplayCursorNotifyMask);
  if (impl->randr) XRRSelectInput(dpy, impl->root, RRScreenChangeNotifyMask);
  impl->netClientListStacking = XInternAtom(dpy, "_NET_CLIENT_LIST_STACKING", False);
  impl->netWmName = XInternAtom(dpy, "_NET_WM_NAME", False);
  impl->utf8String = XInternAtom(dpy, "UTF8_STRING", False);
  impl->netWmPid = XInternAtom(dpy, "_NET_WM_PID", False);

  int shmMajor = 0, shmMinor = 0;
  Bool pixmaps = False;
  const bool shm = isLocalDisplay(dpy) && XShmQueryVersion(dpy, &shmMajor, &shmMinor, &pixmaps);
  XSync(dpy, False);
  impl->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  auto grabber = std::shared_ptr<X11ScreenGrabber>(new X11ScreenGrabber(std::move(impl)));
  if (shm) {
    // Servers that refuse to attach (another user's, a container's) make us fall back.
    auto probe = ShmBuffer::create(grabber->mutex_, *grabber->impl_, 16, 16);
    grabber->shm_ = probe != nullptr;
  }
  return grabber;
}

X11ScreenGrabber::X11ScreenGrabber(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11ScreenGrabber::~X11ScreenGrabber() {
  impl_->scratch.reset();
  if (impl_->damage) XDamageDestroy(impl_->dpy, impl_->damage);
  if (impl_->wakeFd >= 0) ::close(impl_->wakeFd);
}

PixelRect X11ScreenGrabber::screenBounds() {
  std::lock_guard lock(mutex_);
  impl_->drainEvents();
  return {0, 0, impl_->rootWidth, impl_->rootHeight};
}

std::unique_ptr<GrabBuffer> X11ScreenGrabber::allocateBuffer(int width, int height) {
  if (width < 1 || height < 1 || width > 16384 || height > 16384) return nullptr;
  if (shm_) {
    std::lock_guard lock(mutex_);
    if (auto b = ShmBuffer::create(mutex_, *impl_, width, height)) return b;
  }
  return std::make_unique<HeapBuffer>(width, height);
}

bool X11ScreenGrabber::grab(GrabBuffer& into, const PixelRect& area, int intoX, int intoY) {
  if (area.empty() || intoX < 0 || intoY < 0 || intoX + area.width > into.width() ||
      intoY + area.height > into.height())
    return false;
  std::lock_guard lock(mutex_);
  Impl& d = *impl_;
  d.drainEvents();
  if (area.x < 0 || area.y < 0 || area.right() > d.rootWidth || area.bottom() > d.rootHeight) return false;

  auto* shmInto = dynamic_cast<ShmBuffer*>(&into);
  if (shm_ && shmInto && intoX == 0 && area.width == into.width()) {
    // Rows of the full width lie one after another in the segment: the server writes them
    // in place.
    XImage header = *shmInto->image();
    header.height = area.height;
    header.data = shmInto->image()->data + size_t(intoY) * size_t(header.bytes_per_line);
    return XShmGetImage(d.dpy, d.root, &header, area.x, area.y, AllPlanes);
  }
  if (shm_) {
    const size_t needed = size_t(area.width) * 4 * size_t(area.height);
    auto* scratch = dynamic_cast<ShmBuffer*>(d.scratch.get());
    if (!scratch || size_t(scratch->stride()) * size_t(scratch->height()) < needed) {
      d.scratch.reset();
      // Room for this area and any narrower one of the same height; grows by rows as needed.
      const int side = std::max(area.width, 256);
      const int rows = int((needed + size_t(side) * 4 - 1) / (size_t(side) * 4));
      d.scratch = ShmBuffer::create(mutex_, d, side, std::max(rows, 256));
      scratch = dynamic_cast<ShmBuffer*>(d.scratch.get());
    }
    if (scratch) {
      XImage header = *scratch->image();
      header.width = area.width;
      header.height = area.height;
      header.bytes_per_line = area.width * 4;
      if (!XShmGetImage(d.dpy, d.root, &header, area.x, area.y, AllPlanes)) return false;
      copyRows(reinterpret_cast<std::uint8_t*>(header.data), header.bytes_per_line, into, intoX, intoY,
               area.width, area.height);
      return true;
    }
  }
  XImage* image = XGetImage(d.dpy, d.root, area.x, area.y, unsigned(area.width), unsigned(area.height),
                            AllPlanes, ZPixmap);
  if (!image) return false;
  const bool ok = image->bits_per_pixel == 32;
  if (ok)
    copyRows(reinterpret_cast<std::uint8_t*>(image->data), image->bytes_per_line, into, intoX, intoY,
             area.width, area.height);
  XDestroyImage(image);
  return ok;
}

std::vector<PixelRect> X11ScreenGrabber::takeDamage() {
  std::lock_guard lock(mutex_);
  Impl& d = *impl_;
  d.drainEvents();
  if (!d.damageNotified && !d.firstDamage) return {};
  // Drawing from here on is reported anew. The request leaves with the grab that follows (one
  // write, one wake-up of the server), so drawing until then is in that grab, within an area
  // reported here. Reports still on their way cover areas cleared here: they come with the
  // next call, whose grab then takes those areas once more.
  XDamageSubtract(d.dpy, d.damage, None, None);
  std::vector<PixelRect> out = std::move(d.damaged);
  d.damaged.clear();
  if (d.firstDamage) out.assign(1, PixelRect{0, 0, d.rootWidth, d.rootHeight});
  d.firstDamage = false;
  d.damageNotified = false;
  d.changeNotified = false;  // seen here: no reason to wake a waiter for it
  d.clearWake();
  return out;
}

X11ScreenGrabber::QueryLock::QueryLock(X11ScreenGrabber& grabber)
    : grabber_(grabber), query_(grabber.queryMutex_), main_(grabber.mutex_, std::defer_lock) {
  if (grabber.impl_->queries == grabber.impl_->dpy) main_.lock();
}

X11ScreenGrabber::QueryLock::~QueryLock() {
  if (main_.owns_lock()) grabber_.impl_->drainAndWakeWaiter();
}

std::optional<std::pair<int, int>> X11ScreenGrabber::pointerPosition() {
  QueryLock lock(*this);
  Window rootReturn, child;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(impl_->queries, impl_->root, &rootReturn, &child, &rx, &ry, &wx, &wy, &mask))
    return std::nullopt;
  return std::pair{rx, ry};
}

std::shared_ptr<const CursorImage> X11ScreenGrabber::cursorImage() {
  std::lock_guard lock(mutex_);
  Impl& d = *impl_;
  d.drainAndWakeWaiter();
  if (d.cursor && !d.cursorChanged) return d.cursor;
  d.cursorChanged = false;
  XFixesCursorImage* image = XFixesGetCursorImage(d.dpy);
  d.drainAndWakeWaiter();  // what came in before the reply
  if (!image) return d.cursor = nullptr;
  auto out = std::make_shared<CursorImage>();
  out->width = std::min<int>(image->width, kMaxCursorSide);
  out->height = std::min<int>(image->height, kMaxCursorSide);
  out->hotX = image->xhot;
  out->hotY = image->yhot;
  out->serial = image->cursor_serial;
  out->pixels.resize(size_t(out->width) * size_t(out->height));
  for (int y = 0; y < out->height; ++y)
    for (int x = 0; x < out->width; ++x)
      out->pixels[size_t(y) * out->width + x] = std::uint32_t(image->pixels[size_t(y) * image->width + x]);
  XFree(image);
  d.cursor = out;
  return out;
}

std::vector<WindowInfo> X11ScreenGrabber::windows() {
  QueryLock lock(*this);
  Impl& d = *impl_;
  xcb_connection_t* c = XGetXCBConnection(d.queries);
  std::vector<xcb_window_t> stack;
  if (auto list = takeReply(c, xcb_get_property_reply,
                            xcb_get_property(c, 0, d.root, d.netClientListStacking, XA_WINDOW, 0, 4096));
      list && list->type == XA_WINDOW && list->format == 32) {
    auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(list.get()));
    stack.assign(ids, ids + xcb_get_property_value_length(list.get()) / 4);
  }
  if (stack.empty()) {
    if (auto tree = takeReply(c, xcb_query_tree_reply, xcb_query_tree(c, d.root))) {
      auto* children = xcb_query_tree_children(tree.get());
      stack.assign(children, children + xcb_query_tree_children_length(tree.get()));
    }
  }
  // Every question about every window goes out before the first answer is read: one round trip
  // for the lot instead of five a window, each a wake-up of this thread.
  struct Asked {
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
    xcb_translate_coordinates_cookie_t origin;
    xcb_get_property_cookie_t utf8Name, name, pid;
  };
  std::vector<Asked> asked;
  asked.reserve(stack.size());
  for (xcb_window_t w : stack)
    asked.push_back({xcb_get_window_attributes(c, w), xcb_get_geometry(c, w),
                     xcb_translate_coordinates(c, w, d.root, 0, 0),
                     xcb_get_property(c, 0, w, d.netWmName, d.utf8String, 0, 1024),
                     xcb_get_property(c, 0, w, XA_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
                     xcb_get_property(c, 0, w, d.netWmPid, XA_CARDINAL, 0, 1)});
  std::vector<WindowInfo> out;
  for (std::size_t i = 0; i < stack.size(); ++i) {
    // An error (the window gone meanwhile) comes back as no reply; every reply is taken, used
    // or not, so none is left queued.
    auto attributes = takeReply(c, xcb_get_window_attributes_reply, asked[i].attributes);
    auto geometry = takeReply(c, xcb_get_geometry_reply, asked[i].geometry);
    auto origin = takeReply(c, xcb_translate_coordinates_reply, asked[i].origin);
    auto utf8Name = takeReply(c, xcb_get_property_reply, asked[i].utf8Name);
    auto name = takeReply(c, xcb_get_property_reply, asked[i].name);
    auto pid = takeReply(c, xcb_get_property_reply, asked[i].pid);
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE ||
        attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY || !geometry || !origin)
      continue;
    WindowInfo info;
    info.id = std::uint32_t(stack[i]);
    info.frame = {origin->dst_x, origin->dst_y, geometry->width, geometry->height};
    info.title = d.titleFrom(utf8Name.get(), name.get());
    if (pid && pid->type == XA_CARDINAL && pid->format == 32 && xcb_get_property_value_length(pid.get()) == 4)
      info.pid = std::int64_t(*static_cast<const std::uint32_t*>(xcb_get_property_value(pid.get())));
    out.push_back(std::move(info));
  }
  return out;
}

X11ScreenGrabber::Wait X11ScreenGrabber::waitForChange(int timeoutMs) {
  int fd;
  {
    std::lock_guard lock(mutex_);
    Impl& d = *impl_;
    d.drainEvents();
    if (d.changeNotified || d.firstDamage) {
      d.changeNotified = false;
      d.clearWake();
      return Wait::changed;
    }
    XFlush(d.dpy);
    fd = ConnectionNumber(d.dpy);
  }
  // Without the lock, so other callers go on; whatever arrives is read under it below (or by
  // them, who then wake this wait).
  const int wakeFd = impl_->wakeFd;
  pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  const int ready = poll(p, wakeFd >= 0 ? 2 : 1, std::max(timeoutMs, 0));
  if (ready > 0 && wakeFd >= 0 && (p[1].revents & POLLIN)) {
    eventfd_t count;
    (void)eventfd_read(wakeFd, &count);
  }
  std::lock_guard lock(mutex_);
  Impl& d = *impl_;
  d.drainEvents();
  const bool changed = d.changeNotified;
  d.changeNotified = false;
  if (changed) d.clearWake();
  return changed ? Wait::changed : Wait::timedOut;
}

void X11ScreenGrabber::interruptWait() {
  if (impl_->wakeFd >= 0) (void)eventfd_write(impl_->wakeFd, 1);
}

ScreenPowerState X11ScreenGrabber::powerState() {
  std::lock_guard lock(mutex_);
  Impl& d = *impl_;
  if (d.screenSaver) {
    XScreenSaverInfo info{};
    if (XScreenSaverQueryInfo(d.dpy, d.root, &info) && info.state == ScreenSaverOn)
      return ScreenPowerState::blank;
  }
  if (d.dpms) {
    CARD16 level = 0;
    BOOL enabled = False;
    if (DPMSInfo(d.dpy, &level, &enabled) && enabled && level != DPMSModeOn) return ScreenPowerState::blank;
  }
  return ScreenPowerState::on;
}

}  // namespace vorlan::platform

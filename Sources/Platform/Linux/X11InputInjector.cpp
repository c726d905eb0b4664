/*
 * Sends pointer motion, buttons and keys to the X server as XTEST events. key() looks for a key
 * that carries the keysym and otherwise has a spare key code bound to it, then records in pressed_
 * which code went down, so that the release goes to the same key. spares_ is filled on first need
 * and also tells keymapKeycode() which codes are already bound. Events are flushed at once, and
 * the destructor lets go of held keys and clears the bound codes.
 */
#include "Platform/Linux/X11InputInjector.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>

namespace vorlan::platform {

namespace {

constexpr size_t kMaxSpares = 8;

bool isKeypadKeysym(std::uint32_t ks) { return ks >= XK_KP_Space && ks <= XK_KP_Equal; }

}  // namespace

std::unique_ptr<X11InputInjector> X11InputInjector::open(const std::string& displayName) {
  auto connection = X11Connection::open(displayName);
  if (!connection) return nullptr;
  int eventBase, errorBase, major, minor;
  if (!XTestQueryExtension(connection->display(), &eventBase, &errorBase, &major, &minor)) return nullptr;
  return std::unique_ptr<X11InputInjector>(new X11InputInjector(std::move(connection)));
}

X11InputInjector::X11InputInjector(std::unique_ptr<X11Connection> connection)
    : connection_(std::move(connection)) {
  // Events from a client that grabs the server must not block ours.
  XTestGrabControl(connection_->display(), True);
}

X11InputInjector::~X11InputInjector() {
  Display* dpy = connection_->display();
  // Keys still down could otherwise stay pressed on the server after this client is gone.
  for (auto [keysym, keycode] : pressed_) XTestFakeKeyEvent(dpy, keycode, False, CurrentTime);
  std::vector<KeySym> empty(size_t(std::max(keysymsPerKeycode_, 1)), NoSymbol);
  for (const auto& spare : spares_)
    if (spare.keysym)
      XChangeKeyboardMapping(dpy, int(spare.keycode), std::max(keysymsPerKeycode_, 1), empty.data(), 1);
  // The server must have handled these requests before the connection is closed with its member.
  XSync(dpy, False);
}

bool X11InputInjector::movePointer(int x, int y) {
  Display* dpy = connection_->display();
  const bool ok = XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
  XFlush(dpy);
  return ok;
}

bool X11InputInjector::button(int button, bool down) {
  // X numbers the wheel as buttons too: by convention 4 and 5 scroll vertically, 6 and 7
  // horizontally.
  if (button < 1 || button > 7) return false;
  Display* dpy = connection_->display();
  const bool ok = XTestFakeButtonEvent(dpy, unsigned(button), down ? True : False, CurrentTime);
  XFlush(dpy);
  return ok;
}

unsigned X11InputInjector::keymapKeycode(std::uint32_t keysym) {
  Display* dpy = connection_->display();
  for (const auto& spare : spares_)
    if (spare.keysym == keysym) return spare.keycode;
  // Keep Xlib's copy of the keymap current when someone changed the server's.
  while (XPending(dpy) > 0) {
    XEvent event;
    XNextEvent(dpy, &event);
    if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
  }
  const KeyCode keycode = XKeysymToKeycode(dpy, KeySym(keysym));
  if (!keycode) return 0;
  // The key must type this keysym without a modifier of its own: "less" found on the comma
  // key's shifted level would type a comma. Read from the server, not from a cache.
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(dpy, keycode, 1, &per);
  const KeySym first = syms && per > 0 ? syms[0] : NoSymbol;
  if (syms) XFree(syms);
  if (first == keysym) return keycode;
  // A keypad key usually has its navigation symbol first: asked for KP_1, the key found may start
  // with KP_End and is still accepted. The state of Num Lock is not checked here.
  if (isKeypadKeysym(keysym) && isKeypadKeysym(std::uint32_t(first))) return keycode;
  if (isKeypadKeysym(keysym) && first >= XK_KP_Home && first <= XK_KP_Delete) return keycode;
  return 0;
}

unsigned X11InputInjector::bindSpare(std::uint32_t keysym) {
  Display* dpy = connection_->display();
  if (!sparesFound_) {
    sparesFound_ = true;
    int minCode = 0, maxCode = 0;
    XDisplayKeycodes(dpy, &minCode, &maxCode);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(dpy, KeyCode(minCode), maxCode - minCode + 1, &per);
    if (!map) return 0;
    keysymsPerKeycode_ = per;
    // From the top, where keyboards leave codes unused.
    for (int code = maxCode; code >= minCode && spares_.size() < kMaxSpares; --code) {
      // Each code has per entries in one flat array: with minCode 8 and per 7, code 255 starts at
      // entry 1729.
      const KeySym* syms = map + size_t(code - minCode) * per;
      if (std::all_of(syms, syms + per, [](KeySym s) { return s == NoSymbol; }))
        spares_.push_back({unsigned(code)});
    }
    XFree(map);
  }
  Spare* slot = nullptr;
  for (auto& spare : spares_) {
    bool held = false;
    for (auto [ks, kc] : pressed_) held |= kc == spare.keycode;
    if (held) continue;
    // The least recently used spare is taken. One never bound has lastUse 0 and so goes first;
    // once all are bound, the oldest loses its keysym to the new one. A spare held down is passed
    // over, as its release must still mean the same symbol.
    if (!slot || spare.lastUse < slot->lastUse) slot = &spare;
  }
  if (!slot) return 0;
  std::vector<KeySym> syms(size_t(std::max(keysymsPerKeycode_, 2)), NoSymbol);
  syms[0] = syms[1] = KeySym(keysym);  // the same symbol with and without Shift
  X11Connection::ErrorTrap trap(*connection_);
  XChangeKeyboardMapping(dpy, int(slot->keycode), int(syms.size()), syms.data(), 1);
  if (trap.errorCode() != 0) return 0;
  slot->keysym = keysym;
  slot->lastUse = ++useCounter_;
  return slot->keycode;
}

bool X11InputInjector::key(std::uint32_t keysym, bool down) {
  Display* dpy = connection_->display();
  if (keysym == 0) return false;
  unsigned keycode = 0;
  if (!down) {
    // The release uses the code recorded at the press, even if the keymap has changed since;
    // looking it up again could leave the first key down.
    auto it = pressed_.find(keysym);
    if (it != pressed_.end()) {
      keycode = it->second;
      pressed_.erase(it);
    } else {
      keycode = keymapKeycode(keysym);
    }
  } else {
    keycode = keymapKeycode(keysym);
    if (!keycode) keycode = bindSpare(keysym);
  }
  if (!keycode) return false;
  // Press and release both count as use, which keeps recently typed symbols bound longest.
  for (auto& spare : spares_)
    if (spare.keycode == keycode) spare.lastUse = ++useCounter_;
  const bool ok = XTestFakeKeyEvent(dpy, keycode, down ? True : False, CurrentTime);
  if (down && ok) pressed_[keysym] = keycode;
  XFlush(dpy);
  return ok;
}

std::optional<std::pair<double, double>> X11InputInjector::pointerPosition() {
  Window rootReturn, child;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(connection_->display(), connection_->root(), &rootReturn, &child, &rx, &ry, &wx, &wy,
                     &mask))
    return std::nullopt;
  return std::pair{double(rx), double(ry)};
}

unsigned X11InputInjector::keycodeFor(std::uint32_t keysym) {
  auto it = pressed_.find(keysym);
  if (it != pressed_.end()) return it->second;
  return keymapKeycode(keysym);
}

}  // namespace vorlan::platform

// Injected input against a real X server: a test window receives what the controller sends.

#include <gtest/gtest.h>

#include "Platform/Fake/FakeClipboard.h"
#include "Platform/Linux/X11Displays.h"
#include "Platform/Linux/X11InputInjector.h"
#include "VorlanAgent/Session/InputController.h"
#include "VorlanCore/ManualExecutor.h"

// X headers last: their macros (None, Status, Bool) would break the headers above.
#include "Tests/Integration/Media/X11TestClient.h"
#include <X11/keysym.h>

namespace vorlan {
namespace {

using testing::X11TestClient;

// The fixture feeds viewer messages to an InputController whose injector drives a real X server,
// then reads the resulting events back from a window of its own connection. The window covers the
// 1920x1080 screen and holds the keyboard focus, so both pointer and key events reach it. SetUp
// must create the window and set the focus before anything is sent. Keys and buttons that are held
// down are state of the server, not of a test, so TearDown releases them and drains what is left.
class X11Input : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(client.ok()) << "no X server";
    window = client.window(
        0, 0, 1920, 1080, 0x000000,
        KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask);
    // Key events go to the window with the focus, so without this the injected keys would not
    // reach the test window.
    XSetInputFocus(client.display(), window, RevertToParent, CurrentTime);
    // Clears events caused by the setup itself, so that the tests begin with an empty queue.
    client.drain();
    injector = std::shared_ptr<platform::X11InputInjector>(platform::X11InputInjector::open().release());
    ASSERT_TRUE(injector);
    displays = platform::X11Displays::open();
    ASSERT_TRUE(displays);
    input =
        InputController::makeDefault(injector, std::make_shared<platform::FakeClipboard>(), displays, main);
    ASSERT_TRUE(input->selectedDisplay());
    ASSERT_TRUE(input->permissionCheck());
  }
  void TearDown() override {
    // SetUp may have stopped at an ASSERT before the controller was made, hence the check. A key
    // or button left down would change what the next test receives.
    if (input) input->releaseAll();
    client.drain();
  }
  void send(const json::Value& message) { input->handle(message); }

  // The next event of one of these types at the test window.
  std::optional<XEvent> next(std::initializer_list<int> types) {
    // Events for other windows and of other types do not match, so a test names only the kinds it
    // is waiting for.
    return client.waitUntil([&](const XEvent& e) {
      if (e.xany.window != window) return false;
      for (int t : types)
        if (e.type == t) return true;
      return false;
    });
  }
  // XLookupString applies the modifiers recorded in the event, so the same key gives "a" or "A"
  // depending on Shift. Keys without text give an empty string.
  std::string typed(XEvent& e) {
    char text[16] = {};
    KeySym sym;
    int n = XLookupString(&e.xkey, text, sizeof text - 1, &sym, nullptr);
    return std::string(text, size_t(std::max(n, 0)));
  }

  X11TestClient client;
  Window window = 0;
  ManualExecutor main;
  std::shared_ptr<platform::X11InputInjector> injector;
  std::shared_ptr<platform::X11Displays> displays;
  std::shared_ptr<InputController> input;
};

TEST_F(X11Input, PointerMovesAndButtonsArriveWhereSent) {
  // Positions are fractions of the display: 0.5 * 1920 is 960 and 0.25 * 1080 is 270.
  send({{"type", "pointer"}, {"x", 0.5}, {"y", 0.25}});
  auto motion = next({MotionNotify});
  ASSERT_TRUE(motion);
  EXPECT_EQ(motion->xmotion.x_root, 960);
  EXPECT_EQ(motion->xmotion.y_root, 270);

  struct Case {
    int viewerButton;
    unsigned xButton;
  } cases[] = {{0, 1}, {1, 2}, {2, 3}};
  // Viewer buttons count from 0 and X buttons from 1, in the same order. The position is 0.25 *
  // 1920 = 480 and 0.5 * 1080 = 540.
  for (const auto& c : cases) {
    send({{"type", "pointer"}, {"kind", "down"}, {"x", 0.25}, {"y", 0.5}, {"button", c.viewerButton}});
    auto press = next({ButtonPress});
    ASSERT_TRUE(press) << c.viewerButton;
    EXPECT_EQ(press->xbutton.button, c.xButton);
    EXPECT_EQ(press->xbutton.x_root, 480);
    EXPECT_EQ(press->xbutton.y_root, 540);
    send({{"type", "pointer"}, {"kind", "up"}, {"x", 0.25}, {"y", 0.5}, {"button", c.viewerButton}});
    auto release = next({ButtonRelease});
    ASSERT_TRUE(release);
    EXPECT_EQ(release->xbutton.button, c.xButton);
  }

  // A drag: motion with the button held; the last pixel for a position of 1.
  send({{"type", "pointer"}, {"kind", "down"}, {"x", 0.1}, {"y", 0.1}});
  ASSERT_TRUE(next({ButtonPress}));
  // Scaling 1.0 would give 1920 and 1080, one past the last pixel, so the position must end up at
  // 1919 and 1079.
  send({{"type", "pointer"}, {"x", 1.0}, {"y", 1.0}});
  auto drag = next({MotionNotify});
  ASSERT_TRUE(drag);
  EXPECT_EQ(drag->xmotion.x_root, 1919);
  EXPECT_EQ(drag->xmotion.y_root, 1079);
  // The state mask shows that the server still held button 1 during the motion, which makes it a
  // drag.
  EXPECT_TRUE(drag->xmotion.state & Button1Mask);
  // Released by release-all where the pointer is.
  send({{"type", "release-all"}});
  auto release = next({ButtonRelease});
  ASSERT_TRUE(release);
  EXPECT_EQ(release->xbutton.button, 1u);
  // The message has no position, so the release must happen where the drag ended.
  EXPECT_EQ(release->xbutton.x_root, 1919);
}

TEST_F(X11Input, WheelPixelsArriveAsWheelButtons) {
  // X has no wheel events in the core protocol; a click of the wheel is a press and release of
  // button 4 to 7. One click stands for 50 pixels here, so 100 gives two clicks and -150 gives
  // three. The sign picks the button within each pair.
  struct Case {
    double deltaX, deltaY;
    unsigned button;
    int clicks;
  } cases[] = {{0, 100, 4, 2}, {0, -50, 5, 1}, {50, 0, 6, 1}, {-150, 0, 7, 3}};
  // Puts the pointer over the test window, since button events go to the window under it.
  send({{"type", "pointer"}, {"x", 0.5}, {"y", 0.5}});
  for (const auto& c : cases) {
    send({{"type", "scroll"}, {"deltaX", c.deltaX}, {"deltaY", c.deltaY}});
    for (int i = 0; i < c.clicks; ++i) {
      auto press = next({ButtonPress});
      ASSERT_TRUE(press) << c.deltaX << "," << c.deltaY;
      EXPECT_EQ(press->xbutton.button, c.button);
      ASSERT_TRUE(next({ButtonRelease}));
    }
  }
  // Waits 100 ms for any further press, because an extra click would otherwise go unnoticed until
  // a later test.
  EXPECT_FALSE(
      client.waitUntil([](const XEvent& e) { return e.type == ButtonPress; }, std::chrono::milliseconds(100)))
      << "no click more than the pixels make";
}

TEST_F(X11Input, KeysShiftedKeysAndModifiersArriveAsTyped) {
  // Builds the message and merges the modifier flags into it, so each call shows only what differs
  // from a plain key.
  auto key = [&](const char* code, bool down, json::Value mods = json::Value::object()) {
    json::Value m = {{"type", "key"}, {"code", code}, {"down", down}};
    for (auto& [k, v] : mods.items()) m[k] = v;
    send(m);
  };
  auto press = [&]() {
    auto e = next({KeyPress});
    EXPECT_TRUE(e);
    return e;
  };

  key("KeyA", true);
  auto a = press();
  ASSERT_TRUE(a);
  EXPECT_EQ(typed(*a), "a");
  key("KeyA", false);
  ASSERT_TRUE(next({KeyRelease}));

  // Shift asked for in the flags alone: the key arrives shifted.
  key("KeyA", true, {{"shift", true}});
  std::optional<XEvent> e;
  // A press of Shift may arrive before the letter, so events are skipped until the key whose
  // unshifted keysym is "a". The loop also ends when no event comes.
  do e = next({KeyPress});
  while (e && XLookupKeysym(&e->xkey, 0) != 'a');
  ASSERT_TRUE(e);
  EXPECT_EQ(typed(*e), "A");
  EXPECT_TRUE(e->xkey.state & ShiftMask);
  key("KeyA", false);
  // Drops the remaining releases, so they are not taken for events of the next step.
  client.drain();

  // Shift held through its own key, as a browser sends it.
  key("ShiftLeft", true, {{"shift", true}});
  auto shift = press();
  ASSERT_TRUE(shift);
  EXPECT_EQ(XLookupKeysym(&shift->xkey, 0), XK_Shift_L);
  // Shift is already down through its own key here, and the digit must still come out as "!".
  key("Digit1", true, {{"shift", true}});
  auto bang = press();
  ASSERT_TRUE(bang);
  EXPECT_EQ(typed(*bang), "!");
  key("Digit1", false, {{"shift", true}});
  key("ShiftLeft", false);
  client.drain();

  // Control and a letter.
  key("ControlLeft", true, {{"ctrl", true}});
  ASSERT_TRUE(press());
  key("KeyC", true, {{"ctrl", true}});
  auto c = press();
  ASSERT_TRUE(c);
  EXPECT_EQ(XLookupKeysym(&c->xkey, 0), XK_c);
  // The state holds the modifiers that were down before this press, so it proves that Control was
  // still held when C arrived.
  EXPECT_TRUE(c->xkey.state & ControlMask);
  key("KeyC", false);
  key("ControlLeft", false);
  client.drain();

  // Index 0 is the keysym without modifiers, which is why Numpad8 is expected as XK_KP_Up and not
  // as the digit.
  struct Named {
    const char* code;
    KeySym first;
  } named[] = {
      {"Enter", XK_Return},    {"Escape", XK_Escape}, {"ArrowLeft", XK_Left},     {"F5", XK_F5},
      {"Backquote", XK_grave}, {"Numpad8", XK_KP_Up}, {"IntlBackslash", XK_less}, {"MetaLeft", XK_Super_L}};
  for (const auto& n : named) {
    key(n.code, true);
    auto k = press();
    ASSERT_TRUE(k) << n.code;
    EXPECT_EQ(XLookupKeysym(&k->xkey, 0), n.first) << n.code;
    key(n.code, false);
    client.drain();
  }
}

TEST_F(X11Input, AKeysymTheKeymapLacksIsBoundToASpareKey) {
  // Guards the premise: if the keymap already had F13, the key would simply be pressed and no
  // spare key would be needed.
  ASSERT_EQ(XKeysymToKeycode(client.display(), XK_F13), 0) << "this server's keymap has no F13";
  send({{"type", "key"}, {"code", "F13"}, {"down", true}});
  auto press = next({KeyPress});
  ASSERT_TRUE(press);
  // What the server's keymap says of the pressed key now (Xlib's own copy of the map in this
  // client may lag behind the change).
  int per = 0;
  // Asks the server for the one keycode that was pressed. The entry at index 0 is its keysym
  // without modifiers, and the array has to be freed with XFree.
  KeySym* syms = XGetKeyboardMapping(client.display(), KeyCode(press->xkey.keycode), 1, &per);
  ASSERT_TRUE(syms);
  EXPECT_EQ(syms[0], XK_F13);
  XFree(syms);
  // Kept for comparison with the release: a different keycode there would leave the first key held
  // down in the server.
  const unsigned code = press->xkey.keycode;
  send({{"type", "key"}, {"code", "F13"}, {"down", false}});
  auto release = next({KeyRelease});
  ASSERT_TRUE(release);
  EXPECT_EQ(release->xkey.keycode, code) << "released on the key it went down on";
  // Held keys the controller forgets are let go of, too.
  send({{"type", "key"}, {"code", "KeyQ"}, {"down", true}});
  ASSERT_TRUE(next({KeyPress}));
  // No key-up message was sent for KeyQ, so the release below can only come from this call.
  input->releaseAll();
  auto q = next({KeyRelease});
  ASSERT_TRUE(q);
  EXPECT_EQ(XLookupKeysym(&q->xkey, 0), XK_q);
}

}  // namespace
}  // namespace vorlan

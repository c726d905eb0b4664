/*
 * Drives InputController with the JSON messages a viewer sends and checks the events, clipboard
 * writes and callbacks that come out. The fixture puts test values in place of the permission
 * check, the display check, the cursor, the clipboard and the main queue. Keys, pointer and wheel
 * messages reach the poster before handle() returns, while clipboard work waits until the test
 * runs or advances the manual executor, so both the state before and after can be checked. The key
 * table and MonotonicSequenceGate are tested on their own, without the fixture.
 */
#include "VorlanAgent/Session/InputController.h"

#include <gtest/gtest.h>

#include <set>

#include "Platform/Fake/FakeClipboard.h"
#include "VorlanCore/ManualExecutor.h"

namespace vorlan {
namespace {

using namespace std::chrono_literals;

// The left edge is at 100 rather than 0, so a mapping that forgets the display's origin gives
// wrong positions in the tests below.
SelectedDisplay display() {
  SelectedDisplay d;
  d.id = 1;
  d.bounds = {100, 0, 1000, 500};
  d.pixelWidth = 1000;
  d.pixelHeight = 500;
  d.mainDisplayID = 1;
  return d;
}

// The callbacks capture this, so a fixture must stay where it was built and not be copied or
// moved. They read permitted and displayCurrent at the time of the call, which lets a test change
// them between two messages. The controller is given a plain pointer to main; being declared last,
// input is released before main is destroyed.
struct ControllerFixture {
  ManualExecutor main;
  std::shared_ptr<platform::FakeClipboard> clipboard = std::make_shared<platform::FakeClipboard>();
  std::vector<InputEvent> posted;
  bool permitted = true;
  bool displayCurrent = true;
  int displayChanges = 0;
  std::shared_ptr<InputController> input;

  ControllerFixture() {
    InputController::Dependencies deps;
    deps.permissionCheck = [this] { return permitted; };
    deps.eventPoster = [this](const InputEvent& e) { posted.push_back(e); };
    deps.displayIsCurrent = [this](const SelectedDisplay&) { return displayCurrent; };
    // A fixed point left of the display, which no pointer message can map to, so an event at (7,
    // 8) must have taken its place from the cursor.
    deps.cursorLocation = [] { return std::optional<DisplayPoint>(DisplayPoint{7, 8}); };
    deps.clipboard = clipboard;
    deps.mainQueue = &main;
    input = std::make_shared<InputController>(deps, display());
    input->onDisplayChanged = [this] { ++displayChanges; };
  }
  // The text has to be valid JSON, because the parse result is dereferenced without a check.
  void send(const char* text) { input->handle(*json::parse(text)); }
};

InputEvent key(std::uint16_t code, bool down, std::optional<std::uint64_t> flags) {
  InputEvent e;
  e.kind = InputEvent::Kind::key;
  e.keyCode = code;
  e.keyDown = down;
  e.flags = flags;
  return e;
}

// There are 116 names but only 115 codes, since NumLock and NumpadClear both map to 71. Each code
// must have a keysym other than 0, or the key could be looked up and then not be typed.
TEST(InputKeyTable, HasTheBrowserCodesAndAKeysymForEach) {
  const auto& table = InputController::keyCodes();
  EXPECT_EQ(table.size(), 116u);
  std::set<std::uint16_t> distinct;
  std::set<std::string_view> names;
  for (const auto& [name, code] : table) {
    distinct.insert(code);
    names.insert(name);
    EXPECT_NE(InputController::keysym(code), 0u) << name;
  }
  EXPECT_EQ(distinct.size(), 115u) << "NumLock and NumpadClear share a key";
  EXPECT_EQ(names.size(), 116u);
  EXPECT_EQ(InputController::keyCode("CapsLock"), std::nullopt);
  EXPECT_EQ(InputController::keyCode("keya"), std::nullopt) << "names are exact";

  // Each row follows both steps, from name to key code and from key code to keysym: KeyA gives 0,
  // which gives 'a'. Code 0 is a real key, so an unknown name has to come back as an empty
  // optional and not as 0. Letters map to their lower-case keysym, and neighbouring keys need not
  // have neighbouring codes in order: Digit6 is 22 and Digit5 is 23.
  struct Case {
    const char* name;
    std::uint16_t code;
    std::uint32_t keysym;
  } cases[] = {
      {"KeyA", 0, 'a'},
      {"KeyB", 11, 'b'},
      {"Digit6", 22, '6'},
      {"Digit5", 23, '5'},
      {"Quote", 39, '\''},
      {"Backquote", 50, '`'},
      {"Enter", 36, 0xff0d},
      {"Escape", 53, 0xff1b},
      {"MetaLeft", 55, 0xffeb},
      {"AltRight", 61, 0xffea},
      {"ArrowUp", 126, 0xff52},
      {"PageDown", 121, 0xff56},
      {"F1", 122, 0xffbe},
      {"F13", 105, 0xffca},
      {"F20", 90, 0xffd1},
      {"NumLock", 71, 0xff7f},
      {"NumpadClear", 71, 0xff7f},
      {"Numpad8", 91, 0xffb8},
      {"NumpadComma", 95, 0xffac},
      {"IntlBackslash", 10, '<'},
      {"ContextMenu", 110, 0xff67},
      {"Delete", 117, 0xffff},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InputController::keyCode(c.name), c.code) << c.name;
    EXPECT_EQ(InputController::keysym(c.code), c.keysym) << c.name;
  }
}

// A field counts as true when it is true or the number 1; "yes" and 2 do not count. A message
// without "down" is therefore a release. With no modifier asked for, the flags are 0 and not
// absent, which tells the poster to type the key with none. An unknown, missing or non-string code
// posts nothing at all.
TEST(InputController, KeysCarryExactlyTheRequestedFlags) {
  struct Case {
    const char* message;
    std::optional<InputEvent> expected;
  } cases[] = {
      {R"({"type":"key","code":"KeyA","down":true,"meta":true})", key(0, true, eventFlags::command)},
      {R"({"type":"key","code":"KeyA","down":true,"ctrl":1,"alt":true,"shift":true})",
       key(0, true, eventFlags::control | eventFlags::option | eventFlags::shift)},
      {R"({"type":"key","code":"KeyA","down":"yes","meta":2})", key(0, false, 0)},  // neither counts
      {R"({"type":"key","code":"KeyA"})", key(0, false, 0)},
      {R"({"type":"key","code":"KeyA","down":1})", key(0, true, 0)},
      {R"({"type":"key","code":"CapsLock","down":true})", std::nullopt},
      {R"({"type":"key","code":7,"down":true})", std::nullopt},
      {R"({"type":"key","down":true})", std::nullopt},
  };
  // Each row gets a new fixture, so a key held by one row cannot affect the next.
  for (const auto& c : cases) {
    ControllerFixture f;
    f.send(c.message);
    if (!c.expected) {
      EXPECT_TRUE(f.posted.empty()) << c.message;
      continue;
    }
    ASSERT_EQ(f.posted.size(), 1u) << c.message;
    EXPECT_EQ(f.posted[0], *c.expected) << c.message;
  }
}

// ShiftLeft goes down and up again, so only KeyA (code 0) and the right button are still held.
// Keys are released before buttons. The sets are emptied on the way, which is why a second release
// posts nothing.
TEST(InputController, ReleaseAllLetsGoOfHeldKeysAndButtons) {
  ControllerFixture f;
  f.send(R"({"type":"key","code":"KeyA","down":true,"meta":true})");
  f.send(R"({"type":"key","code":"ShiftLeft","down":true,"shift":true})");
  f.send(R"({"type":"key","code":"ShiftLeft","down":false})");
  f.send(R"({"type":"pointer","kind":"down","x":0.5,"y":0.5,"button":2})");
  EXPECT_EQ(f.input->heldKeys(), (std::set<std::uint16_t>{0}));
  f.posted.clear();
  f.send(R"({"type":"release-all"})");
  ASSERT_EQ(f.posted.size(), 2u);
  EXPECT_EQ(f.posted[0], key(0, false, std::nullopt)) << "the release carries no flags";
  EXPECT_EQ(f.posted[1].mouseType, MouseEventType::rightMouseUp);
  EXPECT_EQ(f.posted[1].location, (DisplayPoint{7, 8})) << "at the current cursor location";
  EXPECT_TRUE(f.input->heldKeys().empty());
  EXPECT_TRUE(f.input->heldButtons().empty());
  f.posted.clear();
  f.input->releaseAll();
  EXPECT_TRUE(f.posted.empty());
}

TEST(InputController, PointerKindsButtonsAndDrags) {
  struct Step {
    const char* message;
    MouseEventType type;
    MouseButton button;
    std::optional<int> clickState;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"right drag",
       {{R"({"type":"pointer","kind":"down","x":0,"y":0,"button":2})", MouseEventType::rightMouseDown,
         MouseButton::right, 1},
        {R"({"type":"pointer","x":0.1,"y":0.1})", MouseEventType::rightMouseDragged, MouseButton::right, {}},
        {R"({"type":"pointer","kind":"up","x":0.1,"y":0.1,"button":2})", MouseEventType::rightMouseUp,
         MouseButton::right, 1},
        {R"({"type":"pointer","kind":"move","x":0.2,"y":0.1,"button":1})",
         MouseEventType::mouseMoved,
         MouseButton::center,
         {}}}},
      {"left wins a drag with two buttons held",
       {{R"({"type":"pointer","kind":"down","x":0,"y":0,"button":1})", MouseEventType::otherMouseDown,
         MouseButton::center, 1},
        {R"({"type":"pointer","kind":"down","x":0,"y":0})", MouseEventType::leftMouseDown, MouseButton::left,
         1},
        {R"({"type":"pointer","kind":"wiggle","x":0.3,"y":0.3,"button":1})",
         MouseEventType::leftMouseDragged,
         MouseButton::left,
         {}}}},
      {"click counts",
       {{R"({"type":"pointer","kind":"down","x":0,"y":0,"clickCount":7})", MouseEventType::leftMouseDown,
         MouseButton::left, 3},
        {R"({"type":"pointer","kind":"up","x":0,"y":0,"clickCount":0})", MouseEventType::leftMouseUp,
         MouseButton::left, 1},
        {R"({"type":"pointer","kind":"down","x":0,"y":0,"clickCount":2.5,"button":9})",
         MouseEventType::leftMouseDown, MouseButton::left, 1},
        {R"({"type":"pointer","kind":"up","x":0,"y":0,"clickCount":2})", MouseEventType::leftMouseUp,
         MouseButton::left, 2}}},
  };
  for (const auto& c : cases) {
    // The steps of a case share one fixture because a drag depends on the buttons pressed in
    // earlier steps. Clearing posted before each step leaves just that step's event to check.
    ControllerFixture f;
    for (const auto& step : c.steps) {
      f.posted.clear();
      f.send(step.message);
      ASSERT_EQ(f.posted.size(), 1u) << c.what << ": " << step.message;
      EXPECT_EQ(f.posted[0].mouseType, step.type) << c.what << ": " << step.message;
      EXPECT_EQ(f.posted[0].button, step.button) << c.what << ": " << step.message;
      EXPECT_EQ(f.posted[0].clickState, step.clickState) << c.what << ": " << step.message;
    }
  }
}

// Positions are fractions of the display. 1 lands on the last pixel, 100 + 999 = 1099, because
// 1100 would already be outside; 0.5 gives 100 + 500 = 600. A coordinate that is above 1, a
// string, a boolean or missing drops the message, so only the first two of the six are posted.
TEST(InputController, PointerPositionsMapOntoTheDisplay) {
  ControllerFixture f;
  f.send(R"({"type":"pointer","x":1,"y":1})");
  f.send(R"({"type":"pointer","x":0.5,"y":0})");
  f.send(R"({"type":"pointer","x":1.5,"y":0})");
  f.send(R"({"type":"pointer","x":"0.5","y":0})");
  f.send(R"({"type":"pointer","x":true,"y":0})");
  f.send(R"({"type":"pointer","y":0})");
  ASSERT_EQ(f.posted.size(), 2u);
  EXPECT_EQ(f.posted[0].location, (DisplayPoint{100 + 999, 499}));
  EXPECT_EQ(f.posted[1].location, (DisplayPoint{600, 0}));
}

// deltaY goes to wheel1 and deltaX to wheel2. Halves round away from zero on both sides: 2.5 gives
// 3 and -2.5 gives -3, while -0.4 gives 0. Values too large for 32 bits stop at the ends of the
// range instead of wrapping round. A delta that is not a number counts as 0, but the event is
// still posted.
TEST(InputController, WheelDeltasRoundHalfAwayAndStayInRange) {
  struct Case {
    const char* message;
    std::int32_t wheel1, wheel2;
  } cases[] = {
      {R"({"type":"scroll","deltaY":2.5})", 3, 0},
      {R"({"type":"scroll","deltaX":-2.5})", 0, -3},
      {R"({"type":"scroll","deltaX":1.4,"deltaY":-0.4})", 0, 1},
      {R"({"type":"scroll","deltaY":1e300,"deltaX":-1e300})", 2147483647, -2147483647 - 1},
      {R"({"type":"scroll","deltaY":"5"})", 0, 0},
  };
  for (const auto& c : cases) {
    ControllerFixture f;
    f.send(c.message);
    ASSERT_EQ(f.posted.size(), 1u) << c.message;
    EXPECT_EQ(f.posted[0].kind, InputEvent::Kind::scroll);
    EXPECT_EQ(f.posted[0].wheel1, c.wheel1) << c.message;
    EXPECT_EQ(f.posted[0].wheel2, c.wheel2) << c.message;
  }
}

// Permission is given back before the next messages, so each of them can be refused only for its
// own reason: no type, an unknown type, or an inactive controller.
TEST(InputController, NothingWithoutPermissionActivityOrAType) {
  ControllerFixture f;
  f.permitted = false;
  f.send(R"({"type":"key","code":"KeyA","down":true})");
  f.permitted = true;
  f.send(R"({"kind":"down","x":0,"y":0})");
  f.send(R"({"type":"unknown"})");
  f.input->setActive(false);
  f.send(R"({"type":"key","code":"KeyA","down":true})");
  EXPECT_TRUE(f.posted.empty());
}

// The display is checked when a message arrives. The first pointer message after the change
// releases what is held, makes the controller inactive and calls onDisplayChanged; the move itself
// is dropped, as its position was meant for the old display. The second move finds the controller
// inactive, so the callback is not called again.
TEST(InputController, AChangedDisplayEndsInput) {
  ControllerFixture f;
  f.send(R"({"type":"pointer","kind":"down","x":0.5,"y":0.5})");
  f.send(R"({"type":"key","code":"KeyQ","down":true})");
  f.displayCurrent = false;
  f.posted.clear();
  f.send(R"({"type":"pointer","x":0.6,"y":0.5})");
  EXPECT_FALSE(f.input->isActive());
  EXPECT_EQ(f.displayChanges, 1);
  ASSERT_EQ(f.posted.size(), 2u) << "held key and button released, the move dropped";
  EXPECT_EQ(f.posted[0], key(12, false, std::nullopt));
  EXPECT_EQ(f.posted[1].mouseType, MouseEventType::leftMouseUp);
  f.send(R"({"type":"pointer","x":0.6,"y":0.5})");
  EXPECT_EQ(f.displayChanges, 1);

  // Letting go of keys needs no position on the display, so it must work even when the display has
  // changed, and it does not end input either.
  ControllerFixture releaseOnly;
  releaseOnly.displayCurrent = false;
  releaseOnly.send(R"({"type":"release-all"})");
  EXPECT_TRUE(releaseOnly.input->isActive()) << "release-all does not look at the display";
}

// A text of exactly the limit is written; one byte more and the whole text is dropped, not cut.
// After a write, the tracker's seen count equals the clipboard's change count. Without that, the
// viewer's own text would look like a new change and be sent back to it.
TEST(InputController, ClipboardWritesUpToOneMebibyteAndSetTheBaseline) {
  for (size_t size : {InputController::kMaxClipboardBytes, InputController::kMaxClipboardBytes + 1}) {
    ControllerFixture f;
    json::Value m = {{"type", "clipboard"}, {"text", std::string(size, 'x')}};
    f.input->handle(m);
    EXPECT_EQ(f.clipboard->changeCount(), 0) << "written on the main queue, later";
    f.main.runPending();
    const bool written = size <= InputController::kMaxClipboardBytes;
    EXPECT_EQ(f.clipboard->text().has_value(), written) << size;
    if (written) {
      EXPECT_EQ(f.input->clipboardTracker().seen, f.clipboard->changeCount());
    }
    EXPECT_EQ(f.input->takeClipboardChange(), std::nullopt) << "the viewer's own text is not a change";
  }
}

// A change is a difference between the clipboard's count and the tracker's seen count, so nothing
// is reported until seen has been set. Reporting moves seen forward, which is why the second call
// after "short" returns nothing.
TEST(InputController, ClipboardChangesAreReportedOnceAndOnlyUnderTheLimit) {
  ControllerFixture f;
  f.clipboard->copyFromElsewhere("before");
  EXPECT_EQ(f.input->takeClipboardChange(), std::nullopt) << "no baseline yet";
  f.input->clipboardTracker().seen = f.clipboard->changeCount();
  EXPECT_EQ(f.input->takeClipboardChange(), std::nullopt);
  f.clipboard->copyFromElsewhere(std::string(2 * 1024 * 1024, 'y'));
  EXPECT_EQ(f.input->takeClipboardChange(), std::nullopt) << "2 MB is too large";
  f.clipboard->copyFromElsewhere("short");
  EXPECT_EQ(f.input->takeClipboardChange(), "short");
  EXPECT_EQ(f.input->takeClipboardChange(), std::nullopt);

  // The starting text tells a callback that has not run yet from one that ran with nothing.
  // readClipboard answers on the main queue, and an inactive controller still answers, with an
  // empty optional, so the caller is not left waiting.
  std::optional<std::string> read = "unset";
  f.input->readClipboard([&](std::optional<std::string> t) { read = t; });
  EXPECT_EQ(read, "unset");
  f.main.runPending();
  EXPECT_EQ(read, "short");
  f.input->setActive(false);
  f.input->readClipboard([&](std::optional<std::string> t) { read = t; });
  f.main.runPending();
  EXPECT_EQ(read, std::nullopt);
}

// The shortcut posts a key press and release on the main queue, then waits for the clipboard's
// change count to move. When it does, the answer is the new text; if it has not moved after about
// half a second, the answer is the text already there. Time is the manual executor's, so no real
// waiting is involved.
TEST(InputController, ClipboardShortcutWaitsForTheClipboard) {
  struct Case {
    const char* what;
    bool cut;
    // Empty means that the clipboard does not change at all in this case. A value must be a
    // multiple of 10 ms, because the loop below compares it for equality in steps of that size.
    std::optional<std::chrono::milliseconds> changeAfter;
    std::chrono::milliseconds answeredBy;
    std::optional<std::string> text;
  } cases[] = {
      {"copy that changes the clipboard", false, 120ms, 150ms, std::string("copied")},
      {"cut", true, 0ms, 0ms, std::string("copied")},
      {"no change: the old text after about 0.5 s", false, std::nullopt, 500ms, std::string("old")},
  };
  for (const auto& c : cases) {
    ControllerFixture f;
    f.clipboard->copyFromElsewhere("old");
    // The outer optional says whether the callback has run, the inner one is the text it was
    // given; a single optional could not tell "no answer yet" from "answered with no text".
    std::optional<std::optional<std::string>> answer;
    f.input->performClipboardShortcut(c.cut, [&](std::optional<std::string> t) { answer = t; });
    EXPECT_TRUE(f.posted.empty());
    f.main.runPending();
    ASSERT_EQ(f.posted.size(), 2u) << c.what;
    const std::uint16_t code = c.cut ? 7 : 8;
    EXPECT_EQ(f.posted[0], key(code, true, InputController::kShortcutFlags)) << c.what;
    EXPECT_EQ(f.posted[1], key(code, false, InputController::kShortcutFlags)) << c.what;
    std::chrono::milliseconds elapsed{0};
    // The 2 s limit ends the loop if no answer comes, so the test fails at the assertion below
    // instead of hanging.
    while (!answer && elapsed < 2000ms) {
      if (c.changeAfter && elapsed == *c.changeAfter) f.clipboard->copyFromElsewhere("copied");
      f.main.advance(10ms);
      elapsed += 10ms;
    }
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ(*answer, c.text) << c.what;
    // The answer may come up to 10 ms before the expected time or 60 ms after it. For the copy
    // case that means between 140 and 210 ms, which leaves room for the interval at which the
    // controller looks at the clipboard.
    EXPECT_LE(elapsed, c.answeredBy + 60ms) << c.what;
    EXPECT_GE(elapsed + 10ms, c.answeredBy) << c.what;
    // The answered text also becomes the baseline, so it is not reported a second time as a
    // clipboard change.
    EXPECT_EQ(f.input->clipboardTracker().seen, f.clipboard->changeCount()) << c.what;
  }
  // An inactive controller presses no keys but still calls back, with no text.
  ControllerFixture inactive;
  inactive.input->setActive(false);
  std::optional<std::optional<std::string>> answer;
  inactive.input->performClipboardShortcut(false, [&](std::optional<std::string> t) { answer = t; });
  inactive.main.runPending();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::nullopt);
  EXPECT_TRUE(inactive.posted.empty());
}

// A move passes only when its number is above the latest seen, so one that arrives late cannot
// pull the pointer back. Other events pass whatever their number, and they can raise latest but
// never lower it: 3 after 5 leaves it at 5, while 9 raises it, so a move numbered 9 is then
// refused. Starting at -1 lets a first move numbered 0 through.
TEST(MonotonicSequenceGate, MovesMustBeNewerOthersAlwaysPass) {
  struct Step {
    bool move;
    std::int64_t seq;
    bool accepted;
    std::int64_t latest;
  } steps[] = {
      {true, 0, true, 0},  {true, 0, false, 0}, {true, 5, true, 5},  {false, 3, true, 5},
      {true, 4, false, 5}, {false, 9, true, 9}, {true, 9, false, 9}, {true, 10, true, 10},
  };
  MonotonicSequenceGate gate;
  EXPECT_EQ(gate.latest, -1);
  for (const auto& s : steps) {
    EXPECT_EQ(gate.accept(s.move, s.seq), s.accepted) << s.seq;
    EXPECT_EQ(gate.latest, s.latest);
  }
}

}  // namespace
}  // namespace vorlan

/*
 * Feeds hand-built input events to the poster from InputController::injectingPoster and compares
 * the lines a fake injector records: pointer moves, X button numbers and X keysyms, in the order
 * they were sent. The poster keeps state from one event to the next, such as wheel pixels not yet
 * spent and modifiers held down, so order matters within a case. Most tests are tables run through
 * post(), which starts each row with a new injector and poster. The last test builds its own pair,
 * because it has to mark a key as untypable first.
 */
#include <gtest/gtest.h>

#include "Platform/Fake/FakeInputInjector.h"
#include "VorlanAgent/Session/InputController.h"

namespace vorlan {
namespace {

using Lines = std::vector<std::string>;

InputEvent mouse(MouseEventType type, MouseButton button, double x, double y) {
  InputEvent e;
  e.kind = InputEvent::Kind::mouse;
  e.mouseType = type;
  e.button = button;
  e.location = {x, y};
  return e;
}

// Absent flags and flags of 0 are different requests: absent leaves the modifiers as they are,
// while 0 asks for none, so a held modifier is lifted for the key.
InputEvent key(std::uint16_t code, bool down, std::optional<std::uint64_t> flags = std::nullopt) {
  InputEvent e;
  e.kind = InputEvent::Kind::key;
  e.keyCode = code;
  e.keyDown = down;
  e.flags = flags;
  return e;
}

// A positive vertical value scrolls up (button 4) and a positive horizontal one scrolls left
// (button 6); negative values give 5 and 7.
InputEvent scroll(std::int32_t vertical, std::int32_t horizontal) {
  InputEvent e;
  e.kind = InputEvent::Kind::scroll;
  e.wheel1 = vertical;
  e.wheel2 = horizontal;
  return e;
}

// One poster handles the whole list, so remainders and held keys carry over between the events of
// a case, but not into the next case.
Lines post(const std::vector<InputEvent>& events) {
  auto injector = std::make_shared<platform::FakeInputInjector>();
  auto poster = InputController::injectingPoster(injector);
  for (const auto& e : events) poster(e);
  return injector->events;
}

// Every button line has a move to the same place before it, so the press lands where the event
// says. Fractions are cut, not rounded: 10.9 becomes 10. The middle button is 2 and the right one
// 3, as X numbers them.
TEST(InjectingPoster, PointerEventsMoveFirstThenPressByXButtonNumber) {
  struct Case {
    const char* what;
    std::vector<InputEvent> events;
    Lines expected;
  } cases[] = {
      {"left click",
       {mouse(MouseEventType::leftMouseDown, MouseButton::left, 10.9, 20.2),
        mouse(MouseEventType::leftMouseUp, MouseButton::left, 10.9, 20.2)},
       {"move 10 20", "button 1 down", "move 10 20", "button 1 up"}},
      {"right and middle",
       {mouse(MouseEventType::rightMouseDown, MouseButton::right, 0, 0),
        mouse(MouseEventType::otherMouseUp, MouseButton::center, 0, 0)},
       {"move 0 0", "button 3 down", "move 0 0", "button 2 up"}},
      {"drag is motion",
       {mouse(MouseEventType::leftMouseDragged, MouseButton::left, 5, 5),
        mouse(MouseEventType::mouseMoved, MouseButton::left, 6, 6)},
       {"move 5 5", "move 6 6"}},
  };
  for (const auto& c : cases) EXPECT_EQ(post(c.events), c.expected) << c.what;
}

// Fifty pixels make one click here, and what is left over is kept: 20 + 20 + 20 crosses 50 once. A
// change of direction drops the remainder, so 40, -40, -10 counts as -50 and clicks down once; a
// plain sum would end at -10 and click nothing. Vertical clicks come before horizontal ones.
TEST(InjectingPoster, WheelPixelsBecomeClicksInTheirDirection) {
  struct Case {
    const char* what;
    std::vector<InputEvent> events;
    Lines expected;
  } cases[] = {
      {"one notch up", {scroll(50, 0)}, {"button 4 down", "button 4 up"}},
      {"down and right",
       {scroll(-100, -50)},
       {"button 5 down", "button 5 up", "button 5 down", "button 5 up", "button 7 down", "button 7 up"}},
      {"left", {scroll(0, 60)}, {"button 6 down", "button 6 up"}},
      {"small deltas add up",
       {scroll(20, 0), scroll(20, 0), scroll(20, 0)},
       {"button 4 down", "button 4 up"}},
      {"a turn starts afresh",
       {scroll(40, 0), scroll(-40, 0), scroll(-10, 0)},
       {"button 5 down", "button 5 up"}},
  };
  for (const auto& c : cases) EXPECT_EQ(post(c.events), c.expected) << c.what;
  // Each click is a down line and an up line, so 20 clicks make 40 lines.
  const Lines huge = post({scroll(2147483647, 0)});
  EXPECT_EQ(huge.size(), 40u) << "a runaway delta is held to 20 clicks";
}

// A requested modifier that is not held goes down before the key and up right after the key's
// down, without waiting for the key's own release; several come up in reverse order. A held
// modifier that was not requested is treated the other way round: up before the key, down again
// after it, so it is still held as before.
TEST(InjectingPoster, ModifierFlagsHoldForTheOneKeyPress) {
  struct Case {
    const char* what;
    std::vector<InputEvent> events;
    Lines expected;
  } cases[] = {
      {"shift requested, not held: pressed around the key",
       {key(18, true, eventFlags::shift), key(18, false, 0)},
       {"key 0xffe1 down", "key 0x31 down", "key 0xffe1 up", "key 0x31 up"}},
      {"shift held by its own key: nothing added",
       {key(56, true, eventFlags::shift), key(0, true, eventFlags::shift), key(0, false, eventFlags::shift),
        key(56, false, 0)},
       {"key 0xffe1 down", "key 0x61 down", "key 0x61 up", "key 0xffe1 up"}},
      {"control held but not requested: lifted for the key",
       {key(59, true, eventFlags::control), key(8, true, 0)},
       {"key 0xffe3 down", "key 0xffe3 up", "key 0x63 down", "key 0xffe3 down"}},
      {"command and option",
       {key(0, true, eventFlags::command | eventFlags::option)},
       {"key 0xffe9 down", "key 0xffeb down", "key 0x61 down", "key 0xffeb up", "key 0xffe9 up"}},
      {"no flags: keys as they are", {key(0, true), key(0, false)}, {"key 0x61 down", "key 0x61 up"}},
      {"right-hand modifiers count as held",
       {key(60, true, eventFlags::shift), key(0, true, eventFlags::shift)},
       {"key 0xffe2 down", "key 0x61 down"}},
  };
  for (const auto& c : cases) EXPECT_EQ(post(c.events), c.expected) << c.what;
}

// No line is recorded for the key itself, yet the control pressed for it must still come up, or it
// would stay held for whatever is typed next.
TEST(InjectingPoster, AKeyThatCannotBeTypedLeavesNoModifierBehind) {
  auto injector = std::make_shared<platform::FakeInputInjector>();
  injector->untypable = {0xffca};  // F13
  auto poster = InputController::injectingPoster(injector);
  poster(key(105, true, eventFlags::control));
  poster(key(105, false, 0));
  EXPECT_EQ(injector->events, (Lines{"key 0xffe3 down", "key 0xffe3 up"}));
}

}  // namespace
}  // namespace vorlan

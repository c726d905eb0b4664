/*
 * Turns decoded viewer messages into input events and moves clipboard text both ways. A message
 * passes the active, permission and display checks, becomes an InputEvent in its handler, and goes
 * through post to the event poster, which by default drives the platform injector with X buttons
 * and keysyms. The controller records held keys and buttons so that releaseAll can undo them,
 * while the poster separately tracks modifier keys and partial wheel clicks. Clipboard work goes
 * through onMain, and the last seen change count keeps text already handled from being reported as
 * new.
 */
#include "VorlanAgent/Session/InputController.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>

namespace vorlan {

namespace {

// Ten waits of 50 ms give the copy or cut shortcut about half a second to change the clipboard.
constexpr int kClipboardAttempts = 10;
constexpr auto kClipboardRetry = std::chrono::milliseconds(50);

// A boolean member: a JSON boolean, or the numbers 0 and 1.
std::optional<bool> lenientBool(const json::Value& object, std::string_view key) {
  // A number other than 0 or 1, such as 2, counts as absent rather than true.
  if (auto b = json::boolean(object, key)) return b;
  if (auto n = json::number(object, key)) {
    if (*n == 0) return false;
    if (*n == 1) return true;
  }
  return std::nullopt;
}

// Half away from zero, held to the 32-bit range so no outside number overflows.
std::int32_t roundedWheel(double v) {
  // Clamping comes before the cast because converting an out-of-range double to an integer is
  // undefined; 3e9 becomes 2147483647.
  constexpr double lo = std::numeric_limits<std::int32_t>::min(),
                   hi = std::numeric_limits<std::int32_t>::max();
  return std::int32_t(std::clamp(std::round(v), lo, hi));
}

// The numbers are the keys of kKeysyms below. A code added here without an entry there is accepted
// by handleKey but ignored by the injecting poster, since its keysym is 0.
const std::vector<std::pair<std::string_view, std::uint16_t>> kKeyCodes = {
    {"KeyA", 0},         {"KeyS", 1},          {"KeyD", 2},           {"KeyF", 3},
    {"KeyH", 4},         {"KeyG", 5},          {"KeyZ", 6},           {"KeyX", 7},
    {"KeyC", 8},         {"KeyV", 9},          {"KeyB", 11},          {"KeyQ", 12},
    {"KeyW", 13},        {"KeyE", 14},         {"KeyR", 15},          {"KeyY", 16},
    {"KeyT", 17},        {"Digit1", 18},       {"Digit2", 19},        {"Digit3", 20},
    {"Digit4", 21},      {"Digit6", 22},       {"Digit5", 23},        {"Equal", 24},
    {"Digit9", 25},      {"Digit7", 26},       {"Minus", 27},         {"Digit8", 28},
    {"Digit0", 29},      {"BracketRight", 30}, {"KeyO", 31},          {"KeyU", 32},
    {"BracketLeft", 33}, {"KeyI", 34},         {"KeyP", 35},          {"Enter", 36},
    {"KeyL", 37},        {"KeyJ", 38},         {"Quote", 39},         {"KeyK", 40},
    {"Semicolon", 41},   {"Backslash", 42},    {"Comma", 43},         {"Slash", 44},
    {"KeyN", 45},        {"KeyM", 46},         {"Period", 47},        {"Tab", 48},
    {"Space", 49},       {"Backquote", 50},    {"Backspace", 51},     {"Escape", 53},
    {"MetaRight", 54},   {"MetaLeft", 55},     {"ShiftLeft", 56},     {"AltLeft", 58},
    {"ControlLeft", 59}, {"ShiftRight", 60},   {"AltRight", 61},      {"ControlRight", 62},
    {"ArrowLeft", 123},  {"ArrowRight", 124},  {"ArrowDown", 125},    {"ArrowUp", 126},
    {"Home", 115},       {"End", 119},         {"PageUp", 116},       {"PageDown", 121},
    {"Delete", 117},     {"Insert", 114},      {"ContextMenu", 110},  {"F1", 122},
    {"F2", 120},         {"F3", 99},           {"F4", 118},           {"F5", 96},
    {"F6", 97},          {"F7", 98},           {"F8", 100},           {"F9", 101},
    {"F10", 109},        {"F11", 103},         {"F12", 111},          {"F13", 105},
    {"F14", 107},        {"F15", 113},         {"F16", 106},          {"F17", 64},
    {"F18", 79},         {"F19", 80},          {"F20", 90},           {"IntlBackslash", 10},
    {"IntlYen", 93},     {"IntlRo", 94},       {"Lang1", 104},        {"Lang2", 102},
    {"NumLock", 71},     {"NumpadClear", 71},  {"NumpadDecimal", 65}, {"NumpadMultiply", 67},
    {"NumpadAdd", 69},   {"NumpadDivide", 75}, {"NumpadEnter", 76},   {"NumpadSubtract", 78},
    {"NumpadEqual", 81}, {"Numpad0", 82},      {"Numpad1", 83},       {"Numpad2", 84},
    {"Numpad3", 85},     {"Numpad4", 86},      {"Numpad5", 87},       {"Numpad6", 88},
    {"Numpad7", 89},     {"Numpad8", 91},      {"Numpad9", 92},       {"NumpadComma", 95},
};

// What each key types unshifted on a US keyboard, as X keysyms; the window system finds
// the key that carries it in whatever layout it runs.
const std::map<std::uint16_t, std::uint32_t> kKeysyms = {
    {0, 'a'},      {1, 's'},      {2, 'd'},      {3, 'f'},      {4, 'h'},      {5, 'g'},      {6, 'z'},
    {7, 'x'},      {8, 'c'},      {9, 'v'},      {11, 'b'},     {12, 'q'},     {13, 'w'},     {14, 'e'},
    {15, 'r'},     {16, 'y'},     {17, 't'},     {18, '1'},     {19, '2'},     {20, '3'},     {21, '4'},
    {22, '6'},     {23, '5'},     {24, '='},     {25, '9'},     {26, '7'},     {27, '-'},     {28, '8'},
    {29, '0'},     {30, ']'},     {31, 'o'},     {32, 'u'},     {33, '['},     {34, 'i'},     {35, 'p'},
    {37, 'l'},     {38, 'j'},     {39, '\''},    {40, 'k'},     {41, ';'},     {42, '\\'},    {43, ','},
    {44, '/'},     {45, 'n'},     {46, 'm'},     {47, '.'},     {49, ' '},     {50, '`'},     {10, '<'},
    {93, 0x00a5},  {94, '\\'},    // IntlBackslash (less), IntlYen (yen), IntlRo (backslash)
    {36, 0xff0d},                 // Return
    {48, 0xff09},                 // Tab
    {51, 0xff08},                 // BackSpace
    {53, 0xff1b},                 // Escape
    {54, 0xffec},  {55, 0xffeb},  // Super_R, Super_L
    {56, 0xffe1},  {60, 0xffe2},  // Shift_L, Shift_R
    {58, 0xffe9},  {61, 0xffea},  // Alt_L, Alt_R
    {59, 0xffe3},  {62, 0xffe4},  // Control_L, Control_R
    {123, 0xff51}, {124, 0xff53}, {125, 0xff54}, {126, 0xff52},  // Left, Right, Down, Up
    {115, 0xff50}, {119, 0xff57}, {116, 0xff55}, {121, 0xff56},  // Home, End, Prior, Next
    {117, 0xffff}, {114, 0xff63}, {110, 0xff67},                 // Delete, Insert, Menu
    {122, 0xffbe}, {120, 0xffbf}, {99, 0xffc0},  {118, 0xffc1}, {96, 0xffc2},  {97, 0xffc3},   // F1-F6
    {98, 0xffc4},  {100, 0xffc5}, {101, 0xffc6}, {109, 0xffc7}, {103, 0xffc8}, {111, 0xffc9},  // F7-F12
    {105, 0xffca}, {107, 0xffcb}, {113, 0xffcc}, {106, 0xffcd}, {64, 0xffce},  {79, 0xffcf},   // F13-F18
    {80, 0xffd0},  {90, 0xffd1},                                                               // F19, F20
    {104, 0xff31}, {102, 0xff34},  // Hangul, Hangul_Hanja
    {71, 0xff7f},                  // Num_Lock
    {65, 0xffae},  {67, 0xffaa},  {69, 0xffab},  {75, 0xffaf},  {76, 0xff8d},  {78, 0xffad},  {81, 0xffbd},
    {82, 0xffb0},  {83, 0xffb1},  {84, 0xffb2},  {85, 0xffb3},  {86, 0xffb4},  {87, 0xffb5},  {88, 0xffb6},
    {89, 0xffb7},  {91, 0xffb8},  {92, 0xffb9},  {95, 0xffac},  // KP_0 … KP_9, KP_Separator
};

// The four modifiers a key event's flags name, with the keysyms that hold them.
struct Modifier {
  // The flag is tested against an event's flags; the keysyms must equal those kKeysyms gives for
  // the modifier keys, or held modifiers would not be recognised.
  std::uint64_t flag;
  std::uint32_t left, right;
};
constexpr std::array<Modifier, 4> kModifiers = {{
    {eventFlags::shift, 0xffe1, 0xffe2},
    {eventFlags::control, 0xffe3, 0xffe4},
    {eventFlags::option, 0xffe9, 0xffea},
    {eventFlags::command, 0xffeb, 0xffec},
}};

bool isModifierKeysym(std::uint32_t ks) {
  return std::any_of(kModifiers.begin(), kModifiers.end(),
                     [&](const Modifier& m) { return ks == m.left || ks == m.right; });
}

// Wheel pixels per click of an X wheel button (about one notch of a mouse wheel).
constexpr double kWheelStep = 50.0;
// Limits one event to 20 clicks, or 1000 pixels at 50 each, so a huge delta cannot flood the
// injector with button presses.
constexpr int kMaxClicksPerEvent = 20;

// State that must last between events. The poster's closure holds it by shared_ptr, so copies of
// that function share the same held modifiers and wheel remainders.
struct PosterState {
  std::shared_ptr<platform::InputInjector> injector;
  std::set<std::uint32_t> modifiersDown;  // modifier keysyms pressed through key events
  double remainder[2] = {0, 0};           // wheel pixels not yet a click: vertical, horizontal

  void mouse(const InputEvent& e) {
    // The pointer moves before any button changes, so a click lands at the event's location. Floor
    // rounds toward lower coordinates even below zero: -0.5 becomes -1, where a plain cast would
    // give 0.
    injector->movePointer(int(std::floor(e.location.x)), int(std::floor(e.location.y)));
    // X numbers the buttons 1 left, 2 middle, 3 right, unlike MouseButton, where right is 1 and
    // center is 2.
    const int xButton = e.button == MouseButton::left ? 1 : e.button == MouseButton::center ? 2 : 3;
    switch (e.mouseType) {
      case MouseEventType::leftMouseDown:
      case MouseEventType::rightMouseDown:
      case MouseEventType::otherMouseDown:
        injector->button(xButton, true);
        break;
      case MouseEventType::leftMouseUp:
      case MouseEventType::rightMouseUp:
      case MouseEventType::otherMouseUp:
        injector->button(xButton, false);
        break;
      default:
        break;  // moves and drags: the motion carries the held buttons
    }
  }

  // Collects pixels until they make whole 50-pixel clicks. Two events of 40 and 30 give nothing,
  // then one click with 20 left over; a following -30 drops those 20 and starts at -30.
  void wheel(int axis, std::int32_t pixels, int positiveButton, int negativeButton) {
    if (pixels == 0) return;
    double& rest = remainder[axis];
    if ((rest > 0) != (pixels > 0)) rest = 0;  // a turn of direction starts afresh
    rest += double(pixels);
    int clicks = int(std::min(std::fabs(rest) / kWheelStep, double(kMaxClicksPerEvent)));
    if (clicks == 0) return;
    // Keeps only the part below one click, with its sign. Clicks beyond the cap are dropped rather
    // than carried over: 5000 pixels give 20 clicks and leave 0.
    rest = std::fmod(rest, kWheelStep);
    const int button = pixels > 0 ? positiveButton : negativeButton;
    for (int i = 0; i < clicks; ++i) {
      // A wheel click in X is a press and release of the wheel's button.
      injector->button(button, true);
      injector->button(button, false);
    }
  }

  // Modifier keys are passed on and remembered; other keys are pressed with the modifiers their
  // flags ask for, after which the earlier modifier state is restored.
  void key(const InputEvent& e) {
    const std::uint32_t ks = InputController::keysym(e.keyCode);
    if (!ks) return;
    if (isModifierKeysym(ks)) {
      // The set changes only when the injector reports success, so it reflects what was really
      // pressed or released. The event's flags play no part for a modifier key itself.
      if (injector->key(ks, e.keyDown)) {
        if (e.keyDown)
          modifiersDown.insert(ks);
        else
          modifiersDown.erase(ks);
      }
      return;
    }
    // Make exactly the requested modifiers hold for this one key press.
    std::vector<std::pair<std::uint32_t, bool>> undo;  // keysym, was pressed by us
    // Only a press adjusts modifiers; a release goes out as it is. With Shift held and flags of 0,
    // the order is Shift up, key down, Shift down again.
    if (e.flags && e.keyDown) {
      for (const auto& m : kModifiers) {
        const bool wanted = (*e.flags & m.flag) != 0;
        // Either side satisfies a wanted modifier, so a held right Shift is not joined by a left
        // one.
        const bool held = modifiersDown.count(m.left) || modifiersDown.count(m.right);
        if (wanted && !held) {
          if (injector->key(m.left, true)) undo.push_back({m.left, true});
        } else if (!wanted && held) {
          // Both sides may be held, and each must go up for the modifier to stop applying. Only
          // successful calls enter the undo list, so nothing is restored that was not changed.
          for (std::uint32_t side : {m.left, m.right})
            if (modifiersDown.count(side) && injector->key(side, false)) undo.push_back({side, false});
        }
      }
    }
    injector->key(ks, e.keyDown);
    // Undoes the changes in reverse order, with the opposite state: what was pressed is released
    // and what was released is pressed. modifiersDown is left alone because these changes are
    // temporary.
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) injector->key(it->first, !it->second);
  }
};

}  // namespace

// With latest at 5, a move numbered 5 is refused and 6 is accepted. A button event numbered 9
// raises latest to 9, so a move numbered 8 that arrives after it is dropped; a button event
// numbered 3 still passes and never lowers latest.
bool MonotonicSequenceGate::accept(bool isMove, std::int64_t sequence) {
  if (isMove) {
    if (sequence <= latest) return false;
    latest = sequence;
    return true;
  }
  latest = std::max(latest, sequence);
  return true;
}

const std::vector<std::pair<std::string_view, std::uint16_t>>& InputController::keyCodes() {
  return kKeyCodes;
}

std::optional<std::uint16_t> InputController::keyCode(std::string_view name) {
  for (const auto& [n, code] : kKeyCodes)
    if (n == name) return code;
  return std::nullopt;
}

// Returns 0 for an unmapped code, which the poster takes as "do nothing".
std::uint32_t InputController::keysym(std::uint16_t keyCode) {
  auto it = kKeysyms.find(keyCode);
  return it == kKeysyms.end() ? 0 : it->second;
}

InputController::InputController(Dependencies dependencies, std::optional<SelectedDisplay> selectedDisplay)
    : deps_(std::move(dependencies)), selectedDisplay_(std::move(selectedDisplay)) {}

// Any of the three shared pointers may be null. Without an injector the permission check fails and
// handle drops all messages; without displays there is no selected display, so pointer messages
// are dropped. The executor is kept as a plain pointer and must outlive the controller's use of
// it.
std::shared_ptr<InputController> InputController::makeDefault(
    std::shared_ptr<platform::InputInjector> injector, std::shared_ptr<platform::Clipboard> clipboard,
    std::shared_ptr<platform::Displays> displays, Executor& mainQueue) {
  Dependencies deps;
  deps.permissionCheck = [injector] { return injector && injector->isAvailable(); };
  if (injector) deps.eventPoster = injectingPoster(injector);
  deps.displayIsCurrent = [displays](const SelectedDisplay& d) { return displays && d.isCurrent(*displays); };
  deps.cursorLocation = [injector]() -> std::optional<DisplayPoint> {
    if (!injector) return std::nullopt;
    auto p = injector->pointerPosition();
    if (!p) return std::nullopt;
    return DisplayPoint{p->first, p->second};
  };
  deps.clipboard = std::move(clipboard);
  deps.mainQueue = &mainQueue;
  std::optional<SelectedDisplay> main;
  if (displays)
    main = SelectedDisplay::snapshot(*displays, displays->mainDisplayID(), std::nullopt, std::nullopt);
  return std::make_shared<InputController>(std::move(deps), std::move(main));
}

std::function<void(const InputEvent&)> InputController::injectingPoster(
    std::shared_ptr<platform::InputInjector> injector) {
  auto state = std::make_shared<PosterState>();
  state->injector = std::move(injector);
  return [state](const InputEvent& e) {
    switch (e.kind) {
      case InputEvent::Kind::mouse:
        return state->mouse(e);
      case InputEvent::Kind::scroll:
        state->wheel(0, e.wheel1, 4, 5);  // up, down
        state->wheel(1, e.wheel2, 6, 7);  // left, right
        return;
      case InputEvent::Kind::key:
        return state->key(e);
    }
  };
}

// Does not look at active_, which lets releaseAll send its releases after the controller has been
// switched off.
void InputController::post(const InputEvent& event) const {
  if (deps_.eventPoster) deps_.eventPoster(event);
}

// Without a main queue the work runs at once in the caller, so completions can arrive before the
// calling method returns.
void InputController::onMain(std::function<void()> work) const {
  if (deps_.mainQueue)
    deps_.mainQueue->post(std::move(work));
  else
    work();
}

void InputController::handle(const json::Value& message) {
  if (!active_ || !permissionCheck()) return;
  auto type = json::string(message, "type");
  if (!type) return;
  // "release-all" skips the display check, so held input can be released even when the display is
  // no longer current.
  if (*type != "release-all" && selectedDisplay_ && deps_.displayIsCurrent &&
      !deps_.displayIsCurrent(*selectedDisplay_)) {
    // Input is switched off and everything held is released before the callback runs, so the
    // session sees a controller holding nothing. Later messages are dropped until setActive(true).
    active_ = false;
    releaseAll();
    if (onDisplayChanged) onDisplayChanged();
    return;
  }
  if (*type == "pointer") return handlePointer(message);
  if (*type == "scroll") return handleScroll(message);
  if (*type == "key") return handleKey(message);
  if (*type == "clipboard") return handleClipboard(message);
  if (*type == "release-all") return releaseAll();
}

void InputController::handlePointer(const json::Value& message) {
  if (!selectedDisplay_) return;
  auto x = json::number(message, "x"), y = json::number(message, "y");
  if (!x || !y) return;
  auto location = selectedDisplay_->point(*x, *y);
  if (!location) return;

  // The message numbers the buttons 1 middle and 2 right; anything else, or no number, means left.
  const auto buttonNumber = json::integer(message, "button");
  const MouseButton button = buttonNumber == 1   ? MouseButton::center
                             : buttonNumber == 2 ? MouseButton::right
                                                 : MouseButton::left;
  // A missing kind is a move, and so is any kind other than "down" or "up", because the branches
  // below treat the rest as motion.
  const std::string kind = json::string(message, "kind").value_or("move");

  InputEvent e;
  e.kind = InputEvent::Kind::mouse;
  e.location = *location;
  e.button = button;
  if (kind == "down" || kind == "up") {
    const bool down = kind == "down";
    // Recorded before posting, so later moves become drags and releaseAll knows what to let go.
    if (down)
      heldButtons_.insert(button);
    else
      heldButtons_.erase(button);
    switch (button) {
      case MouseButton::left:
        e.mouseType = down ? MouseEventType::leftMouseDown : MouseEventType::leftMouseUp;
        break;
      case MouseButton::right:
        e.mouseType = down ? MouseEventType::rightMouseDown : MouseEventType::rightMouseUp;
        break;
      case MouseButton::center:
        e.mouseType = down ? MouseEventType::otherMouseDown : MouseEventType::otherMouseUp;
        break;
    }
    auto clicks = json::integer(message, "clickCount");
    // Clamped while still 64 bits wide, so the narrowing is harmless: 0 becomes 1 and 7 becomes 3.
    e.clickState = int(std::clamp<std::int64_t>(clicks.value_or(1), 1, 3));
  } else if (heldButtons_.empty()) {
    e.mouseType = MouseEventType::mouseMoved;
  } else if (heldButtons_.count(MouseButton::left)) {
    // The held buttons, not the message's own button, decide the kind of drag. With several held,
    // left wins over right and right over center.
    e.mouseType = MouseEventType::leftMouseDragged, e.button = MouseButton::left;
  } else if (heldButtons_.count(MouseButton::right)) {
    e.mouseType = MouseEventType::rightMouseDragged, e.button = MouseButton::right;
  } else {
    e.mouseType = MouseEventType::otherMouseDragged, e.button = MouseButton::center;
  }
  post(e);
}

void InputController::handleScroll(const json::Value& message) {
  InputEvent e;
  e.kind = InputEvent::Kind::scroll;
  // The deltas keep their sign, and a missing one counts as 0, which the injecting poster ignores
  // on that axis. No selected display is needed, as a scroll carries no location.
  e.wheel1 = roundedWheel(json::number(message, "deltaY").value_or(0));
  e.wheel2 = roundedWheel(json::number(message, "deltaX").value_or(0));
  post(e);
}

void InputController::handleKey(const json::Value& message) {
  auto name = json::string(message, "code");
  if (!name) return;
  auto code = keyCode(*name);
  if (!code) return;
  InputEvent e;
  e.kind = InputEvent::Kind::key;
  e.keyCode = *code;
  // Comparing with true makes a missing or unusable "down" a release, so a malformed message
  // cannot leave a key pressed.
  e.keyDown = lenientBool(message, "down") == true;
  std::uint64_t flags = 0;
  if (lenientBool(message, "meta") == true) flags |= eventFlags::command;
  if (lenientBool(message, "ctrl") == true) flags |= eventFlags::control;
  if (lenientBool(message, "alt") == true) flags |= eventFlags::option;
  if (lenientBool(message, "shift") == true) flags |= eventFlags::shift;
  // Set even when 0, which asks for no modifiers at all; leaving it absent would keep whichever
  // are held.
  e.flags = flags;
  post(e);
  // A set, so repeated presses of a held key are stored once and need one release.
  if (e.keyDown)
    heldKeys_.insert(e.keyCode);
  else
    heldKeys_.erase(e.keyCode);
}

void InputController::handleClipboard(const json::Value& message) {
  auto text = json::string(message, "text");
  // The limit counts bytes, not characters; exactly 1,048,576 still passes.
  if (!text || text->size() > kMaxClipboardBytes) return;
  std::weak_ptr<InputController> weak = weak_from_this();
  onMain([weak, text = std::move(*text)] {
    auto self = weak.lock();
    // Checked again here because the controller may have been destroyed or switched off while the
    // work was queued.
    if (!self || !self->active_ || !self->deps_.clipboard) return;
    self->deps_.clipboard->setText(text);
    // So the session does not announce the viewer's own text back to it.
    self->clipboardTracker_.seen = self->deps_.clipboard->changeCount();
  });
}

// Sends a release for each recorded key, then each button. The sets are cleared only after the
// loops that walk them, and a second call sends nothing.
void InputController::releaseAll() {
  for (std::uint16_t code : heldKeys_) {
    InputEvent e;
    e.kind = InputEvent::Kind::key;
    e.keyCode = code;
    e.keyDown = false;
    post(e);
  }
  if (!heldButtons_.empty()) {
    // The injecting poster moves the pointer before each button change, so the releases use its
    // current place to avoid a jump. If that is unknown, a default point is used.
    const DisplayPoint at =
        (deps_.cursorLocation ? deps_.cursorLocation() : std::nullopt).value_or(DisplayPoint{});
    for (MouseButton button : heldButtons_) {
      InputEvent e;
      e.kind = InputEvent::Kind::mouse;
      e.button = button;
      e.location = at;
      e.mouseType = button == MouseButton::left    ? MouseEventType::leftMouseUp
                    : button == MouseButton::right ? MouseEventType::rightMouseUp
                                                   : MouseEventType::otherMouseUp;
      post(e);
    }
  }
  heldKeys_.clear();
  heldButtons_.clear();
}

// Applies the incoming size limit to outgoing text too: oversized text is reported as absent, not
// cut short.
std::optional<std::string> InputController::clipboardText() const {
  if (!deps_.clipboard) return std::nullopt;
  auto text = deps_.clipboard->text();
  if (!text || text->size() > kMaxClipboardBytes) return std::nullopt;
  return text;
}

void InputController::readClipboard(std::function<void(std::optional<std::string>)> completion) {
  std::weak_ptr<InputController> weak = weak_from_this();
  onMain([weak, completion = std::move(completion)] {
    auto self = weak.lock();
    // The completion runs even when the controller is gone or inactive, so the caller still gets
    // an answer.
    completion(self && self->active_ ? self->clipboardText() : std::nullopt);
  });
}

void InputController::takeClipboardBaseline() {
  // Without a clipboard the baseline is cleared, and takeClipboardChange then reports nothing.
  clipboardTracker_.seen = deps_.clipboard ? std::optional(deps_.clipboard->changeCount()) : std::nullopt;
}

std::optional<std::string> InputController::takeClipboardChange() {
  if (!active_ || !clipboardTracker_.seen || !deps_.clipboard) return std::nullopt;
  const std::int64_t count = deps_.clipboard->changeCount();
  if (count == *clipboardTracker_.seen) return std::nullopt;
  // Stored before the text is read, so a change with no usable text is passed over once instead of
  // being tried again on each call.
  clipboardTracker_.seen = count;
  return clipboardText();
}

void InputController::performClipboardShortcut(bool cut,
                                               std::function<void(std::optional<std::string>)> completion) {
  std::weak_ptr<InputController> weak = weak_from_this();
  onMain([weak, cut, completion = std::move(completion)]() mutable {
    auto self = weak.lock();
    if (!self || !self->active_ || !self->deps_.clipboard) return completion(std::nullopt);
    // Taken before the keys are sent; otherwise a quick copy could change the count first and go
    // unnoticed.
    const std::int64_t before = self->deps_.clipboard->changeCount();
    // Press and release are posted together, so the key never enters heldKeys_. The poster holds
    // Control only around the press.
    for (bool down : {true, false}) {
      InputEvent e;
      e.kind = InputEvent::Kind::key;
      e.keyCode = cut ? 7 : 8;  // X, C
      e.keyDown = down;
      e.flags = kShortcutFlags;
      self->post(e);
    }
    self->waitForClipboardChange(before, kClipboardAttempts, std::move(completion));
  });
}

// Checks now, then again after each wait: starting from 10 attempts, that is up to 11 checks and
// 10 waits. Each path ends in the completion or in another scheduled check.
void InputController::waitForClipboardChange(std::int64_t from, int attemptsRemaining,
                                             std::function<void(std::optional<std::string>)> completion) {
  if (!active_ || !deps_.clipboard) return completion(std::nullopt);
  const std::int64_t count = deps_.clipboard->changeCount();
  // Also ends when time runs out, giving the current text even if it never changed, and after the
  // first check when no queue exists to wait on. Storing the count keeps takeClipboardChange from
  // reporting this same text again.
  if (count != from || attemptsRemaining <= 0 || !deps_.mainQueue) {
    clipboardTracker_.seen = count;
    return completion(clipboardText());
  }
  std::weak_ptr<InputController> weak = weak_from_this();
  deps_.mainQueue->postAfter(kClipboardRetry, [weak, from, attemptsRemaining, completion]() mutable {
    // The weak pointer keeps a pending retry from extending the controller's life; if it is gone,
    // the caller gets an absent text.
    if (auto self = weak.lock())
      self->waitForClipboardChange(from, attemptsRemaining - 1, std::move(completion));
    else
      completion(std::nullopt);
  });
}

}  // namespace vorlan

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Clipboard.h"
#include "Platform/Displays.h"
#include "Platform/InputInjector.h"
#include "VorlanAgent/Media/SelectedDisplay.h"
#include "VorlanCore/Executor.h"
#include "VorlanCore/Json.h"

namespace vorlan {

// Newest accepted pointer sequence number: moves must be newer; other kinds always pass.
struct MonotonicSequenceGate {
  std::int64_t latest = -1;
  // Whether a pointer message with this sequence number is applied.
  bool accept(bool isMove, std::int64_t sequence);
};

// The clipboard's change count last seen; no baseline: no change is reported.
struct ClipboardChangeTracker {
  std::optional<std::int64_t> seen;
};

// Pointer event types, numbered as the session's event model numbers them.
enum class MouseEventType : int {
  leftMouseDown = 1,
  leftMouseUp = 2,
  rightMouseDown = 3,
  rightMouseUp = 4,
  mouseMoved = 5,
  leftMouseDragged = 6,
  rightMouseDragged = 7,
  otherMouseDown = 25,
  otherMouseUp = 26,
  otherMouseDragged = 27,
};

enum class MouseButton : int { left = 0, right = 1, center = 2 };

// Modifier flags of a key event.
namespace eventFlags {
inline constexpr std::uint64_t command = 0x100000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t option = 0x80000;
inline constexpr std::uint64_t shift = 0x20000;
}  // namespace eventFlags

// One synthetic event as the controller makes it; the poster turns it into the window
// system's own events.
struct InputEvent {
  enum class Kind { mouse, scroll, key };
  Kind kind = Kind::mouse;
  // mouse
  MouseEventType mouseType = MouseEventType::mouseMoved;
  MouseButton button = MouseButton::left;
  DisplayPoint location;
  std::optional<int> clickState;  // set for down and up
  // scroll, in pixels: wheel 1 vertical (positive: up), wheel 2 horizontal (positive: left)
  std::int32_t wheel1 = 0;
  std::int32_t wheel2 = 0;
  // key
  std::uint16_t keyCode = 0;
  bool keyDown = false;
  std::optional<std::uint64_t> flags;  // set: exactly these modifiers apply; absent: as they are

  bool operator==(const InputEvent&) const = default;
};

// Turns the viewer's pointer, wheel and keyboard messages into synthetic events, writes the
// viewer's text to the clipboard and reads it back, performs copy and cut for the viewer,
// and releases every key and button it holds when input must stop. One per session.
// Main thread only: clipboard work and the shortcut's polling run on the main executor.
// Held by shared_ptr (the shortcut's retries hold it weakly). Nothing here fails loudly: a
// message that cannot be applied is dropped.
class InputController : public std::enable_shared_from_this<InputController> {
 public:
  static constexpr size_t kMaxClipboardBytes = 1'048'576;

  struct Dependencies {
    std::function<bool()> permissionCheck;
    std::function<void(const InputEvent&)> eventPoster;
    std::function<bool(const SelectedDisplay&)> displayIsCurrent;
    // The pointer's current place, where held buttons are released.
    std::function<std::optional<DisplayPoint>()> cursorLocation;
    std::shared_ptr<platform::Clipboard> clipboard;
    Executor* mainQueue = nullptr;
  };

  InputController(Dependencies dependencies, std::optional<SelectedDisplay> selectedDisplay);

  // The controller a session gets: input through the injector (permission = the injector
  // can inject), the clipboard given, the main display as the selected display.
  static std::shared_ptr<InputController> makeDefault(std::shared_ptr<platform::InputInjector> injector,
                                                      std::shared_ptr<platform::Clipboard> clipboard,
                                                      std::shared_ptr<platform::Displays> displays,
                                                      Executor& mainQueue);
  // An event poster on the injector: pointer positions to whole pixels, buttons by X number,
  // wheel pixels to wheel clicks, key codes to keysyms, and modifier flags made true for the
  // one key event by pressing or releasing modifier keys around it.
  static std::function<void(const InputEvent&)> injectingPoster(
      std::shared_ptr<platform::InputInjector> injector);

  // One decoded input message ("pointer", "scroll", "key", "clipboard", "release-all").
  void handle(const json::Value& message);
  // Releases every held key and button, whether or not the controller is active.
  void releaseAll();
  // The clipboard's text (at most 1 MiB of UTF-8) or absent, on the main queue.
  void readClipboard(std::function<void(std::optional<std::string>)> completion);
  // The clipboard's new text when it changed since the baseline, else absent.
  std::optional<std::string> takeClipboardChange();
  // The copy or cut shortcut, then the clipboard's text once it changed (or after 0.5 s).
  void performClipboardShortcut(bool cut, std::function<void(std::optional<std::string>)> completion);

  bool isActive() const { return active_; }
  void setActive(bool active) { active_ = active; }
  const std::optional<SelectedDisplay>& selectedDisplay() const { return selectedDisplay_; }
  void setSelectedDisplay(std::optional<SelectedDisplay> display) { selectedDisplay_ = std::move(display); }
  bool permissionCheck() const { return deps_.permissionCheck && deps_.permissionCheck(); }
  const std::set<std::uint16_t>& heldKeys() const { return heldKeys_; }
  const std::set<MouseButton>& heldButtons() const { return heldButtons_; }
  ClipboardChangeTracker& clipboardTracker() { return clipboardTracker_; }
  // The baseline becomes the clipboard's current change count.
  void takeClipboardBaseline();

  // Called after a display change was found; the session installs it.
  std::function<void()> onDisplayChanged;

  // Browser key code name → virtual key code, 116 entries.
  static const std::vector<std::pair<std::string_view, std::uint16_t>>& keyCodes();
  static std::optional<std::uint16_t> keyCode(std::string_view name);
  // Virtual key code → the keysym its key types first on a US layout; 0 for none.
  static std::uint32_t keysym(std::uint16_t keyCode);
  // The copy and cut shortcut's modifier: Control, as applications here expect.
  static constexpr std::uint64_t kShortcutFlags = eventFlags::control;

 private:
  void handlePointer(const json::Value& message);
  void handleScroll(const json::Value& message);
  void handleKey(const json::Value& message);
  void handleClipboard(const json::Value& message);
  void waitForClipboardChange(std::int64_t from, int attemptsRemaining,
                              std::function<void(std::optional<std::string>)> completion);
  std::optional<std::string> clipboardText() const;
  void post(const InputEvent& event) const;
  void onMain(std::function<void()> work) const;

  Dependencies deps_;
  bool active_ = true;
  ClipboardChangeTracker clipboardTracker_;
  std::set<std::uint16_t> heldKeys_;
  std::set<MouseButton> heldButtons_;
  std::optional<SelectedDisplay> selectedDisplay_;
};

}  // namespace vorlan

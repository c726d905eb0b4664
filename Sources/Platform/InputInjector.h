#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace vorlan::platform {

// Synthetic pointer and keyboard events for the local window system, as if from real devices.
// Main thread only. Calls return false when the event could not be sent (no server, no way to
// type that key); nothing throws.
class InputInjector {
 public:
  virtual ~InputInjector() = default;

  // Whether events can be injected at all (the stand-in for the input permission).
  virtual bool isAvailable() const = 0;
  // Moves the pointer to whole pixel (x, y) of the global space.
  virtual bool movePointer(int x, int y) = 0;
  // Presses or releases a pointer button in X numbering: 1 left, 2 middle, 3 right, 4 and 5
  // wheel up and down, 6 and 7 wheel left and right.
  virtual bool button(int button, bool down) = 0;
  // Presses or releases the key that types this keysym on its first level. A keysym that no
  // key of the current keymap carries is bound to a spare key for as long as the injector
  // lives; the release always goes to the key the press went to.
  virtual bool key(std::uint32_t keysym, bool down) = 0;
  // The pointer's position in the global space, absent when it cannot be read.
  virtual std::optional<std::pair<double, double>> pointerPosition() = 0;
};

}  // namespace vorlan::platform

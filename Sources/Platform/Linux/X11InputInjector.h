#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "Platform/InputInjector.h"
#include "Platform/Linux/X11Connection.h"

namespace vorlan::platform {

// Pointer and key events through XTEST. Keysyms go to the key that carries them on its first
// level in the server's current keymap (keypad keysyms also on their Num Lock level); a
// keysym without such a key is bound to a spare key code (one without symbols) and stays
// bound while the injector lives, so no event is ever read under a changed map. The spare
// keys are cleared again at destruction. Main thread only.
class X11InputInjector final : public InputInjector {
 public:
  // Null without a server or without XTEST.
  static std::unique_ptr<X11InputInjector> open(const std::string& displayName = {});
  ~X11InputInjector() override;

  bool isAvailable() const override { return true; }
  bool movePointer(int x, int y) override;
  bool button(int button, bool down) override;
  bool key(std::uint32_t keysym, bool down) override;
  std::optional<std::pair<double, double>> pointerPosition() override;

  // The key code a press of this keysym would use now (0: none), for tests.
  unsigned keycodeFor(std::uint32_t keysym);

 private:
  explicit X11InputInjector(std::unique_ptr<X11Connection> connection);
  unsigned keymapKeycode(std::uint32_t keysym);
  unsigned bindSpare(std::uint32_t keysym);

  std::unique_ptr<X11Connection> connection_;
  std::map<std::uint32_t, unsigned> pressed_;  // keysym → key code it went down on
  struct Spare {
    unsigned keycode = 0;
    std::uint32_t keysym = 0;  // 0: free
    std::uint64_t lastUse = 0;
  };
  std::vector<Spare> spares_;
  bool sparesFound_ = false;
  int keysymsPerKeycode_ = 0;
  std::uint64_t useCounter_ = 0;
};

}  // namespace vorlan::platform

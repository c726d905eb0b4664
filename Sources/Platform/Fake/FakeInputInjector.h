#pragma once

#include <string>
#include <vector>

#include "Platform/InputInjector.h"

namespace vorlan::platform {

// Records every injected event as a line of text ("move 10 20", "button 1 down",
// "key 0x61 up"), so tests compare sequences. Keysyms listed in `untypable` fail.
class FakeInputInjector final : public InputInjector {
 public:
  bool isAvailable() const override { return available; }
  bool movePointer(int x, int y) override;
  bool button(int button, bool down) override;
  bool key(std::uint32_t keysym, bool down) override;
  std::optional<std::pair<double, double>> pointerPosition() override { return pointer; }

  bool available = true;
  std::optional<std::pair<double, double>> pointer = std::pair{0.0, 0.0};
  std::vector<std::uint32_t> untypable;
  std::vector<std::string> events;
};

}  // namespace vorlan::platform

/*
 * Turns injected events into text lines in call order, without touching a real pointer or
 * keyboard.
 */
#include "Platform/Fake/FakeInputInjector.h"

#include <algorithm>
#include <cstdio>

namespace vorlan::platform {

bool FakeInputInjector::movePointer(int x, int y) {
  events.push_back("move " + std::to_string(x) + " " + std::to_string(y));
  pointer = std::pair{double(x), double(y)};
  return true;
}

bool FakeInputInjector::button(int button, bool down) {
  events.push_back("button " + std::to_string(button) + (down ? " down" : " up"));
  return true;
}

bool FakeInputInjector::key(std::uint32_t keysym, bool down) {
  // A refused keysym leaves no line in events, so a test sees only the keys that went through.
  if (std::find(untypable.begin(), untypable.end(), keysym) != untypable.end()) return false;
  char text[32];
  std::snprintf(text, sizeof text, "key 0x%x %s", keysym, down ? "down" : "up");
  events.push_back(text);
  return true;
}

}  // namespace vorlan::platform

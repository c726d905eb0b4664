#pragma once

#include <cstdint>

#include <QColor>

namespace vorlan {

// The appearance a colour is resolved in. Anything that is neither light nor dark
// resolves like light.
enum class Appearance { light, dark, other };

// A colour with one value for the light and one for the dark appearance (0xRRGGBB each).
struct DynamicColor {
  uint32_t light = 0;
  uint32_t dark = 0;
  QColor resolve(Appearance appearance) const;
  bool operator==(const DynamicColor&) const = default;
};

// The agent's own palette: three fixed colours and four that follow the appearance.
// Stateless; the colours are constants, safe to read from any thread.
struct Brand {
  static QColor srgb(uint32_t rgb);  // 0xRRGGBB, full opacity

  static QColor base() { return srgb(0x101115); }
  static QColor accent() { return srgb(0x4D6BFF); }
  static QColor amber() { return srgb(0xF0B43C); }

  static constexpr DynamicColor background{0xF6F5F2, 0x101115};
  static constexpr DynamicColor text{0x101115, 0xF2F1EE};
  static constexpr DynamicColor accentInk{0x3A55E6, 0x8EA2FF};
  static constexpr DynamicColor amberInk{0x9A6A00, 0xF0B43C};
};

}  // namespace vorlan

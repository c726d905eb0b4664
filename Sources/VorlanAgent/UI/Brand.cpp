/*
 * Turns packed 0xRRGGBB numbers into opaque colours, picking the dark or light number first when
 * the colour follows the appearance.
 */
#include "VorlanAgent/UI/Brand.h"

namespace vorlan {

QColor Brand::srgb(uint32_t rgb) {
  // 0x4D6BFF gives 77, 107, 255.
  return QColor::fromRgb(static_cast<int>((rgb >> 16) & 0xFF), static_cast<int>((rgb >> 8) & 0xFF),
                         static_cast<int>(rgb & 0xFF), 255);
}

QColor DynamicColor::resolve(Appearance appearance) const {
  return Brand::srgb(appearance == Appearance::dark ? dark : light);
}

}  // namespace vorlan

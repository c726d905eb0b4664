/*
 * Turns the platform's current cursor picture into a message that carries the image, its size and
 * its hot spot. A picture is checked and copied first; the identifier and the JSON are then
 * computed from that copy on each call.
 */
#include "VorlanAgent/Media/CursorShape.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string_view>

#include "VorlanCore/Base64.h"

namespace vorlan {

std::optional<CursorShape> CursorShape::current(platform::CursorImages& images) {
  auto picture = images.current();
  if (!picture) return std::nullopt;
  return from(*picture);
}

std::optional<CursorShape> CursorShape::from(const platform::CursorPicture& picture) {
  const bool sized = picture.pointWidth > 0 && picture.pointHeight > 0 && picture.pointWidth <= kMaxPoints &&
                     picture.pointHeight <= kMaxPoints;
  if (!sized || picture.png.empty()) return std::nullopt;
  CursorShape shape;
  shape.png = picture.png;
  // Taken from the width alone: 64 pixels over 32 points gives 2, and a ratio that rounds to 0 is
  // raised to 1.
  shape.scale = std::max(1, static_cast<int>(std::lround(picture.pixelWidth / picture.pointWidth)));
  shape.width = picture.pointWidth;
  shape.height = picture.pointHeight;
  shape.hotX = picture.hotX;
  shape.hotY = picture.hotY;
  return shape;
}

// Depends on the PNG bytes alone, so a change of hot spot or size keeps the id. std::hash promises
// equal results only within one run of the program.
std::string CursorShape::id() const {
  std::size_t hash =
      std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  // Digits come out lowest first, hence the reversal: 71 yields "z", then "1", and becomes "1z".
  // Testing at the end gives a hash of 0 the id "0".
  do {
    out += kDigits[hash % 36];
    hash /= 36;
  } while (hash != 0);
  std::reverse(out.begin(), out.end());
  return out;
}

json::Value CursorShape::payload() const {
  return {
      {"type", "cursor.shape"}, {"id", id()},     {"image", "data:image/png;base64," + base64::encode(png)},
      {"scale", scale},         {"width", width}, {"height", height},
      {"hotX", hotX},           {"hotY", hotY}};
}

}  // namespace vorlan

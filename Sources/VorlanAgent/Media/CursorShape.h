#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/CursorImages.h"
#include "VorlanCore/Json.h"

namespace vorlan {

// The pointer's image as the viewer draws it: PNG bytes with their scale (pixels per point),
// size and hot spot in points. Equal member by member, the PNG bytes included.
struct CursorShape {
  static constexpr double kMaxPoints = 128;

  std::vector<std::uint8_t> png;
  int scale = 1;
  double width = 0, height = 0;
  double hotX = 0, hotY = 0;

  bool operator==(const CursorShape&) const = default;

  // The current pointer image, or absent when there is none, it cannot be read, or either
  // side is empty or larger than 128 points.
  static std::optional<CursorShape> current(platform::CursorImages& images);
  static std::optional<CursorShape> from(const platform::CursorPicture& picture);

  // The "cursor.shape" message: type, id (the PNG's hash in base 36), the PNG as a data URL,
  // scale, size and hot spot.
  json::Value payload() const;
  std::string id() const;
};

}  // namespace vorlan

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorlan {

// The display host's command line: <pixelWidth> <pixelHeight> <hiDPI 0|1> <serial>.
struct DisplayHostArguments {
  std::uint32_t pixelWidth = 0;
  std::uint32_t pixelHeight = 0;
  bool hiDPI = false;
  std::uint32_t serial = 0;
  // Half the pixel size when hiDPI (integer division), else the pixel size.
  std::uint32_t pointWidth() const { return hiDPI ? pixelWidth / 2 : pixelWidth; }
  std::uint32_t pointHeight() const { return hiDPI ? pixelHeight / 2 : pixelHeight; }
  bool operator==(const DisplayHostArguments&) const = default;

  static constexpr const char* kUsage =
      "usage: VorlanDisplayHost <pixelWidth> <pixelHeight> <hiDPI 0|1> <serial>";

  // Every argument that reads as a decimal unsigned 32-bit number (an optional leading "+")
  // counts; others are skipped. Exactly four numbers, width and height at least 2, hiDPI 0 or
  // 1; otherwise absent.
  static std::optional<DisplayHostArguments> parse(const std::vector<std::string>& arguments);
  static std::optional<std::uint32_t> number(const std::string& text);
};

}  // namespace vorlan

/*
 * Turns the host's command line into typed values, picking the numbers out of the arguments by
 * order and skipping the rest.
 */
#include "VorlanDisplayHost/DisplayHostArguments.h"

namespace vorlan {

std::optional<std::uint32_t> DisplayHostArguments::number(const std::string& text) {
  size_t i = !text.empty() && text[0] == '+' ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  std::uint64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + std::uint64_t(text[i] - '0');
    // Checked after each digit, so the 64-bit value cannot overflow: 4294967295 passes, 4294967296
    // is refused.
    if (value > 0xffffffffull) return std::nullopt;
  }
  return std::uint32_t(value);
}

std::optional<DisplayHostArguments> DisplayHostArguments::parse(const std::vector<std::string>& arguments) {
  std::vector<std::uint32_t> numbers;
  for (const auto& a : arguments)
    if (auto n = number(a)) numbers.push_back(*n);
  // "1920 1080 1 7" gives 1920 by 1080 pixels, hiDPI on, serial 7.
  if (numbers.size() != 4 || numbers[0] < 2 || numbers[1] < 2 || numbers[2] > 1) return std::nullopt;
  return DisplayHostArguments{numbers[0], numbers[1], numbers[2] == 1, numbers[3]};
}

}  // namespace vorlan

/*
 * Converts bytes to base64 text and back, three bytes to four characters at a time through a
 * 24-bit number. The decoding table is built at compile time from the encoding alphabet, so the
 * two directions can't drift apart. Decoding gives up on the whole text at the first character it
 * can't accept.
 */
#include "VorlanCore/Base64.h"

#include <array>

namespace vorlan::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> decodingTable() {
  std::array<std::int8_t, 256> table{};
  // -1 marks a character outside the alphabet; 0 would not do, as it is the value of 'A'.
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kDecoding = decodingTable();

}  // namespace

std::string encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    // The bytes of "Man" give 0x4D616E, which splits into 19, 22, 5 and 46, or "TWFu".
    std::uint32_t n = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) | data[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One byte left fills two characters, the second padded with zero bits: "M" becomes "TQ==".
  if (size - i == 1) {
    std::uint32_t n = std::uint32_t(data[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (size - i == 2) {
    // Two bytes left fill three characters: "Ma" becomes "TWE=".
    std::uint32_t n = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  // An empty text passes and decodes to an empty vector, not to absent.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int values[4];
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=') {
        // Padding: only in the last group, only in its last two places, and only trailing.
        if (!last || j < 2) return std::nullopt;
        ++padding;
        // Counts as zero bits so that the shifts below stay the same for every group.
        values[j] = 0;
        continue;
      }
      if (padding > 0) return std::nullopt;
      const int v = kDecoding[static_cast<unsigned char>(c)];
      if (v < 0) return std::nullopt;
      values[j] = v;
    }
    const std::uint32_t n = (std::uint32_t(values[0]) << 18) | (std::uint32_t(values[1]) << 12) |
                            (std::uint32_t(values[2]) << 6) | std::uint32_t(values[3]);
    // Padding decides how many bytes are real: "TQ==" gives 0x4D0000 with two pads, so only 0x4D
    // is kept.
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

}  // namespace vorlan::base64

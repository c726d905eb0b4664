#include "VorlanPowerShared/SleepReport.h"

#include <string>
#include <vector>

namespace vorlan {
namespace {

// The byte length of the line break at `i`, or 0. CR LF counts as one break.
size_t lineBreakAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == '\r') return (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
  if (c == '\n' || c == '\v' || c == '\f') return 1;
  if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;  // NEL
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    unsigned char d = static_cast<unsigned char>(s[i + 2]);
    if (d == 0xA8 || d == 0xA9) return 3;  // line and paragraph separators
  }
  return 0;
}

// The byte length of a white-space character (line breaks included) at `i`, or 0.
size_t spaceAt(std::string_view s, size_t i) {
  if (size_t n = lineBreakAt(s, i)) return n;
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || c == '\t') return 1;
  auto byte = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && byte(1) == 0xA0) return 2;                                          // no-break space
  if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;                       // ogham space mark
  if (c == 0xE2 && byte(1) == 0x80 && (byte(2) <= 0x8A || byte(2) == 0xAF)) return 3;  // U+2000..200A, 202F
  if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // medium mathematical space
  if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // ideographic space
  return 0;
}

std::vector<std::string_view> split(std::string_view s, size_t (*separator)(std::string_view, size_t)) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    if (size_t n = separator(s, i)) {
      if (i > start) parts.push_back(s.substr(start, i - start));
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < s.size()) parts.push_back(s.substr(start));
  return parts;
}

}  // namespace

bool sleepDisabledInReport(std::string_view report) {
  for (auto line : split(report, lineBreakAt)) {
    auto words = split(line, spaceAt);
    if (words.size() >= 2 && words[0] == "SleepDisabled") return words[1] == "1";
  }
  return false;
}

}  // namespace vorlan

/*
 * Tests strings byte by byte against a fixed set of allowed or refused characters and length
 * limits, without changing them.
 */
#include "VorlanAgent/Service/ServiceIdentifiers.h"

#include <algorithm>

namespace vorlan {

bool isSafePathSegment(std::string_view value) {
  if (value.empty() || value.size() > 128 || value == "." || value == "..") return false;
  return std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
  });
}

bool isSafeHeaderValue(std::string_view value) {
  if (value.empty() || value.size() > 4096) return false;
  return std::none_of(value.begin(), value.end(), [](char c) {
    // char may be signed; without the cast, bytes from 0x80 up would be negative and refused.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

}  // namespace vorlan

#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "VorlanCore/Base64.h"

namespace vorlan::codesign {

// The core's strict standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks or
// spaces), over keys, signatures and records held as byte strings.
inline std::optional<std::string> decodeBase64(std::string_view text) {
  auto bytes = base64::decode(text);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}
inline std::string encodeBase64(std::string_view bytes) {
  return base64::encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace vorlan::codesign

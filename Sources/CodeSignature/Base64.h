#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorlan::codesign {

// Standard Base64 (RFC 4648 alphabet, "=" padding). The decoder is strict: the length must be a
// multiple of four, padding only at the end, and no line breaks, spaces or other characters.
std::optional<std::string> decodeBase64(std::string_view text);
std::string encodeBase64(std::string_view bytes);

}  // namespace vorlan::codesign

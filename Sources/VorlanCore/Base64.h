#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlan::base64 {

// Standard base64 (RFC 4648 alphabet) with padding and no line breaks.
std::string encode(const std::uint8_t* data, std::size_t size);
inline std::string encode(const std::vector<std::uint8_t>& data) { return encode(data.data(), data.size()); }

// Strict decoding: only the standard alphabet, a length that is a multiple of 4 and padding
// only at the end; anything else is absent.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace vorlan::base64

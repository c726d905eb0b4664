#pragma once

#include <cstdint>
#include <vector>

// Big-endian fields appended to a hand-made SCTP packet, for the tests of the filters beside
// webrtcbin's SCTP elements.
namespace vorlan::rtc::sctptest {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& b, std::uint16_t v) {
  b.push_back(std::uint8_t(v >> 8));
  b.push_back(std::uint8_t(v));
}
inline void put32(Bytes& b, std::uint32_t v) {
  put16(b, std::uint16_t(v >> 16));
  put16(b, std::uint16_t(v));
}

}  // namespace vorlan::rtc::sctptest

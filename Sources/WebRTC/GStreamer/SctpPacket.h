#pragma once

#include <cstddef>
#include <cstdint>

// Reading and writing plain SCTP packets (before DTLS): the common header, chunk walking and
// big-endian fields, for the filters that sit beside webrtcbin's SCTP elements.
namespace vorlan::rtc::sctp {

constexpr std::size_t kCommonHeader = 12;
constexpr std::uint8_t kData = 0;
constexpr std::uint8_t kInit = 1;
constexpr std::uint8_t kInitAck = 2;
constexpr std::uint8_t kSack = 3;
constexpr std::uint8_t kForwardTsn = 192;

// A DATA chunk: its header (type, flags, length, TSN, stream, SSN, PPID) and its flags.
constexpr std::size_t kDataHeader = 16;
constexpr std::uint8_t kDataEnds = 0x01;
constexpr std::uint8_t kDataBegins = 0x02;
constexpr std::uint8_t kDataUnordered = 0x04;
// The payload protocol id of data-channel control messages (channel open and its ack).
constexpr std::uint32_t kPpidControl = 50;

// Serial-number order (RFC 1982) of 32-bit TSNs: a is later than b.
inline bool tsnAfter(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

inline std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }
inline std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
inline void putBe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (24 - 8 * i));
}

// Calls `each` with every chunk of the packet and its length without padding; false when a
// length field is malformed. `Byte` is std::uint8_t or const std::uint8_t.
template <typename Byte, typename Each>
bool forEachChunk(Byte* data, std::size_t size, Each&& each) {
  std::size_t o = kCommonHeader;
  while (o + 4 <= size) {
    std::size_t length = be16(data + o + 2);
    if (length < 4 || o + length > size) return false;
    each(data + o, length);
    o += (length + 3) & ~std::size_t(3);
  }
  return true;
}

}  // namespace vorlan::rtc::sctp

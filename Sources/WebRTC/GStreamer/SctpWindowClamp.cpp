#include "WebRTC/GStreamer/SctpWindowClamp.h"

#include "WebRTC/GStreamer/SctpFragmentGate.h"

namespace vorlan::rtc {

namespace {

constexpr std::size_t kCommonHeader = 12;
constexpr std::uint8_t kInit = 1;
constexpr std::uint8_t kInitAck = 2;
constexpr std::uint8_t kSack = 3;

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

void putBe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (24 - 8 * i));
}

// The checksum of the packet with its checksum field taken as zero.
std::uint32_t checksum(std::uint8_t* packet, std::size_t size) {
  std::uint8_t saved[4];
  for (int i = 0; i < 4; ++i) saved[i] = packet[8 + i], packet[8 + i] = 0;
  std::uint32_t crc = SctpFragmentGate::crc32c(packet, size);
  for (int i = 0; i < 4; ++i) packet[8 + i] = saved[i];
  return crc;
}

}  // namespace

bool SctpWindowClamp::clamp(std::uint8_t* packet, std::size_t size) {
  if (size < kCommonHeader + 4) return false;
  // The window field of each chunk that carries one, when it is above the cap.
  std::uint8_t* windows[8];
  std::size_t count = 0;
  for (std::size_t offset = kCommonHeader; offset + 4 <= size;) {
    std::uint8_t* chunk = packet + offset;
    const std::size_t length = std::size_t(chunk[2]) << 8 | chunk[3];
    if (length < 4 || offset + length > size) return false;  // malformed: leave it
    const bool carriesWindow =
        (chunk[0] == kSack && length >= 16) || ((chunk[0] == kInit || chunk[0] == kInitAck) && length >= 20);
    if (carriesWindow && be32(chunk + 8) > kMaxWindow && count < std::size(windows))
      windows[count++] = chunk + 8;
    offset += (length + 3) & ~std::size_t(3);
  }
  if (count == 0) return false;

  const std::uint32_t stored = be32(packet + 8);
  const std::uint32_t crc = checksum(packet, size);
  const std::uint32_t swapped = __builtin_bswap32(stored);
  if (crc != stored && crc != swapped) return false;
  // The byte order the stack stores its checksum in, learnt from the first packet that tells;
  // a checksum that reads the same both ways says nothing.
  if (crc != stored || crc != swapped) order_ = crc == swapped ? 1 : 2;
  if (order_ == 0) return false;
  const bool littleEndian = order_ == 1;

  for (std::size_t i = 0; i < count; ++i) putBe32(windows[i], kMaxWindow);
  std::uint32_t fresh = checksum(packet, size);
  putBe32(packet + 8, littleEndian ? __builtin_bswap32(fresh) : fresh);
  ++clamped_;
  return true;
}

}  // namespace vorlan::rtc

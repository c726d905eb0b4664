#include "WebRTC/GStreamer/SctpWindowClamp.h"

#include "WebRTC/GStreamer/SctpFragmentGate.h"
#include "WebRTC/GStreamer/SctpPacket.h"

namespace vorlan::rtc {

namespace {

using sctp::be32;
using sctp::putBe32;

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
  if (size < sctp::kCommonHeader + 4) return false;
  // The window field of each chunk that carries one, when it is above the cap.
  std::uint8_t* windows[8];
  std::size_t count = 0;
  const bool wellFormed = sctp::forEachChunk(packet, size, [&](std::uint8_t* chunk, std::size_t length) {
    const bool carriesWindow = (chunk[0] == sctp::kSack && length >= 16) ||
                               ((chunk[0] == sctp::kInit || chunk[0] == sctp::kInitAck) && length >= 20);
    if (carriesWindow && be32(chunk + 8) > kMaxWindow && count < std::size(windows))
      windows[count++] = chunk + 8;
  });
  if (!wellFormed) return false;  // malformed: leave it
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

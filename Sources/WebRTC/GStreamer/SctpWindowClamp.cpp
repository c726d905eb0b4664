#include "WebRTC/GStreamer/SctpWindowClamp.h"

#include <algorithm>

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

// The window a SACK may advertise: what the TSN map still takes past the highest TSN it
// reports, in bytes of chunks the size of recent ones.
std::uint32_t mapWindow(const std::uint8_t* sack, std::size_t length, std::uint32_t bytesPerChunk) {
  if (bytesPerChunk == 0) return SctpWindowClamp::kMaxWindow;
  const std::size_t blocks = sctp::be16(sack + 12);
  std::uint32_t highest = 0;  // past the cumulative acknowledgement
  for (std::size_t i = 0; i < blocks && 16 + 4 * i + 4 <= length; ++i)
    highest = std::max<std::uint32_t>(highest, sctp::be16(sack + 16 + 4 * i + 2));
  const std::uint64_t free = highest < SctpWindowClamp::kTsnRoom ? SctpWindowClamp::kTsnRoom - highest : 0;
  return std::uint32_t(std::min<std::uint64_t>(SctpWindowClamp::kMaxWindow, free * bytesPerChunk));
}

}  // namespace

void SctpWindowClamp::observeIncoming(const std::uint8_t* packet, std::size_t size) {
  if (size < sctp::kCommonHeader) return;
  // A moving average over the last dozen or so chunks, in sixteenths of a byte.
  std::uint32_t average = average16_;
  sctp::forEachChunk(packet, size, [&](const std::uint8_t* chunk, std::size_t length) {
    if (chunk[0] != sctp::kData || length <= sctp::kDataHeader) return;
    const auto payload = std::uint32_t(length - sctp::kDataHeader);
    average = average == 0 ? payload * 16 : average - average / 8 + payload * 2;
  });
  average16_ = average;
}

bool SctpWindowClamp::clamp(std::uint8_t* packet, std::size_t size) {
  if (size < sctp::kCommonHeader + 4) return false;
  // The window field of each chunk that carries one, when it is above its cap.
  struct Window {
    std::uint8_t* field;
    std::uint32_t cap;
  };
  Window windows[8];
  std::size_t count = 0;
  const std::uint32_t average = average16_;
  const std::uint32_t perChunk = average == 0 ? 0 : std::max<std::uint32_t>(1, average / 16);
  const bool wellFormed = sctp::forEachChunk(packet, size, [&](std::uint8_t* chunk, std::size_t length) {
    std::uint32_t cap = kMaxWindow;
    if (chunk[0] == sctp::kSack && length >= 16)
      cap = mapWindow(chunk, length, perChunk);
    else if ((chunk[0] != sctp::kInit && chunk[0] != sctp::kInitAck) || length < 20)
      return;
    if (be32(chunk + 8) > cap && count < std::size(windows)) windows[count++] = {chunk + 8, cap};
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

  for (std::size_t i = 0; i < count; ++i) putBe32(windows[i].field, windows[i].cap);
  std::uint32_t fresh = checksum(packet, size);
  putBe32(packet + 8, littleEndian ? __builtin_bswap32(fresh) : fresh);
  ++clamped_;
  return true;
}

}  // namespace vorlan::rtc

/*
 * Packs and unpacks bit fields, most significant bit first, and converts between a payload and its
 * NAL unit bytes. The Exp-Golomb codes are built on the fixed-width bits() of the writer and the
 * reader. A payload is finished with trailingBits() before escape(), and a NAL unit goes through
 * unescape() before it is read.
 */
#include "VorlanAgent/Media/H264BitWriter.h"

#include <bit>

namespace vorlan {

void H264BitWriter::bits(std::uint32_t value, int count) {
  // Each pass fills the room left in the last byte: with used_ at 6, the five bits 10110 put 10
  // there and 110 at the top of a new byte. count must not exceed 32.
  while (count > 0) {
    if (used_ == 0) bytes_.push_back(0);
    const int room = 8 - used_;
    const int take = count < room ? count : room;
    const std::uint32_t chunk = (value >> (count - take)) & ((1u << take) - 1);
    bytes_.back() = static_cast<std::uint8_t>(bytes_.back() | (chunk << (room - take)));
    count -= take;
    used_ = (used_ + take) % 8;
  }
}

void H264BitWriter::ue(std::uint32_t value) {
  // The sum needs 33 bits for the largest value. For 4 the code is 101, written as 00101.
  const std::uint64_t code = std::uint64_t(value) + 1;
  const int length = 64 - std::countl_zero(code);  // bits of value + 1
  bits(0, length - 1);
  if (length > 32) {
    bits(static_cast<std::uint32_t>(code >> 32), length - 32);
    bits(static_cast<std::uint32_t>(code), 32);
  } else {
    bits(static_cast<std::uint32_t>(code), length);
  }
}

void H264BitWriter::se(std::int32_t value) {
  // 1, -1, 2, -2, ... map to 1, 2, 3, 4, ...
  const std::int64_t v = value;
  ue(static_cast<std::uint32_t>(v > 0 ? 2 * v - 1 : -2 * v));
}

// The unused bits of the last byte are already zero, so resetting used_ makes the next write open
// a new byte.
void H264BitWriter::alignWithZeros() { used_ = 0; }

void H264BitWriter::trailingBits() {
  bit(true);
  alignWithZeros();
}

void H264BitWriter::bytes(const std::uint8_t* data, std::size_t size) {
  bytes_.insert(bytes_.end(), data, data + size);
}

std::uint32_t H264BitReader::bits(int count) {
  std::uint32_t value = 0;
  for (int i = 0; i < count; ++i) {
    const std::size_t byte = position_ / 8;
    std::uint32_t b = 0;
    if (byte < data_.size()) {
      b = (data_[byte] >> (7 - position_ % 8)) & 1;
    } else {
      failed_ = true;
    }
    value = (value << 1) | b;
    ++position_;
  }
  return value;
}

std::uint32_t H264BitReader::ue() {
  int zeros = 0;
  while (!bit()) {
    // Past the end each bit reads as zero, so without failed_ only the limit of 31 zeros would
    // stop the loop.
    if (failed_ || ++zeros > 31) {
      failed_ = true;
      return 0;
    }
  }
  if (zeros == 0) return 0;
  return static_cast<std::uint32_t>((std::uint64_t(1) << zeros) - 1 + bits(zeros));
}

std::int32_t H264BitReader::se() {
  const std::uint32_t code = ue();
  const std::int64_t magnitude = (std::int64_t(code) + 1) / 2;
  return static_cast<std::int32_t>(code % 2 == 1 ? magnitude : -magnitude);
}

namespace h264 {

std::vector<std::uint8_t> escape(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(payload.size() + payload.size() / 64 + 4);
  int zeros = 0;
  for (std::uint8_t b : payload) {
    // Counting restarts after the inserted 3: 00 00 01 becomes 00 00 03 01.
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  if (!out.empty() && out.back() == 0) out.push_back(3);
  return out;
}

std::vector<std::uint8_t> unescape(std::span<const std::uint8_t> nal) {
  std::vector<std::uint8_t> out;
  out.reserve(nal.size());
  int zeros = 0;
  for (std::uint8_t b : nal) {
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

std::ptrdiff_t stopBitPosition(std::span<const std::uint8_t> payload) {
  for (std::size_t i = payload.size(); i-- > 0;) {
    // Trailing zero bytes are passed over; the lowest set bit of the last non-zero byte is the
    // stop bit.
    if (payload[i] != 0)
      return static_cast<std::ptrdiff_t>(i * 8 + 7 - static_cast<std::size_t>(std::countr_zero(payload[i])));
  }
  return -1;
}

}  // namespace h264

}  // namespace vorlan

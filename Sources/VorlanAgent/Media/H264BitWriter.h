#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vorlan {

// Writes the raw bits of an H.264 NAL unit payload (RBSP): fixed-width fields, Exp-Golomb
// codes and the trailing bits. escape() turns the payload into NAL unit bytes.
class H264BitWriter {
 public:
  void bits(std::uint32_t value, int count);  // the low `count` bits of value, most significant first
  void bit(bool value) { bits(value ? 1 : 0, 1); }
  void ue(std::uint32_t value);  // unsigned Exp-Golomb
  void se(std::int32_t value);   // signed Exp-Golomb
  void alignWithZeros();
  void trailingBits();  // the stop bit, then zeros to the byte boundary
  // Whole bytes; the writer must be at a byte boundary.
  void bytes(const std::uint8_t* data, std::size_t size);
  bool aligned() const { return used_ == 0; }
  std::size_t bitCount() const { return bytes_.size() * 8 - (used_ == 0 ? 0 : 8 - used_); }
  const std::vector<std::uint8_t>& data() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
  int used_ = 0;  // bits used in the last byte; 0: it is full (or there is none)
};

// Reads the raw bits of a NAL unit payload. Reading past the end yields zeros and sets failed().
class H264BitReader {
 public:
  explicit H264BitReader(std::span<const std::uint8_t> data) : data_(data) {}
  std::uint32_t bits(int count);
  bool bit() { return bits(1) != 0; }
  std::uint32_t ue();
  std::int32_t se();
  std::size_t position() const { return position_; }  // in bits
  bool failed() const { return failed_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t position_ = 0;
  bool failed_ = false;
};

namespace h264 {

// Inserts emulation-prevention bytes: no 00 00 0x (x <= 3) remains, nor a final 00.
std::vector<std::uint8_t> escape(std::span<const std::uint8_t> payload);
// Removes them again.
std::vector<std::uint8_t> unescape(std::span<const std::uint8_t> nal);
// The position of the payload's stop bit, counted in bits from its start; none when the payload
// has no set bit.
std::ptrdiff_t stopBitPosition(std::span<const std::uint8_t> payload);

}  // namespace h264

}  // namespace vorlan

#pragma once

#include <array>
#include <cstdint>

// The code the latency painter draws on every frame and the readers decode from what the viewer
// shows: two rows of 32 black (0) or white (1) square cells at a fixed place on the screen.
// Row 0 holds the capture time (CLOCK_REALTIME in ms, mod 2^32), most significant bit first;
// row 1 the frame counter (24 bits) and a CRC-8 of the seven bytes before it, so a torn or
// misread code is rejected rather than counted. reader.js holds the same layout.
namespace vorlan::latency {

inline constexpr int kCodeX = 32;
inline constexpr int kCodeY = 52;
inline constexpr int kCell = 24;
inline constexpr int kColumns = 32;
inline constexpr int kRows = 2;

// CRC-8, polynomial 0x07, initial value 0.
inline std::uint8_t crc8(const std::uint8_t* bytes, int count) {
  std::uint8_t crc = 0;
  for (int i = 0; i < count; ++i) {
    crc ^= bytes[i];
    for (int b = 0; b < 8; ++b) crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

// The 64 cells, row by row, each true for white.
inline std::array<bool, kColumns * kRows> encodeFrame(std::uint32_t captureMs, std::uint32_t counter) {
  const std::uint32_t c = counter & 0xFFFFFFu;
  const std::uint8_t bytes[7] = {static_cast<std::uint8_t>(captureMs >> 24),
                                 static_cast<std::uint8_t>(captureMs >> 16),
                                 static_cast<std::uint8_t>(captureMs >> 8),
                                 static_cast<std::uint8_t>(captureMs),
                                 static_cast<std::uint8_t>(c >> 16),
                                 static_cast<std::uint8_t>(c >> 8),
                                 static_cast<std::uint8_t>(c)};
  const std::uint32_t row1 = (c << 8) | crc8(bytes, 7);
  std::array<bool, kColumns * kRows> cells{};
  for (int i = 0; i < kColumns; ++i) {
    cells[i] = (captureMs >> (31 - i)) & 1u;
    cells[kColumns + i] = (row1 >> (31 - i)) & 1u;
  }
  return cells;
}

}  // namespace vorlan::latency

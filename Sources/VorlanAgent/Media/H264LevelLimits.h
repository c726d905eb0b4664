#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace vorlan {

// Width and height of a video stream in pixels.
struct StreamDimensions {
  int width = 0;
  int height = 0;

  bool operator==(const StreamDimensions&) const = default;
};

// The limits of one H.264 level (ITU-T H.264 Table A-1) and the size, frame rate and
// bitrate they allow. Pure value type: every operation is thread-safe and cannot fail
// except parse(), which answers nullopt for an unreadable or unknown profile-level-id.
struct H264LevelLimits {
  int level = 0;              // level_idc in decimal (31 = level 3.1), 9 for level 1b
  int maxFrameSize = 0;       // MaxFS, macroblocks
  int maxMacroblockRate = 0;  // MaxMBPS, macroblocks per second

  bool operator==(const H264LevelLimits&) const = default;

  // Levels 1.0 to 5.2 in ascending order; level 1b comes only from parse().
  static const std::array<H264LevelLimits, 16> supportedLevels;

  // Limits named by a "profile-level-id" (six hex digits); no value means "42e01f".
  static std::optional<H264LevelLimits> parse(const std::optional<std::string>& profileLevelID);

  // Highest frame rate this level allows at the size, 0 when the size does not fit.
  int maximumFramerate(int width, int height) const;
  // MaxBR of the level in bit/s, scaled by 1.25 for a High ("64…") profile-level-id.
  std::int64_t maximumBitrate(const std::optional<std::string>& profileLevelID) const;
  // The size unchanged when it fits the level, else the largest even size of the same
  // aspect (found by bisection on a scale factor) that does, at least 2 x 2.
  StreamDimensions fit(StreamDimensions size) const;

 private:
  bool fits(std::int64_t width, std::int64_t height) const;
};

}  // namespace vorlan

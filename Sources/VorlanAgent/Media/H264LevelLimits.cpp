/*
 * Turns a profile-level-id into the limits of its level and answers what they allow. parse() picks
 * a table row, or builds the one for level 1b; fits() checks a size in macroblocks against it, and
 * maximumFramerate() divides the macroblock rate by that frame size. fit() searches for a smaller
 * size with the same checks.
 */
#include "VorlanAgent/Media/H264LevelLimits.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace vorlan {

const std::array<H264LevelLimits, 16> H264LevelLimits::supportedLevels = {{
    {10, 99, 1485},
    {11, 396, 3000},
    {12, 396, 6000},
    {13, 396, 11880},
    {20, 396, 11880},
    {21, 792, 19800},
    {22, 1620, 20250},
    {30, 1620, 40500},
    {31, 3600, 108000},
    {32, 5120, 216000},
    {40, 8192, 245760},
    {41, 8192, 245760},
    {42, 8704, 522240},
    {50, 22080, 589824},
    {51, 36864, 983040},
    {52, 36864, 2073600},
}};

namespace {

std::optional<std::uint32_t> hexValue(const std::string& text) {
  // Eight digits are the most that 32 bits hold, so value cannot overflow below.
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (unsigned char c : text) {
    if (!std::isxdigit(c)) return std::nullopt;
    int digit = std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

// Rounds up, as a partly covered macroblock counts whole: 1080 pixels take 68.
std::int64_t macroblocks(std::int64_t pixels) { return (pixels + 15) / 16; }

int evenAtLeastTwo(double value) {
  auto v = static_cast<std::int64_t>(value);  // truncation toward zero
  // The minimum comes before the low bit is cleared, so the result is even and never below 2;
  // 721.9 gives 720.
  v = std::max<std::int64_t>(v, 2);
  return static_cast<int>(v & ~std::int64_t{1});
}

}  // namespace

std::optional<H264LevelLimits> H264LevelLimits::parse(const std::optional<std::string>& profileLevelID) {
  std::string id = profileLevelID.value_or("42e01f");
  if (id.size() != 6) return std::nullopt;
  auto number = hexValue(id);
  if (!number) return std::nullopt;
  auto levelIDC = hexValue(id.substr(4, 2));
  if (!levelIDC) return std::nullopt;

  std::uint32_t profileIDC = (*number >> 16) & 0xff;
  bool constraintSet3 = (*number & (1u << 12)) != 0;
  // Level 1b shares level_idc 11 with level 1.1 and differs by the constraint flag, so this must
  // come before the table lookup: 42f00b gives 1b, 42e00b gives 1.1.
  if (*levelIDC == 11 && constraintSet3 && (profileIDC == 66 || profileIDC == 77 || profileIDC == 88)) {
    return H264LevelLimits{9, 99, 1485};
  }
  for (const auto& row : supportedLevels) {
    if (row.level == static_cast<int>(*levelIDC)) return row;
  }
  return std::nullopt;
}

bool H264LevelLimits::fits(std::int64_t width, std::int64_t height) const {
  std::int64_t mbW = macroblocks(width);
  std::int64_t mbH = macroblocks(height);
  std::int64_t frame = mbW * mbH;
  // Caps each side as well as the area, which rules out very long, thin pictures. MaxFS 3600 gives
  // 169 macroblocks, or 2704 pixels.
  auto side = static_cast<std::int64_t>(std::sqrt(8.0 * maxFrameSize));
  return frame <= maxFrameSize && mbW <= side && mbH <= side;
}

int H264LevelLimits::maximumFramerate(int width, int height) const {
  if (width < 1 || height < 1) return 0;
  if (!fits(width, height)) return 0;
  // Both sides are at least 1 here, so frame is never zero. 1280 x 720 is 80 x 45 = 3600
  // macroblocks, which at level 3.1 allows 108000 / 3600 = 30 frames per second.
  std::int64_t frame = macroblocks(width) * macroblocks(height);
  return static_cast<int>(maxMacroblockRate / frame);
}

std::int64_t H264LevelLimits::maximumBitrate(const std::optional<std::string>& profileLevelID) const {
  std::int64_t maxBR;
  switch (level) {
    case 9:
      maxBR = 128;
      break;
    case 10:
      maxBR = 64;
      break;
    case 11:
      maxBR = 192;
      break;
    case 12:
      maxBR = 384;
      break;
    case 13:
      maxBR = 768;
      break;
    case 20:
      maxBR = 2000;
      break;
    case 21:
    case 22:
      maxBR = 4000;
      break;
    case 30:
      maxBR = 10000;
      break;
    case 31:
      maxBR = 14000;
      break;
    case 32:
    case 40:
      maxBR = 20000;
      break;
    case 41:
    case 42:
      maxBR = 50000;
      break;
    case 50:
      maxBR = 135000;
      break;
    // Levels 5.1 and 5.2 end up here.
    default:
      maxBR = 240000;
      break;
  }
  bool high = profileLevelID && profileLevelID->size() >= 2 &&
              std::tolower(static_cast<unsigned char>((*profileLevelID)[0])) == '6' &&
              std::tolower(static_cast<unsigned char>((*profileLevelID)[1])) == '4';
  // Level 3.1 gives 14000000 bit/s, or 17500000 with a "64" prefix.
  return maxBR * (high ? 1250 : 1000);
}

StreamDimensions H264LevelLimits::fit(StreamDimensions size) const {
  // A size that fits is returned as it is, even when odd.
  if (maximumFramerate(size.width, size.height) > 0) return size;
  auto candidate = [&](double scale) {
    return StreamDimensions{evenAtLeastTwo(scale * size.width), evenAtLeastTwo(scale * size.height)};
  };
  // lo stays at a scale that fits and hi at one that does not. Scale 0 yields 2 x 2, a single
  // macroblock, which each level in the table allows, so the result is valid even if no round
  // succeeds. At level 3.1, 1920 x 1080 ends at 1280 x 720.
  double lo = 0.0;
  double hi = 1.0;
  for (int round = 0; round < 40; ++round) {
    double mid = (lo + hi) / 2;
    StreamDimensions c = candidate(mid);
    std::int64_t frame = macroblocks(c.width) * macroblocks(c.height);
    if (fits(c.width, c.height) && maxMacroblockRate / frame > 0) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return candidate(lo);
}

}  // namespace vorlan

/*
 * Fits a requested size, frame rate and bitrate to what the negotiated codec can carry. resolve()
 * branches on the lower-cased codec name: H.264 is held to its level limits, the software codecs
 * to a pixel budget through withinBudget(). A constraint is recorded only when a limit came into
 * play.
 */
#include "VorlanAgent/Media/EncoderCaptureFormat.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "VorlanAgent/Media/ScreenVideoEncoderFactory.h"

namespace vorlan {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::int64_t even(std::int64_t v) { return v & ~std::int64_t{1}; }

// The fraction is dropped before the minimum applies: 707.1 becomes 706, and 1.4 becomes 2.
std::int64_t evenAtLeastTwo(double value) {
  return even(std::max<std::int64_t>(static_cast<std::int64_t>(value), 2));
}

std::optional<std::string> profileLevelID(const rtc::VideoCodec& codec) {
  auto it = codec.parameters.find("profile-level-id");
  if (it == codec.parameters.end()) return std::nullopt;
  return it->second;
}

// Scaling both sides by the square root of budget / pixels keeps the aspect ratio: 3840x2160 with
// a budget of 2073600 gives a factor of 0.5, so 1920x1080.
StreamDimensions withinBudget(StreamDimensions size, std::int64_t budget) {
  double pixels = static_cast<double>(size.width) * size.height;
  double s = std::sqrt(static_cast<double>(budget) / pixels);
  std::int64_t w = evenAtLeastTwo(s * size.width);
  std::int64_t h = evenAtLeastTwo(s * size.height);
  // Raising a side to 2 can outweigh the scaling: 10000x2 with a budget of 10000 first gives
  // 7070x2, then the width is cut to 5000. Neither side goes below 2, even for a budget under 4.
  if (w * h > budget) {
    std::int64_t byHeight = even(budget / h);
    w = std::min(w, byHeight == 0 ? 2 : byHeight);
    std::int64_t byWidth = even(budget / w);
    h = std::min(h, byWidth == 0 ? 2 : byWidth);
  }
  return {static_cast<int>(w), static_cast<int>(h)};
}

}  // namespace

EncoderCaptureFormat EncoderCaptureFormat::resolve(StreamDimensions dimensions, int framerate,
                                                   std::int64_t bitrate,
                                                   const std::optional<rtc::VideoCodec>& codec,
                                                   std::int64_t softwareBudget) {
  EncoderCaptureFormat unchanged{dimensions, framerate, bitrate, std::nullopt};
  if (!codec || ScreenVideoEncoderFactory::isFullChroma(codec)) return unchanged;

  std::string name = lower(codec->name);
  if (name == "h264") {
    auto id = profileLevelID(*codec);
    auto limits = H264LevelLimits::parse(id);
    if (!limits) limits = H264LevelLimits::parse("42e01f");
    StreamDimensions fitted = limits->fit(dimensions);
    // At least 1, so a positive request never ends at 0 frames per second.
    int maxFPS = std::max(1, limits->maximumFramerate(fitted.width, fitted.height));
    std::int64_t maxBitrate = limits->maximumBitrate(id);
    EncoderCaptureFormat format{fitted, std::min(framerate, maxFPS), std::min(bitrate, maxBitrate),
                                std::nullopt};
    if (!(fitted == dimensions && framerate <= maxFPS && bitrate <= maxBitrate)) {
      format.constraint = receiverCodecLimit;
    }
    return format;
  }

  // The product is taken in 64 bits, and a size exactly at the budget passes.
  if ((name == "av1" || name == "vp9" || name == "vp8") && softwareBudget > 0 &&
      static_cast<std::int64_t>(dimensions.width) * dimensions.height > softwareBudget) {
    return {withinBudget(dimensions, softwareBudget), framerate, bitrate, std::string(hostSoftwareBudget)};
  }
  return unchanged;
}

}  // namespace vorlan

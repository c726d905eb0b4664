/*
 * Builds the capability object for the offer from a display size, the encoder list and a stored
 * software-encoding budget. The budget goes through two overloads: the JSON one rejects
 * non-numbers, the numeric one checks the range. Both turn an unusable value into 0 instead of
 * failing.
 */
#include "VorlanAgent/Session/HostVideoCapabilities.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

namespace vorlan::HostVideoCapabilities {
namespace {

std::string mimeType(const std::string& name) {
  std::string out = "video/" + name;
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

}  // namespace

int softwareEncodeMaxPixels(std::optional<double> stored) {
  if (!stored) return 0;
  const double d = *stored;
  if (!std::isfinite(d) || d < 0) return 0;
  // Zero is kept as a valid "no budget"; 1, 2 and 3 are too small to be one.
  if (d != 0 && d < 4.0) return 0;
  // The cap is 3840 × 2400 = 9,216,000, which fits an int, so the cast below cannot overflow;
  // 1000.5 fails the floor test.
  if (std::floor(d) != d || d > double(maxCaptureWidth) * maxCaptureHeight) return 0;
  return static_cast<int>(d);
}

int softwareEncodeMaxPixels(const json::Value& value) {
  if (!value.is_number()) return 0;  // a boolean or a string of digits is no number
  return softwareEncodeMaxPixels(std::optional<double>(value.get<double>()));
}

json::Value payload(int displayWidth, int displayHeight, const std::vector<rtc::VideoCodec>& encoderCodecs,
                    const json::Value& softwareBudget) {
  std::set<std::string> mimeTypes;  // unique, in ascending order
  auto codecs = json::Value::array();
  for (const auto& codec : encoderCodecs) {
    // Two H264 entries with different parameters give one "video/h264" here but two objects in the
    // codec list.
    mimeTypes.insert(mimeType(codec.name));
    auto parameters = json::Value::object();
    for (const auto& [key, value] : codec.parameters) parameters[key] = value;
    codecs.push_back({{"mimeType", mimeType(codec.name)}, {"parameters", std::move(parameters)}});
  }
  return {
      {"display", {{"width", displayWidth}, {"height", displayHeight}}},
      {"maxCapture", {{"width", maxCaptureWidth}, {"height", maxCaptureHeight}}},
      {"encoderMimeTypes", json::Value(std::vector<std::string>(mimeTypes.begin(), mimeTypes.end()))},
      {"encoderCodecs", std::move(codecs)},
      {"softwareEncodeMaxPixels", softwareEncodeMaxPixels(softwareBudget)},
  };
}

}  // namespace vorlan::HostVideoCapabilities

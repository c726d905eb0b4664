#pragma once

#include <optional>
#include <vector>

#include "VorlanCore/Json.h"
#include "WebRTC/VideoCodec.h"

namespace vorlan {

// What the offer tells the viewer about this host's video: the captured display's size, the
// largest capture, the offered encoder codecs and the software-encoding budget.
namespace HostVideoCapabilities {

inline constexpr int maxCaptureWidth = 3840;
inline constexpr int maxCaptureHeight = 2400;

// The "softwareEncodeMaxPixels" setting: 0 (no budget) or a whole number of pixels from 4 to
// 3840 × 2400. Only a stored number counts (null when absent); anything else gives 0.
int softwareEncodeMaxPixels(const json::Value& value);
int softwareEncodeMaxPixels(std::optional<double> stored);

// The "hostCapabilities" object of the offer.
json::Value payload(int displayWidth, int displayHeight, const std::vector<rtc::VideoCodec>& encoderCodecs,
                    const json::Value& softwareBudget);

}  // namespace HostVideoCapabilities
}  // namespace vorlan

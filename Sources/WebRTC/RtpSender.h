#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "WebRTC/RtcError.h"

namespace vorlan::rtc {

enum class Priority : int { veryLow = 0, low = 1, medium = 2, high = 3 };

enum class DegradationPreference : int {
  disabled = 0,
  maintainFramerate = 1,
  maintainResolution = 2,
  balanced = 3,
};

struct RtpEncodingParameters {
  std::optional<int> maxBitrateBps;
  std::optional<int> minBitrateBps;
  std::optional<int> maxFramerate;
  std::optional<double> scaleResolutionDownBy;
  Priority networkPriority = Priority::low;
  bool active = true;
};

// A negotiated codec of the sender, in the order of the remote answer ("H264", "VP8",
// "rtx", ...), with its format parameters.
struct RtpCodecParameters {
  std::string name;
  int payloadType = 0;
  int clockRate = 90000;
  std::map<std::string, std::string> parameters;
};

struct RtpParameters {
  std::vector<RtpEncodingParameters> encodings;  // one for a single stream
  std::vector<RtpCodecParameters> codecs;        // empty before an answer is applied
  std::optional<DegradationPreference> degradationPreference;
};

// The sending side of the video transceiver. Owned by shared_ptr; thread-safe.
// parameters() reflects the last answer applied; setParameters() changes only what the
// caller may change (encodings, degradation preference) and fails when the encoding count
// differs from parameters().encodings.size().
class RtpSender {
 public:
  virtual ~RtpSender() = default;
  virtual RtpParameters parameters() const = 0;
  virtual MaybeError setParameters(const RtpParameters& parameters) = 0;
  virtual std::vector<std::string> streamIds() const = 0;
};

}  // namespace vorlan::rtc

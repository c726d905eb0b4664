/*
 * Keeps sender parameters in memory, starting from one default encoding, and logs each accepted
 * change.
 */
#include "WebRTC/Fake/FakeRtpSender.h"

namespace vorlan::rtc {

FakeRtpSender::FakeRtpSender(std::vector<std::string> streamIds) : streamIds_(std::move(streamIds)) {
  parameters_.encodings.emplace_back();
}

MaybeError FakeRtpSender::setParameters(const RtpParameters& parameters) {
  if (failSet_) return RtcError{"setParameters refused"};
  if (parameters.encodings.size() != parameters_.encodings.size())
    return RtcError{"encoding count cannot change"};
  applied_.push_back(parameters);
  // Copied field by field so the caller cannot replace the negotiated codecs; applied_ still holds
  // the full request.
  parameters_.encodings = parameters.encodings;
  parameters_.degradationPreference = parameters.degradationPreference;
  return std::nullopt;
}

}  // namespace vorlan::rtc

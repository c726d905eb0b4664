#pragma once

#include <vector>

#include "WebRTC/RtpSender.h"

namespace vorlan::rtc {

// A sender for unit tests: one encoding; the test sets the negotiated codecs and reads back
// every setParameters() call. Single-threaded.
class FakeRtpSender final : public RtpSender {
 public:
  explicit FakeRtpSender(std::vector<std::string> streamIds);

  RtpParameters parameters() const override { return parameters_; }
  MaybeError setParameters(const RtpParameters& parameters) override;
  std::vector<std::string> streamIds() const override { return streamIds_; }

  // Test controls.
  void setNegotiatedCodecs(std::vector<RtpCodecParameters> codecs) { parameters_.codecs = std::move(codecs); }
  const std::vector<RtpParameters>& appliedParameters() const { return applied_; }
  void failSetParameters(bool fail) { failSet_ = fail; }

 private:
  std::vector<std::string> streamIds_;
  RtpParameters parameters_;
  std::vector<RtpParameters> applied_;
  bool failSet_ = false;
};

}  // namespace vorlan::rtc

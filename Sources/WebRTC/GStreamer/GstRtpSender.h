#pragma once

#include <functional>
#include <mutex>

#include "WebRTC/RtpSender.h"

namespace vorlan::rtc {

// The video sender: keeps the parameters the session writes and the codecs the answer
// negotiated, and tells the peer connection when the encodings change. Thread-safe; the
// change callback runs on the caller's thread after the new parameters are stored.
class GstRtpSender final : public RtpSender {
 public:
  using Changed = std::function<void(const RtpParameters&)>;
  GstRtpSender(std::vector<std::string> streamIds, Changed changed);

  RtpParameters parameters() const override;
  MaybeError setParameters(const RtpParameters& parameters) override;
  std::vector<std::string> streamIds() const override { return streamIds_; }

  void setNegotiatedCodecs(std::vector<RtpCodecParameters> codecs);
  void detach();  // no change callback after it returns

 private:
  std::vector<std::string> streamIds_;
  mutable std::mutex mutex_;
  std::mutex callbackMutex_;
  RtpParameters parameters_;
  Changed changed_;
};

}  // namespace vorlan::rtc

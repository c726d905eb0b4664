#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "WebRTC/VideoEncoderFactory.h"

namespace vorlan {

// The session's encoder factory: offers the full-chroma H.264 codec "f4001f" first when the
// machine's H.264 encoder can do High 4:4:4 Predictive, then the fallback factory's codecs
// with their Baseline and High levels raised to the highest level the encoder lists.
// Called by the WebRTC layer on its threads; it holds no mutable state but the callback,
// which the owner sets once before the factory is shared. createEncoder() answers nullptr
// when the fallback makes no encoder.
class ScreenVideoEncoderFactory final : public rtc::VideoEncoderFactory {
 public:
  static constexpr const char* fullChromaProfile = "H264_High444Predictive_AutoLevel";

  ScreenVideoEncoderFactory(std::shared_ptr<rtc::VideoEncoderFactory> fallback,
                            std::set<std::string> hardwareProfiles);

  // Told the codec of every encoder made, on the thread that asked for it.
  std::function<void(const rtc::VideoCodec&)> onEncoderSelected;

  std::vector<rtc::VideoCodec> supportedCodecs() const override;
  std::unique_ptr<rtc::VideoEncoder> createEncoder(const rtc::VideoCodec& codec) override;

  const std::set<std::string>& hardwareProfiles() const { return hardwareProfiles_; }

  // Profile-level names ("H264_High_4_2", "H264_High444Predictive_AutoLevel", …) that this
  // machine's H.264 encoder serves; empty when the encoder library cannot be queried.
  static std::set<std::string> hardwareProfileLevels();
  // The list offered to the browser for these default codecs and this profile set.
  static std::vector<rtc::VideoCodec> supportedCodecs(const std::vector<rtc::VideoCodec>& defaults,
                                                      const std::set<std::string>& hardwareProfiles);
  static bool isFullChroma(const std::optional<rtc::VideoCodec>& codec);
  // H264, "profile-level-id" "f4001f", packetization mode 1, level asymmetry allowed.
  static rtc::VideoCodec fullChromaCodec();

 private:
  std::shared_ptr<rtc::VideoEncoderFactory> fallback_;
  std::set<std::string> hardwareProfiles_;
};

}  // namespace vorlan

/*
 * Lists the codecs on offer and turns a codec description into an encoder. createEncoder() matches
 * the name without regard to case, then checks the format parameters, and answers null for what it
 * does not serve. Nothing is kept between calls; the caller owns the encoder.
 */
#include "WebRTC/GStreamer/DefaultVideoEncoderFactory.h"

#include <algorithm>
#include <cctype>

#include "WebRTC/GStreamer/VpxEncoder.h"
#include "WebRTC/GStreamer/X264Encoder.h"
#include "WebRTC/PeerConnectionFactory.h"

namespace vorlan::rtc {

namespace {
std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, hence the unsigned char
  // parameter.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}
}  // namespace

std::vector<VideoCodec> DefaultVideoEncoderFactory::supportedCodecs() const {
  return {
      {"H264",
       {{"profile-level-id", "640c1f"}, {"packetization-mode", "1"}, {"level-asymmetry-allowed", "1"}}},
      {"H264",
       {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}, {"level-asymmetry-allowed", "1"}}},
      {"VP8", {}},
      {"VP9", {{"profile-id", "0"}}},
  };
}

std::unique_ptr<VideoEncoder> DefaultVideoEncoderFactory::createEncoder(const VideoCodec& codec) {
  std::string name = lower(codec.name);
  if (name == "vp8") return std::make_unique<VpxEncoder>(VpxEncoder::Codec::vp8);
  if (name == "vp9") {
    std::string profile = codec.parameter("profile-id");
    // An empty profile-id counts as profile 0.
    if (!profile.empty() && profile != "0") return nullptr;
    return std::make_unique<VpxEncoder>(VpxEncoder::Codec::vp9);
  }
  if (name == "h264") {
    if (codec.parameter("packetization-mode") != "1") return nullptr;
    std::string id = lower(codec.parameter("profile-level-id"));
    if (id.size() != 6) return nullptr;
    // The first two digits alone pick the encoder: "640c1f" gives "64" and X264Encoder(true),
    // "42e01f" gives "42" and X264Encoder(false).
    std::string profile = id.substr(0, 2);
    if (profile == "64") return std::make_unique<X264Encoder>(true);
    // Baseline with constraint_set1 (Constrained Baseline): 42e0, 42c0, 4240...
    if (profile == "42") return std::make_unique<X264Encoder>(false);
    return nullptr;
  }
  return nullptr;
}

std::shared_ptr<VideoEncoderFactory> createDefaultVideoEncoderFactory() {
  return std::make_shared<DefaultVideoEncoderFactory>();
}

}  // namespace vorlan::rtc

/*
 * Decides which H.264 codecs a session offers and which encoder serves each one. Probing libx264
 * yields a set of profile-level names. The codec list is built by looking names up in that set, so
 * the probe and the lookup must both spell them through levelName(). createEncoder() then routes
 * by the codec's own profile-level-id: full chroma goes to FullChromaH264Encoder, the rest to the
 * fallback factory.
 */
#include "VorlanAgent/Media/ScreenVideoEncoderFactory.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "VorlanAgent/Media/FullChromaH264Encoder.h"
#include "VorlanAgent/Media/H264LevelLimits.h"

extern "C" {
#include <x264.h>
}

namespace vorlan {

namespace {

// Takes unsigned char because std::tolower is undefined for negative values, which a plain char
// above 127 can be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The level is ten times its usual number, so 42 with "High" gives "H264_High_4_2".
std::string levelName(const std::string& profile, int level) {
  return "H264_" + profile + "_" + std::to_string(level / 10) + "_" + std::to_string(level % 10);
}

// The encoder is software on this platform, so the levels it lists are what it sustains in
// real time rather than what the bitstream could express: level 5.1 (3840 x 2160 at 30 fps,
// 1920 x 1080 at 120) is the most libx264 keeps up with in 4:2:0 on a desktop CPU.
constexpr int kHighestSustainedLevel = 51;

// Only fills in parameters and applies the profile, without opening an encoder; a negative result
// means this libx264 build refuses the combination.
bool x264CanDo(int colorSpace, const char* profile) {
  x264_param_t params;
  if (x264_param_default_preset(&params, "ultrafast", "zerolatency") < 0) return false;
  params.i_csp = colorSpace;
  return x264_param_apply_profile(&params, profile) == 0;
}

// Returns the codec unchanged unless it is H.264 with a six-digit profile-level-id of a known
// prefix and a higher level is listed. The last two hex digits are the level: "42e01f" is level
// 31, and raising it to 51 gives "42e033".
rtc::VideoCodec raisedLevel(const rtc::VideoCodec& codec, const std::set<std::string>& profiles) {
  if (lower(codec.name) != "h264") return codec;
  auto it = codec.parameters.find("profile-level-id");
  if (it == codec.parameters.end() || it->second.size() != 6) return codec;
  std::string prefix = lower(it->second.substr(0, 4));
  std::string profile;
  if (prefix == "42e0") {
    profile = "Baseline";
  } else if (prefix == "640c") {
    profile = "High";
  } else {
    return codec;
  }

  int current = 31;
  std::string levelText = it->second.substr(4, 2);
  // std::stoi throws when it finds no digits, so text that isn't hex leaves the level at 31.
  if (std::isxdigit(static_cast<unsigned char>(levelText[0])) &&
      std::isxdigit(static_cast<unsigned char>(levelText[1]))) {
    current = std::stoi(levelText, nullptr, 16);
  }

  const auto& levels = H264LevelLimits::supportedLevels;
  // Walks the table from its end and takes the first match, so the highest level wins only while
  // the rows are in ascending order.
  for (auto row = levels.rbegin(); row != levels.rend(); ++row) {
    if (row->level <= current) continue;
    if (profiles.count(levelName(profile, row->level)) == 0) continue;
    rtc::VideoCodec raised = codec;
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", row->level);
    raised.parameters["profile-level-id"] = prefix + hex;
    return raised;
  }
  return codec;
}

}  // namespace

ScreenVideoEncoderFactory::ScreenVideoEncoderFactory(std::shared_ptr<rtc::VideoEncoderFactory> fallback,
                                                     std::set<std::string> hardwareProfiles)
    : fallback_(std::move(fallback)), hardwareProfiles_(std::move(hardwareProfiles)) {}

std::vector<rtc::VideoCodec> ScreenVideoEncoderFactory::supportedCodecs() const {
  std::vector<rtc::VideoCodec> defaults;
  if (fallback_) defaults = fallback_->supportedCodecs();
  return supportedCodecs(defaults, hardwareProfiles_);
}

std::unique_ptr<rtc::VideoEncoder> ScreenVideoEncoderFactory::createEncoder(const rtc::VideoCodec& codec) {
  std::unique_ptr<rtc::VideoEncoder> encoder;
  if (isFullChroma(codec)) {
    encoder = std::make_unique<FullChromaH264Encoder>();
  } else if (fallback_) {
    encoder = fallback_->createEncoder(codec);
  }
  // Runs only once an encoder exists, so a codec the fallback turned down is not reported.
  if (encoder && onEncoderSelected) onEncoderSelected(codec);
  return encoder;
}

std::set<std::string> ScreenVideoEncoderFactory::hardwareProfileLevels() {
  std::set<std::string> profiles;
  // Carries no level, so kHighestSustainedLevel does not limit it.
  if (x264CanDo(X264_CSP_I444, "high444")) profiles.insert(fullChromaProfile);
  for (const auto& [profile, x264Profile] : {std::pair{"Baseline", "baseline"}, std::pair{"High", "high"}}) {
    if (!x264CanDo(X264_CSP_I420, x264Profile)) continue;
    for (const auto& row : H264LevelLimits::supportedLevels) {
      if (row.level <= kHighestSustainedLevel) profiles.insert(levelName(profile, row.level));
    }
  }
  return profiles;
}

std::vector<rtc::VideoCodec> ScreenVideoEncoderFactory::supportedCodecs(
    const std::vector<rtc::VideoCodec>& defaults, const std::set<std::string>& hardwareProfiles) {
  std::vector<rtc::VideoCodec> codecs;
  // Goes in ahead of the defaults, which keep their order and number.
  if (hardwareProfiles.count(fullChromaProfile)) codecs.push_back(fullChromaCodec());
  for (const auto& codec : defaults) codecs.push_back(raisedLevel(codec, hardwareProfiles));
  return codecs;
}

bool ScreenVideoEncoderFactory::isFullChroma(const std::optional<rtc::VideoCodec>& codec) {
  if (!codec || lower(codec->name) != "h264") return false;
  auto it = codec->parameters.find("profile-level-id");
  // rfind from position 0 matches only at the start, so "F40033" counts at any level while
  // "42e0f4" does not.
  return it != codec->parameters.end() && lower(it->second).rfind("f4", 0) == 0;
}

rtc::VideoCodec ScreenVideoEncoderFactory::fullChromaCodec() {
  return rtc::VideoCodec{
      "H264",
      {{"profile-level-id", "f4001f"}, {"packetization-mode", "1"}, {"level-asymmetry-allowed", "1"}}};
}

}  // namespace vorlan

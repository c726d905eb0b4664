#pragma once

#include <map>
#include <string>

namespace vorlan::rtc {

// A video codec as offered and negotiated: name ("H264", "VP8", "VP9") and its format
// parameters ("profile-level-id", "packetization-mode", "level-asymmetry-allowed",
// "profile-id").
struct VideoCodec {
  std::string name;
  std::map<std::string, std::string> parameters;

  bool operator==(const VideoCodec&) const = default;

  std::string parameter(const std::string& key) const {
    auto it = parameters.find(key);
    return it == parameters.end() ? std::string() : it->second;
  }
};

// True when two descriptions name the same codec for negotiation: same name (ignoring case)
// and, for H.264, the same profile (first four hex digits of "profile-level-id", ignoring
// case) and packetization mode; for VP9 the same "profile-id" (absent counts as 0).
bool isSameCodec(const VideoCodec& a, const VideoCodec& b);

}  // namespace vorlan::rtc

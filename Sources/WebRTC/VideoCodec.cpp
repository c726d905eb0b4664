/*
 * Decides whether two codec descriptions match, comparing names first and then the format
 * parameters that matter for that name.
 */
#include "WebRTC/VideoCodec.h"

#include <algorithm>
#include <cctype>

namespace vorlan::rtc {

namespace {
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}
}  // namespace

bool isSameCodec(const VideoCodec& a, const VideoCodec& b) {
  std::string name = lower(a.name);
  if (name != lower(b.name)) return false;
  if (name == "h264") {
    auto profile = [](const VideoCodec& c) {
      std::string id = lower(c.parameter("profile-level-id"));
      // An absent profile-level-id counts as 42e01f, so it matches any id starting with 42e0.
      if (id.empty()) id = "42e01f";
      // Drops the last two digits, the level: "42E034" and "42e01f" both become "42e0".
      return id.substr(0, 4);
    };
    auto mode = [](const VideoCodec& c) {
      std::string m = c.parameter("packetization-mode");
      return m.empty() ? std::string("0") : m;
    };
    return profile(a) == profile(b) && mode(a) == mode(b);
  }
  if (name == "vp9") {
    auto profile = [](const VideoCodec& c) {
      std::string p = c.parameter("profile-id");
      return p.empty() ? std::string("0") : p;
    };
    return profile(a) == profile(b);
  }
  return true;
}

}  // namespace vorlan::rtc

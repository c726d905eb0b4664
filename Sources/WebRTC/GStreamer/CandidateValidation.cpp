/*
 * Screens a remote ICE candidate in two stages: it first settles which m-line the candidate
 * belongs to, then splits the line at spaces and checks the eight leading fields one by one. The
 * first failed check decides the error text. Nothing is stored between calls.
 */
#include "WebRTC/GStreamer/CandidateValidation.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace vorlan::rtc {

namespace {

bool isNumber(const std::string& s, unsigned long long max) {
  // Ten digits are enough for the largest limit used here, 4294967295, and keep the value far from
  // overflowing.
  if (s.empty() || s.size() > 10) return false;
  unsigned long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Parsing must consume the whole text, so "12a" fails although its first two digits parse.
  return ec == std::errc() && p == s.data() + s.size() && v <= max;
}

std::string lower(std::string s) {
  // Taking the character as unsigned matters: tolower() is undefined for negative values other
  // than EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool isAddress(const std::string& s) {
  if (s.empty() || s.size() > 255) return false;
  // IPv4, IPv6 or an mDNS/host name: letters, digits and . : - _ only.
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == ':' || c == '-' || c == '_';
  });
}

}  // namespace

RtcResult<int> validateRemoteCandidate(const IceCandidate& candidate, const std::vector<std::string>& mids) {
  std::string line = candidate.sdp;
  if (line.rfind("a=", 0) == 0) line = line.substr(2);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.pop_back();
  // Answered before the m-line check, so an end of candidates is accepted even with an unusable
  // index.
  if (line.empty()) return -1;

  int index = candidate.sdpMLineIndex;
  if (candidate.sdpMid && !candidate.sdpMid->empty()) {
    auto it = std::find(mids.begin(), mids.end(), *candidate.sdpMid);
    // With mids {"video", "data"}, an sdpMid of "data" gives 1 even if the index says 0; an
    // unknown mid leaves the index in force.
    if (it != mids.end()) index = static_cast<int>(it - mids.begin());
  }
  // The negative test must come first, since the cast would turn -1 into a huge value. With no
  // mids, every index fails.
  if (index < 0 || static_cast<size_t>(index) >= mids.size())
    return RtcError{"candidate names m-line " + std::to_string(index) + " of " + std::to_string(mids.size())};

  if (line.rfind("candidate:", 0) != 0) return RtcError{"candidate line does not start with candidate:"};
  for (unsigned char c : line)
    if (c < 0x20 || c == 0x7f) return RtcError{"candidate line has control characters"};
  std::vector<std::string> f;
  // 10 is the length of "candidate:", so the first field is the foundation.
  size_t i = 10;
  while (i < line.size()) {
    size_t j = line.find(' ', i);
    if (j == std::string::npos) j = line.size();
    // Empty pieces are skipped, so repeated spaces do not shift the field numbers.
    if (j > i) f.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  // foundation component transport priority address port "typ" type [extensions]
  if (f.size() < 8) return RtcError{"candidate line has too few fields"};
  if (f[0].empty() || f[0].size() > 32) return RtcError{"bad candidate foundation"};
  if (!isNumber(f[1], 256) || f[1] == "0") return RtcError{"bad candidate component"};
  std::string transport = lower(f[2]);
  if (transport != "udp" && transport != "tcp") return RtcError{"bad candidate transport"};
  if (!isNumber(f[3], 4294967295ULL)) return RtcError{"bad candidate priority"};
  if (!isAddress(f[4])) return RtcError{"bad candidate address"};
  if (!isNumber(f[5], 65535)) return RtcError{"bad candidate port"};
  if (f[6] != "typ") return RtcError{"candidate line lacks typ"};
  std::string type = lower(f[7]);
  if (type != "host" && type != "srflx" && type != "prflx" && type != "relay")
    return RtcError{"bad candidate type"};
  return index;
}

}  // namespace vorlan::rtc

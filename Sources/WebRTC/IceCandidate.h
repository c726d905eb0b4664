#pragma once

#include <optional>
#include <string>

namespace vorlan::rtc {

// One ICE candidate as it travels in signalling. `sdp` is the candidate line without the
// "a=" prefix ("candidate:..."); an empty `sdp` from the viewer means end of candidates.
struct IceCandidate {
  std::string sdp;
  std::optional<std::string> sdpMid;
  int sdpMLineIndex = 0;
};

}  // namespace vorlan::rtc

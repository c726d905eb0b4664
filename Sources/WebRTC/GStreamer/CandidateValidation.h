#pragma once

#include <string>
#include <vector>

#include "WebRTC/IceCandidate.h"
#include "WebRTC/RtcError.h"

namespace vorlan::rtc {

// Checks a remote candidate before it reaches the ICE agent, which accepts or drops it
// silently. `mids` are the media ids of the current descriptions in m-line order. A known
// sdpMid wins over the index. Answers the m-line index to use, or an error; an empty line
// (end of candidates) answers -1.
RtcResult<int> validateRemoteCandidate(const IceCandidate& candidate, const std::vector<std::string>& mids);

}  // namespace vorlan::rtc

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "WebRTC/RtpSender.h"

namespace vorlan::rtc::sdp {

// Small text operations on SDP as the layer needs them; lines end in CRLF on output and may
// end in LF or CRLF on input. Nothing here throws; malformed input gives empty results.

struct Media {
  std::string kind;                  // "video", "application", ...
  int port = 0;                      // 0: rejected
  std::vector<std::string> formats;  // payload types (or "webrtc-datachannel") in order
  std::string mid;
};

std::vector<std::string> lines(const std::string& sdp);
std::string join(const std::vector<std::string>& lines);
std::vector<Media> media(const std::string& sdp);
std::vector<std::string> mids(const std::string& sdp);

// Inserts or replaces "a=max-message-size:N" in every m=application section.
std::string withMaxMessageSize(const std::string& sdp, std::uint64_t size);
// The remote side's "a=max-message-size" of its first application section; nullopt when
// absent (the peer then accepts 65536 bytes).
std::optional<std::uint64_t> maxMessageSize(const std::string& sdp);

// Replaces every "a=ice-ufrag" and "a=ice-pwd" value.
std::string withIceCredentials(const std::string& sdp, const std::string& ufrag, const std::string& pwd);
struct IceCredentials {
  std::string ufrag;
  std::string pwd;
};
std::optional<IceCredentials> iceCredentials(const std::string& sdp);

// Adds "a=extmap:ID URI" to every video section that lacks the URI.
std::string withVideoExtmap(const std::string& sdp, int id, const std::string& uri);
// The id the first video section gives URI, nullopt when absent.
std::optional<int> videoExtmapId(const std::string& sdp, const std::string& uri);

// In the first video section, gives every codec that has no retransmission format one
// ("rtx/90000" with "apt=PT"), using unused payload types of 96...127, plus NACK, PLI and FIR
// feedback lines for each codec that lacks them.
std::string withRetransmissionForAll(const std::string& sdp);

// The first video section's formats, in its order, as codec parameters (rtx, red, ulpfec
// included). Empty when there is no video section, it is rejected, or it has no format.
std::vector<RtpCodecParameters> videoCodecs(const std::string& sdp);
// Payload type → retransmission payload type, from the first video section's "apt".
std::vector<std::pair<int, int>> retransmissionPayloadTypes(const std::string& sdp);

// Writes the video section's stream identity: "a=msid:STREAM TRACK" and the SSRCs of the
// media and its retransmissions (FID group, cname, msid), replacing any msid and ssrc lines.
std::string withVideoSources(const std::string& sdp, unsigned ssrc, unsigned rtxSsrc,
                             const std::string& cname, const std::string& streamId,
                             const std::string& trackId);

// The first SSRC the first video section announces.
std::optional<unsigned> videoSsrc(const std::string& sdp);

// "key1=v1;key2=v2" → pairs, trimmed.
std::vector<std::pair<std::string, std::string>> formatParameters(const std::string& fmtp);

}  // namespace vorlan::rtc::sdp

#pragma once

#include <optional>
#include <string>
#include <vector>

#include "WebRTC/PeerConnectionConfiguration.h"

namespace vorlan::rtc {

// Turns the service's TURN URL forms into the URIs webrtcbin's "add-turn-server" takes:
//   "turn:H:3478?transport=udp"  → "turn://USER:PASS@H:3478"  (UDP)
//   "turn:H:3478?transport=tcp"  → "turn://USER:PASS@H:3478?transport=tcp"
//   "turns:H:443?transport=tcp"  → "turns://USER:PASS@H:443"  (TLS over TCP)
// User name and credential are percent-escaped. Answers nullopt for anything else (STUN
// URLs, other schemes, a missing host or port, missing credentials, control characters).
// Note for "turns:": libnice does not verify the relay's TLS certificate, so the TURN
// credentials are only as safe as the path to the relay; media stays DTLS-SRTP protected.
std::optional<std::string> turnServerUri(const std::string& url, const std::optional<std::string>& username,
                                         const std::optional<std::string>& credential);

// Every usable URI of the list, in order.
std::vector<std::string> turnServerUris(const std::vector<IceServer>& servers);

// The URI with its credentials replaced by "***", for log lines.
std::string redactedTurnUri(const std::string& uri);

}  // namespace vorlan::rtc

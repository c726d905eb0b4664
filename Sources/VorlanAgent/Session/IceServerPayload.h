#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VorlanCore/Json.h"
#include "WebRTC/PeerConnectionConfiguration.h"

namespace vorlan {

// One TURN server of the service's list, reduced to the relay addresses the agent uses.
struct IceServerPayload {
  std::vector<std::string> urls;          // accepted relay URLs, best first, spelled as sent
  std::optional<std::string> username;    // never absent or empty in a parsed entry
  std::optional<std::string> credential;  // never absent or empty in a parsed entry

  bool operator==(const IceServerPayload&) const = default;

  // The service's "iceServers" value (null when absent) as the entries the session uses:
  // only "turn:<relay>:3478?transport=udp", "turns:<relay>:443?transport=tcp" and
  // "turns:<relay>:5349?transport=tcp" (compared in lower case), servers ordered by their
  // best URL. Never fails; anything unusable is skipped.
  static std::vector<IceServerPayload> parse(const json::Value& value);
  static std::vector<IceServerPayload> parse(const json::Value& value, std::string_view relayHost);

  rtc::IceServer iceServer() const { return {urls, username, credential}; }
};

}  // namespace vorlan

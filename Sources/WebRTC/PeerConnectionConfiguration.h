#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vorlan::rtc {

// One ICE server as the service lists it: URL strings such as "turn:host:3478?transport=udp"
// or "turns:host:443?transport=tcp", with an optional user name and credential.
struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
};

enum class IceTransportPolicy { all, relay };
enum class BundlePolicy { balanced, maxBundle };

struct PeerConnectionConfiguration {
  std::vector<IceServer> iceServers;
  IceTransportPolicy transportPolicy = IceTransportPolicy::relay;
  BundlePolicy bundlePolicy = BundlePolicy::maxBundle;
  // Asked for by the session; an implementation that gathers once ignores it.
  bool continualGathering = true;
};

// Minimum, starting and maximum send bitrate in bit/s; an absent value keeps the current one
// (an absent maximum means no ceiling of the caller's own).
struct BitrateSettings {
  std::optional<int> minBitrateBps;
  std::optional<int> currentBitrateBps;
  std::optional<int> maxBitrateBps;
};

struct OfferOptions {
  bool iceRestart = false;
};

}  // namespace vorlan::rtc

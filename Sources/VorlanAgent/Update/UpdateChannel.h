#pragma once

#include <string>

namespace vorlan {

// Where updates come from: a channel name (a plain word; the agent's only channel is
// "production") and the Base64 Ed25519 key its manifests are signed with.
struct UpdateChannel {
  std::string name;
  std::string publicKey;
  // The download host as the build setting gives it: a host name, or host:port for the
  // local stand-in service.
  std::string host;

  // "https://<host>/linux/<name>/": the channel's folder on the download site.
  std::string directory() const;
  // The folder's "latest.json", which holds the signed manifest.
  std::string manifestURL() const { return directory() + "latest.json"; }

  // The channel "production" with the build's update key and download host.
  static UpdateChannel production();
};

}  // namespace vorlan

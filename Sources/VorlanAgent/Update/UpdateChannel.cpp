/*
 * Builds the channel's folder address, whose closing slash lets manifestURL() append a file name
 * directly.
 */
#include "VorlanAgent/Update/UpdateChannel.h"

#include "VorlanBuildSettings.h"

namespace vorlan {

std::string UpdateChannel::directory() const { return "https://" + host + "/linux/" + name + "/"; }

UpdateChannel UpdateChannel::production() {
  return {"production", build::kUpdatePublicKey, build::kUpdateHost};
}

}  // namespace vorlan

#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "VorlanPowerHelper/ClientCheck.h"

namespace vorlan {

// The signing team of the running program: its signed folder, found from /proc/self/exe and
// verified with `publicKey`. None when it cannot be read or does not verify; then no client
// can be checked and every one is refused.
std::optional<std::string> ownTeamID(std::string_view publicKey);

// Admits an executable only when its signed folder verifies with `publicKey`, names the
// agent's identifier (com.vorlan.app) and was signed by `team`.
ExecutableClientCheck::Verifier agentSignatureVerifier(std::string publicKey, std::string team);

}  // namespace vorlan

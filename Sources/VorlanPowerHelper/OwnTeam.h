#pragma once

#include <optional>
#include <string>

namespace vorlan {

// The signing team of the running daemon's own program, read from its signed folder.
// None when it cannot be read: then no client can be verified and every one is refused.
std::optional<std::string> ownTeamID();

}  // namespace vorlan

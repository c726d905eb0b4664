#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorlan::PowerHelper {

// The daemon's service name; its socket and systemd units are named after it.
inline constexpr const char* machServiceName = "com.vorlan.app.power";
// The systemd socket unit the agent asks the service manager about and starts; socket
// activation starts the daemon's service unit of the same name.
inline constexpr const char* unitName = "com.vorlan.app.power.socket";
inline constexpr const char* serviceUnitName = "com.vorlan.app.power.service";
// Where the daemon listens (socket activation or started by hand).
inline constexpr const char* socketPath = "/run/com.vorlan.app.power.sock";
// The agent's signed identifier, which the daemon requires of every client.
inline constexpr const char* appIdentifier = "com.vorlan.app";
// The daemon's own signed identifier.
inline constexpr const char* helperIdentifier = machServiceName;

// The requirement a client must satisfy: signed with `identifier` by the team `teamID`.
// None when the team is empty or holds anything but ASCII letters and digits, or when the
// identifier is empty or holds a double quote.
std::optional<std::string> codeSigningRequirement(std::string_view identifier, std::string_view teamID);

}  // namespace vorlan::PowerHelper

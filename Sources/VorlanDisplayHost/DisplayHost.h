#pragma once

#include <string>
#include <vector>

namespace vorlan {

// The display host: makes one virtual display of the requested size, shows it on the screen's
// outputs, writes "ready <displayID>" to standard output and lives until standard input ends
// or SIGTERM arrives; then it removes the display, restores the screen and answers 0. A
// guardian process forked at start restores the screen when the host is killed outright.
// Failures write one "VorlanDisplayHost: <message>" line to standard error and answer the
// exit status (1, or 2 when virtual displays are unavailable).
int runDisplayHost(const std::vector<std::string>& arguments);

}  // namespace vorlan

#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "LinkEmulator.h"

namespace vorlan {

// One command of the emulator's control protocol (one line in, one JSON line out):
//   set up|down|both key=value...   changes the settings of a direction (see LinkSettings)
//   reset up|down|both              back to a clean link
//   get                             the settings of both directions
//   stats                           the counters (LinkEmulator::statistics)
//   history up|down [SINCE_MS]      what entered the direction per 100 ms (LinkEmulator::history)
// Replies carry "ok": true, or "ok": false and an "error".
nlohmann::json handleLinkCommand(LinkEmulator& emulator, const std::string& line);

}  // namespace vorlan

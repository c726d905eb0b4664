#include "VorlanPowerHelper/OwnTeam.h"

namespace vorlan {

// The program signature check is not linked into this build yet, so no team can be read.
std::optional<std::string> ownTeamID() { return std::nullopt; }

}  // namespace vorlan

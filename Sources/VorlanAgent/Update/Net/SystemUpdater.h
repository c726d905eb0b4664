#pragma once

#include <functional>
#include <memory>

#include "VorlanAgent/Update/Updater.h"

namespace vorlan {

// The agent's updater with this build's settings and the running process: the production
// channel, the bundle the agent runs from, the state folder $XDG_DATA_HOME/Vorlan (else
// ~/.local/share/Vorlan), libcurl, a worker thread for staging, posix_spawn for the install
// script, and `terminate` for the quit after the hand-off.
std::unique_ptr<Updater> makeSystemUpdater(Executor& executor, std::function<void()> terminate,
                                           bool launchedByUpdate);

}  // namespace vorlan

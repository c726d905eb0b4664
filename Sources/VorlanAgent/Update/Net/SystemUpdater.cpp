/*
 * Gathers what an Updater needs into one Environment, then moves it into the new object. With no
 * bundle or no usable state folder, env.app stays empty.
 */
#include "VorlanAgent/Update/Net/SystemUpdater.h"

#include <cstdlib>

#include "VorlanAgent/Update/BackgroundQueue.h"
#include "VorlanAgent/Update/BundleInfo.h"
#include "VorlanAgent/Update/Net/CurlUpdateNetwork.h"
#include "VorlanBuildSettings.h"

extern char** environ;

namespace vorlan {

std::unique_ptr<Updater> makeSystemUpdater(Executor& executor, std::function<void()> terminate,
                                           bool launchedByUpdate) {
  Updater::Environment env;
  env.executor = &executor;
  env.clock = &SystemClock::shared();
  env.channel = UpdateChannel::production();
  env.app = BundleInfo::runningBundle();
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // Only an absolute path counts, so an unset, empty or relative XDG_DATA_HOME falls through to
  // HOME: HOME=/home/u gives /home/u/.local/share/Vorlan.
  if (data && data[0] == '/')
    env.stateDirectory = std::filesystem::path(data) / "Vorlan";
  else if (home && home[0] == '/')
    env.stateDirectory = std::filesystem::path(home) / ".local/share/Vorlan";
  else
    env.app.reset();  // nowhere to keep the state files: the updater stays off
  env.network = std::make_shared<CurlUpdateNetwork>(executor, build::kTrustedCAFile);
  env.system = UpdateManifest::runningSystemVersion();
  env.requirement = AppRequirement::standard();
  env.launchedByUpdate = launchedByUpdate;
  env.website = build::kWebsite;
  auto queue = std::make_shared<BackgroundQueue>();
  // The lambda shares ownership of the queue, which therefore lives as long as some copy of this
  // function does.
  env.runInBackground = [queue](std::function<void()> work) { queue->post(std::move(work)); };
  env.spawnDetached = &Updater::spawnDetached;
  env.terminate = std::move(terminate);
  // environ is read when the function is called, not here, so the hand-off passes on the variables
  // as they stand then.
  env.sessionEnvironment = [] {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
    return entries;
  };
  return std::make_unique<Updater>(std::move(env));
}

}  // namespace vorlan

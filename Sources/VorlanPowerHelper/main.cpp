// VorlanPowerHelper: the privileged daemon that keeps the computer awake with the lid
// closed on the agent's behalf. Started by systemd through its socket unit, or by hand
// (as root) with an optional "--socket <path>".
#include <unistd.h>

#include <cstring>

#include "VorlanPowerHelper/ClientCheck.h"
#include "VorlanPowerHelper/HelperDaemon.h"
#include "VorlanPowerHelper/LogindSleepSetting.h"
#include "VorlanPowerHelper/MarkerFile.h"
#include "VorlanBuildSettings.h"
#include "VorlanPowerHelper/SignatureCheck.h"
#include "VorlanPowerShared/PowerHelper.h"

using namespace vorlan;

int main(int argc, char** argv) {
  std::filesystem::path socketPath = PowerHelper::socketPath;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--socket") == 0 && i + 1 < argc) {
      socketPath = argv[++i];
    } else {
      helperLog(std::string("unknown argument: ") + argv[i] +
                " (usage: VorlanPowerHelper [--socket <path>])");
      return 2;
    }
  }

  if (::geteuid() == 0) {
    if (auto why = unsafeInstallLocation("/proc/self/exe")) {
      helperLog("refusing to run: " + *why);
      return 1;
    }
  }

  HelperDaemon::blockTerminationSignal();
  LogindSleepSetting setting;
  MarkerFile marker(MarkerFile::defaultPath);
  SleepDisabledController controller(setting, marker);

  // Clients must be the agent signed by this daemon's own team; without a usable team of
  // its own the daemon refuses everyone.
  std::unique_ptr<ClientCheck> check;
  if (auto team = ownTeamID(build::kCodesignPublicKey);
      team && PowerHelper::codeSigningRequirement(PowerHelper::appIdentifier, *team))
    check = std::make_unique<ExecutableClientCheck>(agentSignatureVerifier(build::kCodesignPublicKey, *team));
  HelperDaemon daemon(controller, check.get());
  return daemon.run([&socketPath] {
    try {
      return helperListenSocket(socketPath);
    } catch (const std::exception& e) {
      helperLog(e.what());
      return -1;
    }
  });
}

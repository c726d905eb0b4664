// The power helper daemon's own server loop and controller with a sleep setting kept in a
// report file. Clients are checked either by the daemon's own signature check with the given
// public key (its team read from this program's signed folder, as the daemon does), or by a
// list of admitted executables. Used by the integration tests in a temporary folder.
//   PowerHelperTestDaemon --socket S --marker M --setting F
//                         (--public-key K | [--allow EXE]... [--no-team])
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "VorlanPowerHelper/HelperDaemon.h"
#include "VorlanPowerHelper/HelperError.h"
#include "VorlanPowerHelper/MarkerFile.h"
#include "VorlanPowerHelper/SignatureCheck.h"
#include "VorlanPowerShared/SleepReport.h"

using namespace vorlan;

namespace {

// The setting as a report file ("SleepDisabled 0|1"); each write is also appended to
// "<file>.writes" so tests can count them. "<file>.fail-disable" makes disabling fail.
class ReportFileSetting final : public SleepSetting {
 public:
  explicit ReportFileSetting(std::string path) : path_(std::move(path)) {}
  bool read() override {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return sleepDisabledInReport(text.str());
  }
  void write(bool disabled) override {
    std::ofstream(path_ + ".writes", std::ios::app) << (disabled ? "1\n" : "0\n");
    if (disabled && ::access((path_ + ".fail-disable").c_str(), F_OK) == 0)
      throw HelperError("pmset -a disablesleep 1 failed: refused by test", 1);
    std::string temp = path_ + ".tmp";
    std::ofstream(temp) << "SleepDisabled " << (disabled ? 1 : 0) << "\n";
    std::rename(temp.c_str(), path_.c_str());
  }

 private:
  std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string socket, marker, settingFile, publicKey;
  std::vector<std::filesystem::path> allowed;
  bool team = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--socket")
      socket = next();
    else if (a == "--marker")
      marker = next();
    else if (a == "--setting")
      settingFile = next();
    else if (a == "--allow")
      allowed.push_back(std::filesystem::canonical(next()));
    else if (a == "--no-team")
      team = false;
    else if (a == "--public-key")
      publicKey = next();
  }
  HelperDaemon::blockTerminationSignal();
  ReportFileSetting setting(settingFile);
  MarkerFile markerFile(marker);
  SleepDisabledController controller(setting, markerFile);
  ExecutableClientCheck check([allowed](const std::filesystem::path& exe) -> std::optional<std::string> {
    for (const auto& a : allowed)
      if (a == exe) return std::nullopt;
    return exe.string() + " is not signed as com.vorlan.app";
  });
  if (!publicKey.empty()) {
    auto own = ownTeamID(publicKey);
    team = own.has_value();
    if (own) check = ExecutableClientCheck(agentSignatureVerifier(publicKey, *own));
  }
  HelperDaemon daemon(controller, team ? &check : nullptr);
  return daemon.run([&socket] { return helperListenSocket(socket); });
}

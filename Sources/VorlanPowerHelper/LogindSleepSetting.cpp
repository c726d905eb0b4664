#include "VorlanPowerHelper/LogindSleepSetting.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "VorlanPowerHelper/HelperError.h"
#include "VorlanPowerHelper/ToolProcess.h"
#include "VorlanPowerShared/SleepReport.h"
#include "VorlanCore/AtomicFile.h"

namespace vorlan {
namespace {

constexpr std::array<const char*, 4> kSleepKeys{"HandleLidSwitch", "HandleLidSwitchExternalPower",
                                                "HandleLidSwitchDocked", "IdleAction"};

[[noreturn]] void fail(const std::string& what, int err) {
  throw HelperError(what + ": " + std::strerror(err ? err : EIO), err ? err : EIO);
}

void writeDropIn(const std::filesystem::path& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) throw HelperError("cannot create " + path.parent_path().string() + ": " + ec.message(), ec.value());
  if (auto error = writeFileAtomically(path, text)) fail("cannot write " + path.string(), error.value());
}

}  // namespace

std::string LogindSleepSetting::dropInText() {
  std::string text =
      "# Written by VorlanPowerHelper while it keeps this computer reachable with the lid closed.\n"
      "# Removed again when no agent asks for it; do not edit.\n"
      "[Login]\n";
  for (auto key : kSleepKeys) text += std::string(key) + "=ignore\n";
  return text;
}

std::string LogindSleepSetting::report() const {
  std::map<std::string, std::string> values;
  std::ifstream in(dropIn_);
  std::string line;
  bool inLogin = false;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      inLogin = line.rfind("[Login]", 0) == 0;
      continue;
    }
    auto eq = line.find('=');
    if (!inLogin || eq == std::string::npos) continue;
    values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  std::ostringstream out;
  bool allIgnored = true;
  for (auto key : kSleepKeys) {
    auto it = values.find(key);
    std::string value = it == values.end() ? "default" : it->second;
    if (value != "ignore") allIgnored = false;
    out << key << ' ' << value << '\n';
  }
  out << "SleepDisabled " << (allIgnored ? 1 : 0) << '\n';
  return out.str();
}

bool LogindSleepSetting::read() { return sleepDisabledInReport(report()); }

void LogindSleepSetting::write(bool disabled) {
  if (disabled) {
    writeDropIn(dropIn_, dropInText());
  } else if (::unlink(dropIn_.c_str()) != 0 && errno != ENOENT) {
    fail("cannot remove " + dropIn_.string(), errno);
  }
  runTool(reload_.program, reload_.arguments);
}

}  // namespace vorlan

/*
 * Reads power and temperature state from small sysfs text files and polls them for changes. The
 * two static readers do all the parsing and take the folder as an argument, so they work on any
 * tree laid out like sysfs. The constructor takes a first reading before it starts the timer, and
 * onChange stays silent until a poll differs from the last reading kept. A value that is missing
 * or unreadable is skipped rather than failing the whole reading.
 */
#include "Platform/Linux/SysfsPowerStatus.h"

#include <algorithm>
#include <fstream>
#include <vector>

namespace vorlan::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stops at the first white space, which drops the trailing newline; a missing or empty file gives
// nullopt.
std::optional<std::string> readWord(const fs::path& file) {
  std::ifstream in(file);
  std::string word;
  if (!(in >> word)) return std::nullopt;
  return word;
}

std::optional<long long> readNumber(const fs::path& file) {
  auto word = readWord(file);
  if (!word) return std::nullopt;
  try {
    size_t used = 0;
    long long v = std::stoll(*word, &used);
    // Refuses trailing characters: "42%" would parse as 42 but uses only two of its three
    // characters.
    if (used != word->size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

// Directory order is unspecified, so sorting keeps the result repeatable, including which battery
// comes last. An empty prefix matches every entry, and an error ends the list early instead of
// throwing.
std::vector<fs::path> sortedEntries(const fs::path& folder, const std::string& prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind(prefix, 0) == 0) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

SysfsPowerStatus::SysfsPowerStatus(Executor& executor, fs::path powerSupplies, fs::path thermalZones)
    : supplies_(std::move(powerSupplies)), zones_(std::move(thermalZones)) {
  lastSnapshot_ = snapshot();
  lastThermal_ = thermal();
  poll_ = executor.repeat(5000ms, [this] {
    auto s = snapshot();
    auto t = thermal();
    if (s == lastSnapshot_ && t == lastThermal_) return;
    lastSnapshot_ = s;
    lastThermal_ = t;
    if (onChange) onChange();
  });
}

// The repeating task uses this object, so it is stopped before the members go.
SysfsPowerStatus::~SysfsPowerStatus() { poll_.cancel(); }

std::optional<PowerSnapshot> SysfsPowerStatus::readSupplies(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  PowerSnapshot out;
  bool anyMains = false, anyOnline = false;
  std::optional<bool> batteryCharging;
  for (const auto& supply : sortedEntries(folder, "")) {
    auto type = readWord(supply / "type");
    if (!type) continue;
    if (*type == "Mains" || *type == "USB" || *type == "Wireless") {
      if (auto online = readNumber(supply / "online")) {
        // Set for an offline supply too: a charger that reports 0 settles onAC as false, and the
        // battery's status is not consulted.
        anyMains = true;
        anyOnline = anyOnline || *online == 1;
      }
    } else if (*type == "Battery") {
      if (readWord(supply / "scope") == "Device") continue;  // a mouse's or a headset's battery
      std::optional<long long> percent = readNumber(supply / "capacity");
      if (!percent) {
        for (auto [now, full] :
             {std::pair{"energy_now", "energy_full"}, std::pair{"charge_now", "charge_full"}}) {
          auto n = readNumber(supply / now);
          auto f = readNumber(supply / full);
          if (n && f && *f > 0) {
            // Multiplies before dividing, since whole-number division would otherwise give 0 below
            // full: 30 of 40 is 3000 / 40 = 75.
            percent = *n * 100 / *f;
            break;
          }
        }
      }
      if (percent) out.batteryPercent = static_cast<int>(std::clamp<long long>(*percent, 0, 100));
      // readWord cuts "Not charging" to "Not", which still counts as external power.
      if (auto status = readWord(supply / "status")) batteryCharging = *status != "Discharging";
    }
  }
  if (anyMains)
    out.onAC = anyOnline;
  else if (batteryCharging)
    out.onAC = *batteryCharging;
  return out;
}

ThermalState SysfsPowerStatus::readThermal(const fs::path& folder) {
  ThermalState worst = ThermalState::nominal;
  for (const auto& zone : sortedEntries(folder, "thermal_zone")) {
    auto temp = readNumber(zone / "temp");
    if (!temp) continue;
    std::optional<long long> critical, serious;
    for (int i = 0; i < 32; ++i) {
      auto type = readWord(zone / ("trip_point_" + std::to_string(i) + "_type"));
      // The first number without a type file ends the scan, so trip points are expected to be
      // numbered from 0 without gaps.
      if (!type) break;
      auto at = readNumber(zone / ("trip_point_" + std::to_string(i) + "_temp"));
      if (!at || *at <= 0) continue;
      if (*type == "critical") critical = std::min(critical.value_or(*at), *at);
      if (*type == "hot" || *type == "passive") serious = std::min(serious.value_or(*at), *at);
    }
    ThermalState state = ThermalState::nominal;
    if (critical && *temp >= *critical)
      state = ThermalState::critical;
    else if (serious && *temp >= *serious)
      state = ThermalState::serious;
    else if (serious && *temp >= *serious - 10000)
      state = ThermalState::fair;
    // Relies on ThermalState listing its values from coolest to hottest.
    worst = std::max(worst, state);
  }
  return worst;
}

}  // namespace vorlan::platform

/*
 * Looks up a statistic's values by name and kind; an absent key and a value of another kind both
 * give nullopt.
 */
#include "WebRTC/StatsReport.h"

namespace vorlan::rtc {

std::optional<double> Statistic::number(const std::string& key) const {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  // Integers beyond 2^53 may be rounded; a bool is not converted.
  if (auto* i = std::get_if<std::int64_t>(&it->second)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&it->second)) return *d;
  return std::nullopt;
}

std::optional<std::string> Statistic::string(const std::string& key) const {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&it->second)) return *s;
  return std::nullopt;
}

}  // namespace vorlan::rtc

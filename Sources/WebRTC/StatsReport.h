#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace vorlan::rtc {

// One statistics value: the numbers keep their integral or real kind as reported.
using StatsValue = std::variant<bool, std::int64_t, double, std::string>;

// One statistic in the W3C shape: `type` such as "outbound-rtp", "remote-inbound-rtp",
// "candidate-pair"; value names in camel case ("bytesSent", "framesEncoded",
// "totalEncodeTime" in seconds, "roundTripTime" in seconds, "fractionLost" 0...1, "kind").
struct Statistic {
  std::string id;
  std::string type;
  double timestampUs = 0;
  std::map<std::string, StatsValue> values;

  std::optional<double> number(const std::string& key) const;
  std::optional<std::string> string(const std::string& key) const;
};

struct StatsReport {
  std::map<std::string, Statistic> statistics;  // by statistic id
};

}  // namespace vorlan::rtc

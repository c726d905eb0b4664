#include "VorlanAgent/Model/Reachability.h"

namespace vorlan {

ReachableMode reachableModeFromString(std::string_view text) {
  if (text == "pluggedIn") return ReachableMode::pluggedIn;
  if (text == "always") return ReachableMode::always;
  return ReachableMode::off;
}

const char* toString(ReachableMode mode) {
  switch (mode) {
    case ReachableMode::pluggedIn:
      return "pluggedIn";
    case ReachableMode::always:
      return "always";
    case ReachableMode::off:
      break;
  }
  return "off";
}

const char* toString(Reachability::Reason reason) {
  switch (reason) {
    case Reachability::Reason::paused:
      return "paused";
    case Reachability::Reason::onBattery:
      return "on-battery";
    case Reachability::Reason::batteryLow:
      return "battery-low";
    case Reachability::Reason::thermal:
      return "thermal";
    case Reachability::Reason::approvalNeeded:
      return "approval-needed";
  }
  return "paused";
}

json::Value Reachability::payload() const {
  json::Value out{
      {"type", "host.reachability"}, {"mode", toString(mode)}, {"active", active}, {"lidClosed", lidClosed}};
  if (reason) out["reason"] = toString(*reason);
  return out;
}

}  // namespace vorlan

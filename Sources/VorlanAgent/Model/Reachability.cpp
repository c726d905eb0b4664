/*
 * Turns the keep-reachable mode and state into text for three uses: mode names that can be parsed
 * back, the message sent to the service, and the sentence shown to the user. payload() builds on
 * the toString functions, while summary() chooses its own wording.
 */
#include "VorlanAgent/Model/Reachability.h"

namespace vorlan {

// The match is exact and case-sensitive, so "Always" reads as off. The names must stay the same as
// those toString(ReachableMode) returns.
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
  // An absent reason leaves the key out instead of sending null.
  if (reason) out["reason"] = toString(*reason);
  return out;
}

std::string Reachability::summary() const {
  if (mode == ReachableMode::off) return "Off. This Mac sleeps as usual and can't be reached while asleep.";
  if (active) {
    // Tested before the lid, so a missing approval is shown even when lidClosed is true. Other
    // reasons are ignored while active.
    if (reason == Reason::approvalNeeded)
      return "Awake while the lid is open. Allow the Vorlan helper to keep it reachable with the lid closed.";
    if (lidClosed) return "Kept reachable, even with the lid closed. The display still sleeps.";
    return "Kept reachable while the lid is open. Waiting for the Vorlan helper\u2026";
  }
  if (!reason) return "This Mac sleeps as usual.";
  switch (*reason) {
    case Reason::paused:
      return "Paused with remote access. This Mac sleeps as usual.";
    case Reason::onBattery:
      return "On battery, so this Mac sleeps as usual until it's plugged in.";
    case Reason::batteryLow:
      // The number comes from the shared constant, so a threshold of 20 reads "Battery below 20%".
      return "Battery below " + std::to_string(kReachableBatteryThreshold) +
             "%, so this Mac sleeps as usual.";
    case Reason::thermal:
      return "This Mac is too warm, so it sleeps as usual until it cools down.";
    // Approval has its own sentence only while active; when inactive it gets the general one
    // below.
    case Reason::approvalNeeded:
      break;
  }
  return "This Mac sleeps as usual.";
}

}  // namespace vorlan

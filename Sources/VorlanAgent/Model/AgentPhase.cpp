/*
 * Reduces the model's state to the one phase the interface shows. of() copies the model's current
 * values into Inputs, and evaluate() picks the phase from those alone, with the first matching
 * rule winning. The other functions turn the chosen kind into an order number, a label or a plain
 * name.
 */
#include "VorlanAgent/Model/AgentPhase.h"

#include "VorlanAgent/Model/AgentModel.h"

namespace vorlan {

AgentPhase AgentPhase::evaluate(const Inputs& in) {
  using K = Kind;
  if (!in.enrolled) {
    // If both are set, the computer to confirm wins over the code. Each payload travels only with
    // its own phase.
    if (in.pendingComputer) return {K::confirming, std::nullopt, in.pendingComputer};
    if (in.pendingCode) return {K::waiting, in.pendingCode, std::nullopt};
    return {K::notAdded, std::nullopt, std::nullopt};
  }
  // From here on the order is the priority. Paused hides everything below it, and a running
  // session still shows as in session if a permission is lost. Online counts last: enrolled and
  // online with only screen permission gives needsPermission, not ready.
  if (in.remoteAccessPaused) return {K::paused, std::nullopt, std::nullopt};
  if (in.sessionActive) return {K::inSession, std::nullopt, std::nullopt};
  if (!in.screenPermission || !in.accessibilityPermission)
    return {K::needsPermission, std::nullopt, std::nullopt};
  return {in.online ? K::ready : K::offline, std::nullopt, std::nullopt};
}

AgentPhase AgentPhase::of(AgentModel& model) {
  Inputs in;
  in.enrolled = model.isEnrolled();
  in.pendingCode = model.pendingCode();
  in.pendingComputer = model.pendingComputer();
  in.remoteAccessPaused = model.remoteAccessPaused();
  in.sessionActive = model.sessionActive();
  in.screenPermission = model.screenPermission();
  in.accessibilityPermission = model.accessibilityPermission();
  in.online = model.isOnline();
  return evaluate(in);
}

// The numbers differ from the enum's own order, so a cast can't replace this: confirming is third
// in the enum but returns 7, and ready returns 2.
int AgentPhase::ordinal() const {
  switch (kind) {
    case Kind::notAdded:
      return 0;
    case Kind::waiting:
      return 1;
    case Kind::ready:
      return 2;
    case Kind::inSession:
      return 3;
    case Kind::paused:
      return 4;
    case Kind::offline:
      return 5;
    case Kind::needsPermission:
      return 6;
    case Kind::confirming:
      return 7;
  }
  // Reached only by a value outside the enum; without a default case, compilers can warn about a
  // kind left out.
  return 0;
}

const char* AgentPhase::label() const {
  switch (kind) {
    case Kind::notAdded:
      return "Not added to an account";
    case Kind::waiting:
      return "Waiting for approval";
    case Kind::confirming:
      return "Allow this account?";
    case Kind::needsPermission:
      return "Needs permission";
    case Kind::ready:
      return "Ready";
    case Kind::inSession:
      return "In session";
    case Kind::paused:
      return "Paused";
    case Kind::offline:
      return "Offline";
  }
  return "";
}

const char* toString(AgentPhase::Kind kind) {
  switch (kind) {
    case AgentPhase::Kind::notAdded:
      return "notAdded";
    case AgentPhase::Kind::waiting:
      return "waiting";
    case AgentPhase::Kind::confirming:
      return "confirming";
    case AgentPhase::Kind::needsPermission:
      return "needsPermission";
    case AgentPhase::Kind::ready:
      return "ready";
    case AgentPhase::Kind::inSession:
      return "inSession";
    case AgentPhase::Kind::paused:
      return "paused";
    case AgentPhase::Kind::offline:
      return "offline";
  }
  return "";
}

}  // namespace vorlan

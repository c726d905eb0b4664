#pragma once

#include <optional>

#include "VorlanAgent/Service/EnrollmentRecords.h"

namespace vorlan {

class AgentModel;

// The single state the user interface shows, derived from the model.
struct AgentPhase {
  enum class Kind { notAdded, waiting, confirming, needsPermission, ready, inSession, paused, offline };

  // What the rules read, so they can be evaluated without a model.
  struct Inputs {
    bool enrolled = false;
    std::optional<EnrollmentCode> pendingCode;
    std::optional<EnrolledComputer> pendingComputer;
    bool remoteAccessPaused = false;
    bool sessionActive = false;
    bool screenPermission = false;
    bool accessibilityPermission = false;
    bool online = false;
  };

  Kind kind = Kind::notAdded;
  std::optional<EnrollmentCode> code;        // with waiting
  std::optional<EnrolledComputer> computer;  // with confirming

  static AgentPhase evaluate(const Inputs& in);
  static AgentPhase of(AgentModel& model);

  // Fixed order for view identity and animation only; payload changes keep the ordinal.
  int ordinal() const;
  // The short label of the window header and the menu header.
  const char* label() const;

  bool operator==(const AgentPhase&) const = default;
};

const char* toString(AgentPhase::Kind kind);

}  // namespace vorlan

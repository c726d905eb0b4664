/*
 * Pins how AgentPhase::evaluate reduces the agent's inputs to one phase, and what each phase
 * exposes. The first table sets several inputs at once to show which one wins, so the order of the
 * checks matters as much as the checks themselves. The second fixes the ordinal and label of each
 * listed kind, then separates equality from the ordinal.
 */
#include <gtest/gtest.h>

#include "VorlanAgent/Model/AgentPhase.h"

using vorlan::AgentPhase;
using vorlan::EnrolledComputer;
using vorlan::EnrollmentCode;
using K = AgentPhase::Kind;

TEST(AgentPhase, RulesInOrder) {
  EnrollmentCode code{"dc", "ABCD-EFGH", 600, 5};
  EnrolledComputer computer{"dev", "tok", "a@b.c", false};
  struct Row {
    const char* name;
    // As the rows use them, the positional values are enrolled, pending code, computer to confirm,
    // paused, in session, screen permission, accessibility permission and online. Five of them are
    // adjacent booleans, so a reordering would still compile and silently change the rows'
    // meaning.
    AgentPhase::Inputs in;
    K expected;
  } rows[] = {
      {"nothing", {}, K::notAdded},
      {"code pending", {false, code, std::nullopt}, K::waiting},
      {"computer outranks code", {false, code, computer}, K::confirming},
      {"not enrolled ignores pause and session",
       {false, std::nullopt, std::nullopt, true, true, true, true, true},
       K::notAdded},
      {"pause outranks session", {true, std::nullopt, std::nullopt, true, true, true, true, true}, K::paused},
      {"session outranks missing permissions",
       {true, std::nullopt, std::nullopt, false, true, false, false, false},
       K::inSession},
      {"screen missing",
       {true, std::nullopt, std::nullopt, false, false, false, true, true},
       K::needsPermission},
      {"accessibility missing",
       {true, std::nullopt, std::nullopt, false, false, true, false, true},
       K::needsPermission},
      {"online", {true, std::nullopt, std::nullopt, false, false, true, true, true}, K::ready},
      {"offline", {true, std::nullopt, std::nullopt, false, false, true, true, false}, K::offline},
      {"enrolled with a stale code pending",
       {true, code, std::nullopt, false, false, true, true, true},
       K::ready},
  };
  // For an enrolled computer the order is pause, session, permissions, then online. A pending code
  // counts only before enrollment, which is why the stale code row still gives ready.
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(AgentPhase::evaluate(r.in).kind, r.expected);
  }
}

TEST(AgentPhase, OrdinalsLabelsAndPayloadEquality) {
  struct Row {
    K kind;
    int ordinal;
    const char* label;
  } rows[] = {
      {K::notAdded, 0, "Not added to an account"},
      {K::waiting, 1, "Waiting for approval"},
      {K::ready, 2, "Ready"},
      {K::inSession, 3, "In session"},
      {K::paused, 4, "Paused"},
      {K::offline, 5, "Offline"},
      {K::needsPermission, 6, "Needs permission"},
      {K::confirming, 7, "Allow this account?"},
  };
  for (auto& r : rows) {
    AgentPhase p{r.kind, std::nullopt, std::nullopt};
    EXPECT_EQ(p.ordinal(), r.ordinal);
    EXPECT_STREQ(p.label(), r.label);
  }
  // The two codes differ only in "U1" and "U2", so the inequality below can come from nothing
  // else.
  AgentPhase a{K::waiting, EnrollmentCode{"d", "U1", 600, 5}, std::nullopt};
  AgentPhase b{K::waiting, EnrollmentCode{"d", "U2", 600, 5}, std::nullopt};
  EXPECT_NE(a, b);                      // payload is part of equality
  EXPECT_EQ(a.ordinal(), b.ordinal());  // but not of the ordinal
}

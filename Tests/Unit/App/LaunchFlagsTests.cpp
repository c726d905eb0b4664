/*
 * Passes whole argument lists to LaunchFlags::parse and compares both booleans it returns, so that
 * a longer word, an attached value, a single dash or another letter case leaves a flag unset.
 */
#include <gtest/gtest.h>

#include "VorlanAgent/Update/LaunchFlags.h"

using vorlan::LaunchFlags;

TEST(LaunchFlags, OnlyExactArgumentsMatch) {
  struct Row {
    std::vector<std::string> args;
    bool updated, failed;
  } rows[] = {
      {{"VorlanAgent"}, false, false},
      {{"VorlanAgent", "--updated"}, true, false},
      {{"VorlanAgent", "--update-failed"}, false, true},
      {{"VorlanAgent", "--update-failed", "--updated"}, true, true},
      {{"VorlanAgent", "--updated=1"}, false, false},
      {{"VorlanAgent", "--updatedx"}, false, false},
      {{"VorlanAgent", "--update"}, false, false},
      {{"VorlanAgent", "-updated"}, false, false},
      {{"VorlanAgent", "--UPDATED"}, false, false},
      {{"VorlanAgent", "--update-failed=yes"}, false, false},
      {{"--updated"}, false, false},  // the program name is not a flag
      {{}, false, false},
  };
  // The loop goes on after a mismatch, and the printed arguments tell which row failed, since the
  // rows have no names.
  for (auto& r : rows) {
    auto p = LaunchFlags::parse(r.args);
    EXPECT_EQ(p.updated, r.updated) << ::testing::PrintToString(r.args);
    EXPECT_EQ(p.updateFailed, r.failed) << ::testing::PrintToString(r.args);
  }
}

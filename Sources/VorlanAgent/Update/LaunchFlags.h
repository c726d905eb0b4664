#pragma once

#include <string>
#include <vector>

namespace vorlan {

// The two command-line flags, each matched only as an exact argument (no prefixes, no values):
// "--updated" (started by the install script after an update) and "--update-failed"
// (started after a rolled-back update). Set once from main() before first read.
class LaunchFlags {
 public:
  static void setArguments(const std::vector<std::string>& arguments);
  static bool launchedByUpdate();
  static bool launchedAfterRollback();

  struct Parsed {
    bool updated = false;
    bool updateFailed = false;
  };
  static Parsed parse(const std::vector<std::string>& arguments);
};

}  // namespace vorlan

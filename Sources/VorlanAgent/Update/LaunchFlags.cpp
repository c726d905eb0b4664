/*
 * Turns the command line into two flags and keeps them for the whole process, so later readers
 * need no access to the arguments.
 */
#include "VorlanAgent/Update/LaunchFlags.h"

#include <algorithm>

namespace vorlan {
namespace {
// Built on first use with both flags false, which is what readers get before setArguments().
LaunchFlags::Parsed& flags() {
  static LaunchFlags::Parsed parsed;
  return parsed;
}
}  // namespace

LaunchFlags::Parsed LaunchFlags::parse(const std::vector<std::string>& arguments) {
  auto has = [&](const char* flag) {
    // The first element is the program itself.
    return std::find(arguments.begin() + std::min<size_t>(1, arguments.size()), arguments.end(), flag) !=
           arguments.end();
  };
  return {has("--updated"), has("--update-failed")};
}

void LaunchFlags::setArguments(const std::vector<std::string>& arguments) { flags() = parse(arguments); }
bool LaunchFlags::launchedByUpdate() { return flags().updated; }
bool LaunchFlags::launchedAfterRollback() { return flags().updateFailed; }

}  // namespace vorlan

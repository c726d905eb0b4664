#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace vorlan::platform {

// Reopens a program once the running process has exited: a detached "/bin/sh" that checks
// every 0.2 seconds whether the process is still there, then starts the program. The
// program's path reaches the shell as its own argument ($0), never inside the script text,
// so any path (spaces, quotes, $) starts exactly that file.
class ProcessRelauncher {
 public:
  // "/bin/sh" and its arguments for reopening `program` after process `pid` is gone.
  static std::vector<std::string> command(pid_t pid, const std::string& program);
  // Starts the command for this process in a session of its own; false when it could not start.
  static bool relaunch(const std::string& program);
};

}  // namespace vorlan::platform

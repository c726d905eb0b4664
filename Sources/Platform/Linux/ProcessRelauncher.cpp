/*
 * Starts a detached shell that outlives this process, waits for its pid to vanish and then becomes
 * the given program.
 */
#include "Platform/Linux/ProcessRelauncher.h"

#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace vorlan::platform {

std::vector<std::string> ProcessRelauncher::command(pid_t pid, const std::string& program) {
  return {"/bin/sh", "-c",
          "while kill -0 " + std::to_string(pid) + " 2>/dev/null; do sleep 0.2; done; exec \"$0\"", program};
}

bool ProcessRelauncher::relaunch(const std::string& program) {
  auto args = command(::getpid(), program);
  // These pointers lead into args, which must stay alive and unchanged until the spawn returns.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return false;
  // Its own session: whatever stops the agent's process group leaves the relaunch running.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t child = 0;
  const int rc = posix_spawn(&child, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  // True means only that the shell was started; whether the program itself can run is decided
  // after this process is gone.
  return rc == 0;
}

}  // namespace vorlan::platform

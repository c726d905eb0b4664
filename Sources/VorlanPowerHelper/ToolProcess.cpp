/*
 * Runs a tool to completion and returns what it printed, or throws HelperError when it cannot
 * start or does not exit with 0. The child writes both output streams into one pipe, which the
 * parent drains before reaping the child. The text is made valid UTF-8 before it is returned or
 * put in an error.
 */
#include "VorlanPowerHelper/ToolProcess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "VorlanCore/Json.h"
#include "VorlanPowerHelper/HelperError.h"

extern char** environ;

namespace vorlan {
namespace {

// Replaces invalid UTF-8 with U+FFFD.
std::string validUtf8(const std::string& bytes) {
  json::Value text = bytes;
  std::string quoted = json::compact(text);  // the serialiser replaces invalid sequences
  // Parsing the serialised form back removes the quotes and escapes it added.
  return json::Value::parse(quoted).get<std::string>();
}

}  // namespace

std::string runTool(const std::string& program, const std::vector<std::string>& arguments) {
  std::string commandLine = std::filesystem::path(program).filename().string();
  for (const auto& a : arguments) commandLine += " " + a;

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0)
    throw HelperError(commandLine + " failed: " + std::strerror(errno), errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe ends are close-on-exec, but descriptors made by dup2 are not, so only the child's
  // output streams survive the exec.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    // posix_spawn returns its error number, so rc is used here, not errno.
    throw HelperError(commandLine + " failed: " + std::strerror(rc), rc);
  }

  std::string output;
  char buffer[4096];
  for (;;) {
    // End of file arrives only once every write end is closed, including the parent's copy closed
    // above.
    ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipeFds[0]);

  int status = 0;
  // Waiting before the pipe is drained could hang: a child blocked on a full pipe never exits.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  output = validUtf8(output);
  // Death by a signal maps to 128 plus its number, so signal 9 gives 137.
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (code != 0) throw HelperError(commandLine + " failed: " + output, code);
  return output;
}

}  // namespace vorlan

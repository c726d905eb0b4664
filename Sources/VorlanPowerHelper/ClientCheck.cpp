/*
 * Finds the program behind a process id through /proc and lets the verifier judge its path. A path
 * that cannot be read is itself a reason for refusal, so the verifier is not called then.
 */
#include "VorlanPowerHelper/ClientCheck.h"

namespace vorlan {

std::optional<std::filesystem::path> ExecutableClientCheck::executableOf(pid_t pid) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  // The kernel marks an executable that was replaced or removed after it started.
  static const std::string deleted = " (deleted)";
  // With this suffix the path no longer names the file the process is running.
  auto text = exe.string();
  if (text.size() >= deleted.size() &&
      text.compare(text.size() - deleted.size(), deleted.size(), deleted) == 0)
    return std::nullopt;
  return exe;
}

std::optional<std::string> ExecutableClientCheck::refusal(pid_t pid) {
  auto exe = executableOf(pid);
  if (!exe) return "cannot read the executable of process " + std::to_string(pid);
  return verify_(*exe);
}

}  // namespace vorlan

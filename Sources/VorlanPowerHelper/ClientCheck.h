#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vorlan {

// Decides whether a connected process may use the daemon. Called on the daemon's loop.
class ClientCheck {
 public:
  virtual ~ClientCheck() = default;
  // None when the process may use the daemon, else why it is refused.
  virtual std::optional<std::string> refusal(pid_t pid) = 0;
};

// Checks the program a process runs: its executable from /proc/<pid>/exe, handed to a
// verifier that returns none when the executable is acceptable, else why not.
class ExecutableClientCheck final : public ClientCheck {
 public:
  using Verifier = std::function<std::optional<std::string>(const std::filesystem::path& executable)>;
  explicit ExecutableClientCheck(Verifier verify) : verify_(std::move(verify)) {}
  std::optional<std::string> refusal(pid_t pid) override;

  // The executable of a process, or none when it cannot be read (gone, or a deleted file).
  static std::optional<std::filesystem::path> executableOf(pid_t pid);

 private:
  Verifier verify_;
};

}  // namespace vorlan

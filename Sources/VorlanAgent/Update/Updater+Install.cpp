#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <fstream>
#include <system_error>

#include "VorlanAgent/Update/BundleInfo.h"
#include "VorlanAgent/Update/Updater.h"
#include "VorlanCore/Log.h"
#include "VorlanCore/AtomicFile.h"

namespace vorlan {
namespace fs = std::filesystem;
namespace {

// NAME=value with a plain variable name, so the script's env(1) reads it as an assignment.
bool isVariable(const std::string& entry) {
  const size_t equals = entry.find('=');
  if (equals == 0 || equals == std::string::npos || entry.find('\0') != std::string::npos) return false;
  for (size_t i = 0; i < equals; ++i) {
    const char c = entry[i];
    if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (i > 0 && c >= '0' && c <= '9')))
      return false;
  }
  return true;
}

// The agent's session environment for the install script, which itself runs with only PATH
// and needs it to start the agent again: "NAME=value" entries separated by NUL, mode 0600.
bool writeEnvironment(const fs::path& file, const std::vector<std::string>& entries) {
  std::string text;
  for (const auto& entry : entries)
    if (isVariable(entry)) text += entry + '\0';
  return !writeFileAtomically(file, text, 0600);
}

}  // namespace

void Updater::install(const UpdateManifest& manifest) {
  const fs::path next = nextPath(*env_.app);
  std::error_code error;
  const fs::path script = *env_.app / kBundleInstallScript;
  if (!fs::exists(fs::symlink_status(next, error)) || !fs::is_regular_file(script, error)) {
    staged_.reset();
    setState({Kind::failed, {}});
    return;
  }
  setState({Kind::installing, manifest.version});
  // The staged copy sat in a folder the user can write to since it was checked; check it again
  // right before the hand-off, off the main thread.
  env_.runInBackground(
      [executor = env_.executor, weak = alive(), this, manifest, next, requirement = env_.requirement] {
        std::string problem;
        try {
          manifest.checkApp(next, requirement);
        } catch (const std::exception& e) {
          problem = e.what();
          std::error_code ignored;
          fs::remove_all(next, ignored);
        }
        executor->post([weak, this, manifest, problem] {
          if (weak.expired()) return;
          if (!problem.empty()) {
            log("Vorlan update install refused: " + problem);
            staged_.reset();
            setState({Kind::failed, {}});
            return;
          }
          // Someone may have connected while the copy was being checked.
          if (!canInstall || !canInstall()) {
            setState({Kind::ready, manifest.version});
            return;
          }
          handOff(manifest);
        });
      });
}

void Updater::handOff(const UpdateManifest& manifest) {
  std::error_code ignored;
  fs::create_directories(env_.stateDirectory, ignored);
  const std::vector<std::string> environment =
      env_.sessionEnvironment ? env_.sessionEnvironment() : std::vector<std::string>{};
  const std::vector<std::string> arguments = {"/bin/sh",
                                              (*env_.app / kBundleInstallScript).string(),
                                              env_.app->string(),
                                              std::to_string(::getpid()),
                                              std::to_string(manifest.build),
                                              manifest.version,
                                              env_.stateDirectory.string()};
  if (!writeEnvironment(env_.stateDirectory / "update-environment", environment) ||
      !env_.spawnDetached(arguments, env_.stateDirectory / "update.log")) {
    log("Vorlan update install failed: the install script could not be started");
    setState({Kind::failed, {}});
    return;
  }
  if (env_.terminate) env_.terminate();
}

bool Updater::spawnDetached(const std::vector<std::string>& arguments, const fs::path& log) {
  if (arguments.empty() || arguments.front().empty() || arguments.front().front() != '/') return false;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Nothing of the agent's (sockets, the X connection, pipes) reaches the script.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  char path[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
  char* envp[] = {path, nullptr};
  pid_t pid = 0;
  const int status = posix_spawn(&pid, arguments.front().c_str(), &actions, &attributes, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return status == 0;
}

}  // namespace vorlan

#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VorlanAgent/Model/AgentServices.h"
#include "VorlanAgent/Update/UpdateChannel.h"
#include "VorlanAgent/Update/UpdateManifest.h"
#include "VorlanAgent/Update/UpdateNetwork.h"
#include "VorlanCore/Clock.h"
#include "VorlanCore/Executor.h"

namespace vorlan {

// Keeps the installed bundle current: checks the channel's "latest.json" at the first tick
// (60 s after start) and then every six hours, downloads and stages a newer signed release as
// ".Vorlan.next.app" beside the bundle, and when the install gate opens hands over to the
// bundle's install script and asks the application to quit. After an update it confirms that
// the new build started; after a rollback it shows what happened. Main thread only; staging
// runs on a background task that touches no member.
class Updater final : public UpdaterControl {
 public:
  using Kind = UpdaterState::Kind;

  struct Environment {
    Executor* executor = nullptr;
    const Clock* clock = nullptr;
    std::optional<UpdateChannel> channel;      // none: the updater is disabled
    std::optional<std::filesystem::path> app;  // the running bundle, none outside one
    std::filesystem::path stateDirectory;      // "update.log", "update-health", "update-failed"
    std::shared_ptr<UpdateNetwork> network;
    SystemVersion system;
    AppRequirement requirement;
    bool launchedByUpdate = false;
    std::string website;  // the maker's web-site address as users type it
    // Runs blocking work (staging, the last check of the staged copy) off the main thread.
    std::function<void(std::function<void()>)> runInBackground;
    // Starts the argument list detached with its output appended to the log; true when it started.
    std::function<bool(const std::vector<std::string>& arguments, const std::filesystem::path& log)>
        spawnDetached;
    // The application's normal termination, as when the user quits.
    std::function<void()> terminate;
    // Whether the user may write to a folder; default: access(2) with W_OK.
    std::function<bool(const std::filesystem::path&)> isWritable;
    // The environment the install script starts the agent with again ("NAME=value" entries).
    std::function<std::vector<std::string>()> sessionEnvironment;
  };

  // Reads the running bundle's Info.json; starts nothing.
  explicit Updater(Environment environment);
  ~Updater() override;

  void start() override;
  void check() override;
  UpdaterState state() const override { return state_; }
  std::string version() const override { return version_; }
  int64_t build() const { return build_; }
  bool isEnabled() const override;
  std::optional<std::string> channelDirectory() const override;
  std::optional<double> progress() const override;
  std::string summary() const override;

  // The (build, version) that "update-failed" names, or none.
  std::optional<std::pair<int64_t, std::string>> failedUpdate() const;
  // The staged release waiting for the gate.
  const std::optional<UpdateManifest>& staged() const { return staged_; }

  // Where the staged copy lives: ".Vorlan.next.app" beside the bundle.
  static std::filesystem::path nextPath(const std::filesystem::path& app);
  // Checks the archive in the work folder ("Vorlan.zip"), unpacks and checks it, and moves the
  // new bundle to `next`; throws at the first failure. Always deletes the work folder.
  static void stage(const UpdateManifest& manifest, const std::filesystem::path& work,
                    const std::filesystem::path& app, const std::filesystem::path& next,
                    const AppRequirement& requirement);
  // Deletes ".Vorlan.previous.app", ".Vorlan.next.app", ".Vorlan.failed.app" and unfinished
  // staging folders beside the bundle; failures are ignored.
  static void removeLeftovers(const std::filesystem::path& app);
  // posix_spawn in a new session: stdin /dev/null, stdout and stderr appended to the log
  // (created 0600), no other descriptor, and only PATH in the environment.
  static bool spawnDetached(const std::vector<std::string>& arguments, const std::filesystem::path& log);

 private:
  void setState(UpdaterState state);
  void tick();
  void fail(const std::string& description);
  void onManifest(UpdaterState previous, UpdateNetwork::Reply reply);
  void download(const UpdateManifest& manifest);
  void onStaged(const UpdateManifest& manifest, std::string error);
  void install(const UpdateManifest& manifest);
  void handOff(const UpdateManifest& manifest);
  void confirmHealthy();
  std::weak_ptr<bool> alive() const { return alive_; }

  Environment env_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  UpdaterState state_;
  std::string identifier_;
  std::string version_ = "unknown";
  int64_t build_ = 0;
  std::optional<UpdateManifest> staged_;
  std::optional<std::chrono::steady_clock::time_point> lastCheck_;
  bool checking_ = false;
  bool started_ = false;
  int64_t received_ = 0;
  int64_t expected_ = 0;
  TaskHandle timer_;
  TaskHandle health_;
};

}  // namespace vorlan

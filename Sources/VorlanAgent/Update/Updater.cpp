/*
 * Drives an update from the periodic check to a staged bundle. check() asks for the manifest,
 * onManifest() decides whether to go on, download() fetches the archive and has it staged in the
 * background, and onStaged() records the result. From there install() runs as soon as canInstall
 * agrees, at once or at a later tick. checking_ stays set from the request to the outcome, so one
 * check runs at a time. Callbacks hold a weak pointer to alive_ and do nothing once the updater is
 * gone.
 */
#include "VorlanAgent/Update/Updater.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

#include "VorlanAgent/Update/BundleInfo.h"
#include "VorlanCore/Log.h"
#include "VorlanCore/AtomicFile.h"

namespace vorlan {
namespace fs = std::filesystem;
namespace {

constexpr auto kTick = std::chrono::seconds(60);
constexpr auto kCheckInterval = std::chrono::seconds(21600);
constexpr auto kHealthDelay = std::chrono::seconds(10);
// "latest.json" is a few hundred bytes.
constexpr int64_t kMaxManifestBytes = 1 << 20;

// from_chars accepts a minus sign but no plus sign, so one leading plus is dropped first. The
// whole text must be used up: "+42" gives 42, while "42a", an empty text and a number too large
// for int64_t give nothing.
std::optional<int64_t> decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool writable(const fs::path& path) { return ::access(path.c_str(), W_OK) == 0; }

}  // namespace

Updater::Updater(Environment environment) : env_(std::move(environment)) {
  if (!env_.isWritable) env_.isWritable = writable;
  // Each early return leaves version_ at "unknown" and build_ at 0.
  if (!env_.app) return;
  const auto info = BundleInfo::read(*env_.app);
  if (!info) return;
  identifier_ = info->identifier.value_or("");
  if (info->version) version_ = *info->version;
  // The build is the Info.json text read as a decimal number, 0 when it is not one.
  if (info->build) build_ = decimal(*info->build).value_or(0);
}

Updater::~Updater() {
  *alive_ = false;
  // Cancelling stops timer work that has not started. Network replies and staging results can't be
  // cancelled here; they find alive_ expired and return.
  timer_.cancel();
  health_.cancel();
}

bool Updater::isEnabled() const {
  return env_.channel.has_value() && env_.app.has_value() && identifier_ == kBundleIdentifier &&
         env_.app->extension() == ".app";
}

std::optional<std::string> Updater::channelDirectory() const {
  if (!env_.channel) return std::nullopt;
  return env_.channel->directory();
}

std::optional<double> Updater::progress() const {
  // A size of zero or less has no meaningful fraction, and the test also prevents a division by
  // zero.
  if (state_.kind != Kind::downloading || expected_ <= 0) return std::nullopt;
  return std::min(1.0, static_cast<double>(received_) / static_cast<double>(expected_));
}

std::string Updater::summary() const {
  const std::string& v = state_.version;
  switch (state_.kind) {
    case Kind::downloading:
      return "Downloading Vorlan " + v + "\u2026";
    case Kind::ready:
      return "Vorlan " + v + " is ready. It installs when no one is connected.";
    case Kind::installing:
      return "Installing Vorlan " + v + "\u2026";
    case Kind::manual:
      return "Vorlan " + v +
             " is available. Vorlan can't update itself in this folder, so download it from " + env_.website +
             ".";
    case Kind::rolledBack:
      // Here v is the release that failed, while version_ is the one running now.
      return "The update to " + v + " couldn't start, so Vorlan went back to " + version_ + ".";
    case Kind::idle:
      return "Vorlan updates itself automatically.";
    case Kind::checking:
      return "Checking for updates\u2026";
    case Kind::upToDate:
      return "Vorlan is up to date.";
    case Kind::failed:
      return "Couldn't check for updates. Vorlan will try again later.";
  }
  return {};
}

std::optional<std::pair<int64_t, std::string>> Updater::failedUpdate() const {
  std::ifstream in(env_.stateDirectory / "update-failed", std::ios::binary);
  if (!in) return std::nullopt;
  // At most the first 4096 bytes are read, and gcount() then trims the buffer to what the file
  // held.
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  std::vector<std::string> pieces;
  // Splits at line feeds and drops empty pieces, so "57\n1.4\n" yields "57" and "1.4". Without a
  // further line feed, find() returns npos and min() turns that into the end of the text.
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (pieces.size() != 2) return std::nullopt;
  const auto build = decimal(pieces[0]);
  if (!build) return std::nullopt;
  return std::pair(*build, pieces[1]);
}

void Updater::setState(UpdaterState state) {
  // An unchanged state returns here, so listeners are not told twice.
  if (state == state_) return;
  state_ = std::move(state);
  if (onChange) onChange();
}

void Updater::start() {
  if (!isEnabled() || started_) return;
  started_ = true;
  // The rollback is shown only while the running build is older than the failed one. With 57
  // recorded, build 56 shows it, but build 58 ignores the old record.
  if (auto failed = failedUpdate(); failed && build_ < failed->first)
    setState({Kind::rolledBack, failed->second});
  health_ = env_.executor->postAfter(kHealthDelay, [weak = alive(), this] {
    if (!weak.expired()) confirmHealthy();
  });
  timer_ = env_.executor->repeat(kTick, [weak = alive(), this] {
    if (!weak.expired()) tick();
  });
}

void Updater::tick() {
  // Once a release is staged, ticks only retry the install gate and start no further check.
  if (state_.kind == Kind::ready && staged_) {
    if (canInstall && canInstall()) install(*staged_);
    return;
  }
  // lastCheck_ is empty at first, so the first tick checks at once. Monotonic time keeps a changed
  // wall clock from shifting the interval.
  if (!lastCheck_ || env_.clock->monotonicNow() - *lastCheck_ >= kCheckInterval) check();
}

void Updater::check() {
  if (!isEnabled() || checking_) return;
  if (state_.kind == Kind::downloading || state_.kind == Kind::ready || state_.kind == Kind::installing)
    return;
  checking_ = true;
  // Set when the check starts, not when it succeeds, so after a failure the ticks also wait the
  // full 21600 seconds.
  lastCheck_ = env_.clock->monotonicNow();
  // Kept for onManifest(), which puts a rollback notice back when the check finds nothing newer.
  const UpdaterState previous = state_;
  setState({Kind::checking, {}});
  env_.network->get(env_.channel->manifestURL(), kMaxManifestBytes,
                    [weak = alive(), this, previous](UpdateNetwork::Reply reply) {
                      if (!weak.expired()) onManifest(previous, std::move(reply));
                    });
}

void Updater::fail(const std::string& description) {
  log("Vorlan update check failed: " + description);
  // Must be cleared on every way out of a check; while it is set, check() returns at once.
  checking_ = false;
  setState({Kind::failed, {}});
}

void Updater::onManifest(UpdaterState previous, UpdateNetwork::Reply reply) {
  // Status 0 carries either the size limit or an error text. That text comes from outside, so it
  // passes through logSafe() before it is logged.
  if (reply.status == 0)
    return fail(reply.tooLarge ? toString(UpdateError::malformed) : logSafe(reply.error));
  if (reply.status != 200) return fail(toString(UpdateError::badDownload));
  UpdateManifest manifest;
  try {
    manifest = UpdateManifest::verify(reply.body, *env_.channel, build_, env_.system);
  } catch (const UpdateFailure& failure) {
    // A release that is not newer is a normal outcome of a check and ends as up to date rather
    // than failed.
    if (failure.error() != UpdateError::notNewer) return fail(failure.what());
    checking_ = false;
    setState(previous.kind == Kind::rolledBack ? previous : UpdaterState{Kind::upToDate, {}});
    return;
  }
  // The release that already failed once is not downloaded again.
  if (auto failed = failedUpdate(); failed && failed->first == manifest.build) {
    checking_ = false;
    setState({Kind::rolledBack, failed->second});
    return;
  }
  // The parent folder has to take the work folder and the staged copy, so a writable bundle alone
  // is not enough.
  if (!env_.isWritable(env_.app->parent_path()) || !env_.isWritable(*env_.app)) {
    checking_ = false;
    setState({Kind::manual, manifest.version});
    return;
  }
  // Both counters are set before the state changes, because a listener may call progress() from
  // within onChange.
  received_ = 0;
  expected_ = manifest.size;
  setState({Kind::downloading, manifest.version});
  download(manifest);
}

void Updater::download(const UpdateManifest& manifest) {
  // The work folder sits beside the bundle, on its file system, so the new bundle can be
  // renamed into place; a name of this pattern left by a killed agent goes with the leftovers.
  std::string pattern = (env_.app->parent_path() / ".Vorlan.staging-XXXXXX").string();
  // mkdtemp writes the final name over the X characters, so it needs a modifiable buffer, and it
  // creates the folder for this user only.
  if (!::mkdtemp(pattern.data()))
    return fail(std::string("cannot create the staging folder: ") + strerror(errno));
  const fs::path work = pattern;
  env_.network->download(
      manifest.url, work / "Vorlan.zip", manifest.size,
      [weak = alive(), this](int64_t received) {
        if (weak.expired() || state_.kind != Kind::downloading) return;
        received_ = received;
        // Called directly because the state itself is unchanged, and setState() would therefore
        // stay silent.
        if (onChange) onChange();
      },
      [weak = alive(), this, manifest, work](UpdateNetwork::Reply reply) {
        if (weak.expired()) return;
        if (reply.status != 200) {
          std::error_code ignored;
          // stage() deletes the work folder itself, but it is not reached on this path.
          fs::remove_all(work, ignored);
          if (reply.status == 0 && !reply.tooLarge) return fail(logSafe(reply.error));
          return fail(toString(UpdateError::badDownload));
        }
        // The task gets copies of what it needs and calls only static functions. The pointer to
        // the updater is merely passed along and used back on the executor's thread, after the
        // weak pointer is tested.
        env_.runInBackground([executor = env_.executor, weak, this, manifest, work, app = *env_.app,
                              requirement = env_.requirement] {
          std::string error;
          try {
            stage(manifest, work, app, nextPath(app), requirement);
          } catch (const std::exception& e) {
            // The exception ends here and travels on as text; an empty text tells onStaged() that
            // staging succeeded.
            error = e.what();
          }
          executor->post([weak, this, manifest, error] {
            if (!weak.expired()) onStaged(manifest, error);
          });
        });
      });
}

void Updater::onStaged(const UpdateManifest& manifest, std::string error) {
  if (!error.empty()) return fail(logSafe(error));
  checking_ = false;
  staged_ = manifest;
  setState({Kind::ready, manifest.version});
  // With the gate closed, the release stays in staged_ and tick() asks again every 60 seconds.
  if (canInstall && canInstall()) install(manifest);
}

void Updater::confirmHealthy() {
  // A start made by an update records its build number and returns before the cleanup below.
  if (env_.launchedByUpdate) {
    std::error_code ignored;
    // writeFileAtomically() needs an existing folder. An error here is ignored, and the write then
    // fails by itself.
    fs::create_directories(env_.stateDirectory, ignored);
    writeFileAtomically(env_.stateDirectory / "update-health", std::to_string(build_));
    return;
  }
  // A check started in the first seconds owns the staging folder and the staged copy.
  if (checking_ || staged_) return;
  // Takes a copy of the path, so the task does not depend on the updater's lifetime.
  env_.runInBackground([app = *env_.app] { removeLeftovers(app); });
}

}  // namespace vorlan

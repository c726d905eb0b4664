/*
 * Builds the agent's model from its injected dependencies and ties its parts together. The
 * constructor fills the published state from the settings, creates the power controller, updater,
 * signalling and enrollment clients, then hooks up their callbacks before it connects. System
 * events, the heartbeat and power changes come in through callbacks that check alive_, and their
 * results go out through published properties, whose changes reach observers by way of
 * notifyChanged. Order matters in the constructor: several steps use what an earlier one created
 * or configured.
 */
#include "VorlanAgent/Model/AgentModel.h"

#include <fmt/format.h>

#include "VorlanCore/Log.h"

namespace vorlan {

using namespace std::chrono_literals;

namespace {

std::string initialDeviceName(SettingsStore& settings,
                              const std::function<std::optional<std::string>()>& host) {
  // A stored name is returned as it is, while the host's name is used only if it isn't empty.
  if (auto name = settings.string(SettingsKeys::deviceName)) return *name;
  if (host) {
    if (auto h = host(); h && !h->empty()) return *h;
  }
  return "My Mac";
}

}  // namespace

// Members are initialized in declaration order, and the published ones come before deps_. They may
// therefore read deps, which is moved from afterwards; confirmationStarted_ is declared later and
// must read deps_.
AgentModel::AgentModel(Dependencies deps)
    : deviceName(*this, initialDeviceName(*deps.settings, deps.localHostName)),
      deviceID(*this, deps.settings->stringOrEmpty(SettingsKeys::deviceID)),
      accountEmail(*this, deps.settings->stringOrEmpty(SettingsKeys::accountEmail)),
      pendingCode(*this, std::nullopt),
      pendingComputer(*this, std::nullopt),
      viewerCountry(*this, std::nullopt),
      notice(*this, std::nullopt),
      showingSettings(*this, false),
      isOnline(*this, false),
      sessionActive(*this, false),
      remoteAccessPaused(*this, deps.settings->boolOrFalse(SettingsKeys::remoteAccessPaused)),
      isWorking(*this, false),
      errorMessage(*this, std::nullopt),
      screenPermission(*this, false),
      accessibilityPermission(*this, false),
      reachability(*this, Reachability{}),
      openAtLogin(*this, LoginItemStatus::notRegistered),
      openAtLoginDeclined(*this, deps.settings->boolOrFalse(SettingsKeys::openAtLoginDeclined)),
      deps_(std::move(deps)),
      confirmationStarted_(deps_.clock->monotonicNow()) {
  // Set after the property has its initial value, so loading the setting doesn't write it back.
  openAtLoginDeclined.onAssign = [this](const bool& v) {
    deps_.settings->setBool(SettingsKeys::openAtLoginDeclined, v);
  };

  // The power controller reads its own mode from the settings; the updater waits for start().
  power_ = deps_.makePower();
  updater_ = deps_.makeUpdater();
  // Keeps the process from being throttled while idle; never ended.
  if (deps_.beginActivity) deps_.beginActivity("Vorlan keeps its connection alive");
  signaling_ = deps_.makeSignaling();
  enrollment_ = deps_.makeEnrollment(deps_.serverURL);

  installObservers();

  screenPermission.set(deps_.screenPermission());
  accessibilityPermission.set(deps_.accessibilityPermission());
  log(fmt::format("Vorlan permission state: screen={} accessibility={}", screenPermission(),
                  accessibilityPermission()));
  // Signalling learns the pause state and permissions before connect() can run below.
  signaling_->setRemoteAccessPaused(remoteAccessPaused());
  signaling_->setPermissions(screenPermission(), accessibilityPermission());
  watchPermissions();

  power_->onChange = [alive = std::weak_ptr<bool>(alive_), this](const Reachability& r) {
    if (alive.expired()) return;
    reachability.set(r);
    signaling_->send(r.payload());
  };

  deps_.events->onWillSleep(guarded([](AgentModel& m) {
    // The session ends first, while signalling has not yet been put to sleep.
    if (m.activeSessionID_) m.endSession("session.failed", "sleep", "host-asleep", true);
    m.signaling_->sleep();
  }));
  deps_.events->onDidWake(guarded([](AgentModel& m) {
    m.signaling_->wake();
    m.power_->update();
  }));

  heartbeat_ = deps_.executor->repeat(15000ms, guarded([](AgentModel& m) { m.heartbeatTick(); }));

  // Callbacks go in before connect(), so no early state or message is missed.
  installSignalingCallbacks();
  if (isEnrolled()) connect();

  power_->setPaused(remoteAccessPaused());
  power_->setEnrolled(isEnrolled());
  power_->update();
  // Read directly, so the property is right even if update() reported no change.
  reachability.set(power_->state());

  if (deps_.openAtLoginStatus) openAtLogin.set(deps_.openAtLoginStatus());

  updater_->canInstall = [alive = std::weak_ptr<bool>(alive_), this] {
    if (alive.expired()) return false;
    // A live session, a code awaiting approval or work in progress each block an install.
    return !activeSessionID_ && !sessionActive() && !pendingCode() && !isWorking();
  };
  updater_->start();
  if (deps_.launchedAfterRollback) notice.set(updater_->summary());
}

AgentModel::~AgentModel() {
  *alive_ = false;
  // The callbacks made here hold only weak pointers to alive_, so dropping it turns them into
  // no-ops before the members are destroyed.
  alive_.reset();
  enrollmentTask_.cancel();
  enrollmentCall_.cancel();
  permissionWatch_.cancel();
  heartbeat_.cancel();
  signalingDeadline_.cancel();
}

void AgentModel::installObservers() {
  deps_.events->onWillTerminate(
      guarded([](AgentModel& m) { m.endSession("session.hostStopped", std::nullopt, std::nullopt, true); }));
  // SIGTERM asks the application to quit even when the model is gone.
  deps_.events->onTerminationSignal([alive = std::weak_ptr<bool>(alive_), this, events = deps_.events] {
    // events is captured by value because deps_ can't be read once the model is gone.
    if (!alive.expired()) endSession("session.hostStopped", std::nullopt, std::nullopt, true);
    events->requestTerminate();
  });
}

std::function<void()> AgentModel::guarded(std::function<void(AgentModel&)> body) {
  // Checking expired() without locking is enough because callbacks and destruction share the main
  // thread, so the model can't vanish between the check and the call.
  return [alive = std::weak_ptr<bool>(alive_), this, body = std::move(body)] {
    if (!alive.expired()) body(*this);
  };
}

int AgentModel::observe(std::function<void()> observer) {
  int token = nextObserver_++;
  observers_[token] = std::move(observer);
  return token;
}

void AgentModel::unobserve(int token) { observers_.erase(token); }

void AgentModel::notifyChanged() {
  // Copy: an observer may add or remove observers.
  auto current = observers_;
  for (auto& [token, fn] : current)
    if (observers_.count(token)) fn();
}

bool AgentModel::isEnrolled() {
  if (deviceID().empty()) return false;
  // A device ID alone isn't enough: without its credential in the keychain the computer counts as
  // not enrolled.
  return deps_.keychain->read(deviceID(), KeychainStore::deviceService).has_value();
}

ReachableMode AgentModel::keepReachable() const { return power_->mode(); }

void AgentModel::setKeepReachable(ReachableMode mode) {
  notifyChanged();
  power_->setMode(mode);
}

// Runs every 15 seconds, so power and permission changes that raise no event are still noticed.
void AgentModel::heartbeatTick() {
  signaling_->heartbeat();
  power_->update();
  refreshPermissions();
}

}  // namespace vorlan

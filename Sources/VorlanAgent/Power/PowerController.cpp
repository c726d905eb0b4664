#include "VorlanAgent/Power/PowerController.h"

#include "VorlanCore/Log.h"

namespace vorlan {

using platform::ServiceStatus;
using platform::ThermalState;

PowerController::PowerController(Parts parts)
    : parts_(std::move(parts)),
      mode_(reachableModeFromString(parts_.settings->stringOrEmpty(SettingsKeys::keepReachable))) {
  parts_.power->onChange = [alive = std::weak_ptr<bool>(alive_), this] {
    if (!alive.expired()) update();
  };
}

PowerController::~PowerController() {
  alive_.reset();
  parts_.power->onChange = nullptr;
  if (sessionHeld_) parts_.display->release();
  parts_.inhibitor->release();
}

void PowerController::later(std::function<void(PowerController&)> work) {
  parts_.executor->post([alive = std::weak_ptr<bool>(alive_), this, work = std::move(work)] {
    if (!alive.expired()) work(*this);
  });
}

ReachabilityConditions PowerController::readConditions(bool paused, bool enrolled) const {
  ReachabilityConditions c;
  c.paused = paused;
  c.enrolled = enrolled;
  c.thermal = parts_.power->thermal();
  if (auto snapshot = parts_.power->snapshot()) {
    c.onAC = snapshot->onAC.value_or(true);
    c.batteryPercent = snapshot->batteryPercent;
  }
  return c;
}

Reachability PowerController::decide(ReachableMode mode, const ReachabilityConditions& c,
                                     ServiceStatus helper, bool helperHolding) {
  using Reason = Reachability::Reason;
  if (mode == ReachableMode::off || !c.enrolled) return {mode, false, false, std::nullopt};
  if (c.paused) return {mode, false, false, Reason::paused};
  if (mode == ReachableMode::pluggedIn && !c.onAC) return {mode, false, false, Reason::onBattery};
  if (mode == ReachableMode::always && !c.onAC && c.batteryPercent &&
      *c.batteryPercent < kReachableBatteryThreshold)
    return {mode, false, false, Reason::batteryLow};
  if (c.thermal == ThermalState::serious || c.thermal == ThermalState::critical)
    return {mode, false, false, Reason::thermal};
  bool enabled = helper == ServiceStatus::enabled;
  return {mode, true, enabled && helperHolding,
          enabled ? std::nullopt : std::optional(Reason::approvalNeeded)};
}

void PowerController::update() {
  conditions_ = readConditions(conditions_.paused, conditions_.enrolled);
  helperStatus_ = parts_.service->status();
  if (mode_ != ReachableMode::off && helperStatus_ == ServiceStatus::notRegistered) registerHelper(false);

  auto next = decide(mode_, conditions_, helperStatus_, helperHolding_);
  if (!setIdleAssertion(next.active)) {
    // Nothing holds off idle sleep here, so the computer is not kept reachable.
    next = {mode_, false, false, std::nullopt};
  }
  if (helperStatus_ == ServiceStatus::enabled) {
    requestLidClosed(next.active, nullptr);
  } else {
    helperHolding_ = false;
  }
  if (next != state_) {
    state_ = next;
    if (onChange) onChange(state_);
  }
}

bool PowerController::setIdleAssertion(bool on) {
  if (!on) {
    parts_.inhibitor->release();
    unavailable_.clear();
    return true;
  }
  std::string name = assertionName;
  auto colon = name.find(": ");
  if (parts_.inhibitor->hold(name.substr(0, colon), name.substr(colon + 2))) {
    unavailable_.clear();
    return true;
  }
  unavailable_ = "Nothing keeps this computer awake: " + parts_.inhibitor->unavailableReason() + ".";
  if (!unavailableLogged_) {
    unavailableLogged_ = true;
    log("Vorlan power: " + unavailable_);
  }
  return false;
}

void PowerController::setMode(ReachableMode mode) {
  if (mode == mode_) return;
  mode_ = mode;
  parts_.settings->setString(SettingsKeys::keepReachable, toString(mode));
  if (mode == ReachableMode::off) {
    update();
    if (helperStatus_ == ServiceStatus::notRegistered) return;
    unregisterHelper();
    return;
  }
  registerHelper(true);
  update();
}

void PowerController::registerHelper(bool askForApproval) {
  if (auto error = parts_.service->registerService())
    log("Vorlan power helper registration: " + logSafe(*error));
  helperStatus_ = parts_.service->status();
  if (askForApproval && helperStatus_ == ServiceStatus::requiresApproval && parts_.openURL)
    parts_.openURL(loginItemsURL);
}

void PowerController::unregisterHelper() {
  PowerHelperConnection* existing = helper_.get();
  requestLidClosed(false, [this, existing] {
    if (mode_ != ReachableMode::off) return;  // switched back on meanwhile: keep the helper
    if (existing && existing == helper_.get()) {
      helper_->invalidate();
      retire(std::move(helper_));
      helperHolding_ = false;
      requestedLidClosed_.reset();
    }
    parts_.service->unregisterService(
        [alive = std::weak_ptr<bool>(alive_), this](std::optional<std::string> error) {
          if (alive.expired()) return;
          if (error) log("Vorlan power helper removal: " + logSafe(*error));
          update();
        });
  });
}

void PowerController::requestLidClosed(bool awake, std::function<void()> completion) {
  if (requestedLidClosed_ == awake && !completion) return;
  requestedLidClosed_ = awake;
  auto& link = connection();
  auto onError = [alive = std::weak_ptr<bool>(alive_), this, completion](const std::string& error) {
    log("Vorlan power helper unavailable: " + logSafe(error));
    if (alive.expired()) return;
    requestedLidClosed_.reset();
    helperHolding_ = false;
    if (completion) completion();
  };
  auto reply = [alive = std::weak_ptr<bool>(alive_), this, awake, completion](
                   bool ok, std::optional<std::string> message) {
    if (message) log("Vorlan power helper: " + logSafe(*message));
    if (alive.expired()) return;
    if (requestedLidClosed_ != awake) {  // a newer request is outstanding, or it failed
      if (completion)
        completion();
      else if (ok)
        update();
      return;
    }
    helperHolding_ = awake && ok;
    if (!ok) {
      requestedLidClosed_.reset();
      if (completion) completion();
      return;
    }
    if (completion)
      completion();
    else
      update();
  };
  link.setLidClosedAwake(awake, std::move(reply), std::move(onError));
}

PowerHelperConnection& PowerController::connection() {
  if (helper_) return *helper_;
  helper_ = parts_.connect();
  PowerHelperConnection* made = helper_.get();
  helper_->onInterrupted = [alive = std::weak_ptr<bool>(alive_), this] {
    if (alive.expired()) return;
    requestedLidClosed_.reset();
    helperHolding_ = false;
    update();
  };
  helper_->onInvalidated = [alive = std::weak_ptr<bool>(alive_), this, made] {
    if (alive.expired() || helper_.get() != made) return;
    retire(std::move(helper_));
    helperHolding_ = false;
    requestedLidClosed_.reset();
  };
  return *helper_;
}

void PowerController::retire(std::unique_ptr<PowerHelperConnection> connection) {
  // Never destroyed from inside one of its own callbacks.
  std::shared_ptr<PowerHelperConnection> old(std::move(connection));
  parts_.executor->post([old] {});
}

void PowerController::beginSession() {
  parts_.display->declareUserActivity();
  if (!sessionHeld_) sessionHeld_ = parts_.display->holdAwake();
}

void PowerController::endSession() {
  if (!sessionHeld_) return;
  parts_.display->release();
  sessionHeld_ = false;
}

}  // namespace vorlan

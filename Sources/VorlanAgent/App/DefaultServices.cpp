/*
 * Supplies inert power and updater services that take no system resources. The power one still
 * reads and writes the chosen mode through the settings store and reports it, while pausing,
 * enrolment and sessions change nothing.
 */
#include "VorlanAgent/App/DefaultServices.h"

#include "VorlanCore/Log.h"

namespace vorlan {
namespace {

class InactivePower final : public PowerControl {
 public:
  // Only the mode is loaded here; state() keeps its default value until update() or setMode() is
  // first called.
  explicit InactivePower(SettingsStore& settings)
      : settings_(settings),
        mode_(reachableModeFromString(settings.stringOrEmpty(SettingsKeys::keepReachable))) {}
  ReachableMode mode() const override { return mode_; }
  void setMode(ReachableMode mode) override {
    mode_ = mode;
    settings_.setString(SettingsKeys::keepReachable, toString(mode));
    update();
  }
  Reachability state() const override { return state_; }
  void setPaused(bool) override {}
  void setEnrolled(bool) override {}
  void update() override {
    Reachability next{mode_, false, false, std::nullopt};
    // Choosing the mode already reported writes the setting again but notifies nobody. Otherwise
    // state_ is replaced before onChange runs, so a handler that calls state() reads the new
    // value.
    if (next == state_) return;
    state_ = next;
    if (onChange) onChange(state_);
  }
  void sessionStarted() override {}
  void sessionEnded() override {}

 private:
  SettingsStore& settings_;
  ReachableMode mode_;
  Reachability state_;
};

class IdleUpdater final : public UpdaterControl {
 public:
  void start() override {}
  std::string summary() const override { return {}; }
};

}  // namespace

std::unique_ptr<PowerControl> makeInactivePower(SettingsStore& s) {
  return std::make_unique<InactivePower>(s);
}
std::unique_ptr<UpdaterControl> makeIdleUpdater() { return std::make_unique<IdleUpdater>(); }

}  // namespace vorlan

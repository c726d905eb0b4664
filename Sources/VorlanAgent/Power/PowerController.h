#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/DisplaySleep.h"
#include "Platform/PowerStatus.h"
#include "Platform/ServiceManager.h"
#include "Platform/SleepInhibitor.h"
#include "VorlanAgent/Model/AgentServices.h"
#include "VorlanAgent/Model/SettingsStore.h"
#include "VorlanAgent/Power/PowerHelperConnection.h"
#include "VorlanCore/Executor.h"

namespace vorlan {

// The inputs of the keep-reachable decision.
struct ReachabilityConditions {
  bool onAC = true;
  std::optional<int> batteryPercent;  // 0 to 100, absent without an internal battery
  platform::ThermalState thermal = platform::ThermalState::nominal;
  bool paused = false;
  bool enrolled = true;
  bool operator==(const ReachabilityConditions&) const = default;
};

// Decides whether the computer is kept awake so that browsers can reach it, and carries the
// decision out: an idle-sleep hold while reachability is active, a display-sleep hold during
// a remote session, and, for the closed lid, the power helper daemon asked to disable system
// sleep. The model owns the one controller; everything runs on the main thread, and every
// callback from elsewhere arrives through the executor and holds the controller weakly.
class PowerController final : public PowerControl {
 public:
  struct Parts {
    Executor* executor = nullptr;
    SettingsStore* settings = nullptr;
    platform::PowerStatus* power = nullptr;
    platform::IdleSleepInhibitor* inhibitor = nullptr;
    platform::DisplaySleep* display = nullptr;
    platform::ServiceManager* service = nullptr;
    // Makes a new connection to the helper (first use, and after one was invalidated).
    std::function<std::unique_ptr<PowerHelperConnection>()> connect;
    // Opens the system's settings page where the user allows the helper.
    std::function<void(const std::string& url)> openURL;
    // Whatever the pointers above refer to, when the controller is to keep it alive.
    std::shared_ptr<void> owned;
  };

  static constexpr const char* loginItemsURL =
      "x-apple.systempreferences:com.apple.LoginItems-Settings.extension";
  static constexpr const char* assertionName = "Vorlan: Keep this computer reachable";
  static constexpr const char* sessionAssertionName = "Vorlan remote session";

  explicit PowerController(Parts parts);
  ~PowerController() override;

  ReachableMode mode() const override { return mode_; }
  void setMode(ReachableMode mode) override;
  Reachability state() const override { return state_; }
  void setPaused(bool paused) override { conditions_.paused = paused; }
  void setEnrolled(bool enrolled) override { conditions_.enrolled = enrolled; }
  void update() override;
  void sessionStarted() override { beginSession(); }
  void sessionEnded() override { endSession(); }
  std::string unavailableReason() const override { return unavailable_; }

  void beginSession();
  void endSession();

  platform::ServiceStatus helperStatus() const { return helperStatus_; }
  const ReachabilityConditions& conditions() const { return conditions_; }

  // The policy: the first rule that matches wins.
  static Reachability decide(ReachableMode mode, const ReachabilityConditions& conditions,
                             platform::ServiceStatus helper, bool helperHolding);

 private:
  ReachabilityConditions readConditions(bool paused, bool enrolled) const;
  void registerHelper(bool askForApproval);
  void unregisterHelper();
  bool setIdleAssertion(bool on);
  void requestLidClosed(bool awake, std::function<void()> completion);
  PowerHelperConnection& connection();
  void retire(std::unique_ptr<PowerHelperConnection> connection);
  // Runs `work` on the main executor unless the controller is gone by then.
  void later(std::function<void(PowerController&)> work);

  Parts parts_;
  ReachableMode mode_;
  Reachability state_;
  platform::ServiceStatus helperStatus_ = platform::ServiceStatus::notRegistered;
  ReachabilityConditions conditions_;
  bool sessionHeld_ = false;
  std::unique_ptr<PowerHelperConnection> helper_;
  bool helperHolding_ = false;
  std::optional<bool> requestedLidClosed_;
  std::string unavailable_;
  bool unavailableLogged_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vorlan

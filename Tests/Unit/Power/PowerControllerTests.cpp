/*
 * Checks how PowerController turns the chosen mode, the power conditions and the helper's status
 * into a Reachability, and how SysfsPowerStatus reads such conditions from files. The pure
 * decision is tested as a table through decide(). The fixture tests run a whole controller on
 * fakes: a test writes the settings, calls make(), triggers an update, and then answers the queued
 * helper requests by hand, so it controls when and in what order replies arrive. The sysfs tests
 * build a folder tree and compare the parsed result.
 */
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "Platform/Fake/FakePower.h"
#include "Platform/Linux/SysfsPowerStatus.h"
#include "VorlanAgent/Power/PowerController.h"
#include "VorlanCore/Log.h"
#include "VorlanCore/ManualExecutor.h"

namespace vorlan {
namespace {

using platform::ServiceStatus;
using platform::ThermalState;
using Reason = Reachability::Reason;
constexpr auto off = ReachableMode::off;
constexpr auto plugged = ReachableMode::pluggedIn;
constexpr auto always = ReachableMode::always;

// Rows pin down precedence and limits. Paused wins over the battery: plugged-in mode on battery at
// 50 % while paused gives paused, not onBattery. The battery limit lets 20 through and refuses 19,
// and it applies only off AC, so 5 % on AC is still active. Fair heat is accepted, serious and
// critical are not.
TEST(ReachabilityPolicy, Table) {
  struct Case {
    const char* name;
    ReachableMode mode;
    bool onAC;
    std::optional<int> battery;
    ThermalState thermal;
    bool paused, enrolled;
    ServiceStatus helper;
    // Whether the helper has confirmed its hold. The closed lid is reported only when the decision
    // is active, the helper is enabled and this is true; an active row with an enabled helper but
    // no hold gets the waiting summary and no reason.
    bool holding;
    bool active, lidClosed;
    std::optional<Reason> reason;
    const char* summary;
  };
  const auto N = ThermalState::nominal;
  const auto E = ServiceStatus::enabled;
  const Case cases[] = {
      {"off",
       off,
       true,
       {},
       N,
       false,
       true,
       E,
       true,
       false,
       false,
       {},
       "Off. This Mac sleeps as usual and can't be reached while asleep."},
      {"not enrolled",
       always,
       true,
       {},
       N,
       false,
       false,
       E,
       true,
       false,
       false,
       {},
       "This Mac sleeps as usual."},
      {"paused before battery", plugged, false, 50, N, true, true, E, true, false, false, Reason::paused,
       "Paused with remote access. This Mac sleeps as usual."},
      {"plugged-in mode on battery", plugged, false, 100, N, false, true, E, true, false, false,
       Reason::onBattery, "On battery, so this Mac sleeps as usual until it's plugged in."},
      {"always at 19 %", always, false, 19, N, false, true, E, true, false, false, Reason::batteryLow,
       "Battery below 20%, so this Mac sleeps as usual."},
      {"always at 20 %",
       always,
       false,
       20,
       N,
       false,
       true,
       E,
       true,
       true,
       true,
       {},
       "Kept reachable, even with the lid closed. The display still sleeps."},
      {"always, no battery known",
       always,
       false,
       {},
       N,
       false,
       true,
       E,
       false,
       true,
       false,
       {},
       "Kept reachable while the lid is open. Waiting for the Vorlan helper\u2026"},
      {"low battery on AC",
       always,
       true,
       5,
       N,
       false,
       true,
       E,
       true,
       true,
       true,
       {},
       "Kept reachable, even with the lid closed. The display still sleeps."},
      {"fair is fine",
       plugged,
       true,
       {},
       ThermalState::fair,
       false,
       true,
       E,
       true,
       true,
       true,
       {},
       "Kept reachable, even with the lid closed. The display still sleeps."},
      {"serious",
       plugged,
       true,
       {},
       ThermalState::serious,
       false,
       true,
       E,
       true,
       false,
       false,
       Reason::thermal,
       "This Mac is too warm, so it sleeps as usual until it cools down."},
      {"critical",
       always,
       true,
       {},
       ThermalState::critical,
       false,
       true,
       E,
       true,
       false,
       false,
       Reason::thermal,
       "This Mac is too warm, so it sleeps as usual until it cools down."},
      {"needs approval",
       plugged,
       true,
       {},
       N,
       false,
       true,
       ServiceStatus::requiresApproval,
       true,
       true,
       false,
       Reason::approvalNeeded,
       "Awake while the lid is open. Allow the Vorlan helper to keep it reachable with the lid closed."},
      {"helper not found",
       always,
       true,
       {},
       N,
       false,
       true,
       ServiceStatus::notFound,
       false,
       true,
       false,
       Reason::approvalNeeded,
       "Awake while the lid is open. Allow the Vorlan helper to keep it reachable with the lid closed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReachabilityConditions conditions{c.onAC, c.battery, c.thermal, c.paused, c.enrolled};
    auto r = PowerController::decide(c.mode, conditions, c.helper, c.holding);
    EXPECT_EQ(r.mode, c.mode);
    EXPECT_EQ(r.active, c.active);
    EXPECT_EQ(r.lidClosed, c.lidClosed);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.summary(), c.summary);
    EXPECT_EQ(r.payload().contains("reason"), c.reason.has_value());
  }
}

TEST(ReachabilityPayload, Members) {
  Reachability r{always, true, false, Reason::approvalNeeded};
  EXPECT_EQ(
      json::compact(r.payload()),
      R"({"active":true,"lidClosed":false,"mode":"always","reason":"approval-needed","type":"host.reachability"})");
}

// The helper as the controller sees it: calls are kept until the test answers them.
struct FakeHelper final : PowerHelperConnection {
  struct Call {
    bool awake;
    PowerHelperProtocol::Reply reply;
    std::function<void(const std::string&)> onError;
  };
  // Both pointers lead into the fixture, so queued requests and the flag outlive a helper that the
  // controller has dropped.
  std::deque<Call>* calls;
  bool* invalidated;
  FakeHelper(std::deque<Call>* c, bool* i) : calls(c), invalidated(i) {}
  void setLidClosedAwake(bool awake, PowerHelperProtocol::Reply reply,
                         std::function<void(const std::string&)> onError) override {
    // Nothing is answered here, so several requests can be outstanding at once, as the stale-reply
    // test needs.
    calls->push_back({awake, std::move(reply), std::move(onError)});
  }
  void invalidate() override { *invalidated = true; }
};

// The controller works through raw pointers to the executor and the fakes. Members are destroyed
// in reverse order, so controller must stay declared after everything it points to or calls back
// into.
struct ControllerFixture : ::testing::Test {
  ManualExecutor executor;
  MemorySettingsStore settings;
  platform::FakePowerStatus power;
  platform::FakeSleepInhibitor inhibitor;
  platform::FakeDisplaySleep display;
  platform::FakeServiceManager service;
  std::deque<FakeHelper::Call> calls;
  bool invalidated = false;
  int connections = 0;
  std::vector<std::string> opened;
  std::vector<Reachability> changes;
  std::unique_ptr<PowerController> controller;
  // Not owned: it points at the helper handed to the controller by the latest connect, and is
  // valid only until the controller lets go of that helper.
  FakeHelper* lastHelper = nullptr;

  // Write the settings before calling this, because the controller takes its mode from them when
  // it is built. onChange is attached after construction, so changes records only what later calls
  // publish.
  void make() {
    PowerController::Parts parts;
    parts.executor = &executor;
    parts.settings = &settings;
    parts.power = &power;
    parts.inhibitor = &inhibitor;
    parts.display = &display;
    parts.service = &service;
    parts.connect = [this] {
      ++connections;
      auto made = std::make_unique<FakeHelper>(&calls, &invalidated);
      lastHelper = made.get();
      return made;
    };
    parts.openURL = [this](const std::string& url) { opened.push_back(url); };
    controller = std::make_unique<PowerController>(parts);
    controller->onChange = [this](const Reachability& r) { changes.push_back(r); };
  }
  // Answers the oldest request. It leaves the queue before its reply runs, so anything the reply
  // causes to be sent is counted as a new request. Pending executor work is then run, so the
  // caller sees the settled state.
  void answer(bool ok, std::optional<std::string> message = std::nullopt) {
    ASSERT_FALSE(calls.empty());
    auto call = std::move(calls.front());
    calls.pop_front();
    call.reply(ok, message);
    executor.runPending();
  }
};

// Unknown text such as "sometimes" falls back to off. The state stays at its default, whatever the
// mode, until the first update.
TEST_F(ControllerFixture, ModeComesFromTheSettings) {
  for (auto [text, mode] :
       {std::pair{"always", always}, {"pluggedIn", plugged}, {"sometimes", off}, {"", off}}) {
    settings.setString(SettingsKeys::keepReachable, text);
    make();
    EXPECT_EQ(controller->mode(), mode) << text;
    EXPECT_EQ(controller->state(), Reachability{});
  }
}

TEST_F(ControllerFixture, AlwaysHoldsTheInhibitorAndAsksTheHelperOnce) {
  settings.setString(SettingsKeys::keepReachable, "always");
  service.current = ServiceStatus::enabled;
  make();
  controller->update();
  EXPECT_TRUE(inhibitor.held);
  EXPECT_EQ(inhibitor.who, "Vorlan");
  EXPECT_EQ(inhibitor.why, "Keep this computer reachable");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls.front().awake);
  // The lid is still reported as open, because the request has been sent but not confirmed.
  EXPECT_EQ(changes.back(), (Reachability{always, true, false, std::nullopt}));

  controller->update();  // the same decision: no second request, no change
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(changes.size(), 1u);

  answer(true);  // the confirmation triggers another update, which reports the closed lid
  EXPECT_EQ(changes.back(), (Reachability{always, true, true, std::nullopt}));
  EXPECT_TRUE(calls.empty());

  controller->setPaused(true);
  controller->update();
  EXPECT_FALSE(inhibitor.held);
  // The earlier request was already answered, so the single entry is the release sent because of
  // the pause.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls.front().awake);
  EXPECT_EQ(changes.back(), (Reachability{always, false, false, Reason::paused}));
}

// The replies come in the order sent, so the first one confirms an awake true that a newer awake
// false has already replaced. It must not be taken as the current hold.
TEST_F(ControllerFixture, StaleReplyDoesNotChangeTheHold) {
  settings.setString(SettingsKeys::keepReachable, "always");
  service.current = ServiceStatus::enabled;
  make();
  controller->update();
  controller->setPaused(true);
  controller->update();  // awake false sent while awake true is outstanding
  ASSERT_EQ(calls.size(), 2u);
  auto first = std::move(calls.front());
  calls.pop_front();
  first.reply(true, std::nullopt);
  executor.runPending();
  EXPECT_FALSE(controller->state().lidClosed);
  answer(true);
  EXPECT_EQ(controller->state(), (Reachability{always, false, false, Reason::paused}));
}

// A request can fail in two ways: the helper answers with ok false, or the connection reports an
// error through onError. Both are logged, and both must clear the sent request; otherwise the next
// update would take it as already asked and stay silent.
TEST_F(ControllerFixture, HelperFailureAndErrorsReturnToWaiting) {
  settings.setString(SettingsKeys::keepReachable, "pluggedIn");
  service.current = ServiceStatus::enabled;
  make();
  CapturingLogSink logs;
  controller->update();
  answer(false, "pmset -a disablesleep 1 failed: x");
  EXPECT_TRUE(logs.contains("Vorlan power helper: pmset -a disablesleep 1 failed: x"));
  EXPECT_EQ(controller->state(), (Reachability{plugged, true, false, std::nullopt}));
  EXPECT_EQ(controller->state().summary(),
            "Kept reachable while the lid is open. Waiting for the Vorlan helper\u2026");

  controller->update();  // the next update asks again
  ASSERT_EQ(calls.size(), 1u);
  auto call = std::move(calls.front());
  calls.pop_front();
  call.onError("cannot reach the power helper");
  EXPECT_TRUE(logs.contains("Vorlan power helper unavailable: cannot reach the power helper"));
  controller->update();
  EXPECT_EQ(calls.size(), 1u);
}

// An interruption loses the hold but keeps the connection: lidClosed drops and awake true is sent
// again at once, without an update() call, while connections stays at 1. After an invalidation the
// old connection is useless, so the next update calls connect again.
TEST_F(ControllerFixture, InterruptionAsksAgainAndInvalidationForgetsTheConnection) {
  settings.setString(SettingsKeys::keepReachable, "always");
  service.current = ServiceStatus::enabled;
  make();
  controller->update();
  answer(true);
  EXPECT_TRUE(controller->state().lidClosed);
  ASSERT_TRUE(lastHelper);
  lastHelper->onInterrupted();  // the daemon went away; the connection can be used again
  EXPECT_FALSE(controller->state().lidClosed);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls.front().awake);
  EXPECT_EQ(connections, 1);
  answer(true);
  EXPECT_TRUE(controller->state().lidClosed);

  lastHelper->onInvalidated();  // finished: the next request makes a new connection
  executor.runPending();
  controller->update();
  EXPECT_EQ(connections, 2);
  EXPECT_EQ(calls.size(), 1u);
}

// setMode stores the mode, registers the service and, as approval is then required, opens the
// settings page. An update that finds the service unregistered registers it too, which makes two
// registrations, but it must not open the page again on its own.
TEST_F(ControllerFixture, RegistrationAsksForApprovalOnlyWhenTheUserChoosesTheMode) {
  service.afterRegister = ServiceStatus::requiresApproval;
  make();
  controller->setMode(always);
  EXPECT_EQ(settings.stringOrEmpty(SettingsKeys::keepReachable), "always");
  EXPECT_EQ(opened, std::vector<std::string>{PowerController::loginItemsURL});
  EXPECT_EQ(controller->state(), (Reachability{always, true, false, Reason::approvalNeeded}));
  EXPECT_TRUE(calls.empty());  // the helper is not asked until it is enabled

  service.current = ServiceStatus::notRegistered;  // a periodic update registers quietly
  controller->update();
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(service.registrations, 2);
}

// setMode compares with the mode the controller already holds, not with the stored text, so the
// changed setting is neither noticed nor overwritten.
TEST_F(ControllerFixture, SameModeDoesNothing) {
  settings.setString(SettingsKeys::keepReachable, "pluggedIn");
  make();
  settings.setString(SettingsKeys::keepReachable, "marker");  // would be overwritten by a write
  controller->setMode(plugged);
  EXPECT_EQ(settings.stringOrEmpty(SettingsKeys::keepReachable), "marker");
  EXPECT_EQ(service.registrations, 0);
  EXPECT_TRUE(changes.empty());
}

// Removal runs in a fixed order: the helper confirms awake false, the connection is invalidated,
// and only then is the service unregistered. Unregistering earlier could remove the helper while
// it still keeps sleep disabled. Two releases are queued, and the first answer alone must not
// start the removal.
TEST_F(ControllerFixture, SwitchingOffReleasesTheHelperBeforeUnregistering) {
  settings.setString(SettingsKeys::keepReachable, "always");
  service.current = ServiceStatus::enabled;
  make();
  controller->update();
  answer(true);
  controller->setMode(off);  // the update asks the helper to stop, then the removal asks again
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].awake);
  EXPECT_FALSE(calls[1].awake);
  answer(true);
  EXPECT_TRUE(service.unregistrations.empty());  // only after the helper answered the removal's call
  answer(true);
  EXPECT_TRUE(invalidated);
  ASSERT_EQ(service.unregistrations.size(), 1u);
  service.current = ServiceStatus::notRegistered;
  // The removal reports an error here, yet the controller still ends up off with nothing held.
  service.unregistrations.front()(std::optional<std::string>("busy"));
  EXPECT_EQ(controller->state(), (Reachability{off, false, false, std::nullopt}));
  EXPECT_FALSE(inhibitor.held);
}

// The reply that would start the removal must look at the mode again when it arrives. Otherwise
// the helper would be unregistered although the user has just chosen always.
TEST_F(ControllerFixture, SwitchingBackOnBeforeTheReplyCancelsTheUnregistration) {
  settings.setString(SettingsKeys::keepReachable, "always");
  service.current = ServiceStatus::enabled;
  make();
  controller->update();
  answer(true);
  controller->setMode(off);
  controller->setMode(always);
  while (!calls.empty()) answer(true);  // the replies arrive after the mode is no longer off
  EXPECT_FALSE(invalidated);
  EXPECT_TRUE(service.unregistrations.empty());
}

TEST_F(ControllerFixture, WithoutAnInhibitorNothingIsActiveAndTheReasonIsPublished) {
  settings.setString(SettingsKeys::keepReachable, "always");
  inhibitor.available = false;
  make();
  CapturingLogSink logs;
  controller->update();
  controller->update();
  EXPECT_EQ(controller->state(), (Reachability{always, false, false, std::nullopt}));
  EXPECT_EQ(controller->unavailableReason(), "Nothing keeps this computer awake: no system bus.");
  int said = 0;
  // Each matching line adds 1, so two failed updates in a row must have logged the reason once.
  for (const auto& l : logs.lines()) said += l.find("Nothing keeps this computer awake") != std::string::npos;
  EXPECT_EQ(said, 1);
}

// Every start counts as user activity, but the hold is not counted: after two starts a single end
// releases it.
TEST_F(ControllerFixture, SessionWakesTheDisplayAndHoldsItOnce) {
  make();
  controller->sessionStarted();
  controller->sessionStarted();
  EXPECT_EQ(display.activity, 2);
  EXPECT_EQ(display.holds, 1);
  EXPECT_TRUE(display.held);
  controller->sessionEnded();
  EXPECT_FALSE(display.held);
}

TEST_F(ControllerFixture, ConditionsFromThePowerStatus) {
  settings.setString(SettingsKeys::keepReachable, "always");
  power.value = std::nullopt;  // no information: on AC, no battery
  make();
  controller->update();
  EXPECT_TRUE(controller->conditions().onAC);
  power.value = platform::PowerSnapshot{std::nullopt, 10};  // the source unreadable: AC
  controller->update();
  EXPECT_TRUE(controller->conditions().onAC);
  EXPECT_EQ(controller->conditions().batteryPercent, 10);
  // The same 10 % was harmless above, where an unreadable source counted as AC. Now AC is known to
  // be false and 10 is below 20, so the battery stops the hold.
  power.value = platform::PowerSnapshot{false, 10};
  power.onChange();  // a power-source change notice updates
  EXPECT_EQ(controller->state().reason, Reason::batteryLow);
}

struct Folder {
  Folder() {
    char pattern[] = "/tmp/vorlan-sysfs-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~Folder() { std::filesystem::remove_all(path); }
  // Makes missing parent folders and replaces an existing file, so a test can change one value
  // between reads. The newline imitates sysfs, so readers have to cope with it. rel must not start
  // with a slash, or path / rel would leave the folder.
  void write(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories((path / rel).parent_path());
    std::ofstream(path / rel) << text << "\n";
  }
  std::filesystem::path path;
};

TEST(SysfsPowerStatus, Supplies) {
  using platform::PowerSnapshot;
  using platform::SysfsPowerStatus;
  EXPECT_EQ(SysfsPowerStatus::readSupplies("/nonexistent"), std::nullopt);
  {
    Folder f;
    // An existing but empty folder gives a snapshot with both values unknown, unlike the missing
    // folder above, which gives no snapshot at all.
    EXPECT_EQ(SysfsPowerStatus::readSupplies(f.path), (PowerSnapshot{std::nullopt, std::nullopt}));
    f.write("AC/type", "Mains");
    f.write("AC/online", "0");
    f.write("BAT0/type", "Battery");
    f.write("BAT0/capacity", "57");
    f.write("BAT0/status", "Charging");  // mains decides over the battery's status
    // Scope Device marks the battery of a peripheral such as a mouse. It must be skipped, so the
    // level stays 57 and not 3.
    f.write("hidpp_battery_0/type", "Battery");
    f.write("hidpp_battery_0/scope", "Device");
    f.write("hidpp_battery_0/capacity", "3");
    EXPECT_EQ(SysfsPowerStatus::readSupplies(f.path), (PowerSnapshot{false, 57}));
    f.write("AC/online", "1");
    EXPECT_EQ(SysfsPowerStatus::readSupplies(f.path), (PowerSnapshot{true, 57}));
  }
  {
    Folder f;  // no mains supply: the battery's status; energy now and full give the level
    f.write("BAT1/type", "Battery");
    f.write("BAT1/status", "Discharging");
    // 19999 of 100000 is 19.999 %, and the result is cut to 19. Rounding up to 20 would pass the
    // low-battery limit too early.
    f.write("BAT1/energy_now", "19999");
    f.write("BAT1/energy_full", "100000");
    EXPECT_EQ(SysfsPowerStatus::readSupplies(f.path), (PowerSnapshot{false, 19}));
  }
}

// Temperatures are in thousandths of a degree Celsius. With a passive trip point of 90000, a zone
// at 80000 is already fair; reaching the passive point is serious and reaching the critical one is
// critical. With no zones the state is nominal.
TEST(SysfsPowerStatus, ThermalZones) {
  using platform::SysfsPowerStatus;
  Folder f;
  EXPECT_EQ(SysfsPowerStatus::readThermal(f.path), ThermalState::nominal);
  auto zone = [&](int n, int temp) {
    auto z = "thermal_zone" + std::to_string(n) + "/";
    f.write(z + "temp", std::to_string(temp));
    f.write(z + "trip_point_0_type", "passive");
    f.write(z + "trip_point_0_temp", "90000");
    f.write(z + "trip_point_1_type", "critical");
    f.write(z + "trip_point_1_temp", "105000");
  };
  struct Case {
    int temp;
    ThermalState state;
  } cases[] = {{50000, ThermalState::nominal},
               {80000, ThermalState::fair},
               {90000, ThermalState::serious},
               {105000, ThermalState::critical}};
  for (auto c : cases) {
    // Zone 0 stays cool in every case, so a reader that stopped at the first zone would report
    // nominal for all four.
    zone(0, 40000);
    zone(1, c.temp);  // the warmest zone decides
    EXPECT_EQ(SysfsPowerStatus::readThermal(f.path), c.state) << c.temp;
  }
}

}  // namespace
}  // namespace vorlan

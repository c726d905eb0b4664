#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/DisplaySleep.h"
#include "Platform/PowerStatus.h"
#include "Platform/ServiceManager.h"
#include "Platform/SleepInhibitor.h"

namespace vorlan::platform {

// Test doubles of the power services: plain fields to set, counters to read.
struct FakePowerStatus final : PowerStatus {
  std::optional<PowerSnapshot> value = PowerSnapshot{true, std::nullopt};
  ThermalState state = ThermalState::nominal;
  std::optional<PowerSnapshot> snapshot() override { return value; }
  ThermalState thermal() override { return state; }
};

struct FakeSleepInhibitor final : IdleSleepInhibitor {
  bool available = true;
  bool held = false;
  int holds = 0;  // holds taken (not counting ones already held)
  std::string who, why;
  bool hold(const std::string& w, const std::string& y) override {
    if (!available) return false;
    // A second hold while held replaces who and why but not the count, so hold, hold, release,
    // hold gives holds = 2.
    if (!held) ++holds;
    held = true;
    who = w;
    why = y;
    return true;
  }
  void release() override { held = false; }
  bool isHeld() const override { return held; }
  std::string unavailableReason() const override { return available ? "" : "no system bus"; }
};

struct FakeDisplaySleep final : DisplaySleep {
  int activity = 0;
  int holds = 0;
  bool held = false;
  void declareUserActivity() override { ++activity; }
  bool holdAwake() override {
    // Grows on every call, even while already held, unlike the inhibitor's count.
    ++holds;
    held = true;
    return true;
  }
  void release() override { held = false; }
};

struct FakeServiceManager final : ServiceManager {
  ServiceStatus current = ServiceStatus::notRegistered;
  ServiceStatus afterRegister = ServiceStatus::enabled;
  std::optional<std::string> registerError;
  int registrations = 0;
  std::vector<std::function<void(std::optional<std::string>)>> unregistrations;  // pending completions
  ServiceStatus status() override { return current; }
  std::optional<std::string> registerService() override {
    ++registrations;
    // Status and error are scripted separately, so a test of a failed registration sets both
    // registerError and afterRegister.
    current = afterRegister;
    return registerError;
  }
  void unregisterService(std::function<void(std::optional<std::string>)> done) override {
    // current stays as it is here; the test sets it and calls the stored completion to finish the
    // removal.
    unregistrations.push_back(std::move(done));
  }
};

}  // namespace vorlan::platform

#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "VorlanAgent/Model/SettingsStore.h"
#include "VorlanCore/Url.h"

namespace vorlan {

// The agent's fixed configuration: the service and web-application addresses (build
// settings), the settings store, and an optional override of the file-transfer folder.
// Each value is computed once on first use. Main thread only.
class AgentEnvironment {
 public:
  static const Url& serverURL();
  static const Url& appURL();
  static SettingsStore& defaults();
  static const std::optional<std::filesystem::path>& transferDirectory();

  // Checks an address the way start-up does: absolute https with a host and no path,
  // query or fragment. Returns the reason it is refused, or empty when it is fine.
  static std::string checkBaseAddress(const std::string& text);
  // Checks both build settings; empty when both are fine.
  static std::string validate();

  // Tests and the app may put another store in place before first use.
  static void setDefaultsForTesting(std::shared_ptr<SettingsStore> store);
};

}  // namespace vorlan

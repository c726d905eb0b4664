#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vorlan {

// The installed form of the agent is one folder, the bundle ("Vorlan.app"):
//   Info.json                    {"identifier", "version", "build"}, all strings
//   CodeSignature.json           the bundle's signature over every other file
//   bin/VorlanAgent, bin/VorlanPowerHelper, bin/VorlanDisplayHost
//   Resources/vorlan-update.sh   the install script
inline constexpr const char* kBundleIdentifier = "com.vorlan.app";
inline constexpr const char* kBundleInfoFile = "Info.json";
inline constexpr const char* kBundleAgentProgram = "bin/VorlanAgent";
inline constexpr const char* kBundleInstallScript = "Resources/vorlan-update.sh";

// What a bundle's Info.json says; each value is absent when missing or not a string.
struct BundleInfo {
  std::optional<std::string> identifier;
  std::optional<std::string> version;  // the user-visible version, "2.4.0"
  std::optional<std::string> build;    // the build number as decimal text, "412"

  // Absent when the file is missing, unreadable or not a JSON object.
  static std::optional<BundleInfo> read(const std::filesystem::path& bundle);
  // The bundle this process runs from: two levels above the executable when it is
  // <bundle>/bin/VorlanAgent; absent otherwise (a build tree, say).
  static std::optional<std::filesystem::path> runningBundle();
};

}  // namespace vorlan

#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "CodeSignature/Sha256.h"
#include "VorlanAgent/Update/UpdateChannel.h"
#include "VorlanAgent/Update/UpdateError.h"

namespace vorlan {

// A system version as (major, minor, patch), compared in that order.
struct SystemVersion {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  auto operator<=>(const SystemVersion&) const = default;
};

// What an unpacked bundle must satisfy: signed with this key, with this identifier and team.
struct AppRequirement {
  std::string publicKey;
  std::string identifier;
  std::string team;
  // The build's bundle key, "com.vorlan.app" and the build's signing team.
  static AppRequirement standard();
};

// A release as its signed manifest describes it. All seven members are required.
struct UpdateManifest {
  std::string version;
  int64_t build = 0;
  std::string minimumSystemVersion;
  std::string url;
  std::string sha256;
  int64_t size = 0;
  std::string channel;
  bool operator==(const UpdateManifest&) const = default;

  // None when a member is missing or of the wrong type, or "url" is not a URL.
  static std::optional<UpdateManifest> decode(std::string_view text);
  std::string encode() const;

  // Checks the bytes of "latest.json" in order (envelope, signature, members, ranges, channel,
  // address, build, system) and returns the manifest, or throws UpdateFailure at the first
  // failing check. Pure apart from the signature check; any thread.
  static UpdateManifest verify(std::string_view data, const UpdateChannel& channel, int64_t currentBuild,
                               SystemVersion system);

  // Digest and size of a file, read in 1 MiB chunks. Throws std::system_error when the file
  // cannot be opened or read.
  static codesign::FileDigest sha256Of(const std::filesystem::path& file);

  // Unpacks the zip archive into the existing empty folder and returns <folder>/Vorlan.app.
  // Every entry is checked before anything is written: an absolute path, a ".." component, a
  // link that leads outside, a hard link, a device, pipe or socket, or anything beside the one
  // top-level folder "Vorlan.app" throws badDownload. Blocks; any thread.
  static std::filesystem::path unpack(const std::filesystem::path& archive,
                                      const std::filesystem::path& folder);

  // Throws badApp unless the bundle's signature and identity meet the requirement and its
  // Info.json names "com.vorlan.app" with this manifest's build and version.
  void checkApp(const std::filesystem::path& app, const AppRequirement& requirement) const;

  // "15", "15.1" or "15.1.2" as (major, minor, patch); none for anything else.
  static std::optional<SystemVersion> systemVersion(std::string_view text);
  // The running system's version: VERSION_ID of /etc/os-release ("12" gives 12.0.0), else 0.0.0.
  static SystemVersion runningSystemVersion();
};

}  // namespace vorlan

/*
 * Reads a bundle's identity from its JSON file and finds the bundle this process was started from.
 */
#include "VorlanAgent/Update/BundleInfo.h"

#include <fstream>
#include <system_error>

#include "VorlanCore/Json.h"

namespace vorlan {
namespace fs = std::filesystem;

std::optional<BundleInfo> BundleInfo::read(const fs::path& bundle) {
  std::ifstream in(bundle / kBundleInfoFile, std::ios::binary);
  if (!in) return std::nullopt;
  // Info.json is a few dozen bytes; a huge one is not ours.
  std::string text(64 * 1024, '\0');
  // A shorter file sets the fail bit here, which is expected; gcount() gives the bytes read, at
  // most 65536.
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  auto object = json::parseObject(text);
  if (!object) return std::nullopt;
  return BundleInfo{json::string(*object, "identifier"), json::string(*object, "version"),
                    json::string(*object, "build")};
}

std::optional<fs::path> BundleInfo::runningBundle() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  const fs::path bin = exe.parent_path();
  // /opt/Vorlan.app/bin/VorlanAgent gives /opt/Vorlan.app. Linux appends " (deleted)" to the link
  // of a removed executable, which then gives nothing.
  if (exe.filename() != "VorlanAgent" || bin.filename() != "bin") return std::nullopt;
  return bin.parent_path();
}

}  // namespace vorlan

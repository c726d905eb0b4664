/*
 * Turns a downloaded archive into a checked bundle that waits beside the installed one, and clears
 * away what earlier updates left there. Staging is one straight sequence in which the first
 * failure throws, so a later step can rely on the earlier ones. Both jobs work in the bundle's
 * parent folder and must not overlap, because the cleanup would delete the work folder of a
 * staging still under way.
 */
#include <system_error>

#include "VorlanAgent/Update/Updater.h"

namespace vorlan {
namespace fs = std::filesystem;

fs::path Updater::nextPath(const fs::path& app) { return app.parent_path() / ".Vorlan.next.app"; }

void Updater::stage(const UpdateManifest& manifest, const fs::path& work, const fs::path& app,
                    const fs::path& next, const AppRequirement& requirement) {
  (void)app;
  struct Cleanup {
    const fs::path& work;
    ~Cleanup() {
      std::error_code ignored;
      // The error_code form keeps this destructor from throwing, which would end the process
      // during unwinding.
      fs::remove_all(work, ignored);
    }
  } cleanup{work};
  const fs::path archive = work / "Vorlan.zip";
  const codesign::FileDigest digest = UpdateManifest::sha256Of(archive);
  if (digest.size != manifest.size) throw UpdateFailure(UpdateError::badDownload);
  if (digest.sha256 != manifest.sha256) throw UpdateFailure(UpdateError::badDownload);
  const fs::path unpacked = work / "unpacked";
  fs::create_directory(unpacked);
  const fs::path newApp = UpdateManifest::unpack(archive, unpacked);
  manifest.checkApp(newApp, requirement);
  // symlink_status does not follow links, so a dangling link at this path is found and removed
  // too.
  if (fs::exists(fs::symlink_status(next))) fs::remove_all(next);
  fs::rename(newApp, next);
  // The bundle is checked again at its final staged path, after the move.
  manifest.checkApp(next, requirement);
}

void Updater::removeLeftovers(const fs::path& app) {
  const fs::path parent = app.parent_path();
  std::error_code ignored;
  for (const char* name : {".Vorlan.previous.app", ".Vorlan.next.app", ".Vorlan.failed.app"})
    fs::remove_all(parent / name, ignored);
  // Work folders of a staging that a killed agent never finished.
  for (fs::directory_iterator it(parent, ignored), end; !ignored && it != end; it.increment(ignored)) {
    const std::string name = it->path().filename().string();
    // rfind from position 0 matches only at the start of the name, and a symbolic link with such a
    // name is skipped.
    if (name.rfind(".Vorlan.staging-", 0) == 0 && it->symlink_status().type() == fs::file_type::directory) {
      std::error_code each;
      fs::remove_all(it->path(), each);
    }
  }
}

}  // namespace vorlan

/*
 * Checks an unpacked bundle's signature, then its signed identity, then its Info.json against the
 * manifest. Every mismatch found here throws the same badApp.
 */
#include "CodeSignature/BundleSignature.h"
#include "VorlanAgent/Update/BundleInfo.h"
#include "VorlanAgent/Update/UpdateManifest.h"
#include "VorlanBuildSettings.h"

namespace vorlan {

AppRequirement AppRequirement::standard() {
  return {build::kCodesignPublicKey, kBundleIdentifier, build::kSigningTeam};
}

void UpdateManifest::checkApp(const std::filesystem::path& app, const AppRequirement& requirement) const {
  auto badApp = [] { throw UpdateFailure(UpdateError::badApp); };
  const codesign::Verification signature = codesign::verifyBundle(app, requirement.publicKey);
  // badApp() throws, so signature.identity and, further down, info are dereferenced only once
  // their check has passed.
  if (!signature) badApp();
  if (signature.identity->identifier != requirement.identifier ||
      signature.identity->team != requirement.team)
    badApp();
  const auto info = BundleInfo::read(app);
  if (!info) badApp();
  if (info->identifier != std::optional<std::string>(kBundleIdentifier)) badApp();
  // Info.json gives the build as text: build 42 must read exactly "42", and an absent member
  // equals nothing.
  if (info->build != std::optional<std::string>(std::to_string(build))) badApp();
  if (info->version != std::optional<std::string>(version)) badApp();
}

}  // namespace vorlan

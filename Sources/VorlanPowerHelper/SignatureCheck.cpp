/*
 * Ties the daemon and its clients to one signing team: the team read from the daemon's own
 * verified executable is the one main() passes to the verifier that judges client executables.
 */
#include "VorlanPowerHelper/SignatureCheck.h"

#include "CodeSignature/BundleSignature.h"
#include "VorlanPowerShared/PowerHelper.h"

namespace vorlan {

std::optional<std::string> ownTeamID(std::string_view publicKey) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  auto verified = codesign::verifyExecutable(self, publicKey);
  if (!verified) return std::nullopt;
  return verified.identity->team;
}

ExecutableClientCheck::Verifier agentSignatureVerifier(std::string publicKey, std::string team) {
  // An empty result admits the executable; a string is the reason for refusing it. The key and
  // team are moved into the closure, which therefore stays valid after this function returns.
  return [publicKey = std::move(publicKey),
          team = std::move(team)](const std::filesystem::path& exe) -> std::optional<std::string> {
    auto verified = codesign::verifyExecutable(exe, publicKey);
    if (!verified) return exe.string() + ": " + verified.error;
    if (verified.identity->identifier != PowerHelper::appIdentifier)
      return exe.string() + " is signed as " + verified.identity->identifier + ", not " +
             PowerHelper::appIdentifier;
    if (verified.identity->team != team)
      return exe.string() + " is signed by team " + verified.identity->team + ", not " + team;
    return std::nullopt;
  };
}

}  // namespace vorlan

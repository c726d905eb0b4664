/*
 * Builds the requirement text for a client's identifier and team, refusing values that could end
 * its quoted strings early.
 */
#include "VorlanPowerShared/PowerHelper.h"

#include <algorithm>

namespace vorlan::PowerHelper {

std::optional<std::string> codeSigningRequirement(std::string_view identifier, std::string_view teamID) {
  auto asciiAlnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  // all_of is true for an empty range, hence the separate emptiness test; "AB-1" fails on the
  // hyphen.
  if (teamID.empty() || !std::all_of(teamID.begin(), teamID.end(), asciiAlnum)) return std::nullopt;
  if (identifier.empty() || identifier.find('"') != std::string_view::npos) return std::nullopt;
  std::string out = "anchor apple generic and identifier \"";
  out += identifier;
  out += "\" and certificate leaf[subject.OU] = \"";
  out += teamID;
  out += '"';
  return out;
}

}  // namespace vorlan::PowerHelper

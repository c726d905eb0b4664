#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorlan {

// The envelope served as "latest.json": {"payload": Base64 of the manifest's exact JSON
// bytes, "signature": Base64 of the Ed25519 signature over those bytes}. Other members are
// ignored. Both members stay Base64 text here; verification decodes them.
struct SignedManifest {
  std::string payload;
  std::string signature;
  bool operator==(const SignedManifest&) const = default;

  // None unless the text is a JSON object with both members as strings.
  static std::optional<SignedManifest> decode(std::string_view text);
  std::string encode() const;
};

}  // namespace vorlan

/*
 * Converts the update envelope between JSON text and a struct, leaving both members as undecoded
 * Base64 so the signature can be checked over the exact payload bytes before those are parsed.
 */
#include "VorlanAgent/Update/SignedManifest.h"

#include "VorlanCore/Json.h"

namespace vorlan {

std::optional<SignedManifest> SignedManifest::decode(std::string_view text) {
  auto object = json::parseObject(text);
  if (!object) return std::nullopt;
  auto payload = json::string(*object, "payload");
  auto signature = json::string(*object, "signature");
  if (!payload || !signature) return std::nullopt;
  return SignedManifest{*payload, *signature};
}

std::string SignedManifest::encode() const {
  json::Value object = json::Value::object();
  object["payload"] = payload;
  object["signature"] = signature;
  return object.dump();
}

}  // namespace vorlan

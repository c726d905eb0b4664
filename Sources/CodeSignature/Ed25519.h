#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorlan::codesign {

// Pure Ed25519 (RFC 8032, no prehash) over OpenSSL 3. Keys are passed around in their raw
// form: 32 bytes for the public key, the 32-byte seed for the private key.
class Ed25519PublicKey {
 public:
  // None unless the bytes are exactly 32 and encode a point on the curve.
  static std::optional<Ed25519PublicKey> fromRaw(std::string_view raw);
  // None unless the text is strict Base64 of a valid raw key.
  static std::optional<Ed25519PublicKey> fromBase64(std::string_view text);

  // False for a signature of the wrong length or one that does not verify.
  bool verify(std::string_view message, std::string_view signature) const;
  const std::string& raw() const { return raw_; }

 private:
  explicit Ed25519PublicKey(std::string raw) : raw_(std::move(raw)) {}
  std::string raw_;
};

class Ed25519PrivateKey {
 public:
  static Ed25519PrivateKey generate();
  static std::optional<Ed25519PrivateKey> fromRaw(std::string_view seed);
  static std::optional<Ed25519PrivateKey> fromBase64(std::string_view text);

  std::string sign(std::string_view message) const;  // 64 bytes
  std::string publicRaw() const;
  // The seed; handle with care, never log it.
  const std::string& raw() const { return seed_; }

 private:
  explicit Ed25519PrivateKey(std::string seed) : seed_(std::move(seed)) {}
  std::string seed_;
};

}  // namespace vorlan::codesign

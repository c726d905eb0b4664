/*
 * Checks, uses and creates Ed25519 keys through OpenSSL while keeping nothing but their raw bytes.
 * Both fromBase64 functions decode and hand over to fromRaw, which returns nothing for bad input,
 * so an object in hand holds 32 bytes. Each operation builds its OpenSSL key from those bytes and
 * frees it again, so no OpenSSL state is shared between calls. A bad signature is a plain false
 * from verify, while failures in generating, signing or deriving throw std::runtime_error.
 */
#include "CodeSignature/Ed25519.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "CodeSignature/Base64.h"

namespace vorlan::codesign {
namespace {
using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using BnCtx = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// BN_dec2bn allocates the number when given a null pointer; if that fails the result stays null,
// which isCurvePoint tests.
Bn bn(const char* decimal) {
  BIGNUM* value = nullptr;
  BN_dec2bn(&value, decimal);
  return Bn(value, BN_free);
}

// OpenSSL takes any 32 bytes as a raw public key; decoding the point (RFC 8032, 5.1.3) tells
// a key that can never verify anything from a real one.
bool isCurvePoint(std::string_view raw) {
  unsigned char big[32];
  // The key is little-endian and BN_bin2bn reads big-endian, so the bytes are reversed. The last
  // raw byte lands in big[0], and its top bit is the sign of x, not part of y: 0xD8 gives a set
  // sign and leaves 0x58.
  for (int i = 0; i < 32; ++i) big[i] = static_cast<unsigned char>(raw[31 - i]);
  const bool xSign = (big[0] & 0x80) != 0;
  big[0] &= 0x7F;
  BnCtx ctx(BN_CTX_new(), BN_CTX_free);
  Bn p = bn("57896044618658097711785492504343953926634992332820282019728792003956564819949");
  Bn d = bn("37095705934669439343138083508754565189542113879843219016388785533085940283555");
  Bn y(BN_bin2bn(big, 32, nullptr), BN_free);
  if (!ctx || !p || !d || !y) return false;
  // A y of p or more is a second spelling of a smaller value and is not a valid encoding.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  // Solves the curve equation -x² + y² = 1 + d·x²·y² for x², which gives u / v with u = y² - 1 and
  // v = d·y² + 1.
  Bn y2(BN_new(), BN_free), u(BN_new(), BN_free), v(BN_new(), BN_free), x2(BN_new(), BN_free),
      x(BN_new(), BN_free);
  if (!BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_sub(u.get(), y2.get(), BN_value_one(), p.get(), ctx.get())) return false;
  if (!BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get())) return false;
  // d is not a square modulo p but -1 is, so v is never zero and the inverse exists.
  if (!BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), ctx.get())) return false;
  // Zero has no separate negative, so a set sign bit does not fit x = 0.
  if (BN_is_zero(x2.get())) return !xSign;
  // x² must be a square modulo p; BN_mod_sqrt fails (or gives a wrong root) when it is not.
  if (!BN_mod_sqrt(x.get(), x2.get(), p.get(), ctx.get())) {
    // Keeps this expected failure from lingering in the thread's OpenSSL error queue.
    ERR_clear_error();
    return false;
  }
  Bn check(BN_new(), BN_free);
  if (!BN_mod_sqr(check.get(), x.get(), p.get(), ctx.get())) return false;
  // Either root will do, since x and p - x have the same square; for a nonzero x both sign bits
  // are therefore valid.
  return BN_cmp(check.get(), x2.get()) == 0;
}
}  // namespace

std::optional<Ed25519PublicKey> Ed25519PublicKey::fromRaw(std::string_view raw) {
  // The length test must come first, because isCurvePoint reads 32 bytes without checking.
  if (raw.size() != 32 || !isCurvePoint(raw)) return std::nullopt;
  PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(raw), raw.size()), EVP_PKEY_free);
  if (!key) return std::nullopt;
  return Ed25519PublicKey(std::string(raw));
}

std::optional<Ed25519PublicKey> Ed25519PublicKey::fromBase64(std::string_view text) {
  auto raw = decodeBase64(text);
  if (!raw) return std::nullopt;
  return fromRaw(*raw);
}

bool Ed25519PublicKey::verify(std::string_view message, std::string_view signature) const {
  if (signature.size() != 64) return false;
  PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(raw_), raw_.size()), EVP_PKEY_free);
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!key || !ctx) return false;
  // No digest is named because Ed25519 does its own hashing; for the same reason the message is
  // passed whole in one call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // The call can also return a negative number for an error, which would count as true without the
  // comparison with 1.
  return EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message), message.size()) == 1;
}

Ed25519PrivateKey Ed25519PrivateKey::generate() {
  std::string seed(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), 32) != 1)
    throw std::runtime_error("no random bytes for a new key");
  return Ed25519PrivateKey(std::move(seed));
}

// Any 32 bytes make a valid seed, so the length is all there is to check.
std::optional<Ed25519PrivateKey> Ed25519PrivateKey::fromRaw(std::string_view seed) {
  if (seed.size() != 32) return std::nullopt;
  return Ed25519PrivateKey(std::string(seed));
}

std::optional<Ed25519PrivateKey> Ed25519PrivateKey::fromBase64(std::string_view text) {
  auto raw = decodeBase64(text);
  if (!raw) return std::nullopt;
  return fromRaw(*raw);
}

std::string Ed25519PrivateKey::sign(std::string_view message) const {
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed_), seed_.size()),
           EVP_PKEY_free);
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    throw std::runtime_error("cannot use the signing key");
  std::string signature(64, '\0');
  // Goes in as the room available and comes back as the number of bytes written.
  size_t length = signature.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, bytes(message),
                     message.size()) != 1 ||
      length != 64)
    throw std::runtime_error("signing failed");
  return signature;
}

std::string Ed25519PrivateKey::publicRaw() const {
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed_), seed_.size()),
           EVP_PKEY_free);
  std::string raw(32, '\0');
  size_t length = raw.size();
  if (!key ||
      EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &length) != 1 ||
      length != 32)
    throw std::runtime_error("cannot derive the public key");
  return raw;
}

}  // namespace vorlan::codesign

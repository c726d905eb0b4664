/*
 * Checks the Base64 coder, Ed25519 keys and signatures, and SHA-256 against fixed values and
 * malformed input. Bad text or key bytes are expected to give an empty optional, a wrong signature
 * gives false, and a missing file throws std::system_error. Only the file hashing test touches the
 * disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "CodeSignature/Base64.h"
#include "CodeSignature/Ed25519.h"
#include "CodeSignature/Sha256.h"

namespace vorlan::codesign {
namespace {

TEST(Base64, RoundTripsEveryLengthRemainder) {
  // Lengths zero to four cover each remainder modulo three. The last string starts with a zero
  // byte, so its length is passed explicitly; without it the string would be empty.
  for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                            std::string("\0\xff\x10\x80", 4)}) {
    const std::string text = encodeBase64(bytes);
    EXPECT_EQ(decodeBase64(text), bytes) << text;
  }
  // "foo" fills one group, Zm9v, and the single byte left over gives two characters and two
  // padding signs.
  EXPECT_EQ(encodeBase64("foob"), "Zm9vYg==");
}

TEST(Base64, DecoderRefusesAnythingButTheStrictForm) {
  struct Case {
    const char* text;
    const char* why;
  };
  // Several of these, such as "Zg==Zm9v" and "Z===", have a length divisible by four, so the
  // length check alone would let them through.
  const Case cases[] = {
      {"Zm9vYg=", "length not a multiple of four"},
      {"Zm9vYg", "padding missing"},
      {"Zm9v\nYmFy", "line break"},
      {"Zm9v YmFy", "space"},
      {"Zm9v-mFy", "URL-safe alphabet"},
      {"Zg==Zm9v", "padding in the middle"},
      {"Z===", "three padding characters"},
      {"Zm=v", "data after padding"},
  };
  for (const auto& c : cases) EXPECT_FALSE(decodeBase64(c.text).has_value()) << c.why;
}

TEST(Ed25519, SignatureVerifiesOnlyWithItsKeyAndMessage) {
  const auto key = Ed25519PrivateKey::generate();
  const auto other = Ed25519PrivateKey::generate();
  const auto publicKey = Ed25519PublicKey::fromRaw(key.publicRaw());
  ASSERT_TRUE(publicKey.has_value());
  const std::string signature = key.sign("message");
  EXPECT_EQ(signature.size(), 64u);
  EXPECT_TRUE(publicKey->verify("message", signature));
  EXPECT_FALSE(publicKey->verify("messagf", signature));
  // This signature is well formed and made over the same message, so only the key is wrong.
  EXPECT_FALSE(publicKey->verify("message", other.sign("message")));
  EXPECT_FALSE(publicKey->verify("message", signature.substr(0, 63)));
  EXPECT_FALSE(publicKey->verify("message", signature + "x"));
}

TEST(Ed25519, PublicKeyMustBeThirtyTwoBytesOfACurvePoint) {
  const auto key = Ed25519PrivateKey::generate();
  EXPECT_TRUE(Ed25519PublicKey::fromBase64(encodeBase64(key.publicRaw())).has_value());
  EXPECT_FALSE(Ed25519PublicKey::fromRaw(key.publicRaw().substr(0, 31)).has_value());
  EXPECT_FALSE(Ed25519PublicKey::fromRaw(key.publicRaw() + "x").has_value());
  // y = 2 has no x on the curve; all ones is a y above the field's prime.
  std::string noPoint(32, '\0');
  // The encoding is little-endian, so setting the first byte gives y = 2.
  noPoint[0] = 2;
  EXPECT_FALSE(Ed25519PublicKey::fromRaw(noPoint).has_value());
  // The top bit holds the sign of x; the other 255 bits give 2^255 - 1, above the prime 2^255 -
  // 19.
  EXPECT_FALSE(Ed25519PublicKey::fromRaw(std::string(32, '\xff')).has_value());
  EXPECT_FALSE(Ed25519PublicKey::fromBase64("not base64").has_value());
}

TEST(Sha256, KnownDigests) {
  Sha256 empty;
  EXPECT_EQ(empty.finishHex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 abc;
  // Feeding "a" and then "bc" must give the digest of "abc", so state has to carry over between
  // calls.
  abc.update("a");
  abc.update("bc");
  EXPECT_EQ(abc.finishHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, FileIsHashedAcrossChunksAndCountsItsSize) {
  const auto dir = std::filesystem::temp_directory_path() / ("vorlan-sha-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // 5 MiB halved plus 7 is 2,621,447 bytes, an odd size that leaves a partial last read for any
  // power-of-two chunk larger than one byte.
  std::string content((5 << 20) / 2 + 7, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31);
  std::ofstream(dir / "big", std::ios::binary) << content;
  std::ofstream(dir / "empty", std::ios::binary);
  Sha256 whole;
  whole.update(content);
  // The whole content hashed in memory serves as the reference for the file read from disk.
  EXPECT_EQ(sha256OfFile(dir / "big"), (FileDigest{whole.finishHex(), static_cast<int64_t>(content.size())}));
  EXPECT_EQ(sha256OfFile(dir / "empty"),
            (FileDigest{"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 0}));
  EXPECT_THROW(sha256OfFile(dir / "missing"), std::system_error);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorlan::codesign

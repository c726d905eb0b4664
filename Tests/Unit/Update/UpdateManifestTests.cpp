/*
 * Checks how a signed manifest is accepted: the envelope is parsed, its signature checked against
 * the channel key, then the members are tested against the channel, the installed build and the
 * system version. The fixture signs manifests with a key pair made for the test and reports the
 * thrown error, or nullopt for a pass. Most tests start from one good manifest and change a single
 * thing, then sign the result, so the expected error belongs to that change. Smaller tests cover
 * the version parser and the envelope's own encoding.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "UpdateFixtures.h"
#include "VorlanAgent/Update/SignedManifest.h"
#include "VorlanCore/Json.h"

namespace vorlan {
namespace {
using namespace vorlan::testing;

constexpr const char* kHost = "updates.vorlan.com";
const std::string kDigest(64, 'a');

// Passes every check for an installed build of 412 on system 12.0.0 or later. Build 413 is newer
// by just one, and the URL uses the same host as the channel, so cases can break one rule at a
// time.
json::Value goodManifest() {
  return {{"version", "2.4.0"},
          {"build", 413},
          {"minimumSystemVersion", "12"},
          {"url", std::string("https://") + kHost + "/linux/production/Vorlan-2.4.0.zip"},
          {"sha256", kDigest},
          {"size", 1000},
          {"channel", "production"}};
}

class ManifestVerifyTest : public ::testing::Test {
 protected:
  UpdateChannel channel() const { return {"production", keys_.channelPublic(), kHost}; }
  // Signs exactly the text that goes into the envelope. Dumping the manifest a second time for the
  // signature would make the result depend on both dumps being identical.
  std::string signedText(const json::Value& manifest) const {
    return envelope(manifest.dump(), keys_.channel);
  }
  // The error verify throws, or none when it passes.
  std::optional<UpdateError> outcome(const std::string& data, int64_t build = 412,
                                     SystemVersion system = {12, 5, 0}) const {
    // The defaults let the good manifest through: 413 is above 412, and 12.5.0 meets the minimum
    // "12".
    try {
      UpdateManifest::verify(data, channel(), build, system);
      return std::nullopt;
    } catch (const UpdateFailure& failure) {
      return failure.error();
    }
  }
  Keys keys_;
};

TEST_F(ManifestVerifyTest, GoodManifestReturnsItsFields) {
  // The system 12.0.0 equals the minimum "12" with its absent parts read as zero, so this also
  // shows that the limit itself is accepted.
  const auto manifest = UpdateManifest::verify(signedText(goodManifest()), channel(), 412, {12, 0, 0});
  EXPECT_EQ(manifest, (UpdateManifest{"2.4.0", 413, "12",
                                      "https://updates.vorlan.com/linux/production/Vorlan-2.4.0.zip", kDigest,
                                      1000, "production"}));
  // Encoding and decoding must give back an equal manifest, with no member lost.
  EXPECT_EQ(UpdateManifest::decode(manifest.encode()), manifest);
}

// Separates two kinds of failure. An envelope that can't be read, or a payload that isn't a
// manifest, is malformed; readable parts whose signature doesn't fit are badSignature.
TEST_F(ManifestVerifyTest, EnvelopeAndSignatureFailures) {
  const std::string payload = goodManifest().dump();
  std::string changed = payload;
  // The digits 413 occur once in the payload, so two places further on is the final 3, and writing
  // 4 there gives 414.
  changed[changed.find("413") + 2] = '4';  // still a valid manifest, for build 414
  const auto signature = keys_.channel.sign(payload);
  // Puts the two texts in as they are, without encoding them, so a case can pass something that
  // isn't Base64.
  auto withParts = [](const std::string& p, const std::string& s) {
    return R"({"payload":")" + p + R"(","signature":")" + s + R"("})";
  };
  struct Case {
    const char* name;
    std::string data;
    UpdateError error;
  };
  // A signature cut to 63 bytes is still good Base64, so it counts as a bad signature, while
  // "****" can't be decoded and is malformed. The line break is inserted as a backslash and an n,
  // which keeps the JSON valid; the break appears in the payload after JSON parsing and must be
  // refused by the Base64 step. The last case has a correct signature, so its error comes from the
  // payload.
  const Case cases[] = {
      {"payload changed after signing",
       withParts(codesign::encodeBase64(changed), codesign::encodeBase64(signature)),
       UpdateError::badSignature},
      {"signed by another key", envelope(payload, codesign::Ed25519PrivateKey::generate()),
       UpdateError::badSignature},
      {"truncated signature",
       withParts(codesign::encodeBase64(payload), codesign::encodeBase64(signature.substr(0, 63))),
       UpdateError::badSignature},
      {"not JSON", "latest", UpdateError::malformed},
      {"signature missing", R"({"payload":")" + codesign::encodeBase64(payload) + R"("})",
       UpdateError::malformed},
      {"payload a number", R"({"payload":1,"signature":"AAAA"})", UpdateError::malformed},
      {"payload with a line break",
       withParts(codesign::encodeBase64(payload).insert(8, "\\n"), codesign::encodeBase64(signature)),
       UpdateError::malformed},
      {"signature not Base64", withParts(codesign::encodeBase64(payload), "****"), UpdateError::malformed},
      {"signed payload not JSON", envelope("{version", keys_.channel), UpdateError::malformed},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.data), c.error) << c.name;
  // Extra envelope members are ignored.
  EXPECT_EQ(outcome(R"({"note":"x","payload":")" + codesign::encodeBase64(payload) + R"(","signature":")" +
                    codesign::encodeBase64(signature) + R"("})"),
            std::nullopt);
}

// A bad key in the channel is reported as malformed even though the envelope is good. The three
// keys are one byte too short, not decodable, and of the right length but still refused.
TEST_F(ManifestVerifyTest, ChannelKeyMustBeThirtyTwoBytesOfAPoint) {
  const std::string data = signedText(goodManifest());
  for (const std::string& key : {codesign::encodeBase64(std::string(31, 'k')), std::string("not base64"),
                                 codesign::encodeBase64(std::string(32, '\xff'))}) {
    UpdateChannel c{"production", key, kHost};
    // The inner catch looks at the error and throws it again, so that EXPECT_THROW sees it too.
    // Without the outer check, a call that accepted the key would pass unnoticed.
    EXPECT_THROW(
        try {
          UpdateManifest::verify(data, c, 412, {12, 0, 0});
        } catch (const UpdateFailure& f) {
          EXPECT_EQ(f.error(), UpdateError::malformed);
          throw;
        },
        UpdateFailure);
  }
}

// The default system here is 15.1.0, unlike the fixture's 12.5.0, so the cases can put the minimum
// just below, at and just above it.
TEST_F(ManifestVerifyTest, MemberChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
    std::optional<UpdateError> error;
    int64_t build = 412;
    SystemVersion system{15, 1, 0};
  };
  // Makes a change that assigns one member. Key and value are captured by copy because the change
  // runs later, in the loop.
  auto set = [](const char* key, json::Value value) {
    return [key, value](json::Value& m) { m[key] = value; };
  };
  const auto malformed = UpdateError::malformed;
  // Where a manifest breaks two rules, the earlier check decides: channel beta with build 413
  // already installed gives wrongChannel, not notNewer. The size limit lies between 1073741823,
  // accepted, and 1073741824, refused. Versions compare part by part, so 14.9.9 is below 15.1.0
  // although 9 is above 1. For a host without a port, even the default port 443 is refused when
  // written out, as is a scheme in capitals.
  const Case cases[] = {
      {"version missing", [](json::Value& m) { m.erase("version"); }, malformed},
      {"build as text", set("build", "413"), malformed},
      {"build fractional", set("build", 413.5), malformed},
      {"size as text", set("size", "1000"), malformed},
      {"url not a string", set("url", 5), malformed},
      {"url not a URL", set("url", "not a url"), malformed},
      {"channel null", set("channel", nullptr), malformed},
      {"size 0", set("size", 0), malformed},
      {"size -1", set("size", -1), malformed},
      {"size 2^30", set("size", 1073741824), malformed},
      {"size 2^30 - 1", set("size", 1073741823), std::nullopt},
      {"digest with an upper-case letter", set("sha256", std::string(63, 'a') + "A"), malformed},
      {"digest of 63", set("sha256", std::string(63, 'a')), malformed},
      {"digest of 65", set("sha256", std::string(65, 'a')), malformed},
      {"minimum empty", set("minimumSystemVersion", ""), malformed},
      {"minimum 15.", set("minimumSystemVersion", "15."), malformed},
      {"minimum .1", set("minimumSystemVersion", ".1"), malformed},
      {"minimum of four parts", set("minimumSystemVersion", "15.1.2.3"), malformed},
      {"minimum 15.x", set("minimumSystemVersion", "15.x"), malformed},
      {"minimum -1", set("minimumSystemVersion", "-1"), malformed},
      {"version with a line break", set("version", "2.4.0\n414"), malformed},
      {"version empty", set("version", ""), malformed},
      {"version not ASCII", set("version", "2.4.0-\u03b2"), malformed},
      {"version of 65 characters", set("version", std::string(65, '1')), malformed},
      {"another channel", set("channel", "beta"), UpdateError::wrongChannel},
      {"another channel and not newer", set("channel", "beta"), UpdateError::wrongChannel, 413},
      {"http", set("url", "http://updates.vorlan.com/a.zip"), UpdateError::untrustedURL},
      {"HTTPS in capitals", set("url", "HTTPS://updates.vorlan.com/a.zip"), UpdateError::untrustedURL},
      {"another host", set("url", "https://evil.example/a.zip"), UpdateError::untrustedURL},
      {"a port", set("url", "https://updates.vorlan.com:8443/a.zip"), UpdateError::untrustedURL},
      {"port 443 written", set("url", "https://updates.vorlan.com:443/a.zip"), UpdateError::untrustedURL},
      {"a user name", set("url", "https://me@updates.vorlan.com/a.zip"), UpdateError::untrustedURL},
      {"a password", set("url", "https://me:pw@updates.vorlan.com/a.zip"), UpdateError::untrustedURL},
      {"equal build", [](json::Value&) {}, UpdateError::notNewer, 413},
      {"older build", [](json::Value&) {}, UpdateError::notNewer, 500},
      {"minimum 15.1 on 15.1.0", set("minimumSystemVersion", "15.1"), std::nullopt},
      {"minimum 15.2 on 15.1.0", set("minimumSystemVersion", "15.2"), UpdateError::unsupportedSystem},
      {"minimum 14.9.9 on 15.1.0", set("minimumSystemVersion", "14.9.9"), std::nullopt},
      {"minimum 16 on 15.1.0", set("minimumSystemVersion", "16"), UpdateError::unsupportedSystem},
  };
  for (const auto& c : cases) {
    // Each case changes its own copy and signs it afterwards, so the signature is good and the
    // result comes from the members.
    json::Value manifest = goodManifest();
    c.change(manifest);
    EXPECT_EQ(outcome(signedText(manifest), c.build, c.system), c.error) << c.name;
  }
}

// When the channel's host names a port, the URL has to carry the same one. Leaving it out is
// refused as well, just like 8444 in place of 8443.
TEST_F(ManifestVerifyTest, DownloadHostWithAPortNeedsExactlyThatPort) {
  UpdateChannel local{"production", keys_.channelPublic(), "localhost:8443"};
  json::Value manifest = goodManifest();
  // Replaces the URL and signs again on each call, so the runs differ in nothing else.
  auto run = [&](const std::string& url) -> std::optional<UpdateError> {
    manifest["url"] = url;
    try {
      UpdateManifest::verify(signedText(manifest), local, 412, {12, 0, 0});
      return std::nullopt;
    } catch (const UpdateFailure& f) {
      return f.error();
    }
  };
  EXPECT_EQ(run("https://localhost:8443/linux/production/a.zip"), std::nullopt);
  EXPECT_EQ(run("https://localhost/linux/production/a.zip"), UpdateError::untrustedURL);
  EXPECT_EQ(run("https://localhost:8444/linux/production/a.zip"), UpdateError::untrustedURL);
}

TEST(SystemVersion, ParsesOneToThreeNonNegativeParts) {
  struct Case {
    const char* text;
    std::optional<SystemVersion> expected;
  };
  // Absent parts become zero, so "15" equals 15.0.0. A leading plus is accepted but a minus is
  // not. The number of twenty nines doesn't fit in 64 bits and gives nullopt instead of a wrapped
  // value.
  const Case cases[] = {
      {"15", SystemVersion{15, 0, 0}},
      {"15.1", SystemVersion{15, 1, 0}},
      {"15.1.2", SystemVersion{15, 1, 2}},
      {"+15", SystemVersion{15, 0, 0}},
      {"", std::nullopt},
      {"15.", std::nullopt},
      {".1", std::nullopt},
      {"15.1.2.3", std::nullopt},
      {"15.x", std::nullopt},
      {"-1", std::nullopt},
      {"1 5", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(UpdateManifest::systemVersion(c.text), c.expected) << c.text;
}

// Unknown members are skipped, and a JSON array gives an empty result even though it contains both
// names, because the members are looked up in an object.
TEST(SignedManifest, DecodesBothStringMembers) {
  EXPECT_EQ(SignedManifest::decode(R"({"payload":"a","signature":"b","x":1})"), (SignedManifest{"a", "b"}));
  EXPECT_EQ(SignedManifest::decode(SignedManifest{"p", "s"}.encode()), (SignedManifest{"p", "s"}));
  EXPECT_FALSE(SignedManifest::decode(R"(["payload","signature"])"));
}

}  // namespace
}  // namespace vorlan

#include <gtest/gtest.h>

#include "WebRTC/GStreamer/TurnUrl.h"

namespace vorlan::rtc {
namespace {

struct UrlCase {
  const char* url;
  const char* username;
  const char* credential;
  const char* expected;  // nullptr: refused
};

class TurnUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(TurnUrlTest, ConvertsTheServiceFormsOrRefuses) {
  const UrlCase& c = GetParam();
  std::optional<std::string> user = c.username ? std::optional<std::string>(c.username) : std::nullopt;
  std::optional<std::string> pass = c.credential ? std::optional<std::string>(c.credential) : std::nullopt;
  auto uri = turnServerUri(c.url, user, pass);
  if (c.expected) {
    ASSERT_TRUE(uri) << c.url;
    EXPECT_EQ(*uri, c.expected);
  } else {
    EXPECT_FALSE(uri) << c.url << " gave " << uri.value_or("");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, TurnUrlTest,
    ::testing::Values(
        UrlCase{"turn:relay.example:3478?transport=udp", "u", "p", "turn://u:p@relay.example:3478"},
        UrlCase{"turn:relay.example:3478", "u", "p", "turn://u:p@relay.example:3478"},
        UrlCase{"turn:relay.example:3478?transport=tcp", "u", "p",
                "turn://u:p@relay.example:3478?transport=tcp"},
        UrlCase{"turns:relay.example:443?transport=tcp", "u", "p", "turns://u:p@relay.example:443"},
        UrlCase{"turns:relay.example:5349?transport=tcp", "u", "p", "turns://u:p@relay.example:5349"},
        UrlCase{"turn:[::1]:3478", "u", "p", "turn://u:p@[::1]:3478"},
        // Time-limited credentials: "expiry:name" and a base64 password must survive the URI.
        UrlCase{"turn:127.0.0.1:3478?transport=udp", "1700000000:viewer",
                "a+b/c=", "turn://1700000000%3Aviewer:a%2Bb%2Fc%3D@127.0.0.1:3478"},
        UrlCase{"turn:h:3478", "us@r", "p@ss:w", "turn://us%40r:p%40ss%3Aw@h:3478"},
        // Refused: other schemes, TURN over DTLS, bad ports, missing parts, injection.
        UrlCase{"stun:relay.example:3478", "u", "p", nullptr},
        UrlCase{"turns:relay.example:5349?transport=udp", "u", "p", nullptr},
        UrlCase{"turn:relay.example", "u", "p", nullptr}, UrlCase{"turn:relay.example:0", "u", "p", nullptr},
        UrlCase{"turn:relay.example:70000", "u", "p", nullptr},
        UrlCase{"turn:relay.example:34a", "u", "p", nullptr}, UrlCase{"turn::3478", "u", "p", nullptr},
        UrlCase{"turn:evil@relay.example:3478", "u", "p", nullptr},
        UrlCase{"turn:relay.example:3478?transport=sctp", "u", "p", nullptr},
        UrlCase{"turn:relay example:3478", "u", "p", nullptr},
        UrlCase{"turn:relay.example:3478", nullptr, "p", nullptr},
        UrlCase{"turn:relay.example:3478", "u", nullptr, nullptr},
        UrlCase{"turn:relay.example:3478", "", "p", nullptr}));

TEST(TurnUrl, ListKeepsOrderAndSkipsUnusableEntries) {
  std::vector<IceServer> servers{
      {{"stun:h:3478", "turn:h:3478?transport=udp"}, "u", "p"},
      {{"turns:h:443?transport=tcp", "turns:h:5349?transport=tcp"}, "v", "q"},
      {{"turn:h:3478"}, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(turnServerUris(servers),
            (std::vector<std::string>{"turn://u:p@h:3478", "turns://v:q@h:443", "turns://v:q@h:5349"}));
}

TEST(TurnUrl, RedactionHidesCredentials) {
  EXPECT_EQ(redactedTurnUri("turn://1700000000%3Aviewer:secret@127.0.0.1:3478"), "turn://***@127.0.0.1:3478");
  EXPECT_EQ(redactedTurnUri("not a uri"), "not a uri");
}

}  // namespace
}  // namespace vorlan::rtc

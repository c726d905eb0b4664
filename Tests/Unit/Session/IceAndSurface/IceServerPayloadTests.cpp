/*
 * Feeds lists of ICE servers, as JSON, to a parser that keeps only usable relay addresses for one
 * host, and checks what is left and in which order. Input is built by server(), which wraps the
 * addresses with a default name and credential, so a test varies just the part it is about. Order
 * matters at two levels: addresses within an entry, and entries among each other. The last test
 * passes no host and so depends on the value the build was configured with.
 */
#include <gtest/gtest.h>

#include "VorlanAgent/Session/IceServerPayload.h"

namespace vorlan {
namespace {

using Urls = std::vector<std::string>;

// Null leaves the key out altogether, so {nullptr, "c"} in a test below stands for an absent name
// and not for a JSON null.
json::Value server(json::Value urls, json::Value username = "u", json::Value credential = "c") {
  json::Value s{{"urls", std::move(urls)}};
  if (!username.is_null()) s["username"] = std::move(username);
  if (!credential.is_null()) s["credential"] = std::move(credential);
  return s;
}

TEST(IceServerPayload, KeepsOnlyTheThreeRelayAddressesBestFirst) {
  const std::string h = "relay.example";
  struct Case {
    const char* name;
    json::Value urls;
    Urls expected;  // empty: no entry
  };
  // The rows fix the ranking: udp on 3478, then tls on 443, then tls on 5349. In the duplicates
  // row the two 443 addresses differ only in capitals and rank equal, so they keep their input
  // order behind the udp one. One non-string makes a whole address list unusable, even beside a
  // good address.
  const Case cases[] = {
      {"single string, capitals kept",
       "TURNS:Relay.Example:443?TRANSPORT=tcp",
       {"TURNS:Relay.Example:443?TRANSPORT=tcp"}},
      {"sorted by priority",
       json::Value::array({"turns:" + h + ":5349?transport=tcp", "turn:" + h + ":3478?transport=udp"}),
       {"turn:" + h + ":3478?transport=udp", "turns:" + h + ":5349?transport=tcp"}},
      {"duplicates stay, stable",
       json::Value::array({"turns:" + h + ":443?transport=tcp", "turn:" + h + ":3478?transport=udp",
                           "TURNS:" + h + ":443?transport=tcp"}),
       {"turn:" + h + ":3478?transport=udp", "turns:" + h + ":443?transport=tcp",
        "TURNS:" + h + ":443?transport=tcp"}},
      {"others dropped",
       json::Value::array({"stun:" + h + ":3478", "turn:other.example:3478?transport=udp",
                           "turn:" + h + ":3479?transport=udp", "turn:" + h + ":3478?transport=tcp",
                           "turn:" + h + ":3478", "turns:" + h + ":5349?transport=tcp"}),
       {"turns:" + h + ":5349?transport=tcp"}},
      {"stun only", "stun:" + h + ":3478", {}},
      {"other host", "turn:evil.example:3478?transport=udp", {}},
      {"number", 7, {}},
      {"object", json::Value{{"url", "turn:" + h + ":3478?transport=udp"}}, {}},
      {"list with a non-string", json::Value::array({"turn:" + h + ":3478?transport=udp", 1}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = IceServerPayload::parse(json::Value::array({server(c.urls)}), h);
    // A server left without addresses gives no entry at all, not an entry with an empty list.
    if (c.expected.empty()) {
      EXPECT_TRUE(parsed.empty());
      continue;
    }
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].urls, c.expected);
    EXPECT_EQ(parsed[0].username, "u");
    EXPECT_EQ(parsed[0].credential, "c");
  }
}

// Wrong types count as absent: 5 and true are not turned into text.
TEST(IceServerPayload, NeedsANonEmptyUserNameAndCredential) {
  const std::string url = "turn:relay.example:3478?transport=udp";
  const std::pair<json::Value, json::Value> bad[] = {
      {"", "c"}, {"u", ""}, {nullptr, "c"}, {"u", nullptr}, {5, "c"}, {"u", true},
  };
  for (auto& [username, credential] : bad) {
    SCOPED_TRACE(username.dump() + " " + credential.dump());
    EXPECT_TRUE(
        IceServerPayload::parse(json::Value::array({server(url, username, credential)}), "relay.example")
            .empty());
  }
}

// "second" and "fourth" tie on udp and keep their order, "third" follows with 443, "first" comes
// last with 5349, and the stun server is skipped without spoiling the others.
TEST(IceServerPayload, ServersOrderedByTheirBestAddressKeepingTheServiceOrderOnTies) {
  const std::string h = "relay.example";
  auto list = json::Value::array({
      server("turns:" + h + ":5349?transport=tcp", "first", "c"),
      server("turn:" + h + ":3478?transport=udp", "second", "c"),
      server("stun:" + h + ":3478", "skipped", "c"),
      server(json::Value::array({"turns:" + h + ":443?transport=tcp"}), "third", "c"),
      server("turn:" + h + ":3478?transport=udp", "fourth", "c"),
  });
  std::vector<std::string> order;
  for (auto& entry : IceServerPayload::parse(list, h)) order.push_back(*entry.username);
  EXPECT_EQ(order, (std::vector<std::string>{"second", "fourth", "third", "first"}));
}

// In the last value a good server stands next to a string, and the whole list is refused.
TEST(IceServerPayload, UnusableValuesGiveNothing) {
  const std::string url = "turn:relay.example:3478?transport=udp";
  for (const json::Value& value : {json::Value(), json::Value("x"), json::Value::object(), json::Value(3),
                                   json::Value::array({server(url), "not an object"})})
    EXPECT_TRUE(IceServerPayload::parse(value, "relay.example").empty()) << value.dump();
}

// Passes only in a build whose relay host is 127.0.0.1.
TEST(IceServerPayload, RelayHostComesFromTheBuildSettings) {
  auto parsed = IceServerPayload::parse(json::Value::array({server("turn:127.0.0.1:3478?transport=udp")}));
  ASSERT_EQ(parsed.size(), 1u);
  auto ice = parsed[0].iceServer();
  EXPECT_EQ(ice.urls, Urls{"turn:127.0.0.1:3478?transport=udp"});
  EXPECT_EQ(ice.username, "u");
}

}  // namespace
}  // namespace vorlan

/*
 * Checks which absolute addresses the URL parser accepts, how it splits them, and how text is
 * percent-encoded.
 */
#include <gtest/gtest.h>

#include "VorlanCore/Url.h"

using vorlan::Url;

TEST(Url, ParsesAbsoluteAddresses) {
  struct Row {
    const char* text;
    const char* scheme;
    const char* host;
    // 0 means the address names no port; the scheme's default is not filled in.
    int port;
    const char* path;
    const char* query;
  } rows[] = {
      {"https://Example.COM", "https", "example.com", 0, "", ""},
      {"https://localhost:8443/", "https", "localhost", 8443, "/", ""},
      {"wss://h/api/devices/x/socket?role=host", "wss", "h", 0, "/api/devices/x/socket", "role=host"},
      {"https://[::1]:9/a", "https", "::1", 9, "/a", ""},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto u = Url::parse(r.text);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, r.scheme);
    EXPECT_EQ(u->host, r.host);
    EXPECT_EQ(u->port, r.port);
    EXPECT_EQ(u->path, r.path);
    EXPECT_EQ(u->query, r.query);
  }
  // The host is stored without its brackets, so toString has to put them back for IPv6.
  EXPECT_EQ(Url::parse("https://[::1]:9/a")->toString(), "https://[::1]:9/a");
}

TEST(Url, RefusesWhatIsNotAPlainAbsoluteAddress) {
  // Ports run from 1 to 65535, and a colon must be followed by one. User names, fragments, spaces
  // and control characters are refused as well.
  for (auto text : {"", "localhost", "/path", "https://", "https://:80", "https://user@host", "https://h:0",
                    "https://h:65536", "https://h:8x", "https://h:", "https://h/a b", "https://h/#frag",
                    "https://h/\n", "://h"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Url::parse(text));
  }
}

TEST(Url, PercentEncodeKeepsOnlyUnreserved) {
  // Encoding works on bytes: "é" is two in UTF-8, giving %C3%A9, while "~" is unreserved and
  // stays.
  EXPECT_EQ(vorlan::percentEncode("a b/c?d=é~"), "a%20b%2Fc%3Fd%3D%C3%A9~");
}

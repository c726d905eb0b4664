#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorlan {

// An absolute URL split into its parts. parse() accepts only scheme://host[:port][/path][?query]
// with a non-empty host and a port in 1..65535; anything else (user info, spaces, control
// characters, fragments) is refused.
struct Url {
  std::string scheme;  // lower case
  std::string host;    // lower case; IPv6 without brackets
  int port = 0;        // 0 = the scheme's default
  std::string path;    // "" or starting with "/"
  std::string query;   // without "?"

  static std::optional<Url> parse(std::string_view text);
  int effectivePort() const;        // the port, or 443/80 for https/wss and http/ws
  std::string hostAndPort() const;  // "host" or "host:port" (brackets for IPv6)
  std::string toString() const;
};

// Percent-encodes everything but unreserved characters (RFC 3986), for query values.
std::string percentEncode(std::string_view text);

}  // namespace vorlan

/*
 * Splits absolute URLs into parts, puts them together again and escapes text for use in queries.
 * Url::parse() cuts from left to right (scheme, authority, then path and query) and gives up at
 * the first part it cannot accept, so a caller gets a whole Url or none. A port of 0 stands for
 * "not given" throughout, which effectivePort() and hostAndPort() rely on.
 */
#include "VorlanCore/Url.h"

#include <algorithm>
#include <cctype>

namespace vorlan {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool cleanText(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f || c == '#'; });
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  if (!cleanText(text)) return std::nullopt;
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Url url;
  url.scheme = lower(text.substr(0, sep));
  if (!std::all_of(url.scheme.begin(), url.scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      }))
    return std::nullopt;
  auto rest = text.substr(sep + 3);
  auto authorityEnd = rest.find_first_of("/?");
  auto authority = rest.substr(0, authorityEnd);
  auto tail = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view portText;
  // An IPv6 address has colons of its own, so the port is looked for only after the closing
  // bracket.
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    url.host = lower(authority.substr(1, close - 1));
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      portText = after.substr(1);
    }
  } else {
    auto colon = authority.find(':');
    url.host = lower(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (url.host.empty()) return std::nullopt;
  // The check for a final ':' catches "host:", where the port text is empty although a port was
  // announced.
  if (!portText.empty() || authority.back() == ':') {
    // Five digits at most keep std::stoi within int; 99999 gets through here and fails the range
    // check below.
    if (portText.empty() || portText.size() > 5 ||
        !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    url.port = std::stoi(std::string(portText));
    if (url.port < 1 || url.port > 65535) return std::nullopt;
  }
  auto q = tail.find('?');
  url.path = std::string(tail.substr(0, q));
  if (q != std::string_view::npos) url.query = std::string(tail.substr(q + 1));
  return url;
}

int Url::effectivePort() const {
  if (port) return port;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  return 0;
}

std::string Url::hostAndPort() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port ? h + ":" + std::to_string(port) : h;
}

std::string Url::toString() const {
  std::string out = scheme + "://" + hostAndPort() + path;
  if (!query.empty()) out += "?" + query;
  return out;
}

std::string percentEncode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned, or those above 0x7f would give negative indexes into hex. Byte
  // 0xC3 becomes "%C3": 0xC3 >> 4 is 12, 0xC3 & 15 is 3.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace vorlan

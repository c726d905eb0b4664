/*
 * Checks ICE server URLs by hand and rebuilds the accepted ones as URIs with the credentials
 * embedded. The list function passes each URL to turnServerUri, which peels off scheme, optional
 * slashes and query before splitHostPort takes the remainder. A URL that fails a check yields
 * nullopt and is skipped, so one bad entry does not cost the others.
 */
#include "WebRTC/GStreamer/TurnUrl.h"

#include <cctype>

#include "VorlanCore/Url.h"

namespace vorlan::rtc {

namespace {

bool hasControlOrSpace(const std::string& s) {
  // Unsigned, so that UTF-8 bytes above 0x7f do not turn negative and pass for control characters.
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return true;
  return false;
}

// Splits "host:port" or "[v6]:port"; checks the port is 1...65535.
bool splitHostPort(const std::string& hostPort, std::string& host, std::string& port) {
  size_t colon;
  if (!hostPort.empty() && hostPort[0] == '[') {
    size_t close = hostPort.find(']');
    // For "[::1]:3478", close is 4 and the colon must be at 5; the size test comes first to keep
    // that index in range.
    if (close == std::string::npos || close + 1 >= hostPort.size() || hostPort[close + 1] != ':')
      return false;
    host = hostPort.substr(0, close + 1);
    colon = close + 1;
  } else {
    colon = hostPort.rfind(':');
    if (colon == std::string::npos) return false;
    host = hostPort.substr(0, colon);
    // A second colon means an IPv6 address without brackets: "::1:3478" leaves host "::1" and is
    // refused.
    if (host.find(':') != std::string::npos) return false;
  }
  port = hostPort.substr(colon + 1);
  if (host.empty() || host.find_first_of("@/?#") != std::string::npos) return false;
  // Five digits at most keep value within 99999, so the sum below cannot overflow.
  if (port.empty() || port.size() > 5) return false;
  long value = 0;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

std::optional<std::string> turnServerUri(const std::string& url, const std::optional<std::string>& username,
                                         const std::optional<std::string>& credential) {
  // An empty credential is accepted, an empty user name is not.
  if (!username || !credential || username->empty()) return std::nullopt;
  if (hasControlOrSpace(url)) return std::nullopt;
  std::string scheme;
  std::string rest;
  if (url.rfind("turn:", 0) == 0) {
    scheme = "turn";
    rest = url.substr(5);
  } else if (url.rfind("turns:", 0) == 0) {
    scheme = "turns";
    rest = url.substr(6);
  } else {
    return std::nullopt;
  }
  if (rest.rfind("//", 0) == 0) rest = rest.substr(2);
  std::string query;
  if (size_t q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string transport = scheme == "turns" ? "tcp" : "udp";
  if (!query.empty()) {
    if (query == "transport=udp")
      transport = "udp";
    else if (query == "transport=tcp")
      transport = "tcp";
    else
      return std::nullopt;
  }
  if (scheme == "turns" && transport != "tcp") return std::nullopt;  // TURN over DTLS is not offered
  std::string host, port;
  if (!splitHostPort(rest, host, port)) return std::nullopt;
  std::string uri =
      scheme + "://" + percentEncode(*username) + ":" + percentEncode(*credential) + "@" + host + ":" + port;
  if (scheme == "turn" && transport == "tcp") uri += "?transport=tcp";
  return uri;
}

std::vector<std::string> turnServerUris(const std::vector<IceServer>& servers) {
  std::vector<std::string> uris;
  for (auto& server : servers)
    for (auto& url : server.urls)
      if (auto uri = turnServerUri(url, server.username, server.credential)) uris.push_back(*uri);
  return uris;
}

std::string redactedTurnUri(const std::string& uri) {
  size_t scheme = uri.find("://");
  // The last '@' ends the credentials, since splitHostPort refuses one in the host.
  size_t at = uri.rfind('@');
  if (scheme == std::string::npos || at == std::string::npos || at < scheme) return uri;
  return uri.substr(0, scheme + 3) + "***" + uri.substr(at);
}

}  // namespace vorlan::rtc

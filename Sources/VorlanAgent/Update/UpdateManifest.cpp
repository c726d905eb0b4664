/*
 * Turns the served update envelope into a manifest the updater can act on. verify() decodes the
 * envelope and checks the signature before it parses the payload with decode(), then tests each
 * value against fixed limits, the channel, the download host, the installed build and the running
 * system. The helpers above it are pure text checks that report by return value, and verify()
 * turns their answers into UpdateFailure. Version texts from the manifest and from the operating
 * system go through the same parser, so the two compare as numbers.
 */
#include "VorlanAgent/Update/UpdateManifest.h"

#include <charconv>
#include <fstream>
#include <vector>

#include "CodeSignature/Base64.h"
#include "CodeSignature/Ed25519.h"
#include "VorlanAgent/Update/SignedManifest.h"
#include "VorlanCore/Json.h"

namespace vorlan {
namespace {

// 1 GiB, and verify() excludes the limit itself: the largest accepted size is 1073741823 bytes.
constexpr int64_t kMaxArchiveSize = int64_t(1) << 30;
// Version texts go into a state file of lines and into the install script's arguments.
constexpr size_t kMaxVersionLength = 64;

[[noreturn]] void fail(UpdateError error) { throw UpdateFailure(error); }

// Accepts a scheme that starts with a letter, a colon, and no spaces, control characters or
// non-ASCII bytes anywhere. This is form only; scheme and host are judged later by
// onDownloadHost().
bool isURLText(std::string_view text) {
  if (text.empty() || !((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z')))
    return false;
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  for (size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return false;
  }
  for (unsigned char c : text)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

// Printable ASCII of reasonable length, as the install script also requires: no line break or
// other control character can reach the state files or the script's arguments.
bool isVersionText(std::string_view text) {
  if (text.empty() || text.size() > kMaxVersionLength) return false;
  for (unsigned char c : text)
    if (c < 0x20 || c >= 0x7f) return false;
  return true;
}

// Exactly 64 lowercase hex digits, so a digest written with capitals is refused.
bool isDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The parts of an absolute URL as written, for the address checks.
struct URLParts {
  std::string scheme;
  std::string host;
  std::optional<std::string> port;
  bool hasUserInfo = false;
};

URLParts split(std::string_view text) {
  URLParts parts;
  const size_t colon = text.find(':');
  parts.scheme = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return parts;
  rest.remove_prefix(2);
  // The authority ends at the first "/", "?" or "#", so an "@" or ":" later in the address cannot
  // be taken for part of the host.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Any user information (a user name, a password or both, even empty) counts.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    parts.hasUserInfo = true;
    authority.remove_prefix(at + 1);
  }
  size_t portColon = std::string_view::npos;
  // A bracketed IPv6 host contains colons itself, so only one right after "]" starts a port:
  // "[::1]:8443" gives host "[::1]" and port "8443".
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close != std::string_view::npos && close + 1 < authority.size() && authority[close + 1] == ':')
      portColon = close + 1;
  } else {
    portColon = authority.find(':');
  }
  if (portColon != std::string_view::npos) {
    // A bare trailing colon stores an empty port, which differs from no port at all.
    parts.port = std::string(authority.substr(portColon + 1));
    authority = authority.substr(0, portColon);
  }
  parts.host = std::string(authority);
  return parts;
}

// The download host setting is a host, or host:port for a local stand-in service; the
// archive must be on exactly that host and port, with no port written when it has none.
bool onDownloadHost(const URLParts& url, const std::string& setting, UpdateError& failure) {
  // The setting goes through the same split(), so both sides compare as written: ":443" in the
  // address does not match a setting without a port.
  const URLParts host = split("https://" + setting);
  failure = UpdateError::untrustedURL;
  if (url.scheme != "https") return false;
  if (url.host.empty() || url.host != host.host) return false;
  if (url.port != host.port) return false;
  return !url.hasUserInfo;
}

}  // namespace

std::optional<UpdateManifest> UpdateManifest::decode(std::string_view text) {
  auto object = json::parseObject(text);
  if (!object) return std::nullopt;
  auto version = json::string(*object, "version");
  auto build = json::integer(*object, "build");
  auto minimum = json::string(*object, "minimumSystemVersion");
  auto url = json::string(*object, "url");
  auto sha = json::string(*object, "sha256");
  auto size = json::integer(*object, "size");
  auto channel = json::string(*object, "channel");
  if (!version || !build || !minimum || !url || !sha || !size || !channel) return std::nullopt;
  if (!isURLText(*url)) return std::nullopt;
  // Positional initialization: the order here must follow the member order of the struct.
  return UpdateManifest{*version, *build, *minimum, *url, *sha, *size, *channel};
}

std::string UpdateManifest::encode() const {
  json::Value object = json::Value::object();
  object["version"] = version;
  object["build"] = build;
  object["minimumSystemVersion"] = minimumSystemVersion;
  object["url"] = url;
  object["sha256"] = sha256;
  object["size"] = size;
  object["channel"] = channel;
  return object.dump();
}

UpdateManifest UpdateManifest::verify(std::string_view data, const UpdateChannel& channel,
                                      int64_t currentBuild, SystemVersion system) {
  const auto envelope = SignedManifest::decode(data);
  if (!envelope) fail(UpdateError::malformed);
  const auto payload = codesign::decodeBase64(envelope->payload);
  if (!payload) fail(UpdateError::malformed);
  const auto signature = codesign::decodeBase64(envelope->signature);
  if (!signature) fail(UpdateError::malformed);
  const auto rawKey = codesign::decodeBase64(channel.publicKey);
  if (!rawKey) fail(UpdateError::malformed);
  const auto key = codesign::Ed25519PublicKey::fromRaw(*rawKey);
  if (!key) fail(UpdateError::malformed);
  // The signature covers the decoded payload bytes, so they are verified before decode() reads
  // them; nothing from the manifest is used until this passes.
  if (!key->verify(*payload, *signature)) fail(UpdateError::badSignature);
  auto manifest = decode(*payload);
  if (!manifest) fail(UpdateError::malformed);
  if (manifest->size < 1 || manifest->size >= kMaxArchiveSize) fail(UpdateError::malformed);
  if (!isDigest(manifest->sha256)) fail(UpdateError::malformed);
  const auto minimum = systemVersion(manifest->minimumSystemVersion);
  if (!minimum) fail(UpdateError::malformed);
  if (!isVersionText(manifest->version)) fail(UpdateError::malformed);
  if (manifest->channel != channel.name) fail(UpdateError::wrongChannel);
  UpdateError failure{};
  if (!onDownloadHost(split(manifest->url), channel.host, failure)) fail(failure);
  // Strictly newer only: with build 42 installed, 42 is refused and 43 passes.
  if (!(currentBuild < manifest->build)) fail(UpdateError::notNewer);
  if (system < *minimum) fail(UpdateError::unsupportedSystem);
  return *manifest;
}

codesign::FileDigest UpdateManifest::sha256Of(const std::filesystem::path& file) {
  return codesign::sha256OfFile(file);
}

// Missing parts count as zero, so "15.1" becomes 15.1.0. Empty text, "15." and "15..1" each
// produce an empty part and give none, as do more than three parts.
std::optional<SystemVersion> UpdateManifest::systemVersion(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.empty() || parts.size() > 3) return std::nullopt;
  int64_t numbers[3] = {0, 0, 0};
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    // from_chars does not accept a leading plus sign, so one is removed first.
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // Refuses a number too large for int64_t, trailing characters as in "15a", and negative
    // values.
    if (error != std::errc() || end != part.data() + part.size() || value < 0) return std::nullopt;
    numbers[i] = value;
  }
  return SystemVersion{numbers[0], numbers[1], numbers[2]};
}

SystemVersion UpdateManifest::runningSystemVersion() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VERSION_ID=", 0) != 0) continue;
    // 11 is the length of "VERSION_ID=". A value of "22.04" in quotes loses them below and becomes
    // 22.4.0, since the parts are numbers.
    std::string value = line.substr(11);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    // A value that does not parse is passed over and reading goes on with the next line.
    if (auto version = systemVersion(value)) return *version;
  }
  // Also the result when the file cannot be opened; verify() then accepts only a manifest whose
  // minimum is 0.0.0 too.
  return {};
}

}  // namespace vorlan

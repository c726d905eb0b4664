/*
 * Filters an untrusted JSON list of ICE servers down to the relay URLs the agent accepts and ranks
 * what remains. Each URL is matched against three spellings built from the relay host, and its
 * rank orders first the URLs within a server, then the servers among themselves. Servers without
 * an accepted URL or without both credentials are dropped.
 */
#include "VorlanAgent/Session/IceServerPayload.h"

#include <algorithm>
#include <cctype>

#include "VorlanBuildSettings.h"

namespace vorlan {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

// 0 is best; absent for a URL the agent does not use.
std::optional<int> priority(const std::string& url, const std::string& host) {
  // The array position is the rank, so reordering these lines changes which relay is preferred.
  // The host must already be in lower case, because only the URL is lowered below.
  const std::string accepted[] = {
      "turn:" + host + ":3478?transport=udp",
      "turns:" + host + ":443?transport=tcp",
      "turns:" + host + ":5349?transport=tcp",
  };
  const auto spelled = lower(url);
  for (int i = 0; i < 3; ++i)
    if (spelled == accepted[i]) return i;
  return std::nullopt;
}

std::optional<std::string> nonEmptyString(const json::Value& object, const char* key) {
  auto text = json::string(object, key);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

}  // namespace

std::vector<IceServerPayload> IceServerPayload::parse(const json::Value& value) {
  return parse(value, build::kRelayHost);
}

std::vector<IceServerPayload> IceServerPayload::parse(const json::Value& value, std::string_view relayHost) {
  if (!value.is_array()) return {};
  const auto host = lower(relayHost);
  struct Ranked {
    IceServerPayload entry;
    int best;
  };
  std::vector<Ranked> ranked;
  for (const auto& server : value) {
    // One element that is not an object discards the whole list, including servers already ranked;
    // other defects cost only the server concerned.
    if (!server.is_object()) return {};  // the list must hold objects only
    std::vector<std::string> offered;
    if (auto* list = json::array(server, "urls")) {
      // Only a list of strings counts; a list holding anything else offers nothing.
      if (std::all_of(list->begin(), list->end(), [](auto& url) { return url.is_string(); }))
        for (const auto& url : *list) offered.push_back(url.get<std::string>());
    } else if (auto single = json::string(server, "urls")) {
      offered.push_back(*single);
    }
    std::vector<std::pair<int, std::string>> kept;
    for (auto& url : offered)
      if (auto p = priority(url, host)) kept.emplace_back(*p, url);
    // Sorting by rank alone keeps equal ranks in the order sent.
    std::stable_sort(kept.begin(), kept.end(), [](auto& a, auto& b) { return a.first < b.first; });
    if (kept.empty()) continue;
    auto username = nonEmptyString(server, "username");
    auto credential = nonEmptyString(server, "credential");
    if (!username || !credential) continue;
    IceServerPayload entry;
    for (auto& [p, url] : kept) entry.urls.push_back(url);
    entry.username = username;
    entry.credential = credential;
    // The list is sorted and not empty, so its front holds the best rank: URLs ranked 2 and 0 give
    // the server rank 0.
    ranked.push_back({std::move(entry), kept.front().first});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](auto& a, auto& b) { return a.best < b.best; });
  std::vector<IceServerPayload> out;
  for (auto& r : ranked) out.push_back(std::move(r.entry));
  return out;
}

}  // namespace vorlan

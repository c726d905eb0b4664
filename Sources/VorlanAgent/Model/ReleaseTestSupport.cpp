/*
 * Supplies the agent's fixed addresses from the build settings and its settings store. validate()
 * reports a bad address as text, while the getters parse each address once and keep it. The store
 * is created on first use unless one was set before.
 */
#include "VorlanAgent/Model/ReleaseTestSupport.h"

#include <cstdlib>

#include "VorlanBuildSettings.h"

namespace vorlan {
namespace {

std::shared_ptr<SettingsStore>& defaultsSlot() {
  static std::shared_ptr<SettingsStore> store;
  return store;
}

Url parsedOrEmpty(const char* text) { return Url::parse(text).value_or(Url{}); }

}  // namespace

// Returns an empty string when the address passes. A lone "/" counts as no path, while "/app" is
// refused.
std::string AgentEnvironment::checkBaseAddress(const std::string& text) {
  auto url = Url::parse(text);
  if (!url) return "not an absolute address: " + text;
  if (url->scheme != "https") return "not an https address: " + text;
  if (!url->path.empty() && url->path != "/") return "has a path: " + text;
  if (!url->query.empty()) return "has a query: " + text;
  return {};
}

std::string AgentEnvironment::validate() {
  for (auto* text : {build::kServerURL, build::kAppURL}) {
    auto problem = checkBaseAddress(text);
    // The problem texts are worded to follow "the address"; only the first one is reported.
    if (!problem.empty()) return "Vorlan configuration: the address " + problem;
  }
  return {};
}

const Url& AgentEnvironment::serverURL() {
  static const Url url = parsedOrEmpty(build::kServerURL);
  return url;
}

const Url& AgentEnvironment::appURL() {
  static const Url url = parsedOrEmpty(build::kAppURL);
  return url;
}

SettingsStore& AgentEnvironment::defaults() {
  auto& slot = defaultsSlot();
  // Setting a null store makes the next call create the file store again.
  if (!slot) slot = std::make_shared<JsonFileSettingsStore>(JsonFileSettingsStore::standardPath());
  return *slot;
}

const std::optional<std::filesystem::path>& AgentEnvironment::transferDirectory() {
  static const std::optional<std::filesystem::path> none;
  return none;
}

void AgentEnvironment::setDefaultsForTesting(std::shared_ptr<SettingsStore> store) {
  defaultsSlot() = std::move(store);
}

}  // namespace vorlan

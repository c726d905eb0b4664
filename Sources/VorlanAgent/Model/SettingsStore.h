#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "VorlanCore/Json.h"

namespace vorlan {

// The seven keys the agent keeps between runs.
namespace SettingsKeys {
inline constexpr const char* deviceName = "deviceName";
inline constexpr const char* deviceID = "deviceID";
inline constexpr const char* accountEmail = "accountEmail";
inline constexpr const char* remoteAccessPaused = "remoteAccessPaused";
inline constexpr const char* openAtLoginDeclined = "openAtLoginDeclined";
inline constexpr const char* keepReachable = "keepReachable";
inline constexpr const char* softwareEncodeMaxPixels = "softwareEncodeMaxPixels";
}  // namespace SettingsKeys

// A typed key-value store. An absent key, or one stored with another JSON type, reads as
// absent; callers apply the type's empty value. Main thread only. Writes that cannot be
// stored are logged and leave what was stored untouched.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;

  std::optional<std::string> string(const std::string& key) const;
  std::optional<bool> boolean(const std::string& key) const;
  std::optional<double> number(const std::string& key) const;  // only a stored JSON number

  // The type's empty value when absent.
  std::string stringOrEmpty(const std::string& key) const { return string(key).value_or(""); }
  bool boolOrFalse(const std::string& key) const { return boolean(key).value_or(false); }

  void setString(const std::string& key, const std::string& value) { store(key, value); }
  void setBool(const std::string& key, bool value) { store(key, value); }
  void setNumber(const std::string& key, double value) { store(key, value); }
  virtual void remove(const std::string& key) = 0;

 protected:
  virtual const json::Value* find(const std::string& key) const = 0;
  virtual void store(const std::string& key, json::Value value) = 0;
};

class MemorySettingsStore final : public SettingsStore {
 public:
  void remove(const std::string& key) override { values_.erase(key); }
  // Stores a raw JSON value, for tests of values of the wrong type.
  void setRaw(const std::string& key, json::Value value) { values_[key] = std::move(value); }

 protected:
  const json::Value* find(const std::string& key) const override;
  void store(const std::string& key, json::Value value) override { values_[key] = std::move(value); }

 private:
  std::map<std::string, json::Value> values_;
};

// Settings in one JSON object file, replaced atomically on every change (temporary file in
// the same folder, flushed, renamed over). Keys it does not know are kept. A file that is
// corrupt or unreadable reads as empty and is moved aside to "<name>.unreadable-<time>"
// before the first write, so nothing it held is lost; if it cannot be moved, writes are refused.
class JsonFileSettingsStore final : public SettingsStore {
 public:
  explicit JsonFileSettingsStore(std::filesystem::path file);
  void remove(const std::string& key) override;
  const std::filesystem::path& path() const { return file_; }
  // The standard location: $XDG_CONFIG_HOME/Vorlan/settings.json, else ~/.config/Vorlan/.
  static std::filesystem::path standardPath();

 protected:
  const json::Value* find(const std::string& key) const override;
  void store(const std::string& key, json::Value value) override;

 private:
  void load();
  bool save();
  std::filesystem::path file_;
  json::Value values_ = json::Value::object();
  bool unreadable_ = false;  // the file existed but could not be used
};

}  // namespace vorlan

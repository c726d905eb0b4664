#include "VorlanAgent/Model/SettingsStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "VorlanCore/Log.h"

namespace vorlan {

std::optional<std::string> SettingsStore::string(const std::string& key) const {
  auto v = find(key);
  return v && v->is_string() ? std::optional(v->get<std::string>()) : std::nullopt;
}

std::optional<bool> SettingsStore::boolean(const std::string& key) const {
  auto v = find(key);
  return v && v->is_boolean() ? std::optional(v->get<bool>()) : std::nullopt;
}

std::optional<double> SettingsStore::number(const std::string& key) const {
  auto v = find(key);
  if (!v || !v->is_number()) return std::nullopt;
  double d = v->get<double>();
  return std::isfinite(d) ? std::optional(d) : std::nullopt;
}

const json::Value* MemorySettingsStore::find(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

JsonFileSettingsStore::JsonFileSettingsStore(std::filesystem::path file) : file_(std::move(file)) { load(); }

std::filesystem::path JsonFileSettingsStore::standardPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home && *home ? home : "/tmp") / ".config";
  }
  return base / "Vorlan" / "settings.json";
}

void JsonFileSettingsStore::load() {
  std::error_code ec;
  if (!std::filesystem::exists(file_, ec)) {
    unreadable_ = static_cast<bool>(ec);
    return;
  }
  std::ifstream in(file_, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  auto parsed = in ? json::parse(text.str()) : std::nullopt;
  if (!parsed || !parsed->is_object()) {
    unreadable_ = true;
    log(fmt::format("Vorlan settings: {} is unreadable; starting from empty settings", file_.string()));
    return;
  }
  values_ = std::move(*parsed);
}

const json::Value* JsonFileSettingsStore::find(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &*it;
}

void JsonFileSettingsStore::store(const std::string& key, json::Value value) {
  auto previous = values_;
  values_[key] = std::move(value);
  if (!save()) values_ = std::move(previous);
}

void JsonFileSettingsStore::remove(const std::string& key) {
  if (!values_.contains(key)) return;
  auto previous = values_;
  values_.erase(key);
  if (!save()) values_ = std::move(previous);
}

bool JsonFileSettingsStore::save() {
  std::error_code ec;
  auto dir = file_.parent_path();
  std::filesystem::create_directories(dir, ec);
  if (unreadable_) {
    // Keep the unreadable file rather than overwrite what it may still hold.
    auto aside = file_;
    aside += fmt::format(".unreadable-{}", std::time(nullptr));
    std::filesystem::rename(file_, aside, ec);
    if (ec && std::filesystem::exists(file_)) {
      log(fmt::format("Vorlan settings: cannot move {} aside ({}); not writing", file_.string(),
                      ec.message()));
      return false;
    }
    if (!ec) log(fmt::format("Vorlan settings: kept the unreadable file as {}", aside.string()));
    unreadable_ = false;
  }
  auto tmp = file_;
  tmp += fmt::format(".tmp-{}", ::getpid());
  auto text = values_.dump(2, ' ', false, json::Value::error_handler_t::replace) + "\n";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  for (size_t done = 0; ok && done < text.size();) {
    auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += size_t(n);
  }
  if (ok) ok = ::fsync(fd) == 0;
  if (fd >= 0) ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(tmp.c_str(), file_.c_str()) == 0;
  if (!ok) {
    log(fmt::format("Vorlan settings: cannot write {}: {}", file_.string(), std::strerror(errno)));
    ::unlink(tmp.c_str());
  }
  return ok;
}

}  // namespace vorlan

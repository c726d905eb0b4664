#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <thread>

#include "Platform/Displays.h"
#include "Platform/Linux/X11Connection.h"

namespace vorlan::platform {

// The displays of an X screen through RandR: every connected output (identifier: the output's
// id; vendor from its EDID) and every RandR monitor named "VORLAN-" followed by eight hex
// digits of which the first four are 564C (our virtual displays; identifier: that number).
// The global space is the root window, in pixels, so bounds and pixel sizes agree. The main
// display is the primary monitor or output, else the first active one.
// Queries use one connection under a lock and are answered from a copy, which the watcher
// thread (a second connection) drops on every RandR notification before it calls the change
// listeners; so frequent checks cost few server round trips. RandR sends no notification when
// a monitor is added or removed, so a copy a second old is checked against the server's
// monitors (one request) and read anew only when they differ.
class X11Displays final : public Displays {
 public:
  // Null without a server or without RandR 1.5.
  static std::shared_ptr<X11Displays> open(const std::string& displayName = {});
  ~X11Displays() override;

  std::vector<std::uint32_t> onlineDisplayIDs() const override;
  std::optional<DisplayInfo> display(std::uint32_t id) const override;
  std::uint32_t mainDisplayID() const override;
  int addChangeListener(std::function<void()> listener) override;
  void removeChangeListener(int token) override;

  struct State {
    std::vector<DisplayInfo> displays;  // online ones, outputs first, then virtual monitors
    std::uint32_t mainID = 0;
  };
  State read() const;
  // Number of times the server was asked, for tests.
  int serverQueries() const;

  // "VORLAN-564C0003" → 0x564C0003; absent for any other name.
  static std::optional<std::uint32_t> virtualDisplayID(const std::string& monitorName);

 private:
  X11Displays(std::unique_ptr<X11Connection> query, std::unique_ptr<X11Connection> watch);
  void watchLoop();

  std::optional<State> query() const;  // with queryMutex_ held; absent when the server refused
  // The server's monitors as `query()` last saw them (with queryMutex_ held); false also when
  // they could not be read.
  bool monitorsAsQueried() const;

  struct Monitor {
    unsigned long name = 0;  // the name's atom
    int x = 0, y = 0, width = 0, height = 0;
    bool primary = false;
    bool operator==(const Monitor&) const = default;
  };
  // Every monitor's name, bounds and primary flag from the server; absent when refused.
  std::optional<std::vector<Monitor>> readMonitors() const;

  mutable std::mutex queryMutex_;  // guards query_, cache_ and queries_
  std::unique_ptr<X11Connection> query_;
  mutable std::optional<State> cache_;
  mutable std::chrono::steady_clock::time_point cachedAt_;
  // The watch thread drops the cache on every RandR event, but the server announces no change of
  // its monitors (how virtual displays appear), so an answer this old is checked against them.
  // The pointer heartbeat checks the display four times a second: a lifetime of one heartbeat
  // made each check a round of server queries.
  static constexpr std::chrono::milliseconds kCacheLifetime{1000};
  mutable std::vector<Monitor> queriedMonitors_;
  mutable int queries_ = 0;
  std::unique_ptr<X11Connection> watch_;
  int wakePipe_[2] = {-1, -1};
  std::thread watcher_;

  std::mutex listenerMutex_;        // guards listeners_ and nextToken_
  std::recursive_mutex callMutex_;  // held while listeners run, so removal can wait for them
  std::map<int, std::function<void()>> listeners_;
  int nextToken_ = 1;
};

}  // namespace vorlan::platform

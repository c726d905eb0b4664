#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "LinkHistory.h"
#include "LinkShaper.h"

namespace vorlan {

// A UDP relay that stands for a network link: datagrams from clients to its port go on to one
// address (e.g. a TURN server's listening port), each client through a socket of its own so the
// far end tells them apart, and the replies come back the same way. Each client's two
// directions are links of their own, shaped by the settings of their direction, which can be
// changed while it runs. Everything runs on one thread.
class LinkEmulator {
 public:
  enum class Direction { up, down };  // up: client to the far end; down: back to the client

  LinkEmulator();
  ~LinkEmulator();
  LinkEmulator(const LinkEmulator&) = delete;
  LinkEmulator& operator=(const LinkEmulator&) = delete;

  // Listens on listenHost:listenPort (0: a free port) and relays to forwardHost:forwardPort.
  bool start(const std::string& listenHost, int listenPort, const std::string& forwardHost, int forwardPort,
             std::string& error);
  void stop();
  int port() const { return port_; }

  void setSettings(Direction direction, const LinkSettings& settings);
  LinkSettings settings(Direction direction) const;
  // Counters per direction, summed over the clients, and what is queued and in flight now.
  nlohmann::json statistics() const;
  // What entered the direction per 100 ms, summed over the clients (LinkHistory::toJson), from
  // `sinceMs` after the emulator started; "now" is the emulator's clock in the same units.
  nlohmann::json history(Direction direction, std::int64_t sinceMs = 0) const;

  static constexpr size_t maxClients = 64;
  static constexpr std::chrono::seconds idleClientLifetime{300};

 private:
  struct Datagram {
    LinkShaper::Clock::time_point due;
    std::vector<uint8_t> data;
  };
  struct Client {
    sockaddr_in address{};
    int socket = -1;
    LinkShaper up, down;
    std::deque<Datagram> toFar, toClient;
    LinkShaper::Clock::time_point lastHeard;
  };
  struct Totals {
    uint64_t sent = 0, sentBytes = 0, sendErrors = 0;
  };

  void admit(Client& client, bool up, const std::uint8_t* data, size_t size,
             LinkShaper::Clock::time_point now);
  void run();
  void wake();
  void receiveFromClients(LinkShaper::Clock::time_point now);
  void receiveFromFar(Client& client, LinkShaper::Clock::time_point now);
  void deliverDue(LinkShaper::Clock::time_point now);
  void dropIdleClients(LinkShaper::Clock::time_point now);
  Client* clientFor(const sockaddr_in& from, LinkShaper::Clock::time_point now);

  mutable std::mutex mutex_;
  int listen_ = -1;
  int wake_ = -1;
  int port_ = 0;
  sockaddr_in far_{};
  bool stopping_ = false;
  LinkSettings upSettings_, downSettings_;
  std::map<uint64_t, std::unique_ptr<Client>> clients_;
  LinkCounters retiredUp_, retiredDown_;
  Totals upTotals_, downTotals_;
  LinkHistory upHistory_, downHistory_;
  uint64_t refusedClients_ = 0;
  uint64_t nextSeed_ = 1;
  std::thread thread_;
};

}  // namespace vorlan

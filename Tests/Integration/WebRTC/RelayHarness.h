#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "WebRTC/PeerConnectionConfiguration.h"

namespace vorlan::rtc::testing {

// A child process with its standard input and output as pipes; lines it prints go to
// onLine on a reader thread. The destructor ends it (SIGTERM, then SIGKILL).
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, std::function<void(const std::string&)> onLine);
  ~ChildProcess();
  bool running() const { return pid_ > 0; }
  bool writeLine(const std::string& line);
  void terminate();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::thread reader_;
  std::mutex writeMutex_;
};

// coturn on loopback with time-limited credentials from a shared secret, as the service
// issues them (user "expiry:name", password base64(HMAC-SHA1)). Free ports are picked.
class TurnRelay {
 public:
  TurnRelay();
  ~TurnRelay();
  bool ready() const { return ready_; }
  // Why it is not ready, with the relay's own log.
  const std::string& failure() const { return failure_; }
  int port() const { return port_; }
  int minRelayPort() const { return minPort_; }
  int maxRelayPort() const { return maxPort_; }
  std::string username() const { return username_; }
  std::string credential() const { return credential_; }
  IceServer iceServer() const;  // "turn:127.0.0.1:PORT?transport=udp" with the credentials
  nlohmann::json browserIceServers() const;
  // The same, reached through another UDP port on loopback (a link emulator in front of it).
  IceServer iceServerVia(int port) const;
  nlohmann::json browserIceServersVia(int port) const;

 private:
  std::string dir_;
  int port_ = 0;
  int minPort_ = 0;
  int maxPort_ = 0;
  std::string username_;
  std::string credential_;
  bool ready_ = false;
  std::string failure_;
  std::unique_ptr<ChildProcess> process_;
};

// The Chromium viewer (viewer.mjs) with its messages queued for the test.
class Viewer {
 public:
  explicit Viewer(const nlohmann::json& config);
  ~Viewer();
  bool send(const nlohmann::json& message);
  // The first queued message of that type matching `accept`, removed from the queue.
  std::optional<nlohmann::json> waitFor(const std::string& type, std::chrono::milliseconds timeout,
                                        const std::function<bool(const nlohmann::json&)>& accept = {});
  // Asks for statistics and waits for them.
  std::optional<nlohmann::json> stats(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Polls the statistics until more than `frames` frames were decoded or `timeout` passed; the
  // last statistics read (none when the viewer never answered).
  std::optional<nlohmann::json> waitForDecoded(int frames, std::chrono::milliseconds timeout);
  std::vector<std::string> errors() const;
  // Everything of a type that arrived so far, left in the queue.
  std::vector<nlohmann::json> peek(const std::string& type) const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<nlohmann::json> messages_;
  std::vector<std::string> errors_;
  std::unique_ptr<ChildProcess> process_;
};

// An nftables table on loopback for this test: drops part or all of the UDP packets that
// reach the relay. Media between two allocations of one relay crosses its relay ports once
// (from one allocation to the other); the clients' own packets reach its listening port.
// The table is removed by the destructor and by clear(); tables left by killed runs are removed
// when the next filter is made. Filters work only in a private network namespace (CTest runs
// these tests under Tests/Support/in-netns), where nothing else on the machine can be hit.
class PacketFilter {
 public:
  PacketFilter();
  ~PacketFilter();
  // Drops `percent` % (100: all) of the UDP packets sent to the given port ranges on loopback.
  bool dropPercent(int percent, const std::vector<std::pair<int, int>>& portRanges);
  void clear();
  // Packets dropped so far; -1 when the table is not (or no longer) there.
  long dropped() const;
  // Root, nft, and a network namespace other than the machine's.
  static bool available();
  static bool privateNetworkNamespace();

 private:
  std::string table_;
  bool active_ = false;
};

}  // namespace vorlan::rtc::testing

#include "LinkEmulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vorlan {

namespace {

constexpr int receiveBuffer = 8 << 20;

uint64_t keyOf(const sockaddr_in& a) {
  return (static_cast<uint64_t>(ntohl(a.sin_addr.s_addr)) << 16) | ntohs(a.sin_port);
}

bool resolve(const std::string& host, int port, sockaddr_in& out) {
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(port));
  return port >= 0 && port < 65536 && inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
}

// A non-blocking UDP socket with a large receive buffer: the emulator must not be where
// datagrams overflow.
int udpSocket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer, sizeof receiveBuffer) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &receiveBuffer, sizeof receiveBuffer);
  return fd;
}

void add(LinkCounters& total, const LinkCounters& c) {
  total.packets += c.packets;
  total.bytes += c.bytes;
  total.lostRandom += c.lostRandom;
  total.lostBurst += c.lostBurst;
  total.droppedQueue += c.droppedQueue;
}

}  // namespace

LinkEmulator::LinkEmulator() = default;

LinkEmulator::~LinkEmulator() { stop(); }

bool LinkEmulator::start(const std::string& listenHost, int listenPort, const std::string& forwardHost,
                         int forwardPort, std::string& error) {
  sockaddr_in local{};
  if (!resolve(listenHost, listenPort, local)) {
    error = "not an IPv4 address and port: " + listenHost + ":" + std::to_string(listenPort);
    return false;
  }
  if (!resolve(forwardHost, forwardPort, far_) || forwardPort == 0) {
    error = "not an IPv4 address and port: " + forwardHost + ":" + std::to_string(forwardPort);
    return false;
  }
  listen_ = udpSocket();
  if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    error = "cannot listen on " + listenHost + ":" + std::to_string(listenPort) + ": " + std::strerror(errno);
    stop();
    return false;
  }
  socklen_t length = sizeof local;
  getsockname(listen_, reinterpret_cast<sockaddr*>(&local), &length);
  port_ = ntohs(local.sin_port);
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_ < 0) {
    error = std::string("eventfd: ") + std::strerror(errno);
    stop();
    return false;
  }
  thread_ = std::thread([this] { run(); });
  return true;
}

void LinkEmulator::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  for (auto& [key, client] : clients_)
    if (client->socket >= 0) close(client->socket);
  clients_.clear();
  if (listen_ >= 0) close(listen_);
  if (wake_ >= 0) close(wake_);
  listen_ = wake_ = -1;
}

void LinkEmulator::wake() {
  if (wake_ < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
}

void LinkEmulator::setSettings(Direction direction, const LinkSettings& settings) {
  {
    std::lock_guard lock(mutex_);
    (direction == Direction::up ? upSettings_ : downSettings_) = settings;
    for (auto& [key, client] : clients_)
      (direction == Direction::up ? client->up : client->down).setSettings(settings);
  }
  wake();
}

LinkSettings LinkEmulator::settings(Direction direction) const {
  std::lock_guard lock(mutex_);
  return direction == Direction::up ? upSettings_ : downSettings_;
}

nlohmann::json LinkEmulator::statistics() const {
  std::lock_guard lock(mutex_);
  auto now = LinkShaper::Clock::now();
  auto direction = [&](bool up) {
    LinkCounters total = up ? retiredUp_ : retiredDown_;
    size_t backlog = 0, inFlight = 0;
    for (auto& [key, client] : clients_) {
      add(total, (up ? client->up : client->down).counters());
      backlog += (up ? client->up : client->down).backlog(now);
      inFlight += (up ? client->toFar : client->toClient).size();
    }
    const Totals& t = up ? upTotals_ : downTotals_;
    return nlohmann::json{{"packets", total.packets},
                          {"bytes", total.bytes},
                          {"lostRandom", total.lostRandom},
                          {"lostBurst", total.lostBurst},
                          {"droppedQueue", total.droppedQueue},
                          {"sent", t.sent},
                          {"sentBytes", t.sentBytes},
                          {"sendErrors", t.sendErrors},
                          {"queuedBytes", backlog},
                          {"inFlight", inFlight}};
  };
  return {{"up", direction(true)},
          {"down", direction(false)},
          {"clients", clients_.size()},
          {"refusedClients", refusedClients_}};
}

LinkEmulator::Client* LinkEmulator::clientFor(const sockaddr_in& from, LinkShaper::Clock::time_point now) {
  auto key = keyOf(from);
  auto it = clients_.find(key);
  if (it != clients_.end()) return it->second.get();
  if (clients_.size() >= maxClients) {
    ++refusedClients_;
    return nullptr;
  }
  auto client = std::make_unique<Client>();
  client->address = from;
  client->socket = udpSocket();
  if (client->socket < 0 ||
      connect(client->socket, reinterpret_cast<const sockaddr*>(&far_), sizeof far_) != 0) {
    if (client->socket >= 0) close(client->socket);
    ++refusedClients_;
    return nullptr;
  }
  client->up = LinkShaper(nextSeed_++);
  client->down = LinkShaper(nextSeed_++);
  client->up.setSettings(upSettings_);
  client->down.setSettings(downSettings_);
  client->lastHeard = now;
  return clients_.emplace(key, std::move(client)).first->second.get();
}

void LinkEmulator::receiveFromClients(LinkShaper::Clock::time_point now) {
  uint8_t buffer[65536];
  for (;;) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = recvfrom(listen_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return;
    Client* client = clientFor(from, now);
    if (!client) continue;
    client->lastHeard = now;
    admit(*client, true, buffer, static_cast<size_t>(n), now);
  }
}

void LinkEmulator::receiveFromFar(Client& client, LinkShaper::Clock::time_point now) {
  uint8_t buffer[65536];
  for (;;) {
    ssize_t n = recv(client.socket, buffer, sizeof buffer, 0);
    if (n < 0) return;
    admit(client, false, buffer, static_cast<size_t>(n), now);
  }
}

void LinkEmulator::admit(Client& client, bool up, const std::uint8_t* data, size_t size,
                         LinkShaper::Clock::time_point now) {
  LinkShaper& shaper = up ? client.up : client.down;
  uint64_t droppedBefore = shaper.counters().droppedQueue;
  auto due = shaper.admit(size, now);
  auto outcome = due                                               ? LinkHistory::Outcome::passed
                 : shaper.counters().droppedQueue != droppedBefore ? LinkHistory::Outcome::dropped
                                                                   : LinkHistory::Outcome::lost;
  (up ? upHistory_ : downHistory_)
      .record(now, size, LinkHistory::classify(data, size), outcome, shaper.backlog(now));
  if (due) (up ? client.toFar : client.toClient).push_back({*due, std::vector<uint8_t>(data, data + size)});
}

nlohmann::json LinkEmulator::history(Direction direction, std::int64_t sinceMs) const {
  std::lock_guard lock(mutex_);
  const LinkHistory& h = direction == Direction::up ? upHistory_ : downHistory_;
  return {{"now", h.millisecondsAt(LinkShaper::Clock::now())}, {"bins", h.toJson(sinceMs)}};
}

void LinkEmulator::deliverDue(LinkShaper::Clock::time_point now) {
  for (auto& [key, client] : clients_) {
    while (!client->toFar.empty() && client->toFar.front().due <= now) {
      auto& d = client->toFar.front();
      if (send(client->socket, d.data.data(), d.data.size(), 0) < 0) {
        ++upTotals_.sendErrors;
      } else {
        ++upTotals_.sent;
        upTotals_.sentBytes += d.data.size();
      }
      client->toFar.pop_front();
    }
    while (!client->toClient.empty() && client->toClient.front().due <= now) {
      auto& d = client->toClient.front();
      if (sendto(listen_, d.data.data(), d.data.size(), 0,
                 reinterpret_cast<const sockaddr*>(&client->address), sizeof client->address) < 0) {
        ++downTotals_.sendErrors;
      } else {
        ++downTotals_.sent;
        downTotals_.sentBytes += d.data.size();
      }
      client->toClient.pop_front();
    }
  }
}

void LinkEmulator::dropIdleClients(LinkShaper::Clock::time_point now) {
  for (auto it = clients_.begin(); it != clients_.end();) {
    Client& c = *it->second;
    if (now - c.lastHeard > idleClientLifetime && c.toFar.empty() && c.toClient.empty()) {
      add(retiredUp_, c.up.counters());
      add(retiredDown_, c.down.counters());
      close(c.socket);
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

void LinkEmulator::run() {
  std::vector<pollfd> fds;
  std::vector<Client*> polled;
  auto lastSweep = LinkShaper::Clock::now();
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    fds.clear();
    polled.clear();
    fds.push_back({wake_, POLLIN, 0});
    fds.push_back({listen_, POLLIN, 0});
    std::optional<LinkShaper::Clock::time_point> next;
    for (auto& [key, client] : clients_) {
      fds.push_back({client->socket, POLLIN, 0});
      polled.push_back(client.get());
      for (auto* q : {&client->toFar, &client->toClient})
        if (!q->empty() && (!next || q->front().due < *next)) next = q->front().due;
    }
    timespec timeout{1, 0};
    if (next) {
      auto wait = std::max(*next - LinkShaper::Clock::now(), LinkShaper::Clock::duration::zero());
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
      timeout = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    }
    lock.unlock();
    int ready = ppoll(fds.data(), fds.size(), &timeout, nullptr);
    lock.lock();
    if (stopping_) break;
    auto now = LinkShaper::Clock::now();
    if (ready > 0) {
      if (fds[0].revents & POLLIN) {
        uint64_t count;
        [[maybe_unused]] ssize_t n = read(wake_, &count, sizeof count);
      }
      // Clients first, then the far end: a client seen for the first time is made here.
      if (fds[1].revents & POLLIN) receiveFromClients(now);
      for (size_t i = 0; i < polled.size(); ++i)
        if (fds[i + 2].revents & POLLIN) receiveFromFar(*polled[i], now);
    }
    deliverDue(LinkShaper::Clock::now());
    if (now - lastSweep > std::chrono::seconds(10)) {
      dropIdleClients(now);
      lastSweep = now;
    }
  }
}

}  // namespace vorlan

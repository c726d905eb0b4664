// The relay on loopback: an echo server stands for the far end (a TURN server's port).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "LinkControl.h"
#include "LinkEmulator.h"

namespace vorlan {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Binding to port 0 makes the system pick a free port, so tests can run side by side; portOf()
// reads which one it was. The caller owns the descriptor and has to close it.
int boundSocket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto a = loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

int portOf(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  return ntohs(a.sin_port);
}

// Answers every datagram with the same bytes, to whoever sent it; remembers the senders.
class EchoServer {
 public:
  // The thread starts using the socket, the stop flag, the mutex and the set at once, so thread_
  // has to stay the last member: members are built in the order they are declared.
  EchoServer() : fd_(boundSocket()), thread_([this] { run(); }) {}
  // The thread is joined before the socket is closed, so it never polls a closed descriptor. The
  // join takes little more than the 20 ms poll timeout, after which the loop looks at stop_ again.
  ~EchoServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return portOf(fd_); }
  // Returns a copy made under the lock, since the thread may be adding a sender at the same
  // moment.
  std::set<int> senders() {
    std::lock_guard lock(mutex_);
    return senders_;
  }

 private:
  void run() {
    char buffer[65536];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Timeouts and errors both lead back to the stop_ check.
      if (poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0) continue;
      {
        // The sender is noted before the echo goes out, so a test that has received its echo is
        // sure to find the sender in the set.
        std::lock_guard lock(mutex_);
        senders_.insert(ntohs(from.sin_port));
      }
      sendto(fd_, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::set<int> senders_;
  std::thread thread_;
};

// Puts a running emulator in front of an echo server, both on ports the system picked. emulator_
// is declared after echo_ and so is destroyed first, while the far end still exists.
class LinkEmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(emulator_.start("127.0.0.1", 0, "127.0.0.1", echo_.port(), error)) << error;
    ASSERT_GT(emulator_.port(), 0);
  }

  // Sends `count` datagrams from `fd` through the emulator and collects the echoes that come
  // back within `wait`; returns each one's round trip in ms.
  std::vector<double> roundTrips(int fd, int count, std::chrono::milliseconds wait, size_t size = 200) {
    // Each datagram starts with its index, which comes back in the echo and finds the matching
    // send time, so order and loss do not matter. size must be at least that of an int. An echo
    // left over from an earlier call on the same socket would be counted as one of this call's, so
    // wait has to outlast the delays being tested.
    auto to = loopback(emulator_.port());
    std::vector<Clock::time_point> sent(static_cast<size_t>(count));
    std::vector<double> trips;
    std::vector<char> data(size);
    for (int i = 0; i < count; ++i) {
      std::memcpy(data.data(), &i, sizeof i);
      // The time is taken before the send, so the trip includes the send itself and cannot come
      // out shorter than the delay. All datagrams go out before the first echo is read, which
      // makes them a burst for the rate cap.
      sent[static_cast<size_t>(i)] = Clock::now();
      sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    auto deadline = Clock::now() + wait;
    // Reads until the deadline even when everything has arrived, so duplicates would show up in
    // the count.
    while (Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      char buffer[65536];
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n < static_cast<ssize_t>(sizeof(int))) continue;
      int i;
      std::memcpy(&i, buffer, sizeof i);
      trips.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - sent[static_cast<size_t>(i)]).count());
    }
    return trips;
  }

  EchoServer echo_;
  LinkEmulator emulator_;
};

// No trip may be under 30 + 20 = 50 ms; the upper bound leaves 40 ms for a busy machine. The
// counters also hold the ten datagrams sent before the delay was set, hence 20 in each direction,
// and one client because both rounds use the same socket.
TEST_F(LinkEmulatorTest, RelaysBothWaysWithTheDelayOfEachDirection) {
  int fd = boundSocket();
  auto plain = roundTrips(fd, 10, 200ms);
  ASSERT_EQ(plain.size(), 10u);
  for (double t : plain) EXPECT_LT(t, 20.0);

  LinkSettings up, down;
  up.delayMs = 30;
  down.delayMs = 20;
  emulator_.setSettings(LinkEmulator::Direction::up, up);
  emulator_.setSettings(LinkEmulator::Direction::down, down);
  auto delayed = roundTrips(fd, 10, 400ms);
  ASSERT_EQ(delayed.size(), 10u);
  for (double t : delayed) {
    EXPECT_GE(t, 50.0);
    EXPECT_LT(t, 90.0);
  }
  auto stats = emulator_.statistics();
  EXPECT_EQ(stats["up"]["sent"], 20);
  EXPECT_EQ(stats["down"]["sent"], 20);
  EXPECT_EQ(stats["clients"], 1);
  close(fd);
}

// Replies from the far end all come from one address, so a socket per client is what lets the
// emulator tell whose reply it is. The echo server therefore sees two ports, and the first
// client's own port is not one of them.
TEST_F(LinkEmulatorTest, EachClientReachesTheFarEndFromASocketOfItsOwn) {
  int a = boundSocket(), b = boundSocket();
  EXPECT_EQ(roundTrips(a, 3, 200ms).size(), 3u);
  EXPECT_EQ(roundTrips(b, 3, 200ms).size(), 3u);
  auto senders = echo_.senders();
  EXPECT_EQ(senders.size(), 2u);
  EXPECT_FALSE(senders.count(portOf(a))) << "the far end saw the client itself";
  EXPECT_EQ(emulator_.statistics()["clients"], 2);
  close(a);
  close(b);
}

// Settings are replaced while the same client stays connected, and each takes effect for the
// datagrams sent after it. Loss in the up direction alone is enough to stop every echo, as nothing
// reaches the far end. The counters run on through the changes, but each of the two checked here
// is raised by just one of the phases.
TEST_F(LinkEmulatorTest, LossAndTheRateCapChangeWhileItRuns) {
  int fd = boundSocket();
  LinkSettings cut;
  cut.lossPercent = 100;
  emulator_.setSettings(LinkEmulator::Direction::up, cut);
  EXPECT_TRUE(roundTrips(fd, 20, 150ms).empty());
  EXPECT_EQ(emulator_.statistics()["up"]["lostRandom"], 20);

  emulator_.setSettings(LinkEmulator::Direction::up, LinkSettings{});
  EXPECT_EQ(roundTrips(fd, 20, 200ms).size(), 20u);

  // 40 datagrams of 1,000 bytes at once into a 800 kbit/s link (10 ms each) with a 10 kB
  // queue: ten get through, spaced by the link, the rest are dropped at the queue.
  LinkSettings capped;
  capped.rateKbps = 800;
  capped.queueBytes = 10000;
  emulator_.setSettings(LinkEmulator::Direction::up, capped);
  auto trips = roundTrips(fd, 40, 400ms, 1000);
  EXPECT_EQ(trips.size(), 10u);
  ASSERT_FALSE(trips.empty());
  // The tenth datagram leaves after 10 x 10 ms = 100 ms, counted from the first send. Its own trip
  // is counted from its own, slightly later send, so the bound is 5 ms lower.
  EXPECT_GE(trips.back(), 95.0) << "the last one did not wait for the others to cross";
  EXPECT_EQ(emulator_.statistics()["up"]["droppedQueue"], 30);
  close(fd);
}

// The datagrams are due after 5 s but only 50 ms are spent waiting, so all five are still queued
// when stop() is called. It has to drop them rather than wait until they are due.
TEST_F(LinkEmulatorTest, StopsCleanlyWithDatagramsStillInFlight) {
  int fd = boundSocket();
  LinkSettings slow;
  slow.delayMs = 5000;
  emulator_.setSettings(LinkEmulator::Direction::up, slow);
  roundTrips(fd, 5, 50ms);
  EXPECT_EQ(emulator_.statistics()["up"]["inFlight"], 5);
  auto before = Clock::now();
  emulator_.stop();
  EXPECT_LT(Clock::now() - before, 1s);
  close(fd);
}

// Port 0 is fine for listening, where the system picks one, but not for the far end, which needs a
// real port. 70000 is above the highest port, 65535.
TEST(LinkEmulatorStartTest, RefusesBadAddresses) {
  LinkEmulator emulator;
  std::string error;
  EXPECT_FALSE(emulator.start("not-an-address", 0, "127.0.0.1", 3478, error));
  EXPECT_THAT(error, ::testing::HasSubstr("not an IPv4 address"));
  EXPECT_FALSE(emulator.start("127.0.0.1", 0, "127.0.0.1", 0, error));
  EXPECT_FALSE(emulator.start("127.0.0.1", 0, "127.0.0.1", 70000, error));
}

// The rows run in order on one emulator that is never started, so settings add up from row to row:
// the rate set for both sides leaves the delay and loss of up alone. Commands work without a
// running relay.
TEST(LinkControlTest, CommandsSetReportAndRefuse) {
  LinkEmulator emulator;
  struct Row {
    const char* line;
    bool ok;
    const char* errorPart;
  };
  const Row rows[] = {
      {"set up delay=20 loss=2", true, ""},
      {"set both rate=4000", true, ""},
      {"get", true, ""},
      {"stats", true, ""},
      {"set sideways delay=1", false, "up, down or both"},
      {"set", false, "up, down or both"},
      {"set both delay=20 loss=200", false, "at most 100"},
      {"reset up delay=1", false, "takes no settings"},
      {"fly", false, "unknown command"},
      {"", false, "unknown command"},
  };
  for (const auto& row : rows) {
    auto reply = handleLinkCommand(emulator, row.line);
    // The fallback is the opposite of what is expected, so a reply without an "ok" field fails the
    // row.
    EXPECT_EQ(reply.value("ok", !row.ok), row.ok) << row.line << ": " << reply.dump();
    if (!row.ok) {
      EXPECT_THAT(reply.value("error", ""), ::testing::HasSubstr(row.errorPart)) << row.line;
    }
  }
  // After the table: up has delay, loss and the rate; a refused "both" changed neither side.
  auto up = emulator.settings(LinkEmulator::Direction::up);
  auto down = emulator.settings(LinkEmulator::Direction::down);
  EXPECT_EQ(up.delayMs, 20);
  EXPECT_EQ(up.lossPercent, 2);
  EXPECT_EQ(up.rateKbps, 4000);
  EXPECT_EQ(down.delayMs, 0);
  EXPECT_EQ(down.rateKbps, 4000);
  auto got = handleLinkCommand(emulator, "get");
  EXPECT_EQ(got["up"]["delay"], 20);
  // No queue size was set; the reply gives the limit worked out from the rate. 4000 kbit/s is 500
  // bytes per ms, and 100 ms of that is 50000 bytes.
  EXPECT_EQ(got["down"]["queue"], 50000);
  EXPECT_TRUE(handleLinkCommand(emulator, "reset both")["ok"]);
  EXPECT_EQ(emulator.settings(LinkEmulator::Direction::up).delayMs, 0);
  EXPECT_EQ(handleLinkCommand(emulator, "stats")["up"]["packets"], 0);
}

}  // namespace
}  // namespace vorlan

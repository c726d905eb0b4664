// A connection closed moments after gathering, with one relay reached over UDP and over TCP
// (as the service hands out one relay on several transports): libnice keeps one relayed
// candidate per relay address and releases the other allocation on its own timers. Every
// allocation it began to release is finished by the end of the teardown; an agent finalized
// with a release still pending kept it, about 80 kB, for the life of the process, after every
// short session. And of the two allocations, the one kept is the relay listed first.
#include <glib.h>
#include <gtest/gtest.h>
#include <nice/debug.h>

#include <chrono>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "RelayHarness.h"
#include "WebRTC/GStreamer/GstPeerConnection.h"
#include "WebRTC/PeerConnectionFactory.h"

namespace vorlan::rtc::testing {
namespace {

using namespace std::chrono_literals;

// libnice's own account of the relay refreshes it releases, read from its debug messages:
// a release begins with "Sending request to remove TURN allocation for refresh <p>" and ends
// with "Freeing candidate refresh <p>".
class ReleaseLedger {
 public:
  ReleaseLedger() {
    handler_ = g_log_set_handler("libnice", G_LOG_LEVEL_DEBUG, &ReleaseLedger::onMessage, this);
    nice_debug_enable(FALSE);
  }
  ~ReleaseLedger() {
    nice_debug_disable(FALSE);
    g_log_remove_handler("libnice", handler_);
  }
  int begun() const {
    std::lock_guard lock(mutex_);
    return begun_;
  }
  std::set<std::string> pending() const {
    std::lock_guard lock(mutex_);
    return pending_;
  }

 private:
  static void onMessage(const gchar*, GLogLevelFlags, const gchar* message, gpointer data) {
    static const std::regex begins("remove TURN allocation for refresh (0x[0-9a-f]+)");
    static const std::regex ends("Freeing candidate refresh (0x[0-9a-f]+)");
    auto& self = *static_cast<ReleaseLedger*>(data);
    std::string text = message ? message : "";
    std::smatch m;
    std::lock_guard lock(self.mutex_);
    if (std::regex_search(text, m, begins)) {
      self.pending_.insert(m[1]);
      ++self.begun_;
    } else if (std::regex_search(text, m, ends)) {
      self.pending_.erase(m[1]);
    }
  }

  guint handler_ = 0;
  mutable std::mutex mutex_;
  int begun_ = 0;
  std::set<std::string> pending_;
};

template <typename T>
std::optional<T> waitFor(std::future<T>& f, std::chrono::seconds limit) {
  if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return f.get();
}

bool offerAndApply(PeerConnection& pc) {
  std::promise<RtcResult<SessionDescription>> made;
  auto f = made.get_future();
  pc.createOffer({}, [&](RtcResult<SessionDescription> r) { made.set_value(std::move(r)); });
  auto offer = waitFor(f, 10s);
  if (!offer || !offer->ok()) return false;
  std::promise<MaybeError> applied;
  auto g = applied.get_future();
  pc.setLocalDescription(offer->value(), [&](MaybeError e) { applied.set_value(e); });
  auto e = waitFor(g, 10s);
  return e && !*e;
}

TEST(RelayRelease, EveryAllocationLibniceReleasesIsFinishedByTheTeardown) {
  ASSERT_TRUE(initializeSSL());
  TurnRelay relay;
  ASSERT_TRUE(relay.ready()) << relay.failure();
  ReleaseLedger ledger;
  IceServer udp = relay.iceServer();
  IceServer tcp = udp;
  tcp.urls = {"turn:127.0.0.1:" + std::to_string(relay.port()) + "?transport=tcp"};

  // Twice: the second connection's agent starts where the first one's teardown left libnice.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("connection " + std::to_string(round));
    int begunBefore = ledger.begun();
    auto factory = createPeerConnectionFactory(createDefaultVideoEncoderFactory());
    PeerConnectionConfiguration config;
    config.iceServers = {udp, tcp};
    config.transportPolicy = IceTransportPolicy::relay;
    auto pc = factory->createPeerConnection(config, {});
    ASSERT_TRUE(pc);
    auto source = factory->createVideoSource(true);
    ASSERT_TRUE(pc->addTransceiver(factory->createVideoTrack(source, "screen0"),
                                   {TransceiverDirection::sendOnly, {"vorlan"}}));
    ASSERT_TRUE(offerAndApply(*pc));
    // The allocation libnice finds redundant is released as soon as the second one answers;
    // the connection closes right then, long before the relay would close that allocation's
    // TCP connection by itself.
    for (int i = 0; i < 200 && ledger.begun() == begunBefore; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_GT(ledger.begun(), begunBefore)
        << "libnice released no allocation: a relay reached over UDP and TCP gives it one to drop";
    pc->close();
    pc.reset();
    ASSERT_TRUE(waitForTeardowns(30000)) << "the teardown did not end";
    std::string left;
    for (const auto& p : ledger.pending()) left += p + " ";
    EXPECT_TRUE(ledger.pending().empty()) << "releases libnice began and never finished: " << left;
  }
}

// The type preference libnice gives the relayed candidate in `line` ("candidate:... <priority>
// ... typ relay"): 30 for an allocation over UDP, 20 over TCP or TLS; 0 for another line.
int relayTypePreference(const std::string& line) {
  static const std::regex relay(R"(^candidate:\S+ \d+ \S+ (\d+) \S+ \d+ typ relay)");
  std::smatch m;
  if (!std::regex_search(line, m, relay)) return 0;
  return static_cast<int>(std::stoul(m[1]) >> 24);
}

// libnice keeps only the allocation that answers first and works through its relays in the
// order they reach it; the one the configuration lists first must be that one, whatever
// webrtcbin's hash table makes of the others. Both orders of the same two servers: a hash
// table yields them the same way round in both, so one of the rows fails without the ordering.
TEST(RelayRelease, TheRelayListedFirstIsTheAllocationKept) {
  if (!PacketFilter::privateNetworkNamespace())
    GTEST_SKIP() << "a relay on loopback answers libnice over UDP only in Tests/Support/in-netns";
  ASSERT_TRUE(initializeSSL());
  TurnRelay relay;
  ASSERT_TRUE(relay.ready()) << relay.failure();
  IceServer udp = relay.iceServer();
  IceServer tcp = udp;
  tcp.urls = {"turn:127.0.0.1:" + std::to_string(relay.port()) + "?transport=tcp"};
  struct Row {
    const char* name;
    std::vector<IceServer> servers;
    int preference;
  };
  for (const Row& row : {Row{"UDP listed first", {udp, tcp}, 30}, Row{"TCP listed first", {tcp, udp}, 20}}) {
    SCOPED_TRACE(row.name);
    auto factory = createPeerConnectionFactory(createDefaultVideoEncoderFactory());
    PeerConnectionConfiguration config;
    config.iceServers = row.servers;
    config.transportPolicy = IceTransportPolicy::relay;
    std::mutex mutex;
    std::vector<int> preferences;
    PeerConnectionObserver observer;
    observer.onIceCandidate = [&](const IceCandidate& c) {
      if (int p = relayTypePreference(c.sdp)) {
        std::lock_guard lock(mutex);
        preferences.push_back(p);
      }
    };
    auto pc = factory->createPeerConnection(config, observer);
    ASSERT_TRUE(pc);
    auto source = factory->createVideoSource(true);
    ASSERT_TRUE(pc->addTransceiver(factory->createVideoTrack(source, "screen0"),
                                   {TransceiverDirection::sendOnly, {"vorlan"}}));
    ASSERT_TRUE(offerAndApply(*pc));
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(mutex);
        if (!preferences.empty()) break;
      }
      std::this_thread::sleep_for(25ms);
    }
    // The other allocation answers a tick later and is dropped, never offered.
    std::this_thread::sleep_for(500ms);
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(preferences, std::vector<int>{row.preference});
    }
    pc->close();
    pc.reset();
    ASSERT_TRUE(waitForTeardowns(30000)) << "the teardown did not end";
  }
}

}  // namespace
}  // namespace vorlan::rtc::testing

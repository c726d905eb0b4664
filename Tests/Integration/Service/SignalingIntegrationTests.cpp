/*
 * Runs SignalingClient over real secure WebSockets and checks when it goes online, when it
 * reconnects and when it must stay offline. An Agent records the client's callbacks while the test
 * pumps the executor, and the service's control routes show the other side: headers, received
 * messages and close codes. Delays are measured in real time, so the bounds leave some slack.
 * Tests that restart the service or need another certificate start their own, because the shared
 * one must stay up for the rest of the suite.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DevService.h"
#include "ThreadExecutor.h"
#include "VorlanAgent/Service/Net/BeastSignalingSocket.h"
#include "VorlanAgent/Service/SignalingClient.h"
#include "VorlanCore/Log.h"

namespace vorlan {
namespace {

using namespace std::chrono_literals;
using test::DevService;
using test::ThreadExecutor;

std::string machineName() {
  char name[256] = {};
  // The buffer starts zeroed and its last byte is never offered, so the name is terminated even if
  // it is cut short.
  gethostname(name, sizeof name - 1);
  return name;
}

// True when the name is not one the development certificate holds and resolves to a local address.
bool resolvesLocally(const std::string& name) {
  if (name.empty() || name == "localhost") return false;
  addrinfo hints{};
  // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return false;
  bool local = false;
  for (auto* a = found; a; a = a->ai_next)
    local |= reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  freeaddrinfo(found);
  return local;
}

// One onState callback with its arrival time, from which the tests compute reconnect delays.
struct StateCall {
  bool connected;
  std::optional<std::string> message;
  std::chrono::steady_clock::time_point at;
};

// One agent-side signalling client over real WSS on its own network thread.
struct Agent {
  Agent(ThreadExecutor& main, const std::string& serverURL, TlsSettings tls = {true, DevService::caFile()})
      : client(main, SystemClock::shared(), *Url::parse(serverURL),
               beastSignalingSockets(network, main, tls)) {
    // The callbacks capture this, so an Agent has to stay at the address where it was built.
    client.onState = [this](bool connected, std::optional<std::string> message) {
      states.push_back({connected, std::move(message), std::chrono::steady_clock::now()});
    };
    client.onMessage = [this](const json::Value& m) { messages.push_back(m); };
    client.onRevoked = [this] { ++revocations; };
  }
  // The latest report decides; before the first one the agent counts as offline.
  bool online() const { return !states.empty() && states.back().connected; }
  // Counts online reports over the whole life of the agent, so 0 proves it was never online, even
  // briefly.
  int onlineCount() const {
    return int(std::count_if(states.begin(), states.end(), [](auto& s) { return s.connected; }));
  }
  // Searches backwards past reports without a message, so a later silent state change does not
  // hide the last sentence.
  std::optional<std::string> lastSentence() const {
    for (auto it = states.rbegin(); it != states.rend(); ++it)
      if (it->message) return it->message;
    return std::nullopt;
  }

  NetworkThread network;  // outlives the client's sockets
  SignalingClient client;
  std::vector<StateCall> states;
  std::vector<json::Value> messages;
  int revocations = 0;
};

class SignalingIntegrationTest : public test::DevServiceSuite {
 protected:
  // The messages the service received on a host connection, by type.
  static std::vector<std::string> receivedTypes(const json::Value& host) {
    // A recorded entry may wrap the message in a "message" member or be the message itself. An
    // entry without a usable type becomes "?", so the result keeps one element per entry, and a
    // host without a list gives an empty result.
    std::vector<std::string> types;
    for (auto& m : host.value("messages", json::Value::array())) {
      const auto& message = m.contains("message") ? m["message"] : m;
      types.push_back(message.is_object() ? message.value("type", "?") : "?");
    }
    return types;
  }

  ThreadExecutor main;
  // Some facts, such as the close code or the certificate error, are checked through the log
  // because the callbacks do not carry them.
  CapturingLogSink logs;
};

TEST_F(SignalingIntegrationTest, ConnectsWithItsHeadersAndGoesOnlineOnHostReady) {
  auto device = service->addDevice();
  Agent agent(main, service->apiURL());
  // Set before connect() because these values are sent as handshake headers. The two permissions
  // differ so that swapping them would be noticed: screen must arrive as true and input as false.
  agent.client.setPermissions(true, false);
  agent.client.setRemoteAccessPaused(true);
  agent.client.setActiveSessionID("sess-1");
  agent.client.connect(device.id, device.token);
  // Sent while the handshake is still running: it must wait for the handshake, not fail it.
  agent.client.sendAccessState();
  ASSERT_TRUE(main.runUntil([&] { return agent.online(); }));
  ASSERT_FALSE(agent.messages.empty());
  EXPECT_EQ(agent.messages.front().value("type", ""), "host-ready");

  json::Value hosts;
  // The service may record the access state a little after the agent is online, so this waits for
  // it. The result is ignored because the assertions below say more precisely what is missing.
  main.runUntil(
      [&] {
        hosts = service->hosts(device.id);
        return hosts.size() == 1 && !receivedTypes(hosts[0]).empty();
      },
      5s);
  ASSERT_EQ(hosts.size(), 1u);
  auto headers = hosts[0]["headers"];
  // HTTP header names ignore case, so the lookup does too. The four-iterator std::equal also
  // rejects names of different length, and "<absent>" makes a missing header visible in the
  // failure text.
  auto header = [&](const std::string& name) -> std::string {
    for (auto& [key, value] : headers.items())
      if (std::equal(key.begin(), key.end(), name.begin(), name.end(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return value.get<std::string>();
    return "<absent>";
  };
  EXPECT_EQ(header("X-Vorlan-Lifecycle"), "1");
  EXPECT_EQ(header("X-Vorlan-Heartbeat"), "1");
  EXPECT_EQ(header("X-Vorlan-Paused"), "true");
  EXPECT_EQ(header("X-Vorlan-Screen-Permission"), "true");
  EXPECT_EQ(header("X-Vorlan-Input-Permission"), "false");
  EXPECT_EQ(header("X-Vorlan-Active-Session"), "sess-1");
  EXPECT_EQ(hosts[0]["query"].value("role", ""), "host");
  EXPECT_THAT(receivedTypes(hosts[0]), ::testing::Contains("access.state"));
  EXPECT_FALSE(logs.contains(device.token));
}

TEST_F(SignalingIntegrationTest, ASecondCopyReplacesTheFirstWhichStaysOffline) {
  auto device = service->addDevice();
  Agent first(main, service->apiURL());
  first.client.connect(device.id, device.token);
  ASSERT_TRUE(main.runUntil([&] { return first.online(); }));
  Agent second(main, service->apiURL());
  second.client.connect(device.id, device.token);
  // Both changes are awaited together, since the test does not rely on which client reports first.
  ASSERT_TRUE(main.runUntil([&] { return second.online() && !first.online(); }));
  EXPECT_EQ(first.lastSentence(), std::string(SignalingClient::replacedSentence));
  EXPECT_TRUE(logs.contains("close code 4001, replaced=true"));
  EXPECT_FALSE(first.client.reconnectPending());
  main.runFor(4s);  // no reconnect after the usual 3 seconds
  // Closed connections stay in this list, so a reconnect by the first client would appear as a
  // third entry.
  EXPECT_EQ(service->hosts(device.id).size(), 2u);
  EXPECT_TRUE(second.online());
}

TEST_F(SignalingIntegrationTest, RevocationByCloseCodeAndAtTheHandshake) {
  auto device = service->addDevice();
  Agent agent(main, service->apiURL());
  agent.client.connect(device.id, device.token);
  ASSERT_TRUE(main.runUntil([&] { return agent.online(); }));
  ASSERT_EQ(service->control("POST", "/devices/" + device.id + "/revoke").status, 200);
  ASSERT_TRUE(main.runUntil([&] { return agent.revocations == 1; }));
  // Dropping the credentials is what separates a revocation from a lost connection, after which
  // the client tries again.
  EXPECT_FALSE(agent.client.hasCredentials());
  EXPECT_EQ(agent.states.back().message, std::nullopt);

  // The revoked credential is now refused with 401 at the handshake.
  Agent again(main, service->apiURL());
  // A new client does not know of the revocation and really tries, so this covers the refusal at
  // the handshake as well as the close code.
  again.client.connect(device.id, device.token);
  ASSERT_TRUE(main.runUntil([&] { return again.revocations == 1; }));
  EXPECT_EQ(again.onlineCount(), 0);
  // Longer than the reconnect delay of 3 seconds, so a scheduled retry would have run by now.
  main.runFor(4s);
  EXPECT_FALSE(again.client.reconnectPending());
  EXPECT_FALSE(again.client.hasSocket());
}

TEST_F(SignalingIntegrationTest, ALostConnectionComesBackAboutThreeSecondsLater) {
  auto device = service->addDevice();
  Agent agent(main, service->apiURL());
  agent.client.connect(device.id, device.token);
  ASSERT_TRUE(main.runUntil([&] { return agent.online(); }));
  // The device has connected once, so its only entry is the connection to drop; the route takes
  // the id as text.
  auto id = std::to_string(service->hosts(device.id)[0].value("id", 0));
  ASSERT_EQ(service->control("POST", "/hosts/" + id + "/drop", {{"mode", "terminate"}}).status, 200);
  ASSERT_TRUE(main.runUntil([&] { return !agent.online(); }));
  EXPECT_EQ(agent.states.back().message, std::string(SignalingClient::lostSentence));
  // Copied now, because the next wait appends to states and back() then means the reconnect.
  auto lostAt = agent.states.back().at;
  ASSERT_TRUE(main.runUntil([&] { return agent.online(); }, 10s));
  auto gap = agent.states.back().at - lostAt;
  // The delay is 3 seconds: 100 ms are allowed for timer tolerance below it, and the upper bound
  // leaves time for a new handshake.
  EXPECT_GE(gap, 2900ms);
  EXPECT_LE(gap, 6s);
}

TEST_F(SignalingIntegrationTest, SleepSaysSoThenClosesNormallyAndWakeReconnects) {
  auto device = service->addDevice();
  Agent agent(main, service->apiURL());
  agent.client.connect(device.id, device.token);
  ASSERT_TRUE(main.runUntil([&] { return agent.online(); }));
  agent.client.sleep();
  json::Value hosts;
  ASSERT_TRUE(main.runUntil(
      [&] {
        hosts = service->hosts(device.id);
        // A missing "open" field counts as still open, so the wait cannot end before the service
        // has recorded the close.
        return hosts.size() == 1 && !hosts[0].value("open", true);
      },
      8s));
  EXPECT_THAT(receivedTypes(hosts[0]), ::testing::Contains("host.sleeping"));
  // 1000 is the WebSocket code for a normal closure.
  EXPECT_EQ(hosts[0].value("closeCode", 0), 1000);
  agent.client.wake();
  ASSERT_TRUE(main.runUntil([&] { return agent.online(); }));
  // The closed connection stays listed, so waking must have added a second one.
  EXPECT_EQ(service->hosts(device.id).size(), 2u);
}

TEST_F(SignalingIntegrationTest, AServiceRestartIsRetriedEveryThreeSeconds) {
  DevService own;
  ASSERT_TRUE(own.start({}));
  // Kept for the restart: the agent holds a URL with this port, so the new process must listen on
  // the same one.
  const int port = own.apiPort();
  auto device = own.addDevice();
  Agent agent(main, own.apiURL());
  agent.client.connect(device.id, device.token);
  ASSERT_TRUE(main.runUntil([&] { return agent.online(); }));
  own.stop();
  // While the service is down every attempt fails, and the next follows 3 seconds later.
  main.runFor(10s);
  std::vector<std::chrono::steady_clock::time_point> losses;
  for (auto& s : agent.states)
    if (s.message == std::optional<std::string>(SignalingClient::lostSentence)) losses.push_back(s.at);
  // With a delay of 3 seconds, losses fall at about 0, 3, 6 and 9 seconds of the 10. Asking for
  // three leaves room for a slow machine and still gives two gaps to measure.
  ASSERT_GE(losses.size(), 3u);
  for (size_t i = 1; i < losses.size(); ++i) {
    EXPECT_GE(losses[i] - losses[i - 1], 2900ms);
    EXPECT_LE(losses[i] - losses[i - 1], 4500ms);
  }
  // The restarted service (given the device back, as a real one keeps it) answers the next
  // attempt, and the client is online again within about one reconnect delay.
  ASSERT_TRUE(own.start(DevService::Options::onPort(port)));
  // Must happen before the agent's next attempt: a service that does not know the device refuses
  // it, and the agent would take that as a revocation and stop retrying.
  ASSERT_TRUE(own.restoreDevice(device));
  auto restarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(main.runUntil([&] { return agent.online(); }, 10s));
  // One reconnect delay of 3 seconds, plus 1.5 seconds for the handshake and a slow machine.
  EXPECT_LE(std::chrono::steady_clock::now() - restarted, 4500ms);
  EXPECT_EQ(agent.revocations, 0);
}

TEST_F(SignalingIntegrationTest, AServiceThatForgotTheDeviceRevokesIt) {
  DevService own;
  ASSERT_TRUE(own.start({}));
  const int port = own.apiPort();
  auto device = own.addDevice();
  Agent agent(main, own.apiURL());
  agent.client.connect(device.id, device.token);
  ASSERT_TRUE(main.runUntil([&] { return agent.online(); }));
  own.stop();
  // Same port, but the device is not restored, so the agent's next attempt presents a credential
  // the new process does not know.
  ASSERT_TRUE(own.start(DevService::Options::onPort(port)));
  ASSERT_TRUE(main.runUntil([&] { return agent.revocations == 1; }, 10s));
  EXPECT_FALSE(agent.client.reconnectPending());
}

TEST_F(SignalingIntegrationTest, ACertificateItMustNotTrustIsRefused) {
  // Starting and addressing are separate steps because the second case uses the normal certificate
  // and only changes the host name in the URL.
  struct Case {
    const char* name;
    std::function<bool(DevService&)> start;
    std::function<std::string(const DevService&)> url;
  };
  const Case cases[] = {
      {"self-signed", [](DevService& s) { return s.start(DevService::Options::untrusted()); },
       [](const DevService& s) { return s.apiURL(); }},
      // The machine's own name reaches the service too, but is not a name in its certificate.
      {"wrong host name", [](DevService& s) { return s.start({}); },
       [](const DevService& s) { return "https://" + machineName() + ":" + std::to_string(s.apiPort()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "wrong host name" && !resolvesLocally(machineName())) continue;
    DevService other;
    ASSERT_TRUE(c.start(other));
    auto device = other.addDevice();
    Agent agent(main, c.url(other));
    agent.client.connect(device.id, device.token);
    ASSERT_TRUE(main.runUntil([&] { return agent.lastSentence().has_value(); }));
    EXPECT_EQ(agent.lastSentence(), std::string(SignalingClient::lostSentence));
    EXPECT_EQ(agent.onlineCount(), 0);
    // The user sees the same sentence as for any lost connection; only the log shows that the
    // certificate was the reason.
    EXPECT_TRUE(logs.contains("certificate verify failed")) << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(other.hosts(device.id).size(), 0u);
    // Ends the retries, which would otherwise go on and could log again after the clear below.
    agent.client.disconnect();
    // The next case must produce its own certificate error and not find this one's.
    logs.clear();
  }
}

TEST_F(SignalingIntegrationTest, AServerThatNeverAnswersIsGivenUpAtTheHandshakeLimit) {
  // A listening socket that is never accepted: connecting succeeds, TLS never answers.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the system picks a free one at bind; getsockname reads it back below.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);

  // Declared before the client, so it is destroyed after the client and its sockets.
  NetworkThread network;
  auto make = beastSignalingSockets(network, main, TlsSettings{true, DevService::caFile()});
  SignalingClient client(main, SystemClock::shared(),
                         *Url::parse("https://127.0.0.1:" + std::to_string(port)),
                         [&](const SignalingRequest& request) {
                           // The wrapper checks that the client asks for 60 seconds, then shortens
                           // the limit so the test need not wait a minute.
                           auto shorter = request;
                           EXPECT_EQ(shorter.timeout, 60s);
                           shorter.timeout = 2s;  // the same rule, quicker
                           return make(shorter);
                         });
  std::optional<std::string> sentence;
  client.onState = [&](bool, std::optional<std::string> message) {
    if (message) sentence = message;
  };
  const auto start = std::chrono::steady_clock::now();
  // Any credentials will do, because TLS never gets far enough for them to be sent.
  client.connect("dev_1", "tok");
  ASSERT_TRUE(main.runUntil([&] { return sentence.has_value(); }, 15s));
  const auto waited = std::chrono::steady_clock::now() - start;
  // The limit is 2 seconds: the lower bound shows the client really waited and did not fail at
  // once, the upper one that the limit ended the wait.
  EXPECT_GE(waited, 1500ms);
  EXPECT_LE(waited, 8s);
  EXPECT_EQ(sentence, std::string(SignalingClient::lostSentence));
  // Stops further attempts before the listening socket is closed.
  client.disconnect();
  close(fd);
}

}  // namespace
}  // namespace vorlan

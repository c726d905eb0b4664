/*
 * Drives the signalling client through connect, loss, sleep, wake and revocation on a manual
 * clock, with fake sockets in place of the network. The client asks the fixture's factory for a
 * socket when it opens a connection; the test then plays the service by delivering frames or
 * failures on that socket and reads the recorded states, messages and close codes. Send
 * completions and the reconnect delay run on the executor and need runPending or advance, while
 * delivered frames reach the client at once. Tests call heartbeat by hand.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeSignalingSocket.h"
#include "VorlanAgent/Service/SignalingClient.h"
#include "VorlanCore/Log.h"
#include "VorlanCore/ManualExecutor.h"

namespace vorlan {
namespace {

using namespace std::chrono_literals;
using test::FakeSignalingSocket;
using ::testing::ElementsAre;

// When offline, the message holds a sentence for the user if the connection was lost or replaced,
// and is absent after sleep, disconnect or revocation.
struct StateCall {
  bool connected;
  std::optional<std::string> message;
  bool operator==(const StateCall&) const = default;
};

class SignalingClientTest : public ::testing::Test {
 protected:
  void SetUp() override { makeClient("https://svc.example:8443/base/path?x=1"); }

  // Replaces the client but leaves the recorded sockets and states alone, so a test that calls it
  // again has to clear them.
  void makeClient(const std::string& base) {
    client = std::make_unique<SignalingClient>(
        executor, executor, *Url::parse(base), [this](const SignalingRequest& request) {
          auto s = std::make_shared<FakeSignalingSocket>(executor, request);
          // Shared ownership keeps a socket alive after the client lets go of it, so a test can
          // still send late frames and failures through it.
          sockets.push_back(s);
          return s;
        });
    client->onState = [this](bool connected, std::optional<std::string> message) {
      states.push_back({connected, std::move(message)});
    };
    client->onMessage = [this](const json::Value& m) { messages.push_back(m); };
    client->onRevoked = [this] { ++revocations; };
  }

  // Gives the newest socket; at least one must have been opened.
  FakeSignalingSocket& socket() { return *sockets.back(); }

  // A frame that is not a JSON object, or has no type, is listed as a question mark.
  std::vector<std::string> sentTypes(const FakeSignalingSocket& s) const {
    std::vector<std::string> types;
    for (auto& text : s.sent)
      types.push_back(json::parseObject(text).value_or(json::Value::object()).value("type", "?"));
    return types;
  }

  // Connects and brings the connection online.
  void online() {
    client->connect("dev_1", "tok-secret");
    socket().deliverText(R"({"type":"host-ready"})");
    // Drops the reports made by connecting, so a test sees just what follows. The socket list is
    // kept and goes on counting.
    states.clear();
    messages.clear();
  }

  // Declared first, with the client last: sockets refer to the executor and the client's callbacks
  // use the lists, so the client has to be destroyed before them.
  ManualExecutor executor;
  CapturingLogSink logs;
  std::vector<std::shared_ptr<FakeSignalingSocket>> sockets;
  std::vector<StateCall> states;
  std::vector<json::Value> messages;
  int revocations = 0;
  std::unique_ptr<SignalingClient> client;
};

TEST_F(SignalingClientTest, HandshakeRequestCarriesAddressAndStateHeaders) {
  struct Case {
    bool paused, screen, input;
    std::optional<std::string> session;
  };
  for (const Case& c : {Case{false, false, false, std::nullopt}, Case{true, true, false, "sess-9"},
                        Case{false, false, true, std::nullopt}, Case{true, true, true, "s"}}) {
    SCOPED_TRACE(c.session.value_or("none"));
    // The state is set before connect because the headers are part of the request that opens the
    // socket.
    client->setRemoteAccessPaused(c.paused);
    client->setPermissions(c.screen, c.input);
    client->setActiveSessionID(c.session);
    client->connect("dev_1", "tok-secret");
    ASSERT_TRUE(socket().resumed);
    auto& r = socket().request;
    // The https base becomes wss and keeps its host and port, while its /base/path?x=1 gives way
    // to the device's own path.
    EXPECT_EQ(r.url.toString(), "wss://svc.example:8443/api/devices/dev_1/socket?role=host");
    EXPECT_EQ(r.timeout, 60s);
    // The whole list is compared, so an extra header or a different order fails too.
    std::vector<std::pair<std::string, std::string>> expected = {
        {"Authorization", "Bearer tok-secret"},
        {"X-Vorlan-Lifecycle", "1"},
        {"X-Vorlan-Heartbeat", "1"},
        {"X-Vorlan-Paused", c.paused ? "true" : "false"},
        {"X-Vorlan-Screen-Permission", c.screen ? "true" : "false"},
        {"X-Vorlan-Input-Permission", c.input ? "true" : "false"},
    };
    if (c.session) expected.emplace_back("X-Vorlan-Active-Session", *c.session);
    EXPECT_EQ(r.headers, expected);
  }
}

TEST_F(SignalingClientTest, RefusesIdentifiersThatWouldChangeThePathOrHeaders) {
  // A slash, question mark, hash or dot segment would point the address elsewhere; dev%2F spells
  // an encoded slash.
  for (std::string id : {"dev/../other", "..", ".", "a?b", "a#b", "a b", "", "dev\r\nX: y", "dev%2F"}) {
    SCOPED_TRACE(id);
    client->connect(id, "tok");
    EXPECT_TRUE(sockets.empty());
  }
  client->connect("dev_1", "tok\r\nX-Injected: 1");
  EXPECT_TRUE(sockets.empty());
  EXPECT_TRUE(logs.contains("Vorlan signaling not opened"));
  // The refusal is logged without the token.
  EXPECT_FALSE(logs.contains("tok"));

  // A bad session identifier does not stop the connection, as a bad device identifier or token
  // does; the header is left out instead.
  client->setActiveSessionID("sess\r\nX-Injected: 1");
  client->connect("dev_1", "tok");
  ASSERT_EQ(sockets.size(), 1u);
  EXPECT_EQ(socket().request.header("X-Vorlan-Active-Session"), nullptr);
}

TEST_F(SignalingClientTest, FramesAreHandedOnAndBadOnesDroppedWithoutStoppingTheReads) {
  client->connect("dev_1", "tok");
  struct Case {
    bool binary;
    std::string bytes;
    bool delivered;
  };
  // Text and binary frames are parsed alike. An array, a string or broken bytes are dropped, while
  // an object without a type is still handed on. That last row comes after four bad ones, so it
  // also shows that reading went on.
  for (const Case& c :
       {Case{false, R"({"type":"viewer-ready","sessionID":"s1"})", true},
        Case{true, R"({"type":"answer","sessionID":"s1"})", true}, Case{false, "[1,2]", false},
        Case{false, R"("hello")", false}, Case{true, "\xff\xfe", false}, Case{false, "{not json", false},
        Case{false, R"({"no":"type"})", true}}) {
    SCOPED_TRACE(c.bytes);
    messages.clear();
    c.binary ? socket().deliverBinary(c.bytes) : socket().deliverText(c.bytes);
    EXPECT_EQ(messages.size(), c.delivered ? 1u : 0u);
  }
  EXPECT_TRUE(states.size() == 1 && !states[0].connected);  // only the connect's own disconnect
}

TEST_F(SignalingClientTest, HostReadyReportsOnlineBeforeTheMessageIsHandedOn) {
  client->connect("dev_1", "tok");
  std::vector<std::string> order;
  // Both callbacks write to one list, which makes their relative order visible.
  client->onState = [&](bool connected, std::optional<std::string>) {
    order.push_back(connected ? "online" : "offline");
  };
  client->onMessage = [&](const json::Value& m) { order.push_back(m.value("type", "")); };
  socket().deliverText(R"({"type":"host-ready"})");
  EXPECT_THAT(order, ElementsAre("online", "host-ready"));
}

TEST_F(SignalingClientTest, HeartbeatSilenceRuleAtItsBoundary) {
  struct Case {
    std::chrono::seconds silence;
    bool dropped;
  };
  // Silence of 40 seconds is allowed and 41 is too much, counted from the host-ready frame in
  // online.
  for (const Case& c : {Case{40s, false}, Case{41s, true}}) {
    SCOPED_TRACE(c.silence.count());
    sockets.clear();
    online();
    executor.advance(c.silence);
    client->heartbeat();
    executor.runPending();
    if (c.dropped) {
      EXPECT_EQ(socket().cancelCodes, std::vector<int>{1001});
      EXPECT_EQ(states.back(), (StateCall{false, SignalingClient::lostSentence}));
      EXPECT_TRUE(client->reconnectPending());
      // The close code is 0 because the client gave up by itself and the peer sent none.
      EXPECT_TRUE(
          logs.contains("Vorlan signaling lost (close code 0, replaced=false): The request timed out."));
    } else {
      EXPECT_THAT(sentTypes(socket()), ElementsAre("signaling.ping"));
      EXPECT_FALSE(socket().closed());
    }
    // Closes what this row left open and stops a pending reconnect before the next row starts.
    client->disconnect();
  }
}

TEST_F(SignalingClientTest, ReceivedFramesKeepTheConnectionAlive) {
  online();
  executor.advance(30s);
  socket().deliverText(R"({"type":"signaling.pong"})");
  executor.advance(30s);
  // Sixty seconds have passed since going online but 30 since the pong, so the silence is still
  // within 40.
  client->heartbeat();
  EXPECT_FALSE(socket().closed());
}

TEST_F(SignalingClientTest, AWallClockJumpDoesNotTripTheSilenceRule) {
  online();
  // Moves the wall clock alone. Silence is measured on the monotonic clock, so a change of the
  // system time cannot drop the connection.
  executor.setWallTime(executor.wallNow() + std::chrono::hours(5));
  client->heartbeat();
  executor.runPending();
  EXPECT_FALSE(socket().closed());
  EXPECT_THAT(sentTypes(socket()), ElementsAre("signaling.ping"));
}

TEST_F(SignalingClientTest, HeartbeatWakesAfterThirtySecondsOfSleepWithoutAWakeNotice) {
  struct Case {
    std::chrono::seconds asleep;
    bool reconnects;
  };
  for (const Case& c : {Case{29s, false}, Case{31s, true}}) {
    SCOPED_TRACE(c.asleep.count());
    online();
    client->sleep();
    // Lets the sleep frame go out and the socket close before time moves on.
    executor.runPending();
    const auto count = sockets.size();
    executor.advance(c.asleep);
    // Heartbeat stands in for a missed wake notice: after 29 seconds asleep it leaves the client
    // sleeping, after 31 it ends the sleep and opens a socket.
    client->heartbeat();
    EXPECT_EQ(sockets.size(), c.reconnects ? count + 1 : count);
    EXPECT_EQ(client->isSleeping(), !c.reconnects);
    client->disconnect();
  }
}

TEST_F(SignalingClientTest, SleepTellsTheServiceThenClosesAndStaysOffline) {
  online();
  auto asleep = sockets.back();
  client->sleep();
  EXPECT_THAT(sentTypes(*asleep), ElementsAre("host.sleeping"));
  EXPECT_FALSE(asleep->closed());  // closes once the frame is out
  executor.runPending();
  // Sleep and disconnect close with 1000; lost or replaced sockets get 1001.
  EXPECT_EQ(asleep->cancelCodes, std::vector<int>{1000});
  EXPECT_EQ(states, (std::vector<StateCall>{{false, std::nullopt}}));
  // A late failure of the closed socket changes nothing, and nothing reconnects while asleep.
  asleep->fail("closed", 1000);
  // Well past the 3 second reconnect delay, so a reconnect started by the late failure would show.
  executor.advance(20s);
  EXPECT_EQ(sockets.size(), 1u);
  client->wake();
  ASSERT_EQ(sockets.size(), 2u);
  EXPECT_TRUE(socket().resumed);
}

TEST_F(SignalingClientTest, WakeReplacesALiveSocket) {
  online();
  auto old = sockets.back();
  client->wake();
  EXPECT_EQ(old->cancelCodes, std::vector<int>{1001});
  ASSERT_EQ(sockets.size(), 2u);
  old->fail("stale");  // the old socket's late failure is ignored
  // Neither the swap nor the stale failure is reported as going offline.
  EXPECT_TRUE(states.empty());
  EXPECT_FALSE(client->reconnectPending());
}

TEST_F(SignalingClientTest, LossPaths) {
  enum class Via { read, send };
  struct Case {
    const char* name;
    Via via;
    int closeCode;
    int httpStatus;
    std::optional<std::string> sentence;  // absent: revoked
    bool reconnects;
  };
  // Close code 4003 and handshake status 401 both revoke, with no sentence and no reconnect. Code
  // 4001 has its own sentence and does not reconnect either. The other failures, such as 1006 or a
  // 500 at the handshake, count as a plain loss and reconnect.
  const Case cases[] = {
      {"network", Via::read, 0, 0, SignalingClient::lostSentence, true},
      {"other close code", Via::read, 1006, 0, SignalingClient::lostSentence, true},
      {"send failure", Via::send, 0, 0, SignalingClient::lostSentence, true},
      {"handshake 500", Via::read, 0, 500, SignalingClient::lostSentence, true},
      {"replaced", Via::read, 4001, 0, SignalingClient::replacedSentence, false},
      {"revoked by close", Via::read, 4003, 0, std::nullopt, false},
      {"revoked at handshake", Via::read, 0, 401, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh client keeps one row's pending reconnect or dropped credentials out of the next.
    makeClient("https://svc.example");
    sockets.clear();
    states.clear();
    revocations = 0;
    logs.clear();
    online();
    auto s = sockets.back();
    if (c.via == Via::read) {
      s->fail("boom", c.closeCode, c.httpStatus);
    } else {
      // The fake reads this when send is called and posts the completion, so the loss arrives with
      // runPending.
      s->failSendsWith = "broken pipe";
      client->send({{"type", "x"}});
      executor.runPending();
    }
    EXPECT_EQ(s->cancelCodes, std::vector<int>{1001});
    EXPECT_FALSE(client->hasSocket());
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), (StateCall{false, c.sentence}));
    EXPECT_EQ(revocations, c.sentence ? 0 : 1);
    // Revocation drops the credentials, so nothing is left to reconnect with.
    EXPECT_EQ(client->hasCredentials(), c.sentence.has_value());
    if (c.sentence) {
      EXPECT_TRUE(logs.contains(
          fmt::format("close code {}, replaced={})", c.closeCode, c.closeCode == 4001 ? "true" : "false")));
    } else {
      EXPECT_TRUE(logs.lines().empty());
    }
    EXPECT_EQ(client->reconnectPending(), c.reconnects);
    executor.advance(3s);
    EXPECT_EQ(sockets.size(), c.reconnects ? 2u : 1u);
  }
}

TEST_F(SignalingClientTest, ReconnectsEveryThreeSecondsWithoutBackOff) {
  online();
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto count = sockets.size();
    socket().fail("refused");
    // One millisecond short of the delay. Later sockets fail before any host-ready, so the delay
    // is seen to stay at 3 seconds through failures in a row.
    executor.advance(2999ms);
    EXPECT_EQ(sockets.size(), count);
    executor.advance(1ms);
    ASSERT_EQ(sockets.size(), count + 1);
    EXPECT_TRUE(socket().resumed);
  }
}

TEST_F(SignalingClientTest, ALossReportedTwiceIsHandledOnce) {
  online();
  auto s = sockets.back();
  s->failSendsWith = "broken pipe";
  client->send({{"type", "x"}});
  // This failure arrives at once while the send's is still queued, so the read handles the loss
  // first.
  s->fail("read failed");
  executor.runPending();  // the send's failure arrives after the read's
  EXPECT_EQ(states.size(), 1u);
  EXPECT_EQ(s->cancelCodes.size(), 1u);
  executor.advance(3s);
  // A second reconnect would have made a third socket.
  EXPECT_EQ(sockets.size(), 2u);
}

TEST_F(SignalingClientTest, ReplacedStaysOfflineUntilWakeOrConnect) {
  online();
  socket().fail("replaced", 4001);
  executor.advance(60s);
  EXPECT_EQ(sockets.size(), 1u);
  client->wake();
  EXPECT_EQ(sockets.size(), 2u);
}

TEST_F(SignalingClientTest, RevokedNeverReconnectsUntilNewCredentials) {
  online();
  socket().fail("revoked", 4003);
  // With the credentials gone, neither call has anything to connect with.
  client->wake();
  client->heartbeat();
  executor.advance(60s);
  EXPECT_EQ(sockets.size(), 1u);
  client->connect("dev_2", "tok2");
  EXPECT_EQ(sockets.size(), 2u);
}

TEST_F(SignalingClientTest, OpenDoesNothingWithoutCredentialsAfterDisconnectOrWithASocket) {
  client->wake();
  client->heartbeat();
  EXPECT_TRUE(sockets.empty());  // no credentials yet

  online();
  client->wake();  // replaces the socket: never two at a time
  EXPECT_EQ(sockets.size(), 2u);
  EXPECT_TRUE(sockets[0]->closed());

  client->disconnect();
  EXPECT_EQ(socket().cancelCodes, std::vector<int>{1000});
  EXPECT_EQ(states.back(), (StateCall{false, std::nullopt}));
  // The credentials remain after disconnect, but a connection is no longer wanted, so none of
  // these calls may open a socket.
  client->wake();
  client->sleep();
  executor.advance(60s);
  client->heartbeat();
  EXPECT_EQ(sockets.size(), 2u);
  EXPECT_TRUE(client->hasCredentials());  // kept for the next connect
}

TEST_F(SignalingClientTest, DisconnectCancelsAPendingReconnect) {
  online();
  socket().fail("lost");
  ASSERT_TRUE(client->reconnectPending());
  client->disconnect();
  // Past the 3 second delay, so a reconnect that was still pending would have fired.
  executor.advance(10s);
  EXPECT_EQ(sockets.size(), 1u);
}

TEST_F(SignalingClientTest, SendsCompactObjectsOnlyWhileASocketExists) {
  // Dropped rather than queued: the single frame counted below is the access state.
  client->send({{"type", "dropped"}});  // no socket yet
  online();
  client->setRemoteAccessPaused(true);
  client->setPermissions(true, false);
  // The two setters send nothing by themselves; this call sends their values in one frame.
  client->sendAccessState();
  client->send(json::Value::array({1, 2}));               // not an object
  client->send({{"type", "bad"}, {"text", "\xff\xfe"}});  // cannot be serialised
  ASSERT_EQ(socket().sent.size(), 1u);
  EXPECT_EQ(json::parseObject(socket().sent[0]),
            json::Value({{"type", "access.state"}, {"paused", true}, {"screen", true}, {"input", false}}));
  // Parsing hides the layout, so the raw text is checked for spaces separately.
  EXPECT_EQ(socket().sent[0].find(' '), std::string::npos);
}

TEST_F(SignalingClientTest, FramesAfterDisconnectAreIgnored) {
  online();
  auto s = sockets.back();
  client->disconnect();
  states.clear();
  s->deliverText(R"({"type":"host-ready"})");
  // On a live socket 4003 would revoke the credentials; after disconnect the old socket's reports
  // no longer count.
  s->fail("closed", 4003);
  EXPECT_TRUE(states.empty());
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(revocations, 0);
}

}  // namespace
}  // namespace vorlan

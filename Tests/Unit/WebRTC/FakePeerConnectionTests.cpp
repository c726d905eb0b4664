/*
 * Drives a fake peer connection and a work queue through their public calls and checks the order
 * and number of callbacks. The peer tests cast the factory's result to the fake type, start
 * operations as a session would, then trigger completions, state changes and incoming messages by
 * hand. The queue tests use runSync as a barrier and a promise as a signal, so the test thread
 * knows which tasks have finished before it goes on.
 */
#include <gtest/gtest.h>

#include <future>

#include "WebRTC/Fake/FakePeerConnectionFactory.h"
#include "WebRTC/GStreamer/WorkQueue.h"

namespace vorlan::rtc {
namespace {

// The fake stands in for the real connection in the session's tests, so it must keep the
// contract those tests rely on: one completion per operation, also when closed early.
TEST(FakePeerConnection, DeferredCompletionsRunOnceAndCloseAnswersTheRest) {
  FakePeerConnectionFactory factory;
  int states = 0;
  PeerConnectionObserver observer;
  observer.onIceConnectionState = [&](IceConnectionState) { ++states; };
  auto peer = std::static_pointer_cast<FakePeerConnection>(factory.createPeerConnection({}, observer));
  // Must be off before the calls below: each operation then stays pending until it is completed by
  // hand or by close(), so the count reaches 3.
  peer->completeImmediately = false;
  int offers = 0, remotes = 0, stats = 0;
  bool offerFailed = false;
  peer->createOffer({true}, [&](RtcResult<SessionDescription> r) {
    ++offers;
    offerFailed = !r.ok();
  });
  peer->setRemoteDescription({SdpType::answer, "v=0"}, [&](MaybeError) { ++remotes; });
  peer->getStats([&](StatsReport) { ++stats; });
  EXPECT_EQ(peer->pendingCount(), 3u);
  EXPECT_TRUE(peer->offers().front().iceRestart);
  EXPECT_TRUE(peer->completeSetRemote());
  EXPECT_FALSE(peer->completeSetRemote()) << "nothing left to complete";
  peer->fireIceConnectionState(IceConnectionState::connected);
  peer->clearObserver();
  peer->fireIceConnectionState(IceConnectionState::disconnected);
  // Two operations are still pending here, the offer and the stats. The first close() answers
  // both, the offer with an error; the second must find nothing left, so each count stays at 1.
  peer->close();
  peer->close();
  EXPECT_EQ(offers, 1);
  EXPECT_TRUE(offerFailed);
  EXPECT_EQ(remotes, 1);
  EXPECT_EQ(stats, 1);
  EXPECT_EQ(states, 1) << "no notification after clearObserver";
  EXPECT_EQ(peer->pendingCount(), 0u);
}

TEST(FakePeerConnection, ChannelsAndSenderRecordWhatTheSessionDid) {
  FakePeerConnectionFactory factory;
  auto peer = std::static_pointer_cast<FakePeerConnection>(factory.createPeerConnection({}, {}));
  auto track = factory.createVideoTrack(factory.createVideoSource(true), "screen0");
  auto sender = peer->addTransceiver(track, {TransceiverDirection::sendOnly, {"vorlan"}});
  ASSERT_TRUE(sender);
  EXPECT_FALSE(peer->addTransceiver(track, {})) << "one video transceiver";
  RtpParameters p = sender->parameters();
  p.encodings[0].maxBitrateBps = 1'000'000;
  EXPECT_FALSE(sender->setParameters(p));
  // A false result above means no error. Adding a second encoding must be refused, and the applied
  // list keeps just the one accepted change.
  p.encodings.push_back({});
  EXPECT_TRUE(sender->setParameters(p));
  EXPECT_EQ(peer->sender()->appliedParameters().size(), 1u);

  auto channel = std::static_pointer_cast<FakeDataChannel>(peer->createDataChannel("kv.control.v1", {}));
  int changes = 0;
  std::vector<std::string> got;
  channel->setHandlers([&](const DataBuffer& b) { got.push_back(b.asString()); }, [&] { ++changes; });
  EXPECT_FALSE(channel->send(DataBuffer::text("early"))) << "not open yet";
  channel->setState(DataChannelState::open);
  EXPECT_TRUE(channel->send(DataBuffer::text("hello")));
  channel->setMaxMessageSize(4);
  EXPECT_FALSE(channel->send(DataBuffer::text("too long")));
  channel->receiveText("{\"type\":\"x\"}");
  EXPECT_EQ(channel->sentTexts(), std::vector<std::string>{"hello"});
  EXPECT_EQ(got, std::vector<std::string>{"{\"type\":\"x\"}"});
  peer->close();
  EXPECT_EQ(channel->state(), DataChannelState::closed);
  // One change for open and one for the close that the peer passes on to its channel.
  EXPECT_EQ(changes, 2);
}

TEST(WorkQueue, RunsInOrderAndStopsCleanly) {
  std::vector<int> order;
  {
    WorkQueue queue("test-queue");
    // Still waiting for its 30 ms when stop() is called, so 3 is dropped, not run early.
    queue.postAfter(std::chrono::milliseconds(30), [&] { order.push_back(3); });
    queue.post([&] { order.push_back(1); });
    queue.runSync([&] { order.push_back(2); });
    bool inline_ = false;
    // If the inner call were queued, the queue's thread would wait for itself forever.
    queue.runSync([&] { queue.runSync([&] { inline_ = queue.isCurrent(); }); });
    EXPECT_TRUE(inline_) << "runSync from the queue itself runs inline";
    queue.stop();
    queue.runSync([&] { order.push_back(99); });  // after stop: not run, and no hang
    queue.post([&] { order.push_back(98); });
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(WorkQueue, StopFromItsOwnWorkDoesNotDeadlock) {
  auto queue = std::make_unique<WorkQueue>("test-self-stop");
  std::promise<void> stopped;
  queue->post([&] {
    queue->stop();
    stopped.set_value();
  });
  // Waits until stop() has returned on the queue's thread, so reset() does not destroy the queue
  // during that call.
  stopped.get_future().wait();
  queue.reset();  // the thread was detached and ends by itself
  SUCCEED();
}

}  // namespace
}  // namespace vorlan::rtc

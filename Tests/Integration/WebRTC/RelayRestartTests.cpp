// Cutting the relay path: the layer reports disconnected on silence, an ICE restart (new
// credentials) brings the same peer connection back with video flowing; a cut that outlasts
// the restart never reports connected again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "RelayFixture.h"

namespace vorlan::rtc::testing {
namespace {

using namespace std::chrono_literals;

// Cuts the relay path completely by dropping everything on the relay's own port and its relay port
// range, waits for the disconnected state, and restarts ICE two seconds later. One test lifts the
// cut and requires video to resume; the other leaves it in place and requires that no connected
// state appears. Both remember the length of the state list just after the cut, so the connected
// state from the first setup does not count as a recovery.
class RestartTest : public RelayTest {
 protected:
  // Returns the browser's running total, not a rate, so callers compare two samples. -1 means no
  // statistics arrived, as opposed to 0 frames decoded; a failed second sample therefore cannot
  // pass a growth check.
  int framesDecoded(Viewer& viewer) {
    auto s = viewer.stats();
    return s ? s->value("framesDecoded", 0) : -1;
  }
};

TEST_F(RestartTest, ShortCutDisconnectsRestartsAndRecoversOnTheSamePeerConnection) {
  if (!PacketFilter::available()) GTEST_SKIP() << "nftables needs root";
  auto viewer = makeViewer();
  auto factory = createPeerConnectionFactory(createDefaultVideoEncoderFactory());
  TestCall call(*factory, *relay_, *viewer, {1280, 720, 30});
  ASSERT_TRUE(call.connect()) << call.error();
  auto first = viewer->waitForDecoded(30, scaled(10s));
  ASSERT_TRUE(first && first->value("framesDecoded", 0) > 30) << "no video before the cut";
  auto peer = call.peer();
  // Holds the number of local candidates gathered so far, not the credentials themselves. The list
  // must be longer after the restart, which shows that candidates were gathered and reported
  // again.
  auto oldCredentials = call.localCandidates().size();

  PacketFilter filter;
  // Taken before the filter is installed, so the detection time printed later includes the time
  // needed to set up the rule.
  auto cutAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(filter.dropPercent(
      100, {{relay_->port(), relay_->port()}, {relay_->minRelayPort(), relay_->maxRelayPort()}}));
  size_t mark = call.states().size();
  ASSERT_TRUE(call.waitForState(IceConnectionState::disconnected, 5s)) << "silence was not reported";
  double detectedAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - cutAt).count();
  // As the session does: the restart two seconds after the disconnect.
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(call.restartIce()) << call.error();
  // The wait is measured from the cut, not from the restart. With a disconnect at 1.5 s the
  // restart comes at about 3.5 s and this sleeps one more second; with a disconnect at 3 s the
  // deadline has already passed and it returns at once. Either way the restart begins while the
  // path is still cut.
  std::this_thread::sleep_until(cutAt + 4500ms);
  filter.clear();
  auto restoredAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(call.waitForConnected(15s, mark)) << "not connected again after the restart";
  double recoveredAfter =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - restoredAt).count();
  // Recovery has to happen on the existing peer object; tearing it down and building a new one
  // would also bring video back, but fails here.
  EXPECT_EQ(call.peer(), peer);
  EXPECT_GT(call.localCandidates().size(), oldCredentials)
      << "our candidates were not sent again after the restart";

  // Sampled only after the connection is back, so the growth from a to b comes from the restored
  // path and not from frames decoded before the cut.
  int a = framesDecoded(*viewer);
  std::this_thread::sleep_for(scaled(3s));
  int b = framesDecoded(*viewer);
  // Frames lost in the cut cannot be repaired: the browser asks for a key frame and gets it.
  auto browser = viewer->stats();
  double keyFrames = 0;
  for (auto& [id, s] : call.stats().statistics)
    if (s.type == "outbound-rtp" && s.string("kind") == "video")
      keyFrames = s.number("keyFramesEncoded").value_or(0);
  ASSERT_TRUE(browser);
  std::printf(
      "after the cut: browser sent %d PLIs and %d FIRs, decoded %d key frames; we encoded %.0f key frames\n",
      browser->value("pliCount", 0), browser->value("firCount", 0), browser->value("keyFramesDecoded", 0),
      keyFrames);
  // A key frame is required only if the browser asked for one. The count runs from the start of
  // the call and the first frame of the stream is already a key frame, so 2 is the least that
  // shows a further one.
  if (browser->value("pliCount", 0) + browser->value("firCount", 0) > 0) {
    EXPECT_GE(keyFrames, 2) << "a key-frame request was not answered";
  }
  std::printf(
      "cut 4.5 s: disconnected after %.2f s, connected %.2f s after the path came back; frames %d -> %d\n",
      detectedAfter, recoveredAfter, a, b);
  EXPECT_GT(b, a + 30) << "video did not resume";
  auto browserIce = viewer->peek("ice");
  ASSERT_FALSE(browserIce.empty());
  EXPECT_THAT(browserIce.back().value("state", ""), ::testing::AnyOf("connected", "completed"));
  EXPECT_THAT(call.error(), ::testing::IsEmpty());
}

TEST_F(RestartTest, LongCutNeverReportsConnectedAgain) {
  if (!PacketFilter::available()) GTEST_SKIP() << "nftables needs root";
  auto viewer = makeViewer();
  auto factory = createPeerConnectionFactory(createDefaultVideoEncoderFactory());
  TestCall call(*factory, *relay_, *viewer, {640, 360, 30});
  ASSERT_TRUE(call.connect()) << call.error();
  std::this_thread::sleep_for(2s);

  PacketFilter filter;
  ASSERT_TRUE(filter.dropPercent(
      100, {{relay_->port(), relay_->port()}, {relay_->minRelayPort(), relay_->maxRelayPort()}}));
  size_t mark = call.states().size();
  ASSERT_TRUE(call.waitForState(IceConnectionState::disconnected, 5s));
  std::this_thread::sleep_for(2s);
  // Success here says only that the restart was carried out, not that the path works: the filter
  // is still dropping every packet.
  ASSERT_TRUE(call.restartIce()) << call.error();
  // The session ends after 8 s of disconnection; nothing may claim a recovery before then.
  EXPECT_FALSE(call.waitForConnected(8s, mark)) << "connected reported while the path was cut";
  auto states = call.states();
  ASSERT_FALSE(states.empty());
  // Checks where the connection ended up, in addition to the wait above: still disconnected, given
  // up, or trying again are all acceptable.
  EXPECT_THAT(states.back(), ::testing::AnyOf(IceConnectionState::disconnected, IceConnectionState::failed,
                                              IceConnectionState::checking));
  std::string seen;
  // Starts at the mark so that only states reported after the cut are printed, as their enum
  // numbers.
  for (size_t i = mark; i < states.size(); ++i) seen += std::to_string(static_cast<int>(states[i])) + " ";
  std::printf("states during the long cut: %s\n", seen.c_str());
}

}  // namespace
}  // namespace vorlan::rtc::testing

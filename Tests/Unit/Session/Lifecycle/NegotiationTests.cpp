/*
 * Drives a session through offer, answer, candidate exchange and ICE recovery, with fakes in place
 * of the peer connection, capture and clock. Tests feed viewer messages in through handleSignal
 * and peer events through the fire calls, then read what the session sent and what it asked of the
 * peer. Peer events are posted, so their effect shows after runPending or advance, not before.
 * Tests that set completeImmediately to false finish each peer operation by hand, in the order the
 * session asks for them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "SessionFakes.h"

// The offer with the host's capabilities, the answer and the codec it picks, candidates in
// both directions, and ICE recovery with the 2-second restart and the 8-second limit.

using namespace vorlan;
using namespace vorlan::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

namespace {

json::Value candidateMessage(const std::string& line, json::Value index = 0) {
  return {{"type", "ice-candidate"}, {"candidate", line}, {"sdpMLineIndex", index}, {"sdpMid", "0"}};
}

std::vector<std::string> lines(const std::vector<rtc::IceCandidate>& candidates) {
  std::vector<std::string> out;
  for (auto& c : candidates) out.push_back(c.sdp);
  return out;
}

}  // namespace

TEST(Offer, CarriesTheSdpAndTheHostCapabilities) {
  SessionHarness h;
  h.start();
  ASSERT_EQ(h.signals.size(), 1u);
  EXPECT_EQ(h.signals[0]["sdp"], h.peer().offerSdp);
  EXPECT_EQ(h.signals[0]["hostCapabilities"],
            (json::Value{{"display", {{"width", 1920}, {"height", 1080}}}}));
  ASSERT_EQ(h.capabilityRequests.size(), 1u);
  // The last value is the pixel count of the host display: 1920 × 1080 = 2,073,600.
  auto& [width, height, codecs, budget] = h.capabilityRequests[0];
  EXPECT_EQ(width, 1920);
  EXPECT_EQ(height, 1080);
  EXPECT_EQ(codecs, h.encoders->supportedCodecs());
  EXPECT_EQ(budget, 2'073'600);
  ASSERT_EQ(h.peer().localDescriptions().size(), 1u);
  EXPECT_EQ(h.peer().offers()[0].iceRestart, false);
}

// The codec is the first real video entry in the answer's own order; RTX, ulpfec and red are
// passed over. In the second row H264 wins over VP8 because it stands first, and its
// profile-level-id f4001f turns full chroma on; 42e01f in the third row leaves it off.
TEST(Answer, PicksTheFirstVideoCodecOfTheAnswer) {
  struct Row {
    const char* name;
    std::vector<rtc::RtpCodecParameters> negotiated;
    std::string codec;
    const char* fullChroma;
  } rows[] = {
      {"repair formats first",
       {{"RTX", 97, 90000, {}}, {"ulpfec", 99, 90000, {}}, {"VP8", 96, 90000, {}}},
       "VP8",
       "fullChroma:false"},
      {"full chroma",
       {{"H264", 102, 90000, {{"profile-level-id", "f4001f"}}}, {"VP8", 96, 90000, {}}},
       "H264",
       "fullChroma:true"},
      {"red is not video",
       {{"red", 98, 90000, {}}, {"H264", 102, 90000, {{"profile-level-id", "42e01f"}}}},
       "H264",
       "fullChroma:false"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    SessionHarness h;
    h.start();
    h.answer(r.negotiated);
    ASSERT_TRUE(h.session->selectedEncoder());
    EXPECT_EQ(h.session->selectedEncoder()->name, r.codec);
    // Full chroma has to be settled before capture starts, so the exact order of the calls is
    // checked, not just their presence.
    EXPECT_THAT(h.capture->calls, ElementsAre("prepare:mac", r.fullChroma, "start"));
    EXPECT_TRUE(h.ends.empty());
  }
}

TEST(Answer, OnlyTheFirstAnswerWithAnSdpCounts) {
  SessionHarness h;
  h.start();
  // An sdp that is a number is dropped without using up the one answer allowed, so the proper
  // answer after it still counts.
  h.session->handleSignal({{"type", "answer"}, {"sdp", 42}});
  h.executor.runPending();
  EXPECT_TRUE(h.peer().remoteDescriptions().empty());
  h.answer();
  h.answer();
  EXPECT_EQ(h.peer().remoteDescriptions().size(), 1u);
  EXPECT_EQ(h.peer().remoteDescriptions()[0].type, rtc::SdpType::answer);
  EXPECT_EQ(std::count(h.capture->calls.begin(), h.capture->calls.end(), "start"), 1)
      << "capture starts once";
}

TEST(Answer, TheEncoderTheLayerCreatesIsTheSelectedOne) {
  SessionHarness h;
  h.start();
  h.encoders->onEncoderSelected(ScreenVideoEncoderFactory::fullChromaCodec());  // from the layer's thread
  EXPECT_FALSE(h.session->selectedEncoder()) << "applied on the main thread";
  h.executor.runPending();
  EXPECT_EQ(h.session->selectedEncoder(), ScreenVideoEncoderFactory::fullChromaCodec());
  EXPECT_EQ(h.capture->calls.back(), "fullChroma:true");
}

// A peer connection refuses candidates until it has a remote description, so early ones are
// queued. The answer flushes the queue in arrival order, and candidate:c, arriving later, goes
// straight in behind them.
TEST(RemoteCandidates, ThoseBeforeTheAnswerAreAddedInOrderRightAfterIt) {
  SessionHarness h;
  h.start();
  h.session->handleSignal(candidateMessage("candidate:a"));
  h.session->handleSignal(candidateMessage("candidate:b"));
  EXPECT_TRUE(h.peer().addedCandidates().empty());
  h.answer();
  EXPECT_THAT(lines(h.peer().addedCandidates()), ElementsAre("candidate:a", "candidate:b"));
  h.session->handleSignal(candidateMessage("candidate:c"));
  EXPECT_THAT(lines(h.peer().addedCandidates()), ElementsAre("candidate:a", "candidate:b", "candidate:c"));
}

// An index of the wrong kind falls back to 0 and a wrong mid to none, but a whole number beyond 32
// bits drops the candidate. 4294967296 is 2^32 and could wrap to 0 in a plain cast, and
// 18446744073709551615 could become -1. A missing candidate member drops the message, whereas an
// empty one is passed on, since it marks the end of candidates.
TEST(RemoteCandidates, MembersAreReadLeniently) {
  struct Row {
    const char* name;
    json::Value message;
    bool added;
    int index;
    std::optional<std::string> mid;
  } rows[] = {
      {"index absent", {{"type", "ice-candidate"}, {"candidate", "candidate:1"}}, true, 0, std::nullopt},
      {"index as text",
       {{"type", "ice-candidate"}, {"candidate", "candidate:1"}, {"sdpMLineIndex", "1"}},
       true,
       0,
       std::nullopt},
      {"fractional index",
       {{"type", "ice-candidate"}, {"candidate", "candidate:1"}, {"sdpMLineIndex", 1.5}},
       true,
       0,
       std::nullopt},
      {"index and mid",
       {{"type", "ice-candidate"}, {"candidate", "candidate:1"}, {"sdpMLineIndex", 1}, {"sdpMid", "1"}},
       true,
       1,
       "1"},
      {"mid not a string",
       {{"type", "ice-candidate"}, {"candidate", "candidate:1"}, {"sdpMid", 0}},
       true,
       0,
       std::nullopt},
      {"index beyond 32 bits",
       {{"type", "ice-candidate"}, {"candidate", "candidate:1"}, {"sdpMLineIndex", 4294967296LL}},
       false,
       0,
       std::nullopt},
      {"huge unsigned index",
       {{"type", "ice-candidate"}, {"candidate", "candidate:1"}, {"sdpMLineIndex", 18446744073709551615ULL}},
       false,
       0,
       std::nullopt},
      {"no candidate line", {{"type", "ice-candidate"}, {"sdpMLineIndex", 0}}, false, 0, std::nullopt},
      {"end of candidates", {{"type", "ice-candidate"}, {"candidate", ""}}, true, 0, std::nullopt},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    SessionHarness h;
    h.start();
    h.answer();
    h.session->handleSignal(r.message);
    h.executor.runPending();
    ASSERT_EQ(h.peer().addedCandidates().size(), r.added ? 1u : 0u);
    if (r.added) {
      EXPECT_EQ(h.peer().addedCandidates()[0].sdpMLineIndex, r.index);
      EXPECT_EQ(h.peer().addedCandidates()[0].sdpMid, r.mid);
    }
    EXPECT_TRUE(h.ends.empty());
  }
}

TEST(RemoteCandidates, TheQueueBeforeTheAnswerIsBounded) {
  SessionHarness h;
  h.start();
  // A thousand candidates arrive with no answer to flush them, so kMaxPendingCandidates has to
  // stay below 1000 for this to test the bound. With candidate:0 still in front, room was not made
  // by evicting the oldest.
  for (int i = 0; i < 1000; ++i) h.session->handleSignal(candidateMessage("candidate:" + std::to_string(i)));
  h.answer();
  ASSERT_EQ(h.peer().addedCandidates().size(), WebRTCSession::kMaxPendingCandidates);
  EXPECT_EQ(h.peer().addedCandidates().front().sdp, "candidate:0");
}

TEST(LocalCandidates, GoToTheViewerWithAnEmptyMidWhenTheyHaveNone) {
  SessionHarness h;
  h.start();
  h.signals.clear();
  // The mid is nullopt here, and the message carries it as an empty string rather than leaving the
  // member out.
  h.peer().fireIceCandidate({"candidate:x 1 udp 1 127.0.0.1 5000 typ relay", std::nullopt, 0});
  EXPECT_TRUE(h.signals.empty()) << "posted to the main thread first";
  h.executor.runPending();
  EXPECT_THAT(h.signals,
              ElementsAre(json::Value{{"type", "ice-candidate"},
                                      {"candidate", "candidate:x 1 udp 1 127.0.0.1 5000 typ relay"},
                                      {"sdpMid", ""},
                                      {"sdpMLineIndex", 0}}));
}

TEST(Ice, ConnectedReportsTheSessionEveryTime) {
  SessionHarness h;
  h.start();
  h.answer();
  h.signals.clear();
  // connected and completed each report, checking between them doesn't: three events give two
  // messages and two state calls.
  h.peer().fireIceConnectionState(rtc::IceConnectionState::connected);
  h.peer().fireIceConnectionState(rtc::IceConnectionState::checking);
  h.peer().fireIceConnectionState(rtc::IceConnectionState::completed);
  h.executor.runPending();
  EXPECT_EQ(h.signalsOfType("session.started").size(), 2u);
  EXPECT_THAT(h.states, ElementsAre(std::pair<bool, std::optional<std::string>>{true, std::nullopt},
                                    std::pair<bool, std::optional<std::string>>{true, std::nullopt}));
}

TEST(Ice, ReconnectingWithinTwoSecondsNeedsNoRestart) {
  SessionHarness h;
  h.running();
  // Releases made while the session came up are the baseline, so the check below sees just the one
  // caused by the disconnect.
  int releases = h.input->releases;
  h.signals.clear();
  h.peer().fireIceConnectionState(rtc::IceConnectionState::disconnected);
  h.executor.advance(1900ms);
  EXPECT_EQ(h.input->releases, releases + 1) << "nothing stays pressed while the link is down";
  h.peer().fireIceConnectionState(rtc::IceConnectionState::connected);
  // Ten seconds pass both the restart delay and the recovery limit, so a timer left armed by the
  // disconnect would show up as a second offer or an end.
  h.executor.advance(10s);
  std::vector<std::string> types;
  for (auto& s : h.signals) types.push_back(s["type"]);
  EXPECT_THAT(types, ElementsAre("session.recovering", "session.started"));
  EXPECT_EQ(h.peer().offers().size(), 1u);
  EXPECT_TRUE(h.ends.empty());
}

TEST(Ice, RestartAfterTwoSecondsWithTheHeldCandidatesAfterItsOffer) {
  SessionHarness h;
  h.running();
  auto& peer = h.peer();
  // From here each peer operation waits for its complete call, which lets the test place
  // candidates between the request for the offer and its use.
  peer.completeImmediately = false;
  h.signals.clear();
  peer.fireIceConnectionState(rtc::IceConnectionState::disconnected);
  h.executor.advance(1999ms);
  EXPECT_EQ(peer.offers().size(), 1u);
  h.executor.advance(1ms);
  ASSERT_EQ(peer.offers().size(), 2u);
  EXPECT_TRUE(peer.offers()[1].iceRestart);

  // Candidates of the new gathering wait until the restart offer is out.
  peer.fireIceCandidate({"candidate:r1", "0", 0});
  peer.fireIceCandidate({"candidate:r2", "0", 0});
  h.executor.runPending();
  // The restart offer is sent once its local description is set, and the held candidates follow
  // it. Sent earlier, they would reach the viewer ahead of the ICE credentials they belong to.
  ASSERT_TRUE(peer.completeOffer());
  h.executor.runPending();
  ASSERT_TRUE(peer.completeSetLocal());
  h.executor.runPending();
  std::vector<std::string> sent;
  for (auto& s : h.signals) sent.push_back(s["type"] == "ice-candidate" ? s["candidate"] : s["type"]);
  EXPECT_THAT(sent, ElementsAre("session.recovering", "offer", "candidate:r1", "candidate:r2"));
  EXPECT_EQ(h.signalsOfType("offer")[0]["restart"], true);

  // Remote candidates wait for the restart answer, then go in.
  h.session->handleSignal(candidateMessage("candidate:v1"));
  // Counted after candidate:v1 arrived: had it been added at once it would already be in this
  // number, and the check for one more would fail.
  size_t added = peer.addedCandidates().size();
  h.session->handleSignal({{"type", "answer"}, {"sdp", "v=0 restart"}});
  ASSERT_TRUE(peer.completeSetRemote());
  h.executor.runPending();
  ASSERT_EQ(peer.addedCandidates().size(), added + 1);
  EXPECT_EQ(peer.addedCandidates().back().sdp, "candidate:v1");

  // A refused candidate after a restart is harmless; connecting ends the recovery.
  ASSERT_TRUE(peer.completeAddCandidate(rtc::RtcError{"stale generation"}));
  peer.fireIceConnectionState(rtc::IceConnectionState::connected);
  h.executor.advance(20s);
  EXPECT_TRUE(h.ends.empty());
  h.peer().fireIceCandidate({"candidate:later", "0", 0});
  h.executor.runPending();
  EXPECT_EQ(h.signals.back()["candidate"], "candidate:later") << "sent at once again";
}

// Refusals are forgiven for a candidate that arrives between the restart offer and its answer,
// because it may belong to the previous ICE generation. Once the restart answer is applied and ICE
// has connected, the next refusal ends the session.
TEST(Ice, ARestartExplainsOnlyTheRefusalsOfItsOwnCandidates) {
  SessionHarness h;
  h.running();
  auto& peer = h.peer();
  peer.fireIceConnectionState(rtc::IceConnectionState::disconnected);
  h.executor.advance(2000ms);
  ASSERT_EQ(peer.offers().size(), 2u);
  ASSERT_TRUE(peer.offers()[1].iceRestart);
  peer.completeImmediately = false;
  // Sent by the viewer before it saw the restart offer: may be refused, harmlessly.
  h.session->handleSignal(candidateMessage("candidate:old"));
  h.session->handleSignal({{"type", "answer"}, {"sdp", "v=0 restart"}});
  ASSERT_TRUE(peer.completeSetRemote());
  h.executor.runPending();
  ASSERT_TRUE(peer.completeAddCandidate(rtc::RtcError{"stale generation"}));
  h.executor.runPending();
  peer.fireIceConnectionState(rtc::IceConnectionState::connected);
  h.executor.runPending();
  EXPECT_TRUE(h.ends.empty());

  // After the restart, a refused candidate is a failure again.
  h.session->handleSignal(candidateMessage("candidate:bad"));
  ASSERT_TRUE(peer.completeAddCandidate(rtc::RtcError{"malformed candidate"}));
  h.executor.runPending();
  ASSERT_EQ(h.ends.size(), 1u);
  EXPECT_EQ(std::get<2>(h.ends[0]), "negotiation-failed");
}

TEST(Ice, ACandidateInFlightWhenARestartBeginsMayBeRefused) {
  SessionHarness h;
  h.running();
  auto& peer = h.peer();
  peer.completeImmediately = false;
  // The add is asked of the peer before the disconnect and stays unfinished for the whole 2
  // seconds. Its refusal comes back during the restart, so the forgiveness has to reach back to
  // candidates handed over before the restart began.
  h.session->handleSignal(candidateMessage("candidate:late"));
  peer.fireIceConnectionState(rtc::IceConnectionState::disconnected);
  h.executor.advance(2000ms);
  ASSERT_EQ(peer.offers().size(), 2u);
  ASSERT_TRUE(peer.completeAddCandidate(rtc::RtcError{"stale generation"}));
  h.executor.runPending();
  EXPECT_TRUE(h.ends.empty());
}

TEST(Ice, ConnectingInTimeDisarmsTheConnectLimit) {
  SessionHarness h;
  h.running();
  // running() has already connected once, so a later checking state must not bring the 30-second
  // connect limit back; 60 seconds is twice that.
  h.peer().fireIceConnectionState(rtc::IceConnectionState::checking);
  h.executor.advance(60s);
  EXPECT_TRUE(h.ends.empty());
  // A failure of the first gathering reported after the session connected ends nothing.
  h.peer().fireFailure({rtc::ConnectionFailure::Kind::noRelayCandidate, "late"});
  h.executor.runPending();
  EXPECT_TRUE(h.ends.empty());
}

TEST(Ice, AnotherDisconnectArmsNothingNewAndTheEightSecondsStillCount) {
  SessionHarness h;
  h.running();
  auto& peer = h.peer();
  peer.completeImmediately = false;
  h.signals.clear();
  peer.fireIceConnectionState(rtc::IceConnectionState::disconnected);
  h.executor.advance(2000ms);  // restart offer asked, unanswered
  peer.fireIceConnectionState(rtc::IceConnectionState::disconnected);
  // The limit counts from the first disconnect: 2000 + 5999 = 7999 ms, one short of 8 seconds. Had
  // the second disconnect rearmed it, the end would come at 10 seconds and not on the next
  // millisecond. Each disconnect is still reported to the viewer, hence two recovering messages.
  h.executor.advance(5999ms);
  EXPECT_EQ(h.signalsOfType("session.recovering").size(), 2u);
  EXPECT_EQ(peer.offers().size(), 2u) << "no second restart offer";
  EXPECT_TRUE(h.ends.empty());
  h.executor.advance(1ms);
  ASSERT_EQ(h.ends.size(), 1u);
  EXPECT_EQ(std::get<2>(h.ends[0]), "media-timeout");
}

TEST(Ice, NoRestartBeforeARemoteDescriptionIsReady) {
  SessionHarness h;
  h.start();
  // No answer has arrived, so the 2-second mark passes without a restart and the one offer counted
  // is the initial one.
  h.peer().fireIceConnectionState(rtc::IceConnectionState::disconnected);
  h.executor.advance(2000ms);
  EXPECT_EQ(h.peer().offers().size(), 1u);
}

TEST(Signals, OtherTypesAndMessagesWithoutAPeerAreIgnored) {
  SessionHarness h;
  h.make();
  h.session->handleSignal({{"type", "answer"}, {"sdp", "v=0"}});  // before start: no peer
  h.start();
  // Each of these carries an sdp, so a check on that member alone would apply it. A missing type
  // and the number 5 have to be ignored without throwing.
  for (auto m : {json::Value{{"type", "offer"}, {"sdp", "v=0"}}, json::Value{{"sdp", "v=0"}},
                 json::Value{{"type", 5}, {"sdp", "v=0"}}})
    h.session->handleSignal(m);
  h.executor.runPending();
  EXPECT_TRUE(h.peer().remoteDescriptions().empty());
}

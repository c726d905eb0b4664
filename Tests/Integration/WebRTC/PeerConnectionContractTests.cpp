// The PeerConnection contract on webrtcbin without a network: what the offer carries, how
// bad input fails, and that every completion runs exactly once, also across close().
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "TimeScale.h"
#include "WebRTC/GStreamer/GstPeerConnection.h"
#include "WebRTC/GStreamer/SdpText.h"
#include "WebRTC/PeerConnectionFactory.h"

namespace vorlan::rtc {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A process that exits right after GStreamer started, while the DTLS certificate is still being
// made in the background, exits cleanly: the work is waited for before OpenSSL's exit handler
// frees what it uses (without that most such exits crashed). Each exit is a fresh process.
TEST(PeerConnectionFactoryExit, AProcessExitingRightAfterStartExitsCleanly) {
  // In this style gtest starts the test binary again for each death test instead of only forking,
  // so the child does not inherit a process whose other threads are gone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The certificate takes 0.1 to 0.5 s: exits at these times after the start land during it.
  for (auto after : {0ms, 30ms, 60ms, 100ms, 150ms, 200ms, 300ms}) {
    // A crash in an exit handler ends the child by a signal, which ExitedWithCode(0) rejects.
    // EXPECT rather than ASSERT lets the remaining delays run after a failure.
    EXPECT_EXIT(
        {
          initializeSSL();
          std::this_thread::sleep_for(after);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << "exiting " << after.count() << " ms after the start";
  }
}

class PeerConnectionContract : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Field trials are process-wide and are set before any connection exists; the playout-delay
    // line expected in the offer depends on this one.
    initializeFieldTrials({{"WebRTC-ForcePlayoutDelay", "Enabled,min_ms:0,max_ms:0"}});
    ASSERT_TRUE(initializeSSL());
  }
  // close() can return before its pipeline is gone, so the suite waits up to 10 s for the last
  // ones before the process goes on to exit.
  static void TearDownTestSuite() { EXPECT_TRUE(waitForTeardowns(10000)) << "a pipeline did not shut down"; }

  // The track and both channels are added before any offer is made, so each offer describes one
  // video section and one data section. The names given here, "vorlan" and "screen0", come back in
  // the offer's msid line.
  void SetUp() override {
    factory_ = createPeerConnectionFactory(createDefaultVideoEncoderFactory());
    PeerConnectionConfiguration config;
    config.iceServers = {{{"turn:127.0.0.1:9?transport=udp"}, "u", "p"}};  // nothing listens: no candidates
    peer_ = factory_->createPeerConnection(config, {});
    ASSERT_TRUE(peer_);
    auto source = factory_->createVideoSource(true);
    sender_ = peer_->addTransceiver(factory_->createVideoTrack(source, "screen0"),
                                    {TransceiverDirection::sendOnly, {"vorlan"}});
    ASSERT_TRUE(sender_);
    // Ordered with no retransmission limit, so reliable; the pointer channel below is unordered
    // with zero retransmissions.
    control_ = peer_->createDataChannel("kv.control.v1", {true, std::nullopt});
    ASSERT_TRUE(control_);
    ASSERT_TRUE(peer_->createDataChannel("kv.pointer.v1", {false, 0}));
  }
  void TearDown() override {
    // peer_ is null when SetUp stopped at a failed assertion. Tests that closed the connection
    // themselves get a second close() here, which the contract allows.
    if (peer_) peer_->close();
  }

  RtcResult<SessionDescription> offer(bool restart = false) {
    // The callback shares ownership of the promise, so a completion that comes after the 10 s
    // timeout still has something to write to. A second completion would make set_value throw.
    auto done = std::make_shared<std::promise<RtcResult<SessionDescription>>>();
    auto f = done->get_future();
    peer_->createOffer({restart}, [done](RtcResult<SessionDescription> r) { done->set_value(std::move(r)); });
    if (f.wait_for(10s) != std::future_status::ready) return RtcError{"timed out"};
    return f.get();
  }
  // A MaybeError holding a value means failure, so callers write EXPECT_FALSE(apply(...)) for
  // success and EXPECT_TRUE for an expected error.
  MaybeError apply(bool local, const SessionDescription& d) {
    auto done = std::make_shared<std::promise<MaybeError>>();
    auto f = done->get_future();
    auto completion = [done](MaybeError e) { done->set_value(e); };
    if (local)
      peer_->setLocalDescription(d, completion);
    else
      peer_->setRemoteDescription(d, completion);
    if (f.wait_for(10s) != std::future_status::ready) return RtcError{"timed out"};
    return f.get();
  }
  MaybeError addCandidate(const IceCandidate& c) {
    auto done = std::make_shared<std::promise<MaybeError>>();
    auto f = done->get_future();
    peer_->addIceCandidate(c, [done](MaybeError e) { done->set_value(e); });
    if (f.wait_for(10s) != std::future_status::ready) return RtcError{"timed out"};
    return f.get();
  }

  std::shared_ptr<PeerConnectionFactory> factory_;
  std::shared_ptr<PeerConnection> peer_;
  std::shared_ptr<RtpSender> sender_;
  std::shared_ptr<DataChannel> control_;
};

TEST_F(PeerConnectionContract, OfferCarriesCodecsRetransmissionMessageSizeAndPlayoutDelay) {
  auto o = offer();
  ASSERT_TRUE(o.ok()) << o.error().message;
  const std::string& sdp = o.value().sdp;
  EXPECT_THAT(sdp, HasSubstr("a=group:BUNDLE video0 application1"));
  EXPECT_THAT(sdp, HasSubstr("a=sendonly"));
  EXPECT_THAT(sdp, HasSubstr("a=msid:vorlan screen0"));
  // An FID group pairs a stream's SSRC with the SSRC of its retransmissions.
  EXPECT_THAT(sdp, HasSubstr("a=ssrc-group:FID "));
  EXPECT_THAT(sdp, HasSubstr("a=max-message-size:65560"));
  EXPECT_THAT(sdp, HasSubstr("a=extmap:12 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"));
  auto codecs = sdp::videoCodecs(sdp);
  std::vector<std::string> order;
  // Retransmission entries are left out, and the profile is appended because H264 is listed twice
  // and the name alone could not tell the two apart. An entry with profile 42e01f becomes
  // "H264:42e01f", while VP8 has no such parameter and stays "VP8".
  for (auto& c : codecs)
    if (c.name != "rtx")
      order.push_back(c.name +
                      (c.parameters.count("profile-level-id") ? ":" + c.parameters["profile-level-id"] : ""));
  EXPECT_THAT(order, ::testing::ElementsAre("H264:640c1f", "H264:42e01f", "VP8", "VP9"));
  EXPECT_EQ(sdp::retransmissionPayloadTypes(sdp).size(), 4u) << "retransmission for every codec";
  EXPECT_FALSE(apply(true, o.value())) << "webrtcbin takes the edited offer";
  // Before an answer there are no negotiated codecs.
  EXPECT_TRUE(sender_->parameters().codecs.empty());
}

TEST_F(PeerConnectionContract, RestartOfferHasNewCredentials) {
  auto first = offer();
  ASSERT_TRUE(first.ok());
  // The first offer is applied so that the restart has credentials in use to replace.
  ASSERT_FALSE(apply(true, first.value()));
  auto restart = offer(true);
  ASSERT_TRUE(restart.ok()) << restart.error().message;
  auto a = sdp::iceCredentials(first.value().sdp);
  auto b = sdp::iceCredentials(restart.value().sdp);
  ASSERT_TRUE(a && b);
  // ICE requires a restart to change both the fragment and the password, so each is compared on
  // its own.
  EXPECT_NE(a->ufrag, b->ufrag);
  EXPECT_NE(a->pwd, b->pwd);
}

TEST_F(PeerConnectionContract, BadInputFailsWithAnError) {
  auto o = offer();
  ASSERT_TRUE(o.ok());
  EXPECT_TRUE(apply(false, {SdpType::answer, "this is not sdp"}));
  EXPECT_TRUE(apply(false, {SdpType::offer, o.value().sdp})) << "an offer is not an answer";
  // Applying the local offer still works after the two refused remote descriptions, so those
  // failures left the connection usable.
  ASSERT_FALSE(apply(true, o.value()));
  // With no mid given, the index alone selects the section, and the offer has only sections 0 and
  // 1.
  EXPECT_TRUE(addCandidate({"candidate:1 1 udp 1 127.0.0.1 5000 typ relay", std::nullopt, 5}))
      << "no such m-line";
  // Index 0 exists, so here it is the candidate text that must cause the error.
  EXPECT_TRUE(addCandidate({"garbage", std::nullopt, 0}));
  EXPECT_FALSE(addCandidate({"", std::nullopt, 0})) << "end of candidates";
  // A well-formed candidate is accepted although no remote description has been applied yet.
  EXPECT_FALSE(addCandidate({"candidate:1 1 udp 41885439 127.0.0.1 50000 typ relay", "video0", 0}));
  RtpParameters p = sender_->parameters();
  p.encodings.clear();
  EXPECT_TRUE(sender_->setParameters(p)) << "the encoding count cannot change";
  // Reading the parameters again gives back the encoding that was cleared in the local copy, so
  // the refused call changed nothing in the sender.
  p = sender_->parameters();
  p.encodings[0].minBitrateBps = 2'000'000;
  p.encodings[0].maxBitrateBps = 1'000'000;
  EXPECT_TRUE(sender_->setParameters(p));
  // Only the minimum is lowered; the maximum of 1,000,000 stays from the refused attempt. 300,000
  // to 1,000,000 is a valid range, so the same structure is now accepted and the maximum can be
  // read back below.
  p.encodings[0].minBitrateBps = 300'000;
  p.encodings[0].networkPriority = Priority::high;
  p.degradationPreference = DegradationPreference::maintainResolution;
  EXPECT_FALSE(sender_->setParameters(p));
  EXPECT_EQ(sender_->parameters().encodings[0].maxBitrateBps, 1'000'000);
  // The connection-wide limits follow the same rule: 2,000,000 cannot be the lower bound of
  // 1,000,000.
  EXPECT_TRUE(peer_->setBitrate({2'000'000, std::nullopt, 1'000'000}));
}

// Threads of this process with the given name.
int threadsNamed(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

// webrtcbin's ICE object runs a thread of its own ("webrtc:ice") until the pipeline is
// finalized: once every connection is closed and torn down, none may be left.
TEST_F(PeerConnectionContract, ClosedConnectionsLeaveNoPipelineBehind) {
  auto made = offer();
  ASSERT_TRUE(made.ok()) << made.error().message;
  ASSERT_FALSE(apply(true, made.value()));
  // Without this check a changed thread name would let the final count of 0 pass while proving
  // nothing.
  EXPECT_GE(threadsNamed("webrtc:ice"), 1);
  peer_->close();
  ASSERT_TRUE(waitForTeardowns(10000));
  // A finished thread can take a moment to leave /proc, so the count is polled, for 2 s before
  // scaling, instead of read once.
  for (int i = 0; i < testing::scaledCount(40) && threadsNamed("webrtc:ice") > 0; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(threadsNamed("webrtc:ice"), 0) << "a closed connection's pipeline is still alive";
}

TEST_F(PeerConnectionContract, EveryCompletionRunsOnceAcrossClose) {
  // The counters are atomic because completions may run on other threads. Each must end at exactly
  // 1: 0 would be a lost completion, 2 a repeated one.
  std::atomic<int> offers{0}, stats{0}, locals{0}, candidates{0};
  peer_->createOffer({}, [&](RtcResult<SessionDescription>) { ++offers; });
  peer_->getStats([&](StatsReport) { ++stats; });
  // Only the number of calls matters here, so this bare description may succeed or fail.
  peer_->setLocalDescription({SdpType::offer, "v=0\r\n"}, [&](MaybeError) { ++locals; });
  peer_->addIceCandidate({"", std::nullopt, 0}, [&](MaybeError) { ++candidates; });
  peer_->close();
  peer_->close();  // idempotent
  // After close: at once, with an error.
  std::atomic<int> late{0};
  // Starts true and is combined with each result, so a single success after close() turns it false
  // for good.
  std::atomic<bool> lateFailed{true};
  peer_->createOffer({}, [&](RtcResult<SessionDescription> r) {
    ++late;
    lateFailed = lateFailed && !r.ok();
  });
  peer_->setRemoteDescription({SdpType::answer, "v=0\r\n"}, [&](MaybeError e) {
    ++late;
    lateFailed = lateFailed && e.has_value();
  });
  // Nothing waits before this check, so both late completions must have run inside the calls
  // themselves.
  EXPECT_EQ(late, 2);
  EXPECT_TRUE(lateFailed);
  std::this_thread::sleep_for(500ms);  // a stray second call would show up by now
  EXPECT_EQ(offers, 1);
  EXPECT_EQ(stats, 1);
  EXPECT_EQ(locals, 1);
  EXPECT_EQ(candidates, 1);
  EXPECT_EQ(peer_->iceConnectionState(), IceConnectionState::closed);
  EXPECT_FALSE(peer_->createDataChannel("late", {}));
  EXPECT_FALSE(peer_->addTransceiver(factory_->createVideoTrack(factory_->createVideoSource(true), "x"), {}));
  // This channel was made in SetUp, so closing the connection must also close channels the caller
  // still holds.
  EXPECT_EQ(control_->state(), DataChannelState::closed);
  EXPECT_FALSE(control_->send(DataBuffer::text("x")));
}

}  // namespace
}  // namespace vorlan::rtc

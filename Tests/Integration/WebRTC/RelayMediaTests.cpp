// The layer against headless Chromium through coturn on loopback: each default codec is
// decoded at the sent size over a relay/relay pair, the codec follows the answer's order,
// and data channels carry text and binary messages both ways up to the announced limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "RelayFixture.h"

namespace vorlan::rtc::testing {
namespace {

using namespace std::chrono_literals;

struct CodecCase {
  const char* name;
  const char* profile;  // profile-level-id offered, "" for VP8/VP9
};

class DefaultCodecTest : public RelayTest, public ::testing::WithParamInterface<CodecCase> {};

TEST_P(DefaultCodecTest, DecodedAtSentSizeOverRelayPair) {
  const CodecCase& c = GetParam();
  auto viewer = makeViewer();
  // A codec the browser cannot decode must give way to the next one offered: Debian's
  // Chromium has no H.264 High decoder, so High is offered with Constrained Baseline behind it.
  std::vector<ChosenCodecsFactory::Choice> offered{{c.name, c.profile}};
  std::string expectedName = c.name, expectedProfile = c.profile;
  if (!browserDecodes(*viewer, c.name, c.profile)) {
    offered.push_back({"H264", "42e01f"});
    expectedName = "H264";
    expectedProfile = "42e01f";
    std::printf("the browser cannot decode %s %s: expecting H264 42e01f instead\n", c.name, c.profile);
  }
  auto factory = createPeerConnectionFactory(
      std::make_shared<ChosenCodecsFactory>(createDefaultVideoEncoderFactory(), offered));
  TestCall call(*factory, *relay_, *viewer, {1280, 720, 30});
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(call.connect()) << call.error()
                              << "; viewer errors: " << ::testing::PrintToString(viewer->errors());
  std::printf("connected after %.2f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());

  // Frames decoded rise, at the size sent.
  std::optional<nlohmann::json> first, last;
  for (int i = 0; i < scaledCount(40); ++i) {
    std::this_thread::sleep_for(250ms);
    auto s = viewer->stats();
    if (!s || s->value("framesDecoded", 0) == 0) continue;
    if (!first)
      first = s;
    else if (s->value("framesDecoded", 0) >= first->value("framesDecoded", 0) + 30) {
      last = s;
      break;
    }
  }
  ASSERT_TRUE(first && last) << "frames did not rise; viewer errors: "
                             << ::testing::PrintToString(viewer->errors());
  EXPECT_EQ(last->value("frameWidth", 0), 1280);
  EXPECT_EQ(last->value("frameHeight", 0), 720);
  EXPECT_EQ(lowerCase(last->value("codec", "")), "video/" + lowerCase(expectedName));
  if (!expectedProfile.empty()) {
    EXPECT_THAT(last->value("codecFmtp", ""), ::testing::HasSubstr("profile-level-id=" + expectedProfile));
  }

  // The stream id reaches the browser with the track.
  auto track = viewer->waitFor("track", 1s);
  ASSERT_TRUE(track);
  EXPECT_EQ((*track)["streams"], nlohmann::json::array({"vorlan"}));

  // Relay on both sides of the selected pair, and only relay candidates from us.
  EXPECT_EQ(last->value("localCandidateType", ""), "relay");
  EXPECT_EQ(last->value("remoteCandidateType", ""), "relay");
  auto candidates = call.localCandidates();
  ASSERT_FALSE(candidates.empty());
  for (auto& candidate : candidates) {
    EXPECT_TRUE(isRelayCandidate(candidate.sdp)) << candidate.sdp;
    EXPECT_EQ(candidate.sdpMid.value_or(""), "video0") << "media id from the local description";
  }

  // The negotiated codecs the session reads, and our statistics.
  auto codecs = call.sender()->parameters().codecs;
  ASSERT_FALSE(codecs.empty());
  EXPECT_EQ(lowerCase(codecs.front().name), lowerCase(expectedName));
  auto sending = std::dynamic_pointer_cast<GstPeerConnection>(call.peer())->sendingCodec();
  ASSERT_TRUE(sending);
  EXPECT_EQ(sending->name, expectedName);
  EXPECT_EQ(sending->parameter("profile-level-id"), expectedProfile);
  auto report = call.stats();
  bool outbound = false;
  for (auto& [id, s] : report.statistics) {
    // The retransmission stream has an entry of its own, counted apart from the media's.
    if (s.type != "outbound-rtp" || s.values.count("isRetransmission")) continue;
    outbound = true;
    EXPECT_EQ(s.string("kind").value_or(""), "video");
    EXPECT_GT(s.number("bytesSent").value_or(0), 10000);
    EXPECT_GT(s.number("packetsSent").value_or(0), 10);
    EXPECT_GT(s.number("framesEncoded").value_or(0), 30);
    EXPECT_GT(s.number("totalEncodeTime").value_or(0), 0);
  }
  EXPECT_TRUE(outbound) << "no outbound-rtp statistic";
  EXPECT_THAT(call.error(), ::testing::IsEmpty());
  EXPECT_THAT(viewer->errors(), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Codecs, DefaultCodecTest,
                         ::testing::Values(CodecCase{"H264", "640c1f"}, CodecCase{"H264", "42e01f"},
                                           CodecCase{"VP8", ""}, CodecCase{"VP9", ""}),
                         [](const auto& info) {
                           return std::string(info.param.name) +
                                  (info.param.profile[0] ? std::string("_") + info.param.profile : "");
                         });

}  // namespace
}  // namespace vorlan::rtc::testing

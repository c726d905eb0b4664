#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "WebRTC/GStreamer/SdpText.h"

namespace vorlan::rtc::sdp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// An offer in the shape webrtcbin makes it: max-bundle, RTX only for the first codec.
const std::string kOffer =
    "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=ice-options:trickle\r\na=group:BUNDLE video0 "
    "application1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98 99 100\r\nc=IN IP4 "
    "0.0.0.0\r\na=setup:actpass\r\na=ice-ufrag:oldU\r\n"
    "a=ice-pwd:oldP\r\na=rtcp-mux\r\na=sendonly\r\na=rtpmap:96 H264/90000\r\na=rtcp-fb:96 "
    "nack\r\na=rtcp-fb:96 nack pli\r\n"
    "a=rtcp-fb:96 ccm fir\r\na=fmtp:96 "
    "packetization-mode=1;profile-level-id=640c1f;level-asymmetry-allowed=1\r\n"
    "a=rtpmap:97 H264/90000\r\na=fmtp:97 "
    "packetization-mode=1;profile-level-id=42e01f;level-asymmetry-allowed=1\r\n"
    "a=rtpmap:98 VP8/90000\r\na=rtpmap:99 VP9/90000\r\na=fmtp:99 profile-id=0\r\na=rtpmap:100 rtx/90000\r\n"
    "a=fmtp:100 apt=96\r\na=ssrc-group:FID 3735928559 1234\r\na=ssrc:3735928559 msid:vorlan "
    "screen0\r\na=mid:video0\r\n"
    "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 "
    "0.0.0.0\r\na=bundle-only\r\na=setup:actpass\r\n"
    "a=ice-ufrag:oldU\r\na=ice-pwd:oldP\r\na=mid:application1\r\na=sctp-port:5000\r\n";

// Chromium's answer when it prefers VP8: its own order, RTX for what it accepts.
const std::string kAnswer =
    "v=0\r\no=- 2 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE video0 application1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 98 101 97 102\r\na=mid:video0\r\na=recvonly\r\na=rtpmap:98 VP8/90000\r\n"
    "a=rtpmap:101 rtx/90000\r\na=fmtp:101 apt=98\r\na=rtpmap:97 H264/90000\r\n"
    "a=fmtp:97 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\na=rtpmap:102 "
    "rtx/90000\r\n"
    "a=fmtp:102 apt=97\r\na=extmap:12 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n"
    "m=application 9 UDP/DTLS/SCTP "
    "webrtc-datachannel\r\na=mid:application1\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";

TEST(SdpText, MediaSectionsAndMids) {
  auto m = media(kOffer);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].kind, "video");
  EXPECT_EQ(m[0].port, 9);
  EXPECT_THAT(m[0].formats, ElementsAre("96", "97", "98", "99", "100"));
  EXPECT_EQ(m[1].port, 0);
  EXPECT_THAT(mids(kOffer), ElementsAre("video0", "application1"));
  EXPECT_EQ(videoSsrc(kOffer), 3735928559u);
  // Bare LF line ends read the same.
  std::string lf = kOffer;
  for (size_t p; (p = lf.find("\r\n")) != std::string::npos;) lf.erase(p, 1);
  EXPECT_THAT(mids(lf), ElementsAre("video0", "application1"));
}

TEST(SdpText, MaxMessageSizeGoesIntoTheDataSectionOnly) {
  std::string with = withMaxMessageSize(kOffer, 65560);
  EXPECT_EQ(maxMessageSize(with), 65560u);
  auto ls = lines(with);
  auto at = std::find(ls.begin(), ls.end(), "a=max-message-size:65560");
  ASSERT_NE(at, ls.end());
  EXPECT_EQ(*(at - 1), "a=sctp-port:5000");
  EXPECT_EQ(std::count(ls.begin(), ls.end(), "a=max-message-size:65560"), 1);
  // Replacing keeps one attribute.
  std::string again = withMaxMessageSize(with, 1000);
  EXPECT_EQ(maxMessageSize(again), 1000u);
  EXPECT_THAT(again, Not(HasSubstr("65560")));
  EXPECT_EQ(maxMessageSize(kOffer), std::nullopt);
  EXPECT_EQ(maxMessageSize(kAnswer), 262144u);
  EXPECT_EQ(maxMessageSize("m=application 9 x y\r\na=max-message-size:-5\r\n"), std::nullopt);
}

TEST(SdpText, RetransmissionForEveryCodecWithFreePayloadTypes) {
  std::string with = withRetransmissionForAll(kOffer);
  auto pairs = retransmissionPayloadTypes(with);
  std::map<int, int> byCodec(pairs.begin(), pairs.end());
  ASSERT_EQ(byCodec.size(), 4u);
  EXPECT_EQ(byCodec[96], 100);  // the one webrtcbin made stays
  std::set<int> rtx;
  for (auto& [pt, r] : byCodec) {
    EXPECT_TRUE(r >= 96 && r <= 127);
    EXPECT_FALSE(r >= 96 && r <= 99) << "a codec's payload type reused for " << pt;
    rtx.insert(r);
  }
  EXPECT_EQ(rtx.size(), 4u);
  for (const char* pt : {"97", "98", "99"}) {
    EXPECT_THAT(with, HasSubstr(std::string("a=rtcp-fb:") + pt + " nack\r\n"));
    EXPECT_THAT(with, HasSubstr(std::string("a=rtcp-fb:") + pt + " nack pli\r\n"));
    EXPECT_THAT(with, HasSubstr(std::string("a=rtcp-fb:") + pt + " ccm fir\r\n"));
  }
  EXPECT_EQ(media(with)[0].formats.size(), 8u);
  // The new lines stay in the video section, and applying it again changes nothing.
  EXPECT_THAT(mids(with), ElementsAre("video0", "application1"));
  EXPECT_EQ(withRetransmissionForAll(with), with);
}

TEST(SdpText, AnswerCodecsInTheAnswersOrder) {
  auto codecs = videoCodecs(kAnswer);
  ASSERT_EQ(codecs.size(), 4u);
  EXPECT_EQ(codecs[0].name, "VP8");
  EXPECT_EQ(codecs[0].payloadType, 98);
  EXPECT_EQ(codecs[1].name, "rtx");
  EXPECT_EQ(codecs[1].parameters.at("apt"), "98");
  EXPECT_EQ(codecs[2].name, "H264");
  EXPECT_EQ(codecs[2].parameters.at("profile-level-id"), "42e01f");
  EXPECT_EQ(codecs[2].clockRate, 90000);
  auto pairs = retransmissionPayloadTypes(kAnswer);
  EXPECT_THAT(pairs, ElementsAre(std::pair<int, int>{98, 101}, std::pair<int, int>{97, 102}));
}

TEST(SdpText, RejectedOrMissingVideoHasNoCodecs) {
  std::string rejected = kAnswer;
  rejected.replace(rejected.find("m=video 9"), 9, "m=video 0");
  EXPECT_TRUE(videoCodecs(rejected).empty());
  EXPECT_TRUE(videoCodecs("v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n").empty());
  EXPECT_TRUE(videoCodecs("m=video 9 RTP/AVP\r\n").empty());
  // Garbage in, nothing out, no crash.
  EXPECT_TRUE(videoCodecs("m=video 9 x 96 abc 300 -1\r\na=rtpmap:\r\na=rtpmap:96\r\na=fmtp:96\r\n").empty());
  EXPECT_TRUE(media("").empty());
}

TEST(SdpText, IceCredentialsReplacedEverywhere) {
  std::string with = withIceCredentials(kOffer, "newU", "newP");
  EXPECT_THAT(with, Not(HasSubstr("oldU")));
  EXPECT_THAT(with, Not(HasSubstr("oldP")));
  auto ls = lines(with);
  EXPECT_EQ(std::count(ls.begin(), ls.end(), "a=ice-ufrag:newU"), 2);
  auto c = iceCredentials(with);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ufrag, "newU");
  EXPECT_EQ(c->pwd, "newP");
  EXPECT_FALSE(iceCredentials("v=0\r\na=ice-ufrag:x\r\n"));
}

TEST(SdpText, PlayoutDelayExtensionOnVideo) {
  const std::string uri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
  std::string with = withVideoExtmap(kOffer, 12, uri);
  EXPECT_EQ(videoExtmapId(with, uri), 12);
  auto ls = lines(with);
  EXPECT_EQ(std::count(ls.begin(), ls.end(), "a=extmap:12 " + uri), 1);
  EXPECT_EQ(withVideoExtmap(with, 12, uri), with);
  EXPECT_EQ(videoExtmapId(kAnswer, uri), 12);
  EXPECT_EQ(videoExtmapId(kOffer, uri), std::nullopt);
  EXPECT_EQ(videoExtmapId("m=video 9 x 96\r\na=extmap:15 " + uri + "\r\n", uri), std::nullopt);
}

TEST(SdpText, FormatParametersTrimmed) {
  EXPECT_THAT(formatParameters(" a=1; b = 2 ;flag;;"),
              ElementsAre(std::pair<std::string, std::string>{"a", "1"},
                          std::pair<std::string, std::string>{"b", "2"},
                          std::pair<std::string, std::string>{"flag", ""}));
}

}  // namespace
}  // namespace vorlan::rtc::sdp

// A minute of video with 2 % of the packets the relay forwards dropped: retransmission and
// prompt key frames keep the picture moving (no stall above one second in the browser).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "RelayFixture.h"

namespace vorlan::rtc::testing {
namespace {

using namespace std::chrono_literals;

// Streams 1280x720 video from a TestCall to a browser viewer through the relay and takes two
// browser snapshots, one before the loss and one while packets are still being dropped. Decoded
// frames are the difference between the snapshots, whereas stalls, NACKs and lost packets are read
// from the second one alone. The sender's own report is added after the filter is lifted, to show
// that retransmissions answered the loss.
class LossTest : public RelayTest {};

TEST_F(LossTest, TwoPercentLossNeverFreezesThePictureForASecond) {
  if (!PacketFilter::available()) GTEST_SKIP() << "nftables needs root";
  auto viewer = makeViewer();
  auto factory = createPeerConnectionFactory(createDefaultVideoEncoderFactory());
  TestCall call(*factory, *relay_, *viewer, {1280, 720, 30});
  ASSERT_TRUE(call.connect()) << call.error();
  auto before = viewer->waitForDecoded(30, scaled(10s));
  ASSERT_TRUE(before && before->value("framesDecoded", 0) > 30) << "no video before the loss";

  PacketFilter filter;
  // Every media packet, either way, crosses the relay's relay ports exactly once.
  ASSERT_TRUE(filter.dropPercent(2, {{relay_->minRelayPort(), relay_->maxRelayPort()}}));
  std::this_thread::sleep_for(
      std::chrono::seconds(getenv("VORLAN_LOSS_SECONDS") ? atoi(getenv("VORLAN_LOSS_SECONDS")) : 60));
  // The browser snapshot and the drop count are both taken before clear(), so they describe the
  // lossy period and not the recovery after it.
  auto during = viewer->stats();
  if (getenv("VORLAN_DUMP_STATS")) std::printf("browser: %s\n", during ? during->dump().c_str() : "none");
  long dropped = filter.dropped();
  filter.clear();
  // Without this check a filter that matched no packets would let the stall and frame-rate checks
  // pass on a loss-free call.
  ASSERT_GT(dropped, 0) << "the filter dropped nothing (table removed by someone else?)";
  ASSERT_TRUE(during);
  auto report = call.stats();
  // -1 marks a missing remote-inbound-rtp entry, which keeps it apart in the printout from a real
  // report of 0 loss.
  double retransmitted = 0, nackCount = 0, fractionLost = -1, packetsSent = 0, bytesSent = 0;
  for (auto& [id, s] : report.statistics) {
    if (getenv("VORLAN_DUMP_STATS") && (s.type == "outbound-rtp" || s.type == "remote-inbound-rtp")) {
      std::printf("%s %s:", s.type.c_str(), id.c_str());
      for (auto& [k, v] : s.values)
        if (auto n = s.number(k)) std::printf(" %s=%g", k.c_str(), *n);
      std::printf("\n");
    }
    if (s.type == "outbound-rtp" && s.string("kind") == "video") {
      retransmitted = s.number("retransmittedPacketsSent").value_or(0);
      nackCount = s.number("nackCount").value_or(0);
      packetsSent = s.number("packetsSent").value_or(0);
      bytesSent = s.number("bytesSent").value_or(0);
    }
    if (s.type == "remote-inbound-rtp") fractionLost = s.number("fractionLost").value_or(-1);
  }
  // Frames decoded before the filter went in are subtracted: 40 before and 1540 during give 1500,
  // above the 1200 required when timeScale() is 1. That threshold is built on 60 seconds, so it
  // has to change together with the default duration of the sleep.
  int decoded = during->value("framesDecoded", 0) - before->value("framesDecoded", 0);
  std::printf(
      "loss minute: %ld packets dropped at the relay; %d frames decoded, longest stall %.0f ms, %d freezes "
      "(%.2f s), browser NACKs %d, PLIs %d, "
      "packets lost %d of %d received; we sent %.0f packets (%.1f MB), retransmitted %.0f for %.0f NACKs, "
      "last fraction "
      "lost %.3f\n",
      dropped, decoded, during->value("maxStallMs", 0.0), during->value("freezeCount", 0),
      during->value("totalFreezesDuration", 0.0), during->value("nackCount", 0), during->value("pliCount", 0),
      during->value("packetsLost", 0), during->value("packetsReceived", 0), packetsSent, bytesSent / 1e6,
      retransmitted, nackCount, fractionLost);
  // The 99999 default makes a missing maxStallMs fail here, where the printout's default of 0
  // would look like a perfect run.
  EXPECT_LT(during->value("maxStallMs", 99999.0), 1000.0) << "the picture froze";
  // 20 frames a second; an instrumented build paints and converts frames that much slower.
  EXPECT_GT(decoded, 60 * 20 / timeScale()) << "the frame rate collapsed";
  // These two checks cover both halves of the repair: the browser asked for lost packets, and the
  // sender sent some again.
  EXPECT_GT(during->value("nackCount", 0), 0) << "no loss was seen: the filter did nothing?";
  EXPECT_GT(retransmitted, 0) << "no retransmission";
}

}  // namespace
}  // namespace vorlan::rtc::testing

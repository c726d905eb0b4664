/*
 * Checks how relayed datagrams are named by content and how their sizes and fates are summed over
 * time. Two helpers wrap a payload the way a TURN server sends it, as channel data or as a Data
 * indication, so that classify() has to look inside the wrapping to name it. The history test
 * passes its own times, counted from the origin given to the constructor, so it needs no waiting.
 */
#include <gtest/gtest.h>

#include <vector>

#include "LinkHistory.h"

namespace vorlan {
namespace {

using namespace std::chrono_literals;

// The header is a channel number and a 16-bit length, of which only the low byte is filled in, so
// a payload may be at most 255 bytes.
std::vector<std::uint8_t> channelData(std::vector<std::uint8_t> payload) {
  std::vector<std::uint8_t> out{0x40, 0x00, 0, static_cast<std::uint8_t>(payload.size())};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A Data indication with its DATA attribute after an XOR-PEER-ADDRESS of 8 bytes.
std::vector<std::uint8_t> dataIndication(std::vector<std::uint8_t> payload) {
  // The type, a length and the STUN magic cookie take 8 bytes; the resize fills the 12-byte
  // transaction ID to complete the 20-byte header. The length stays 0, so the payload can be found
  // only by a search that does not stop at that field.
  std::vector<std::uint8_t> out{0x01, 0x15, 0, 0, 0x21, 0x12, 0xa4, 0x42};
  out.resize(20, 7);
  std::vector<std::uint8_t> peer{0x00, 0x12, 0, 8, 0, 1, 0, 0, 0, 0, 0, 0};
  out.insert(out.end(), peer.begin(), peer.end());
  out.insert(out.end(), {0x00, 0x13, 0, static_cast<std::uint8_t>(payload.size())});
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(LinkHistoryTest, ClassifiesWhatATurnServerRelays) {
  const std::vector<std::uint8_t> rtp96{0x80, 0x60, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4};
  // The second byte is 0x80 + 97: the marker bit is set on top of the payload type and has to be
  // masked off to get "rtp97".
  const std::vector<std::uint8_t> rtpMarked97{0x80, 0xe1, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4};
  const std::vector<std::uint8_t> senderReport{0x80, 200, 0, 6, 1, 2, 3, 4};
  const std::vector<std::uint8_t> dtls{23, 0xfe, 0xfd, 0, 1};
  struct Row {
    std::vector<std::uint8_t> datagram;
    const char* kind;
  };
  const Row rows[] = {
      {channelData(rtp96), "rtp96"},
      {channelData(rtpMarked97), "rtp97"},
      {channelData(senderReport), "rtcp"},
      {channelData(dtls), "dtls"},
      {dataIndication(rtp96), "rtp96"},
      {{0x00, 0x01, 0, 0, 0x21, 0x12, 0xa4, 0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "stun"},
      {{0xff, 0xff, 0xff, 0xff}, "other"},
      {{0x40}, "other"},
      // A length past the datagram is cut to what is there.
      {{0x40, 0x00, 0xff, 0xff, 0x80, 0x60}, "rtp96"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(LinkHistory::classify(r.datagram.data(), r.datagram.size()), r.kind) << r.kind;
}

// 10 ms and 90 ms fall into the bin at 0, 250 ms into the one at 200. A dropped packet still
// counts in packets and bytes (1000 + 1200 = 2200) and again in the dropped fields. peakQueue is
// the largest value seen in the bin, 3000, not a sum.
TEST(LinkHistoryTest, SumsEachHundredMilliseconds) {
  auto origin = LinkHistory::Clock::now();
  LinkHistory history(origin);
  history.record(origin + 10ms, 1000, "rtp96", LinkHistory::Outcome::passed, 500);
  history.record(origin + 90ms, 1200, "rtp97", LinkHistory::Outcome::dropped, 3000);
  history.record(origin + 250ms, 100, "rtcp", LinkHistory::Outcome::lost, 0);
  auto bins = history.toJson();
  ASSERT_EQ(bins.size(), 2u);  // the empty bin at 100 ms is left out
  EXPECT_EQ(bins[0]["ms"], 0);
  EXPECT_EQ(bins[0]["packets"], 2);
  EXPECT_EQ(bins[0]["bytes"], 2200);
  EXPECT_EQ(bins[0]["dropped"], 1);
  EXPECT_EQ(bins[0]["droppedBytes"], 1200);
  EXPECT_EQ(bins[0]["peakQueue"], 3000);
  EXPECT_EQ(bins[0]["kinds"]["rtp96"], 1000);
  EXPECT_EQ(bins[1]["ms"], 200);
  EXPECT_EQ(bins[1]["lost"], 1);
  EXPECT_EQ(history.toJson(200).size(), 1u);
}

}  // namespace
}  // namespace vorlan

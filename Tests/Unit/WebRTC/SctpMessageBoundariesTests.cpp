#include "WebRTC/GStreamer/SctpMessageBoundaries.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorlan::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint8_t B = 0x02, E = 0x01, U = 0x04;
constexpr std::uint32_t kText = 51, kBinary = 53, kControl = 50, kEmptyBinary = 57;

void put16(Bytes& b, std::uint16_t v) {
  b.push_back(std::uint8_t(v >> 8));
  b.push_back(std::uint8_t(v));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, std::uint16_t(v >> 16));
  put16(b, std::uint16_t(v));
}

struct Chunk {
  std::uint32_t tsn;
  std::uint16_t stream;
  std::uint16_t ssn;
  std::uint8_t flags;
  std::size_t size = 100;
  std::uint32_t ppid = kBinary;
};
using Packet = std::vector<Chunk>;

Bytes encode(const Packet& chunks) {
  Bytes b;
  put16(b, 5000);
  put16(b, 5000);
  put32(b, 0x01020304);
  put32(b, 0);
  for (const auto& c : chunks) {
    b.push_back(0);
    b.push_back(c.flags);
    put16(b, std::uint16_t(16 + c.size));
    put32(b, c.tsn);
    put16(b, c.stream);
    put16(b, c.ssn);
    put32(b, c.ppid);
    b.resize(b.size() + c.size, 0x5a);
    b.resize((b.size() + 3) & ~std::size_t(3), 0);
  }
  return b;
}

// FORWARD-TSN: the new cumulative TSN and the last abandoned SSN of one stream.
Bytes forwardTsn(std::uint32_t tsn, std::uint16_t stream, std::uint16_t ssn) {
  Bytes b;
  put16(b, 5000);
  put16(b, 5000);
  put32(b, 0x01020304);
  put32(b, 0);
  b.push_back(192);
  b.push_back(0);
  put16(b, 12);
  put32(b, tsn);
  put16(b, stream);
  put16(b, ssn);
  return b;
}

// A message of `total` bytes on `stream` in chunks of at most `each`, TSNs from `tsn` on.
std::vector<Chunk> message(std::uint32_t tsn, std::uint16_t stream, std::uint16_t ssn,
                           std::size_t total, std::size_t each) {
  std::vector<Chunk> out;
  for (std::size_t sent = 0; sent < total; sent += each) {
    std::size_t size = std::min(each, total - sent);
    std::uint8_t flags = (sent == 0 ? B : 0) | (sent + size == total ? E : 0);
    out.push_back({tsn++, stream, ssn, flags, size});
  }
  return out;
}

// The acknowledgement of a channel's open, the first message on each stream.
Chunk ack(std::uint32_t tsn, std::uint16_t stream) { return {tsn, stream, 0, B | E, 1, kControl}; }

std::vector<std::size_t> drain(SctpMessageBoundaries& boundaries, std::uint16_t stream) {
  std::vector<std::size_t> lengths;
  while (auto length = boundaries.nextLength(stream)) {
    lengths.push_back(*length);
    boundaries.take(stream);
  }
  return lengths;
}

struct Case {
  std::string name;
  std::vector<Packet> packets;
  std::map<std::uint16_t, std::vector<std::size_t>> expected;  // whole messages per stream, in order
};

std::vector<Packet> each(const std::vector<Chunk>& chunks) {
  std::vector<Packet> packets;
  for (const auto& c : chunks) packets.push_back({c});
  return packets;
}

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back({"single-chunk messages, several in one packet",
                 {{ack(1, 1)}, {{2, 1, 1, B | E, 10, kText}, {3, 1, 2, B | E, 20}}, {{4, 1, 3, B | E, 30}}},
                 {{1, {10, 20, 30}}}});

  auto big = message(2, 1, 1, 65560, 1200);  // 55 chunks, the last one 760 bytes
  auto bigPackets = each(big);
  bigPackets.insert(bigPackets.begin(), Packet{ack(1, 1)});
  out.push_back({"a message in many chunks", bigPackets, {{1, {65560}}}});

  auto large = message(2, 1, 1, 262144, 1188);
  auto largePackets = each(large);
  largePackets.insert(largePackets.begin(), Packet{ack(1, 1)});
  largePackets.push_back({{Chunk{2 + std::uint32_t(large.size()), 1, 2, B | E, 7}}});
  out.push_back({"a message past the advertised size is still measured", largePackets, {{1, {262144, 7}}}});

  auto three = message(2, 1, 1, 3000, 1000);
  out.push_back({"retransmitted chunks count once, also after the message is whole",
                 {{ack(1, 1)}, {three[0]}, {three[1]}, {three[1]}, {three[2]}, {three[0], three[2]},
                  {{5, 1, 2, B | E, 40}}, {{5, 1, 2, B | E, 40}}, {ack(1, 1)}},
                 {{1, {3000, 40}}}});

  out.push_back({"chunks arriving out of order",
                 {{ack(1, 1)}, {three[2]}, {three[0]}, {three[1]}}, {{1, {3000}}}});

  // Without I-DATA a message's chunks take consecutive TSNs; streams interleave between
  // messages, and packets arrive in any order.
  auto a = message(3, 1, 1, 2500, 1000);   // TSN 3..5
  auto b = message(6, 3, 1, 1500, 1000);   // TSN 6..7
  auto c = message(8, 1, 2, 900, 1000);    // TSN 8
  out.push_back({"interleaved streams",
                 {{ack(1, 1), ack(2, 3)}, {a[0], b[1]}, {b[0], c[0]}, {a[1]}, {a[2]}},
                 {{1, {2500, 900}}, {3, {1500}}}});

  out.push_back({"a gap keeps the message and the ones after it waiting",
                 {{ack(1, 1)}, {three[0]}, {three[2]}, {{5, 1, 2, B | E, 40}}},
                 {{1, {}}}});

  out.push_back({"control messages are skipped, an empty message has length 0",
                 {{ack(1, 1)}, {{2, 1, 1, B | E, 1, kEmptyBinary}}, {{3, 1, 2, B | E, 5}}},
                 {{1, {0, 5}}}});

  return out;
}

TEST(SctpMessageBoundaries, LearnsWholeMessagesPerStream) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    SctpMessageBoundaries boundaries;
    for (const auto& packet : c.packets) {
      Bytes bytes = encode(packet);
      boundaries.observe(bytes.data(), bytes.size());
    }
    for (const auto& [stream, lengths] : c.expected) {
      EXPECT_TRUE(boundaries.tracks(stream));
      auto got = drain(boundaries, stream);
      EXPECT_EQ(got, lengths);
    }
  }
}

TEST(SctpMessageBoundaries, AFilledGapReleasesTheWaitingMessagesInOrder) {
  SctpMessageBoundaries boundaries;
  auto three = message(2, 1, 1, 3000, 1000);
  for (const auto& packet : std::vector<Packet>{{ack(1, 1)}, {three[0]}, {three[2]}, {{5, 1, 2, B | E, 40}}}) {
    Bytes bytes = encode(packet);
    boundaries.observe(bytes.data(), bytes.size());
  }
  EXPECT_EQ(boundaries.nextLength(1), std::nullopt);
  Bytes late = encode({three[1]});
  boundaries.observe(late.data(), late.size());
  EXPECT_EQ(drain(boundaries, 1), (std::vector<std::size_t>{3000, 40}));
}

TEST(SctpMessageBoundaries, AStreamOpenedAnewStartsAgainAtSsnZero) {
  SctpMessageBoundaries boundaries;
  // What the stream held before (a whole message not taken, one still arriving) goes with it.
  for (const auto& packet : std::vector<Packet>{{ack(1, 1)}, {{2, 1, 1, B | E, 10}}, {{3, 1, 2, B, 20}},
                                                {ack(4, 1)}, {{5, 1, 1, B | E, 30}}}) {
    Bytes bytes = encode(packet);
    boundaries.observe(bytes.data(), bytes.size());
  }
  EXPECT_EQ(drain(boundaries, 1), (std::vector<std::size_t>{30}));
}

TEST(SctpMessageBoundaries, AnAbandonedMessageIsSkipped) {
  SctpMessageBoundaries boundaries;
  auto three = message(2, 1, 1, 3000, 1000);
  for (const auto& packet : std::vector<Packet>{{ack(1, 1)}, {three[0]}, {{5, 1, 2, B | E, 40}}}) {
    Bytes bytes = encode(packet);
    boundaries.observe(bytes.data(), bytes.size());
  }
  EXPECT_EQ(boundaries.nextLength(1), std::nullopt);
  Bytes skip = forwardTsn(4, 1, 1);
  boundaries.observe(skip.data(), skip.size());
  EXPECT_EQ(drain(boundaries, 1), (std::vector<std::size_t>{40}));
}

TEST(SctpMessageBoundaries, UnorderedAndUnseenStreamsAreNotTracked) {
  SctpMessageBoundaries boundaries;
  Bytes bytes = encode({{1, 2, 0, U | B | E, 10}});
  boundaries.observe(bytes.data(), bytes.size());
  EXPECT_FALSE(boundaries.tracks(2));
  EXPECT_FALSE(boundaries.tracks(7));
  EXPECT_EQ(boundaries.nextLength(2), std::nullopt);
}

TEST(SctpMessageBoundaries, MalformedPacketsChangeNothing) {
  SctpMessageBoundaries boundaries;
  Bytes good = encode({ack(1, 1), {2, 1, 1, B | E, 10}});
  for (std::size_t cut : {std::size_t(0), std::size_t(11), std::size_t(14), std::size_t(30)}) {
    Bytes shortened(good.begin(), good.begin() + cut);
    boundaries.observe(shortened.data(), shortened.size());
  }
  Bytes wrongLength = good;
  wrongLength[12 + 2] = 0xff;  // the first chunk's length reaches past the packet
  boundaries.observe(wrongLength.data(), wrongLength.size());
  EXPECT_EQ(boundaries.nextLength(1), std::nullopt);
  boundaries.observe(good.data(), good.size());
  EXPECT_EQ(drain(boundaries, 1), (std::vector<std::size_t>{10}));
}

TEST(SctpMessageBoundaries, StopsTrackingWhenTooManyMessagesStayUnfinished) {
  SctpMessageBoundaries boundaries;
  Bytes opened = encode({ack(1, 1)});
  boundaries.observe(opened.data(), opened.size());
  for (std::uint32_t i = 0; i <= SctpMessageBoundaries::kMaxPendingChunks; ++i) {
    Bytes bytes = encode({{2 + i, 1, std::uint16_t(2 + i % 30000), B, 10}});
    boundaries.observe(bytes.data(), bytes.size());
  }
  EXPECT_FALSE(boundaries.tracks(1));
}

}  // namespace
}  // namespace vorlan::rtc

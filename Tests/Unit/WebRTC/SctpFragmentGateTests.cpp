/*
 * Feeds hand-made SCTP packets to a SctpFragmentGate and checks which DATA chunks go on, are held
 * back or are thrown away. A packet builder and a TSN reader work as a pair: one writes chunks and
 * a valid checksum, the other takes the gate's output apart again. Table cases share one body that
 * runs a fresh gate through packets in order, since the fate of a fragment depends on those before
 * it. Separate tests cover streams learnt from channel opens, a bad checksum and acknowledgements
 * read from outgoing SACKs.
 */
#include "WebRTC/GStreamer/SctpFragmentGate.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>
#include "SctpTestBytes.h"

namespace vorlan::rtc {
namespace {

using sctptest::Bytes;
using sctptest::put16;
using sctptest::put32;
using Verdict = SctpFragmentGate::Verdict;

constexpr std::uint16_t kGated = 3;  // unordered, partially reliable
// DATA chunk flags: B begins a message, E ends it and U marks it unordered. B | E is a message
// whole in one chunk, and neither bit is a middle fragment.
constexpr std::uint8_t B = 0x02, E = 0x01, U = 0x04;

struct ChunkSpec {
  std::uint8_t type = 0;  // 0 DATA, 192 FORWARD-TSN
  std::uint32_t tsn = 0;  // DATA: its TSN; FORWARD-TSN: the new cumulative TSN
  std::uint16_t stream = kGated;
  std::uint8_t flags = 0;
  std::string payload = "abc";
  std::uint32_t ppid = 51;
};

// One SCTP packet with a correct checksum (stored as usrsctp stores it).
Bytes packet(const std::vector<ChunkSpec>& chunks) {
  Bytes b;
  put16(b, 5000);
  put16(b, 5000);
  put32(b, 0x01020304);
  // The checksum field must be zero while the CRC is computed; the real value is written over it
  // at the end.
  put32(b, 0);
  for (auto& c : chunks) {
    if (c.type == 192) {
      b.push_back(192);
      b.push_back(0);
      put16(b, 8);
      put32(b, c.tsn);
      continue;
    }
    b.push_back(0);
    b.push_back(c.flags);
    // The length counts the 16 header bytes and the payload but not the padding: "abc" gives 19,
    // while the chunk takes 20 bytes.
    put16(b, std::uint16_t(16 + c.payload.size()));
    put32(b, c.tsn);
    put16(b, c.stream);
    put16(b, 0);
    put32(b, c.ppid);
    b.insert(b.end(), c.payload.begin(), c.payload.end());
    // Rounding the size of the whole packet pads the chunk correctly because the 12-byte common
    // header and the earlier chunks already end on a multiple of 4.
    b.resize((b.size() + 3) & ~std::size_t(3), 0);
  }
  std::uint32_t crc = SctpFragmentGate::crc32c(b.data(), b.size());
  // Lowest byte first, unlike the big-endian fields around it.
  for (int i = 0; i < 4; ++i) b[8 + i] = std::uint8_t(crc >> (8 * i));
  return b;
}

// The DATA chunks' TSNs in a packet, and whether its checksum holds.
std::vector<std::uint32_t> tsns(const Bytes& p, bool* checksumOk = nullptr) {
  std::vector<std::uint32_t> out;
  for (std::size_t o = 12; o + 4 <= p.size();) {
    std::size_t length = (p[o + 2] << 8) | p[o + 3];
    if (p[o] == 0)
      out.push_back((std::uint32_t(p[o + 4]) << 24) | (p[o + 5] << 16) | (p[o + 6] << 8) | p[o + 7]);
    // The stored length leaves out the padding, so it is rounded up to reach the next chunk: 19
    // moves on by 20.
    o += (length + 3) & ~std::size_t(3);
  }
  if (checksumOk) {
    Bytes copy = p;
    // The CRC was computed with this field at zero, so the check clears it too, on a copy that
    // leaves the packet as it was.
    for (int i = 8; i < 12; ++i) copy[i] = 0;
    std::uint32_t crc = SctpFragmentGate::crc32c(copy.data(), copy.size());
    *checksumOk = std::uint8_t(crc) == p[8] && std::uint8_t(crc >> 8) == p[9] &&
                  std::uint8_t(crc >> 16) == p[10] && std::uint8_t(crc >> 24) == p[11];
  }
  return out;
}

TEST(SctpFragmentGate, Crc32cMatchesTheKnownCheckValue) {
  const std::string text = "123456789";
  EXPECT_EQ(SctpFragmentGate::crc32c(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
            0xE3069283u);
}

// Each case feeds packets in order; `expect` is, per packet, what reaches usrsctp: the TSNs
// of its DATA chunks, or nullopt for a packet passed unchanged. An empty list means dropped.
struct Step {
  std::vector<ChunkSpec> chunks;
  std::optional<std::vector<std::uint32_t>> expect;
};
struct Case {
  const char* name;
  std::vector<Step> steps;
  std::uint64_t discarded = 0;
  std::optional<std::uint32_t> cumulativeAck = std::nullopt;
};

class Flows : public ::testing::TestWithParam<Case> {};

TEST_P(Flows, OnlyCompleteUnorderedMessagesReachTheStack) {
  const Case& c = GetParam();
  SctpFragmentGate gate;
  gate.setPartialUnorderedStreams({kGated});
  if (c.cumulativeAck) gate.noteCumulativeAck(*c.cumulativeAck);
  int index = 0;
  for (auto& step : c.steps) {
    SCOPED_TRACE("packet " + std::to_string(++index));
    Bytes in = packet(step.chunks), out;
    Verdict verdict = gate.filter(in.data(), in.size(), out);
    if (!step.expect) {
      EXPECT_EQ(verdict, Verdict::pass);
    } else if (step.expect->empty()) {
      EXPECT_EQ(verdict, Verdict::drop);
    } else {
      ASSERT_EQ(verdict, Verdict::replaced);
      bool checksumOk = false;
      EXPECT_EQ(tsns(out, &checksumOk), *step.expect);
      EXPECT_TRUE(checksumOk);
    }
  }
  EXPECT_EQ(gate.discardedFragments(), c.discarded);
}

using List = std::vector<std::uint32_t>;
// In the split message case, packet one carries TSN 10 whole and 11 as a beginning, so only 10
// goes on; packet two brings out the held 11 ahead of 12, 13 and 14. The number after the steps
// counts discarded fragments: a lost TSN 11 costs both the beginning 10 and the end 12, hence 2. A
// last number is the cumulative TSN ack: a message 4090 past it is kept back, one 100 past it goes
// on.
INSTANTIATE_TEST_SUITE_P(
    SctpFragmentGate, Flows,
    ::testing::Values(
        Case{"complete messages pass",
             {{{{0, 10, kGated, U | B | E}, {0, 11, kGated, U | B | E}}, std::nullopt}}},
        Case{"ordered and ungated fragments pass",
             {{{{0, 10, 1, B}, {0, 11, 7, U | B}}, std::nullopt}, {{{0, 12, 7, U | E}}, std::nullopt}}},
        Case{"a message split over two packets arrives whole with the second",
             {{{{0, 10, kGated, U | B | E}, {0, 11, kGated, U | B}}, List{10}},
              {{{0, 12, kGated, U}, {0, 13, kGated, U | E}, {0, 14, kGated, U | B | E}},
               List{11, 12, 13, 14}}}},
        Case{"a longer message goes on fragment by fragment once begun",
             {{{{0, 10, kGated, U | B}}, List{}},
              {{{0, 11, kGated, U}}, List{10, 11}},
              {{{0, 12, kGated, U}}, std::nullopt},
              {{{0, 13, kGated, U | E}}, std::nullopt}}},
        Case{"a first fragment too large to hold goes on as it comes",
             {{{{0, 10, kGated, U | B, std::string(1000, 'x')}}, std::nullopt},
              {{{0, 11, kGated, U, std::string(1000, 'x')}}, std::nullopt},
              {{{0, 12, kGated, U | E}}, std::nullopt}}},
        Case{"a message held alone in a packet drops the packet",
             {{{{0, 10, kGated, U | B}}, List{}}, {{{0, 11, kGated, U | E}}, List{10, 11}}}},
        Case{"a lost middle discards the beginning and the orphaned end",
             {{{{0, 10, kGated, U | B}}, List{}},
              {{{0, 12, kGated, U | E}, {0, 13, kGated, U | B | E}}, List{13}}},
             2},
        Case{"an end without its beginning never reaches the stack",
             {{{{0, 20, kGated, U | E}, {0, 21, kGated, U | B | E}}, List{21}}},
             1},
        Case{"a forward TSN past the held message abandons it",
             {{{{0, 10, kGated, U | B}}, List{}},
              {{{192, 11}}, std::nullopt},
              {{{0, 12, kGated, U | B | E}}, std::nullopt}},
             1},
        Case{"a message ending beyond the stack's TSN map is kept from it",
             {{{{0, 1000 + 4090, kGated, U | B}}, List{}}, {{{0, 1000 + 4091, kGated, U | E}}, List{}}},
             2,
             1000},
        Case{"a message well inside the TSN map passes",
             {{{{0, 1000 + 100, kGated, U | B}}, List{}},
              {{{0, 1000 + 101, kGated, U | E}}, List{1100, 1101}}},
             0,
             1000}),
    [](const auto& info) {
      std::string name = info.param.name;
      // GoogleTest accepts only letters, digits and underscores in a parameter name, so spaces and
      // apostrophes are replaced; the cast keeps isalnum defined for negative char values.
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// The viewer's channel-open message on a stream (ordered, as the browser sends it).
ChunkSpec channelOpen(std::uint32_t tsn, std::uint16_t stream, std::uint8_t channelType) {
  // The ten zero bytes are built by count, since a literal containing them would end at its first
  // zero. PPID 50 marks a channel control message, and the channel type is its second payload
  // byte.
  return {0, tsn, stream, B | E, std::string("\x03") + char(channelType) + std::string(10, '\0') + "kv", 50};
}

// A flood can follow the open before the connection has learnt of the channel: the gate
// takes the stream from the open itself, for unordered partially reliable channels only.
TEST(SctpFragmentGate, GatesAStreamFromTheViewersOpenOfIt) {
  // This stream is never given to setPartialUnorderedStreams, so any gating seen here comes from
  // the open alone.
  constexpr std::uint16_t kOpened = 9;
  struct OpenCase {
    const char* name;
    std::vector<std::uint8_t> opens;  // channel types opened on the stream, in order
    bool gated;
  };
  const std::vector<OpenCase> cases = {
      {"unordered, limited retransmissions", {0x81}, true},
      {"unordered, limited lifetime", {0x82}, true},
      {"unordered and reliable", {0x80}, false},
      {"ordered and reliable", {0x00}, false},
      {"ordered, limited retransmissions", {0x01}, false},
      {"reused by a reliable channel", {0x81, 0x00}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SctpFragmentGate gate;
    Bytes out;
    // Runs on through the opens so that the data follows without a gap: two opens take 10 and 11,
    // and the messages start at 12.
    std::uint32_t tsn = 10;
    for (std::uint8_t type : c.opens) {
      Bytes open = packet({channelOpen(tsn++, kOpened, type)});
      EXPECT_EQ(gate.filter(open.data(), open.size(), out), Verdict::pass);
    }
    // A message whole in the packet, and the beginning of the next one that ends in the
    // following packet.
    Bytes first = packet({{0, tsn, kOpened, U | B | E}, {0, tsn + 1, kOpened, U | B}});
    Bytes second = packet({{0, tsn + 2, kOpened, U | E}});
    if (!c.gated) {
      EXPECT_EQ(gate.filter(first.data(), first.size(), out), Verdict::pass);
      EXPECT_EQ(gate.filter(second.data(), second.size(), out), Verdict::pass);
      continue;
    }
    ASSERT_EQ(gate.filter(first.data(), first.size(), out), Verdict::replaced);
    EXPECT_EQ(tsns(out), (std::vector<std::uint32_t>{tsn}));
    ASSERT_EQ(gate.filter(second.data(), second.size(), out), Verdict::replaced);
    EXPECT_EQ(tsns(out), (std::vector<std::uint32_t>{tsn + 1, tsn + 2}));
  }
}

TEST(SctpFragmentGate, APacketWhoseChecksumDoesNotHoldTurnsTheGateOff) {
  SctpFragmentGate gate;
  gate.setPartialUnorderedStreams({kGated});
  Bytes in = packet({{0, 10, kGated, U | B}}), out;
  // Changing one checksum byte leaves the chunks intact, so the checksum alone decides the
  // verdict; the same lone beginning is dropped when the checksum holds.
  in[8] ^= 0xFF;
  EXPECT_EQ(gate.filter(in.data(), in.size(), out), Verdict::pass);
  // This packet is valid, yet its lone beginning passes as well: the gate stays off after one
  // mismatch.
  Bytes next = packet({{0, 20, kGated, U | B}});
  EXPECT_EQ(gate.filter(next.data(), next.size(), out), Verdict::pass);
}

TEST(SctpFragmentGate, TheAcknowledgementComesFromOurOwnSacks) {
  SctpFragmentGate gate;
  gate.setPartialUnorderedStreams({kGated});
  Bytes sack;
  put16(sack, 5000);
  put16(sack, 5000);
  put32(sack, 1);
  put32(sack, 0);
  sack.push_back(3);
  sack.push_back(0);
  // Sixteen bytes: chunk header, cumulative TSN, receive window, and two zero counts for gap
  // blocks and duplicates.
  put16(sack, 16);
  put32(sack, 5000);  // cumulative TSN ack
  put32(sack, 1 << 20);
  put16(sack, 0);
  put16(sack, 0);
  gate.observeOutgoing(sack.data(), sack.size());
  Bytes out;
  // The fragments lie 4095 and 4096 past the acknowledged 5000. The end of the message is out of
  // reach, so both are discarded, the beginning included.
  Bytes first = packet({{0, 5000 + 4095, kGated, U | B}}), second = packet({{0, 5000 + 4096, kGated, U | E}});
  gate.filter(first.data(), first.size(), out);
  EXPECT_EQ(gate.filter(second.data(), second.size(), out), Verdict::drop);
  EXPECT_EQ(gate.discardedFragments(), 2u);
}

}  // namespace
}  // namespace vorlan::rtc

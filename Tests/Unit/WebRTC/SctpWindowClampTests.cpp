#include "WebRTC/GStreamer/SctpWindowClamp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WebRTC/GStreamer/SctpFragmentGate.h"
#include "SctpTestBytes.h"

namespace vorlan::rtc {
namespace {

using sctptest::Bytes;
using sctptest::put16;
using sctptest::put32;

std::uint32_t be32(const Bytes& b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 |
         b[at + 3];
}

enum class Order { little, big, broken };

struct Chunk {
  std::uint8_t type;          // 0 DATA, 1 INIT, 3 SACK
  std::uint32_t window;       // a_rwnd of INIT and SACK
  std::uint16_t gapEnd = 0;   // SACK: one gap block up to this offset past its cumulative TSN
  std::uint16_t payload = 5;  // DATA: its payload bytes
};

// One SCTP packet of the chunks given, its checksum stored in `order`.
Bytes packet(const std::vector<Chunk>& chunks, Order order) {
  Bytes b;
  put16(b, 5000);
  put16(b, 5000);
  put32(b, 0x01020304);
  put32(b, 0);
  for (const auto& c : chunks) {
    b.push_back(c.type);
    b.push_back(c.type == 0 ? 0x03 : 0);
    if (c.type == 0) {  // DATA of `payload` bytes, padded
      put16(b, std::uint16_t(16 + c.payload));
      put32(b, 77), put16(b, 1), put16(b, 0), put32(b, 53);
      for (std::uint16_t i = 0; i < c.payload; ++i) b.push_back(std::uint8_t("hello"[i % 5]));
      b.resize((b.size() + 3) & ~std::size_t(3), 0);
    } else if (c.type == 1) {  // INIT without parameters
      put16(b, 20);
      put32(b, 0xAABBCCDD), put32(b, c.window), put16(b, 1024), put16(b, 1024), put32(b, 9);
    } else if (c.gapEnd == 0) {  // SACK without gap blocks
      put16(b, 16);
      put32(b, 76), put32(b, c.window), put16(b, 0), put16(b, 0);
    } else {  // SACK with one gap block: TSN 77 missing, 78 up to 76 + gapEnd received
      put16(b, 20);
      put32(b, 76), put32(b, c.window), put16(b, 1), put16(b, 0);
      put16(b, 2), put16(b, c.gapEnd);
    }
  }
  const std::uint32_t crc = SctpFragmentGate::crc32c(b.data(), b.size());
  for (int i = 0; i < 4; ++i)
    b[8 + i] = order == Order::little ? std::uint8_t(crc >> (8 * i)) : std::uint8_t(crc >> (24 - 8 * i));
  if (order == Order::broken) b[8] ^= 0x5A;
  return b;
}

// Whether the stored checksum matches the packet in `order`.
bool checksumHolds(Bytes p, Order order) {
  const Bytes stored(p.begin() + 8, p.begin() + 12);
  for (int i = 8; i < 12; ++i) p[i] = 0;
  const std::uint32_t crc = SctpFragmentGate::crc32c(p.data(), p.size());
  for (int i = 0; i < 4; ++i)
    if (stored[i] !=
        (order == Order::little ? std::uint8_t(crc >> (8 * i)) : std::uint8_t(crc >> (24 - 8 * i))))
      return false;
  return true;
}

struct Case {
  const char* name;
  std::vector<Chunk> chunks;
  Order order;
  bool rewritten;
};

TEST(SctpWindowClamp, CapsTheAdvertisedWindowAndKeepsThePacketValid) {
  constexpr std::uint32_t kBig = 1'048'576, kSmall = 200'000;
  const std::vector<Case> cases = {
      {"SACK above the cap, checksum as usrsctp stores it", {{3, kBig}}, Order::little, true},
      {"SACK above the cap, checksum in network order", {{3, kBig}}, Order::big, true},
      {"SACK at the cap", {{3, SctpWindowClamp::kMaxWindow}}, Order::little, false},
      {"SACK below the cap", {{3, kSmall}}, Order::little, false},
      {"INIT above the cap", {{1, kBig}}, Order::little, true},
      {"DATA bundled before a SACK above the cap", {{0, 0}, {3, kBig}}, Order::little, true},
      {"DATA only", {{0, 0}}, Order::little, false},
      {"checksum that does not check out", {{3, kBig}}, Order::broken, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SctpWindowClamp clamp;
    const Bytes before = packet(c.chunks, c.order);
    Bytes p = before;
    EXPECT_EQ(clamp.clamp(p.data(), p.size()), c.rewritten);
    EXPECT_EQ(clamp.clamped(), c.rewritten ? 1u : 0u);
    if (!c.rewritten) {
      EXPECT_EQ(p, before);
      continue;
    }
    EXPECT_TRUE(checksumHolds(p, c.order));
    // Only the window fields changed, each to the cap.
    std::size_t offset = 12;
    for (const auto& chunk : c.chunks) {
      const std::size_t length = (std::size_t(p[offset + 2]) << 8 | p[offset + 3]);
      if (chunk.type == 0) {
        EXPECT_TRUE(std::equal(p.begin() + offset, p.begin() + offset + length, before.begin() + offset));
      } else {
        EXPECT_EQ(be32(p, offset + 8), SctpWindowClamp::kMaxWindow);
      }
      offset += (length + 3) & ~std::size_t(3);
    }
  }
}

// The viewer's chunks as usrsctp takes them: the window a SACK advertises must not let the
// browser send past the 4096 TSNs usrsctp's map holds beyond the cumulative acknowledgement,
// or those chunks are dropped unseen.
TEST(SctpWindowClamp, KeepsTheBrowsersFlightWithinUsrsctpsTsnMap) {
  constexpr std::uint32_t kBig = 1'048'576;
  struct MapCase {
    const char* name;
    std::vector<std::uint16_t> chunkSizes;  // payloads of the viewer's packets seen, one chunk each
    std::uint16_t gapEnd;                   // how far past the acknowledgement the SACK reports
    std::uint32_t window;                   // what the SACK then advertises
  };
  constexpr std::uint32_t kRoom = SctpWindowClamp::kTsnRoom;
  const std::vector<MapCase> cases = {
      {"no DATA seen yet", {}, 0, SctpWindowClamp::kMaxWindow},
      {"full-size chunks of an upload, little outstanding", {1160, 1160}, 40, SctpWindowClamp::kMaxWindow},
      {"a flood of 42-byte messages", {42, 42}, 0, kRoom * 42},
      {"a flood of 42-byte messages behind a loss", {42}, 700, (kRoom - 700) * 42},
      {"as far past the acknowledgement as the window may reach", {42}, kRoom, 0},
      {"the map is full", {42}, 4090, 0},
      {"an upload's odd small fragment", {1160, 1160, 12}, 0, SctpWindowClamp::kMaxWindow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SctpWindowClamp clamp;
    for (std::uint16_t size : c.chunkSizes) {
      Bytes data = packet({{0, 0, 0, size}}, Order::little);
      clamp.observeIncoming(data.data(), data.size());
    }
    Bytes sack = packet({{3, kBig, c.gapEnd}}, Order::little);
    ASSERT_TRUE(clamp.clamp(sack.data(), sack.size()));
    EXPECT_TRUE(checksumHolds(sack, Order::little));
    EXPECT_EQ(be32(sack, 12 + 8), c.window);
    EXPECT_EQ(be32(sack, 12 + 4), 76u) << "the acknowledgement itself is left as it was";
  }

  // A flood of 42-byte messages right after an upload: within a few packets of 25 chunks the
  // window no longer lets the browser past the map (before, it was let have 384 KiB: over
  // 9,000 such chunks).
  SctpWindowClamp clamp;
  Bytes upload = packet({{0, 0, 0, 1160}}, Order::little);
  clamp.observeIncoming(upload.data(), upload.size());
  const Bytes flood = packet(std::vector<Chunk>(25, {0, 0, 0, 42}), Order::little);
  for (int i = 0; i < 8; ++i) clamp.observeIncoming(flood.data(), flood.size());
  Bytes sack = packet({{3, kBig}}, Order::little);
  ASSERT_TRUE(clamp.clamp(sack.data(), sack.size()));
  EXPECT_LE(be32(sack, 12 + 8) / 42, 4096u - 64u);
  // A SACK already below what the map takes is left alone.
  Bytes small = packet({{3, 1000}}, Order::little);
  const Bytes before = small;
  EXPECT_FALSE(clamp.clamp(small.data(), small.size()));
  EXPECT_EQ(small, before);
}

TEST(SctpWindowClamp, LeavesMalformedPacketsAlone) {
  SctpWindowClamp clamp;
  Bytes p = packet({{3, 1'048'576}}, Order::little);
  p[12 + 3] = 200;  // the SACK claims more bytes than the packet holds
  const Bytes before = p;
  EXPECT_FALSE(clamp.clamp(p.data(), p.size()));
  EXPECT_EQ(p, before);
  Bytes header(p.begin(), p.begin() + 12);
  EXPECT_FALSE(clamp.clamp(header.data(), header.size()));
}

}  // namespace
}  // namespace vorlan::rtc

/*
 * Feeds hand-made SCTP packets to SctpMessageBoundaries, which works out message lengths per
 * stream, and checks that SctpMessageJoiner uses those lengths to put pieces back together. The
 * tests look with next() and remove with take(); a stream yields lengths only once its opening
 * acknowledgement has been seen in time. Joiner tests share one boundaries object with the joiner,
 * observing packets on one side and handing over pieces on the other. Once the pieces stop
 * matching the lengths, the joiner is expected to pass everything on as it comes.
 */
#include "WebRTC/GStreamer/SctpMessageBoundaries.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>
#include "SctpTestBytes.h"

namespace vorlan::rtc {
namespace {

using sctptest::Bytes;
using sctptest::put16;
using sctptest::put32;
constexpr std::uint8_t B = 0x02, E = 0x01, U = 0x04;
// Payload protocol identifiers. A kControl message takes its SSN but yields no length, and a
// kEmptyBinary message carries one filler byte yet counts as length 0.
constexpr std::uint32_t kText = 51, kBinary = 53, kControl = 50, kEmptyBinary = 57;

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
  // The checksum stays zero in these packets: the lengths are expected without a valid one.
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
std::vector<Chunk> message(std::uint32_t tsn, std::uint16_t stream, std::uint16_t ssn, std::size_t total,
                           std::size_t each) {
  std::vector<Chunk> out;
  for (std::size_t sent = 0; sent < total; sent += each) {
    std::size_t size = std::min(each, total - sent);
    // The first chunk gets B and the one reaching the total gets E: 3000 bytes by 1000 give B, 0,
    // E, while 900 bytes give one chunk with B | E. A total of 0 gives no chunk at all.
    std::uint8_t flags = (sent == 0 ? B : 0) | (sent + size == total ? E : 0);
    out.push_back({tsn++, stream, ssn, flags, size});
  }
  return out;
}

// The same message sent unordered.
std::vector<Chunk> unordered(std::vector<Chunk> chunks) {
  for (auto& c : chunks) c.flags |= U;
  return chunks;
}

// The acknowledgement of a channel's open, the first message on each stream.
Chunk ack(std::uint32_t tsn, std::uint16_t stream) { return {tsn, stream, 0, B | E, 1, kControl}; }

using Next = SctpMessageBoundaries::Next;
using Kind = Next::Kind;

std::vector<std::size_t> drain(SctpMessageBoundaries& boundaries, std::uint16_t stream) {
  std::vector<std::size_t> lengths;
  // next() only looks, so take() is needed to move on. The loop ends on an arriving message as
  // well as on an untracked stream, which makes an empty result ambiguous.
  for (auto next = boundaries.next(stream); next.kind == Kind::whole; next = boundaries.next(stream)) {
    lengths.push_back(next.bytes);
    boundaries.take(stream);
  }
  return lengths;
}

void observe(SctpMessageBoundaries& boundaries, const std::vector<Packet>& packets) {
  for (const auto& packet : packets) {
    Bytes bytes = encode(packet);
    boundaries.observe(bytes.data(), bytes.size());
  }
}

struct Case {
  std::string name;
  std::vector<Packet> packets;
  // Whole messages per stream, in order; nullopt: the stream is not tracked.
  std::map<std::uint16_t, std::optional<std::vector<std::size_t>>> expected;
};

// Puts each chunk in a packet of its own, so a test can lose, repeat or reorder chunks one at a
// time.
std::vector<Packet> each(const std::vector<Chunk>& chunks) {
  std::vector<Packet> packets;
  for (const auto& c : chunks) packets.push_back({c});
  return packets;
}

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back({"single-chunk messages, several in one packet",
                 {{ack(1, 1)}, {{2, 1, 1, B | E, 10, kText}, {3, 1, 2, B | E, 20}}, {{4, 1, 3, B | E, 30}}},
                 {{1, {{10, 20, 30}}}}});

  auto big = message(2, 1, 1, 65560, 1200);  // 55 chunks, the last one 760 bytes
  auto bigPackets = each(big);
  // The acknowledgement has to come first, at TSN 1 and SSN 0, or the stream would not be tracked.
  bigPackets.insert(bigPackets.begin(), Packet{ack(1, 1)});
  out.push_back({"a message in many chunks", bigPackets, {{1, {{65560}}}}});

  auto large = message(2, 1, 1, 262144, 1188);
  auto largePackets = each(large);
  largePackets.insert(largePackets.begin(), Packet{ack(1, 1)});
  // 262144 bytes in chunks of 1188 make 221 chunks, TSN 2 to 222, so the next message gets TSN
  // 223.
  largePackets.push_back({{Chunk{2 + std::uint32_t(large.size()), 1, 2, B | E, 7}}});
  out.push_back({"a message past the advertised size is still measured", largePackets, {{1, {{262144, 7}}}}});

  auto three = message(2, 1, 1, 3000, 1000);
  // The last packet repeats the opening with its old TSN 1. It must count as a retransmission, not
  // as a new opening, which would clear the lengths 3000 and 40.
  out.push_back({"retransmitted chunks count once, also after the message is whole",
                 {{ack(1, 1)},
                  {three[0]},
                  {three[1]},
                  {three[1]},
                  {three[2]},
                  {three[0], three[2]},
                  {{5, 1, 2, B | E, 40}},
                  {{5, 1, 2, B | E, 40}},
                  {ack(1, 1)}},
                 {{1, {{3000, 40}}}}});

  out.push_back(
      {"chunks arriving out of order", {{ack(1, 1)}, {three[2]}, {three[0]}, {three[1]}}, {{1, {{3000}}}}});

  // Without I-DATA a message's chunks take consecutive TSNs; streams interleave between
  // messages, and packets arrive in any order.
  auto a = message(3, 1, 1, 2500, 1000);  // TSN 3..5
  auto b = message(6, 3, 1, 1500, 1000);  // TSN 6..7
  auto c = message(8, 1, 2, 900, 1000);   // TSN 8
  // Message c is whole before a is, but shares stream 1 with it and waits its turn; b on stream 3
  // depends on neither.
  out.push_back({"interleaved streams",
                 {{ack(1, 1), ack(2, 3)}, {a[0], b[1]}, {b[0], c[0]}, {a[1]}, {a[2]}},
                 {{1, {{2500, 900}}}, {3, {{1500}}}}});

  out.push_back({"a gap keeps the message and the ones after it waiting",
                 {{ack(1, 1)}, {three[0]}, {three[2]}, {{5, 1, 2, B | E, 40}}},
                 {{1, {{}}}}});

  out.push_back({"control messages are skipped, an empty message has length 0",
                 {{ack(1, 1)}, {{2, 1, 1, B | E, 1, kEmptyBinary}}, {{3, 1, 2, B | E, 5}}},
                 {{1, {{0, 5}}}}});

  // The probe was attached after the stream opened: what it sees first is a later message,
  // and the lengths would not be in step with what the channel is handed.
  out.push_back({"a stream first seen after its opening is not tracked",
                 {{{2, 1, 5, B | E, 161, kText}}, {{3, 1, 6, B | E, 28, kText}}, {ack(4, 3)}},
                 {{1, std::nullopt}, {3, {{}}}}});
  // The opening's TSN 2 lies before the TSN 3 already seen, so it comes too late to count. In the
  // next case the opening has TSN 9, after the data, and starts the stream afresh.
  out.push_back({"an opening that arrives after later messages does not start the stream",
                 {{{3, 1, 1, B | E, 10}}, {ack(2, 1)}, {{4, 1, 2, B | E, 20}}},
                 {{1, std::nullopt}}});
  out.push_back({"a stream opened anew after it was seen late is tracked from there",
                 {{{3, 1, 4, B | E, 10}}, {ack(9, 1)}, {{10, 1, 1, B | E, 30}}},
                 {{1, {{30}}}}});

  // Unordered: in the order they become whole, or once usrsctp holds enough of one to begin
  // handing it over in pieces.
  auto ua = unordered(message(2, 1, 0, 2500, 1000));  // TSN 2..4
  Chunk ub{5, 1, 0, U | B | E, 30};
  // The short message at TSN 5 is whole while TSN 3 and 4 are outstanding, so 30 comes ahead of
  // 2500. Its repeat at the end adds nothing.
  out.push_back({"unordered messages in the order they become whole",
                 {{ack(1, 1)}, {ua[0]}, {ub}, {ua[2]}, {ua[1]}, {ub}},
                 {{1, {{30, 2500}}}}});
  auto uf = unordered(message(2, 1, 0, 65560, 1024));  // TSN 2..66: 64 chunks, then 24 bytes
  std::vector<Packet> ufPackets{{ack(1, 1)}};
  // Sends 64 chunks, 65536 bytes, and keeps back the last 24. That is enough for the hand-over to
  // begin, so this message stays ahead of the short one that becomes whole first.
  for (std::size_t i = 0; i + 1 < uf.size(); ++i) ufPackets.push_back({uf[i]});
  ufPackets.push_back({{67, 1, 0, U | B | E, 30}});
  ufPackets.push_back({uf.back()});
  out.push_back(
      {"an unordered message usrsctp begins to hand over keeps its place", ufPackets, {{1, {{65560, 30}}}}});
  // The browser acknowledges the open of an unordered channel unordered.
  out.push_back({"an unordered channel opened by an unordered acknowledgement",
                 {{{1, 2, 0, U | B | E, 1, kControl}}, {{2, 2, 0, U | B | E, 40}}},
                 {{2, {{40}}}}});
  out.push_back({"a chunk of an unordered message already whole counts once",
                 {{ack(1, 1)}, {ua[0], ua[1], ua[2]}, {ua[1]}, {ua[0], ua[1], ua[2]}},
                 {{1, {{2500}}}}});

  return out;
}

TEST(SctpMessageBoundaries, AnUnorderedMessageBeingHandedOverIsArrivingUntilWhole) {
  SctpMessageBoundaries boundaries;
  auto uf = unordered(message(2, 1, 0, 65560, 1024));
  observe(boundaries, {{ack(1, 1)}});
  // 63 chunks are 64512 bytes, one chunk short of the 65536 at which the message begins to be
  // handed over.
  observe(boundaries, each(std::vector<Chunk>(uf.begin(), uf.begin() + 63)));
  EXPECT_EQ(boundaries.next(1), (Next{Kind::arriving, 0}));  // not begun: nothing handed over yet
  observe(boundaries, {{uf[63]}});
  EXPECT_EQ(boundaries.next(1), (Next{Kind::arriving, 65536}));
  observe(boundaries, {{uf[64]}});
  EXPECT_EQ(boundaries.next(1), (Next{Kind::whole, 65560}));
}

TEST(SctpMessageBoundaries, AbandonedUnorderedMessagesAreDropped) {
  SctpMessageBoundaries boundaries;
  auto ua = unordered(message(2, 1, 0, 2500, 1000));   // TSN 2..4, the last never comes in time
  auto uf = unordered(message(5, 1, 0, 65560, 1024));  // TSN 5..69, begun but its end abandoned
  observe(boundaries, {{ack(1, 1)}, {ua[0]}, {ua[1]}});
  observe(boundaries, each(std::vector<Chunk>(uf.begin(), uf.end() - 1)));
  // Names stream 7, not 1: for unordered messages the TSN alone tells what is abandoned.
  // Everything up to 69 is given up, so TSN 4 arriving late must not complete the first message.
  Bytes skip = forwardTsn(69, 7, 0);
  boundaries.observe(skip.data(), skip.size());
  observe(boundaries, {{ua[2]}, {{70, 1, 0, U | B | E, 30}}});
  // The message that had begun ends at the 65536 bytes already handed over; the one that had not
  // begun leaves no length.
  EXPECT_EQ(drain(boundaries, 1), (std::vector<std::size_t>{65536, 30}));
}

TEST(SctpMessageBoundaries, LearnsWholeMessagesPerStream) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    SctpMessageBoundaries boundaries;
    observe(boundaries, c.packets);
    for (const auto& [stream, lengths] : c.expected) {
      SCOPED_TRACE("stream " + std::to_string(stream));
      if (!lengths) {
        EXPECT_EQ(boundaries.next(stream), Next{});
        continue;
      }
      // An empty drain would also fit an untracked stream, so tracking is checked on its own
      // first.
      EXPECT_NE(boundaries.next(stream).kind, Kind::untracked);
      EXPECT_EQ(drain(boundaries, stream), *lengths);
    }
  }
}

// SSNs wrap after 65,535: bursts of small messages get there, while the channel takes the
// lengths as it goes.
TEST(SctpMessageBoundaries, SsnsWrapPast65535) {
  SctpMessageBoundaries boundaries;
  observe(boundaries, {{ack(1, 1)}});
  std::vector<std::size_t> expected, got;
  for (std::uint32_t i = 1; i < 140000; ++i) {
    // The SSN wraps to 0 at i = 65536 and again at 131072. These chunks are data, so an SSN of 0
    // is not an opening here. Sizes repeat every 7 messages and 65536 leaves 2 when divided by 7,
    // so mixing up messages one wrap apart would show as a wrong length.
    observe(boundaries, {{{1 + i, 1, std::uint16_t(i), B | E, 1 + i % 7}}});
    expected.push_back(1 + i % 7);
    if (i % 1000 == 0) {
      auto some = drain(boundaries, 1);
      got.insert(got.end(), some.begin(), some.end());
    }
  }
  auto rest = drain(boundaries, 1);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, expected);
}

TEST(SctpMessageBoundaries, AFilledGapReleasesTheWaitingMessagesInOrder) {
  SctpMessageBoundaries boundaries;
  auto three = message(2, 1, 1, 3000, 1000);
  for (const auto& packet :
       std::vector<Packet>{{ack(1, 1)}, {three[0]}, {three[2]}, {{5, 1, 2, B | E, 40}}}) {
    Bytes bytes = encode(packet);
    boundaries.observe(bytes.data(), bytes.size());
  }
  EXPECT_EQ(boundaries.next(1), (Next{Kind::arriving, 1000}));  // the first chunk, up to the gap
  Bytes late = encode({three[1]});
  boundaries.observe(late.data(), late.size());
  EXPECT_EQ(drain(boundaries, 1), (std::vector<std::size_t>{3000, 40}));
}

TEST(SctpMessageBoundaries, AStreamOpenedAnewStartsAgainAtSsnZero) {
  SctpMessageBoundaries boundaries;
  // What the stream held before (a whole message not taken, one still arriving) goes with it.
  for (const auto& packet : std::vector<Packet>{
           {ack(1, 1)}, {{2, 1, 1, B | E, 10}}, {{3, 1, 2, B, 20}}, {ack(4, 1)}, {{5, 1, 1, B | E, 30}}}) {
    Bytes bytes = encode(packet);
    boundaries.observe(bytes.data(), bytes.size());
  }
  // The opening at TSN 4 is new, unlike a retransmitted one, so the earlier 10 and the unfinished
  // SSN 2 are gone and SSN 1 is expected again.
  EXPECT_EQ(drain(boundaries, 1), (std::vector<std::size_t>{30}));
}

TEST(SctpMessageBoundaries, AnAbandonedMessageIsSkipped) {
  SctpMessageBoundaries boundaries;
  auto three = message(2, 1, 1, 3000, 1000);
  for (const auto& packet : std::vector<Packet>{{ack(1, 1)}, {three[0]}, {{5, 1, 2, B | E, 40}}}) {
    Bytes bytes = encode(packet);
    boundaries.observe(bytes.data(), bytes.size());
  }
  EXPECT_EQ(boundaries.next(1).kind, Kind::arriving);
  // Gives up the TSNs to 4 and SSN 1 on stream 1, which lets the whole message at SSN 2 out from
  // behind it.
  Bytes skip = forwardTsn(4, 1, 1);
  boundaries.observe(skip.data(), skip.size());
  EXPECT_EQ(drain(boundaries, 1), (std::vector<std::size_t>{40}));
}

TEST(SctpMessageBoundaries, UnorderedAndUnseenStreamsAreNotTracked) {
  SctpMessageBoundaries boundaries;
  Bytes bytes = encode({{1, 2, 0, U | B | E, 10}});
  boundaries.observe(bytes.data(), bytes.size());
  EXPECT_EQ(boundaries.next(2), Next{});
  EXPECT_EQ(boundaries.next(7), Next{});
}

TEST(SctpMessageBoundaries, MalformedPacketsChangeNothing) {
  SctpMessageBoundaries boundaries;
  Bytes good = encode({ack(1, 1), {2, 1, 1, B | E, 10}});
  // The cuts leave nothing, a common header one byte short, half of the first chunk header, and,
  // at 30, the complete 17-byte opening without its padding or the second chunk.
  for (std::size_t cut : {std::size_t(0), std::size_t(11), std::size_t(14), std::size_t(30)}) {
    Bytes shortened(good.begin(), good.begin() + cut);
    boundaries.observe(shortened.data(), shortened.size());
  }
  Bytes wrongLength = good;
  wrongLength[12 + 2] = 0xff;  // the first chunk's length reaches past the packet
  boundaries.observe(wrongLength.data(), wrongLength.size());
  // Asks only that nothing is whole, not that the stream is untracked, since the cut at 30 still
  // contained the full opening.
  EXPECT_NE(boundaries.next(1).kind, Kind::whole);
  boundaries.observe(good.data(), good.size());
  EXPECT_EQ(drain(boundaries, 1), (std::vector<std::size_t>{10}));
}

TEST(SctpMessageBoundaries, StopsTrackingWhenTooManyMessagesStayUnfinished) {
  SctpMessageBoundaries boundaries;
  Bytes opened = encode({ack(1, 1)});
  boundaries.observe(opened.data(), opened.size());
  for (std::uint32_t i = 0; i <= SctpMessageBoundaries::kMaxPendingChunks; ++i) {
    // Each chunk begins a message that never ends. SSNs start at 2 and stay below 30002, so SSN 1
    // remains missing, and the loop sends one chunk more than the limit to make the tracking stop.
    Bytes bytes = encode({{2 + i, 1, std::uint16_t(2 + i % 30000), B, 10}});
    boundaries.observe(bytes.data(), bytes.size());
  }
  EXPECT_EQ(boundaries.next(1), Next{});
}

// What the channel is handed and what it delivers: a step observes packets, or hands the
// joiner one piece of `piece` bytes and expects the messages (their sizes) it delivers then.
struct Step {
  std::vector<Packet> packets;
  Bytes raw;  // a packet already encoded
  // A size of 0 is a real hand-over of an empty message, so a step is told apart by whether it has
  // packets or raw bytes, not by this field.
  std::size_t piece = 0;
  std::vector<std::size_t> delivered;
};
Step see(std::vector<Packet> packets) { return {std::move(packets), {}, 0, {}}; }
Step see(Bytes raw) { return {{}, std::move(raw), 0, {}}; }
Step hand(std::size_t piece, std::vector<std::size_t> delivered) {
  return {{}, {}, piece, std::move(delivered)};
}

struct JoinCase {
  std::string name;
  std::vector<Step> steps;
  std::optional<std::uint16_t> stream = 1;
};

std::vector<Packet> packetsOf(const std::vector<Chunk>& chunks) { return each(chunks); }

std::vector<JoinCase> joinCases() {
  auto frame = message(2, 1, 1, 65560, 1024);  // a whole binary file frame: 64 chunks and 24 bytes
  auto frameHead = std::vector<Chunk>(frame.begin(), frame.end() - 1);
  auto frameTail = std::vector<Chunk>(frame.end() - 1, frame.end());
  auto seventy = message(2, 1, 1, 70000, 1200);
  // Longer than the 65560 the joiner is given as its limit: 84 chunks, TSN 2 to 85, which puts the
  // following message at TSN 86.
  auto tooLong = message(2, 1, 1, 100000, 1200);
  const std::uint32_t afterTooLong = 2 + std::uint32_t(tooLong.size());
  std::vector<JoinCase> out;
  out.push_back({"a message handed over in two pieces is joined",
                 {see({{ack(1, 1)}}), see(packetsOf(frame)), hand(65536, {}), hand(24, {65560})}});
  // When the first piece is handed over, 65536 bytes of the message have been seen but no end, so
  // the joiner must hold the piece until the length is known.
  out.push_back({"a piece handed over before the rest arrived waits for it",
                 {see({{ack(1, 1)}}), see(packetsOf(frameHead)), hand(65536, {}), see(packetsOf(frameTail)),
                  hand(24, {65560})}});
  out.push_back(
      {"short messages pass one by one",
       {see({{ack(1, 1)}, {{2, 1, 1, B | E, 10}, {3, 1, 2, B | E, 20}}}), hand(10, {10}), hand(20, {20})}});
  // Both ways have to work: here a piece of 5 skips the recorded length 0, and in the next case a
  // piece of 0 uses it up.
  out.push_back(
      {"an empty message webrtcbin did not hand over is skipped",
       {see({{ack(1, 1)}, {{2, 1, 1, B | E, 1, kEmptyBinary}}, {{3, 1, 2, B | E, 5}}}), hand(5, {5})}});
  out.push_back({"an empty message handed over as nothing is delivered",
                 {see({{ack(1, 1)}, {{2, 1, 1, B | E, 1, kEmptyBinary}}, {{3, 1, 2, B | E, 5}}}),
                  hand(0, {0}), hand(5, {5})}});
  // Both pieces, 65536 and 34464, are used up without delivery, so the joiner is still in step
  // when the 7 bytes come.
  out.push_back({"a message longer than accepted is refused, the next one passes",
                 {see({{ack(1, 1)}}), see(packetsOf(tooLong)), see({{{afterTooLong, 1, 2, B | E, 7}}}),
                  hand(65536, {}), hand(34464, {}), hand(7, {7})}});
  out.push_back({"an unordered message handed over in two pieces is joined",
                 {see({{unordered({ack(1, 1)})}}), see(packetsOf(unordered(frame))), hand(65536, {}),
                  hand(24, {65560})}});
  out.push_back({"a channel without a stream passes pieces as they come",
                 {see({{ack(1, 1)}}), see(packetsOf(frame)), hand(65536, {65536}), hand(24, {24})},
                 std::nullopt});
  // usrsctp ended a message it was handing over (abandoned): what was held is that message.
  auto begun = unordered(std::vector<Chunk>(frame.begin(), frame.end() - 1));
  // The abandonment cuts the message to the 65536 bytes held, and no further piece of it comes.
  // The next piece therefore brings out two messages.
  out.push_back({"what is held of an abandoned message passes on whole",
                 {see({{ack(1, 1)}}), see(packetsOf(begun)), hand(65536, {}), see(forwardTsn(66, 7, 0)),
                  see({{{67, 1, 0, U | B | E, 30}}}), hand(30, {65536, 30})}});
  // The bursts' fault: the probe saw the control stream only from its sixth message on, and
  // the channel held every request waiting for SSN 0.
  out.push_back({"a stream not seen from its opening passes pieces as they come",
                 {see({{{2, 1, 5, B | E, 161, kText}}}), hand(161, {161}),
                  see({{{3, 1, 6, B | E, 28, kText}}}), hand(28, {28})}});

  // Out of step: what is held passes on as it came, and so does everything after it.
  out.push_back({"a short piece where a longer message is expected",
                 {see({{ack(1, 1)}}), see(packetsOf(seventy)), hand(100, {100}), hand(70000, {70000})}});
  // 65536 + 65536 is past 65560, so the pieces cannot belong to one message: both come out
  // separately, and the later 10 passes unjoined too.
  out.push_back({"pieces that add up past the expected message",
                 {see({{ack(1, 1)}}), see(packetsOf(frame)), hand(65536, {}), hand(65536, {65536, 65536}),
                  hand(10, {10})}});
  // Only 1024 bytes had been seen when 65536 were handed over. Observing the rest afterwards does
  // not bring the joiner back in step.
  out.push_back(
      {"a piece longer than what was seen of its message",
       {see({{ack(1, 1)}}), see({{frame[0]}}), hand(65536, {65536}), see(packetsOf(frame)), hand(10, {10})}});
  out.push_back({"a piece with nothing seen of its message",
                 {see({{ack(1, 1)}}), hand(10, {10}), see({{{2, 1, 1, B | E, 20}}}), hand(20, {20})}});
  out.push_back({"a piece longer than the message expected",
                 {see({{ack(1, 1)}, {{2, 1, 1, B | E, 10}}}), hand(20, {20})}});
  return out;
}

TEST(SctpMessageJoiner, JoinsPiecesOnlyWhileInStepWithTheLengths) {
  for (const auto& c : joinCases()) {
    SCOPED_TRACE(c.name);
    auto boundaries = std::make_shared<SctpMessageBoundaries>();
    // A message of exactly 65560 bytes is still delivered; the limit refuses longer ones.
    SctpMessageJoiner joiner(boundaries, 65560, "kv.test");
    std::size_t number = 0;
    for (const auto& step : c.steps) {
      ++number;
      if (!step.packets.empty() || !step.raw.empty()) {
        observe(*boundaries, step.packets);
        // In a step that has packets, raw is empty and this observes zero bytes, which must change
        // nothing.
        boundaries->observe(step.raw.data(), step.raw.size());
        continue;
      }
      SCOPED_TRACE("step " + std::to_string(number));
      DataBuffer piece{std::vector<std::uint8_t>(step.piece, std::uint8_t(number)), true};
      std::vector<std::size_t> sizes;
      for (const auto& m : joiner.add(c.stream, std::move(piece))) sizes.push_back(m.data.size());
      EXPECT_EQ(sizes, step.delivered);
    }
  }
}

TEST(SctpMessageJoiner, JoinedPiecesKeepTheirBytesInOrder) {
  auto boundaries = std::make_shared<SctpMessageBoundaries>();
  observe(*boundaries, {{ack(1, 1)}});
  observe(*boundaries, each(message(2, 1, 1, 65560, 1200)));
  SctpMessageJoiner joiner(boundaries, 65560, "kv.test");
  std::vector<std::uint8_t> head(65536), tail(24);
  // The head repeats every 256 bytes and the tail counts up from 200, so swapped or misplaced
  // pieces would show. The observed packets hold only filler, so the joined bytes must come from
  // the pieces.
  for (std::size_t i = 0; i < head.size(); ++i) head[i] = std::uint8_t(i * 7);
  for (std::size_t i = 0; i < tail.size(); ++i) tail[i] = std::uint8_t(200 + i);
  EXPECT_TRUE(joiner.add(1, DataBuffer{head, true}).empty());
  auto out = joiner.add(1, DataBuffer{tail, true});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].isBinary);
  std::vector<std::uint8_t> expected = head;
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(out[0].data, expected);
}

}  // namespace
}  // namespace vorlan::rtc

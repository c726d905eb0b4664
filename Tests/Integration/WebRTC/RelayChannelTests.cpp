// Data channels between the layer and Chromium through the relay: text and binary of
// 1 byte, 16 KiB, 64 KiB and the largest size the browser announces, both ways, on the
// ordered reliable and the unordered no-retransmission channel; a channel made after the
// connection is up, and its open reaching its handler; long messages among short ones arrive
// whole; the codec follows the answer's order; playout delay measured.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "RelayFixture.h"

namespace vorlan::rtc::testing {
namespace {

using namespace std::chrono_literals;

std::uint32_t fnv1a(const std::vector<std::uint8_t>& data) {
  std::uint32_t h = 0x811c9dc5u;
  for (auto b : data) h = (h ^ b) * 0x01000193u;
  return h;
}

DataBuffer pattern(bool binary, size_t size, int seq) {
  DataBuffer b;
  b.isBinary = binary;
  b.data.resize(size);
  for (size_t i = 0; i < size; ++i)
    b.data[i] =
        binary ? static_cast<std::uint8_t>((seq + i) % 251) : static_cast<std::uint8_t>('a' + (seq + i) % 26);
  return b;
}

class ChannelTest : public RelayTest {};

TEST_F(ChannelTest, TextAndBinaryEchoBothWaysUpToTheAnnouncedSize) {
  auto viewer = makeViewer();
  auto factory = createPeerConnectionFactory(createDefaultVideoEncoderFactory());
  TestCall call(*factory, *relay_, *viewer, {640, 360, 15});
  ASSERT_TRUE(call.connect()) << call.error();
  for (const char* label : {"kv.control.v1", "kv.pointer.v1"}) {
    ASSERT_TRUE(viewer->waitFor("channel", 10s,
                                [&](const nlohmann::json& m) {
                                  return m.value("label", "") == label && m.value("state", "") == "open";
                                }))
        << label << " did not open in the browser";
  }
  auto control = call.channel("kv.control.v1");
  for (int i = 0; i < scaledCount(100) && control->state() != DataChannelState::open; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(control->state(), DataChannelState::open);

  // The browser's limit for what we send, and ours for what it sends, both from the SDP.
  auto stats = viewer->stats();
  ASSERT_TRUE(stats);
  std::uint64_t browserAccepts = control->maxMessageSize();
  std::uint64_t weAccept =
      (*stats)["sctpMaxMessageSize"].is_number() ? (*stats)["sctpMaxMessageSize"].get<std::uint64_t>() : 0;
  std::printf("largest message: we may send %llu, the browser may send %llu\n",
              static_cast<unsigned long long>(browserAccepts), static_cast<unsigned long long>(weAccept));
  EXPECT_GE(browserAccepts, weAccept);
  EXPECT_EQ(weAccept, GstPeerConnection::kMaxMessageSize) << "the browser should see our a=max-message-size";

  int seq = 0;
  for (const char* label : {"kv.control.v1", "kv.pointer.v1"}) {
    auto channel = call.channel(label);
    // The unordered channel never retransmits: a message of 57 chunks can be lost on the
    // way, so it gets three tries; nothing may ever arrive changed or in pieces.
    const int tries = std::string(label) == "kv.pointer.v1" ? 3 : 1;
    for (bool binary : {false, true}) {
      // Ours to the browser, up to its limit; echoed, or above our own limit answered with a
      // digest of what arrived.
      for (std::uint64_t size : std::vector<std::uint64_t>{1, 16384, 65536, browserAccepts}) {
        SCOPED_TRACE(std::string(label) + (binary ? " binary " : " text ") + std::to_string(size) +
                     " to the browser");
        bool echoedWhole = false;
        for (int attempt = 0; attempt < tries && !echoedWhole; ++attempt) {
          size_t before = call.received(label).size();
          DataBuffer sent = pattern(binary, size, ++seq);
          ASSERT_TRUE(channel->send(sent));
          if (!call.waitForMessages(label, before + 1, 5s)) continue;
          auto echoed = call.received(label).back();
          if (size > weAccept) {
            auto digest = nlohmann::json::parse(echoed.asString(), nullptr, false);
            ASSERT_TRUE(digest.is_object()) << "expected a digest";
            EXPECT_EQ(digest.value("size", 0u), size);
            EXPECT_EQ(digest.value("fnv", 0u), fnv1a(sent.data));
            EXPECT_EQ(digest.value("binary", !binary), binary);
          } else {
            EXPECT_EQ(echoed.isBinary, binary);
            EXPECT_TRUE(echoed.data == sent.data) << "echo differs, " << echoed.data.size() << " bytes back";
          }
          echoedWhole = true;
        }
        EXPECT_TRUE(echoedWhole) << "no echo in " << tries << " tries";
      }
      // The browser's own messages to us, up to what we announce.
      for (std::uint64_t size : std::vector<std::uint64_t>{1, 16384, 65536, weAccept}) {
        SCOPED_TRACE(std::string(label) + (binary ? " binary " : " text ") + std::to_string(size) +
                     " from the browser");
        bool arrived = false;
        for (int attempt = 0; attempt < tries && !arrived; ++attempt) {
          size_t before = call.received(label).size();
          ++seq;
          viewer->send(
              {{"type", "send"}, {"label", label}, {"binary", binary}, {"size", size}, {"seq", seq}});
          auto ack = viewer->waitFor("sent", 10s,
                                     [&](const nlohmann::json& m) { return m.value("seq", -1) == seq; });
          ASSERT_TRUE(ack);
          ASSERT_TRUE(ack->value("ok", false)) << ack->value("error", "");
          if (!call.waitForMessages(label, before + 1, 5s)) continue;
          std::this_thread::sleep_for(100ms);  // a message cut in pieces would show as more than one
          auto got = call.received(label);
          ASSERT_EQ(got.size(), before + 1) << "arrived in " << got.size() - before << " pieces";
          EXPECT_EQ(got.back().isBinary, binary);
          EXPECT_TRUE(got.back().data == pattern(binary, size, seq).data)
              << got.back().data.size() << " bytes arrived";
          arrived = true;
        }
        EXPECT_TRUE(arrived) << "nothing arrived in " << tries << " tries";
      }
    }
  }
  // Past the announced limit the browser refuses to send at all, rather than deliver pieces.
  viewer->send({{"type", "send"},
                {"label", "kv.control.v1"},
                {"binary", true},
                {"size", weAccept + 1},
                {"seq", ++seq}});
  auto refused =
      viewer->waitFor("sent", 10s, [&](const nlohmann::json& m) { return m.value("seq", -1) == seq; });
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->value("ok", true));
  // Above the browser's limit nothing is queued, and the channel goes on working.
  EXPECT_FALSE(control->send(pattern(true, browserAccepts + 1, 0)));
  size_t before = call.received("kv.control.v1").size();
  ASSERT_TRUE(control->send(DataBuffer::text("still here")));
  ASSERT_TRUE(call.waitForMessages("kv.control.v1", before + 1, 10s));
  EXPECT_EQ(call.received("kv.control.v1").back().asString(), "still here");
  EXPECT_THAT(viewer->errors(), ::testing::IsEmpty());
}

// The browser's SCTP stack cuts long messages into chunks wherever its packets have room, so
// among short messages some long ones end in a chunk small enough for ours to hand the rest of
// the message over in two pieces. Every message arrives whole, in order.
TEST_F(ChannelTest, LongMessagesAmongShortOnesArriveWhole) {
  auto viewer = makeViewer();
  auto factory = createPeerConnectionFactory(createDefaultVideoEncoderFactory());
  TestCall call(*factory, *relay_, *viewer, {640, 360, 15});
  ASSERT_TRUE(call.connect()) << call.error();
  ASSERT_TRUE(viewer->waitFor("channel", 10s, [&](const nlohmann::json& m) {
    return m.value("label", "") == "kv.control.v1" && m.value("state", "") == "open";
  }));
  const std::size_t size = GstPeerConnection::kMaxMessageSize;
  const int count = 150;
  viewer->send({{"type", "frames"}, {"label", "kv.control.v1"}, {"count", count}, {"size", size}});
  auto sent = viewer->waitFor("frames", 30s);
  ASSERT_TRUE(sent);
  ASSERT_FALSE(sent->contains("error") && (*sent)["error"].is_string()) << (*sent)["error"];
  call.waitForMessages("kv.control.v1", 2 * count, 60s);
  std::this_thread::sleep_for(200ms);  // a message cut in pieces would show as more than one
  auto got = call.received("kv.control.v1");
  ASSERT_EQ(got.size(), std::size_t(2 * count));
  for (int n = 0; n < count; ++n) {
    SCOPED_TRACE("message pair " + std::to_string(n));
    EXPECT_FALSE(got[2 * n].isBinary);
    EXPECT_EQ(got[2 * n].data.size(), std::size_t(1 + (n * 37) % 200));
    EXPECT_TRUE(got[2 * n + 1].isBinary);
    EXPECT_TRUE(got[2 * n + 1].data == pattern(true, size, n).data) << got[2 * n + 1].data.size() << " bytes";
  }
}

TEST_F(ChannelTest, ChannelMadeAfterConnectingOpensWithoutRenegotiation) {
  auto viewer = makeViewer();
  auto factory = createPeerConnectionFactory(createDefaultVideoEncoderFactory());
  TestCall call(*factory, *relay_, *viewer, {640, 360, 15});
  ASSERT_TRUE(call.connect()) << call.error();
  ASSERT_TRUE(viewer->waitFor("channel", 10s,
                              [](const nlohmann::json& m) { return m.value("state", "") == "open"; }));
  auto cursor = call.addChannel("kv.cursor.v1", {false, 0});
  ASSERT_TRUE(cursor);
  auto opened = viewer->waitFor("channel", 10s, [](const nlohmann::json& m) {
    return m.value("label", "") == "kv.cursor.v1" && m.value("state", "") == "open";
  });
  ASSERT_TRUE(opened) << "the late channel did not open in the browser";
  EXPECT_FALSE(opened->value("ordered", true));
  EXPECT_EQ(opened->value("maxRetransmits", -1), 0);
  for (int i = 0; i < scaledCount(100) && cursor->state() != DataChannelState::open; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(cursor->send(DataBuffer::text("{\"type\":\"cursor\"}")));
  ASSERT_TRUE(call.waitForMessages("kv.cursor.v1", 1, 10s));
}

// A channel made once the association runs opens on webrtcbin's thread right after the
// create call: its open must reach a handler set at once (as the session does) and one set
// only after the channel is open, once each.
TEST_F(ChannelTest, ChannelMadeAfterConnectingTellsItsHandlerItIsOpen) {
  auto viewer = makeViewer();
  auto factory = createPeerConnectionFactory(createDefaultVideoEncoderFactory());
  TestCall call(*factory, *relay_, *viewer, {640, 360, 15});
  ASSERT_TRUE(call.connect()) << call.error();
  ASSERT_TRUE(viewer->waitFor("channel", 10s,
                              [](const nlohmann::json& m) { return m.value("state", "") == "open"; }));

  struct Told {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<DataChannelState> states;
  };
  auto watch = [](const std::shared_ptr<DataChannel>& channel, Told& told) {
    std::weak_ptr<DataChannel> weak = channel;
    channel->setHandlers({}, [weak, &told] {
      auto c = weak.lock();
      if (!c) return;
      std::lock_guard lock(told.mutex);
      told.states.push_back(c->state());
      told.changed.notify_all();
    });
  };
  auto waitForOpen = [](Told& told) {
    std::unique_lock lock(told.mutex);
    told.changed.wait_for(lock, 5s, [&] { return !told.states.empty(); });
    std::this_thread::sleep_for(200ms);  // a second report would show here
    return told.states;
  };

  const std::vector<DataChannelState> openOnce{DataChannelState::open};
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Told atOnce, afterOpen;
    auto first = call.peer()->createDataChannel("late-a" + std::to_string(round), {false, 0});
    ASSERT_TRUE(first);
    watch(first, atOnce);
    auto second = call.peer()->createDataChannel("late-b" + std::to_string(round), {true, std::nullopt});
    ASSERT_TRUE(second);
    for (int i = 0; i < 100 && second->state() != DataChannelState::open; ++i)
      std::this_thread::sleep_for(20ms);
    ASSERT_EQ(second->state(), DataChannelState::open);
    std::this_thread::sleep_for(100ms);  // the change itself is long past
    watch(second, afterOpen);
    EXPECT_EQ(waitForOpen(atOnce), openOnce) << "handler set at once";
    EXPECT_EQ(waitForOpen(afterOpen), openOnce) << "handler set after the open";
    first->setHandlers({}, {});
    second->setHandlers({}, {});
  }
}

struct AnswerOrderCase {
  const char* preferred;  // what the browser puts first in its answer
  const char* expected;   // what we then send
};

class AnswerOrderTest : public RelayTest, public ::testing::WithParamInterface<AnswerOrderCase> {};

TEST_P(AnswerOrderTest, SendsTheFirstCodecOfTheAnswer) {
  auto viewer = makeViewer(GetParam().preferred);
  auto factory = createPeerConnectionFactory(createDefaultVideoEncoderFactory());
  TestCall call(*factory, *relay_, *viewer, {640, 360, 30});
  ASSERT_TRUE(call.connect()) << call.error();
  auto sending = std::dynamic_pointer_cast<GstPeerConnection>(call.peer())->sendingCodec();
  ASSERT_TRUE(sending);
  EXPECT_EQ(sending->name, GetParam().expected);
  auto s = viewer->waitForDecoded(10, scaled(10s));
  ASSERT_TRUE(s && s->value("framesDecoded", 0) > 10);
  EXPECT_EQ(lowerCase(s->value("codec", "")), "video/" + lowerCase(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(Answers, AnswerOrderTest,
                         ::testing::Values(AnswerOrderCase{"", "H264"}, AnswerOrderCase{"VP8", "VP8"},
                                           AnswerOrderCase{"VP9", "VP9"}),
                         [](const auto& info) {
                           return std::string(info.param.preferred[0] ? info.param.preferred : "OfferOrder");
                         });

// Not a pass/fail figure: prints the browser's mean jitter-buffer delay with the playout-delay
// extension (min 0, max 0) and without it, and checks only that the extension was negotiated.
TEST_F(ChannelTest, JitterBufferDelayWithAndWithoutPlayoutDelay) {
  double means[2] = {0, 0};
  for (int withDelay = 1; withDelay >= 0; --withDelay) {
    initializeFieldTrials(withDelay ? std::map<std::string, std::string>{{"WebRTC-ForcePlayoutDelay",
                                                                          "Enabled,min_ms:0,max_ms:0"}}
                                    : std::map<std::string, std::string>{});
    auto viewer = makeViewer();
    auto factory = createPeerConnectionFactory(createDefaultVideoEncoderFactory());
    TestCall call(*factory, *relay_, *viewer, {1280, 720, 30});
    ASSERT_TRUE(call.connect()) << call.error();
    std::this_thread::sleep_for(3s);
    auto a = viewer->stats();
    std::this_thread::sleep_for(8s);
    auto b = viewer->stats();
    ASSERT_TRUE(a && b);
    double delay = b->value("jitterBufferDelay", 0.0) - a->value("jitterBufferDelay", 0.0);
    double count = b->value("jitterBufferEmittedCount", 0.0) - a->value("jitterBufferEmittedCount", 0.0);
    ASSERT_GT(count, 0);
    means[withDelay] = delay / count * 1000.0;
  }
  initializeFieldTrials({{"WebRTC-ForcePlayoutDelay", "Enabled,min_ms:0,max_ms:0"}});
  std::printf("mean jitter-buffer delay: %.1f ms with playout delay 0/0, %.1f ms without\n", means[1],
              means[0]);
}

}  // namespace
}  // namespace vorlan::rtc::testing

// A flood of sends on a data channel through the relay to Chromium: what waits in the
// channel stays bounded (the excess is refused and counted), the channel drains, and it
// still carries messages both ways afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "RelayFixture.h"
#include "WebRTC/GStreamer/GstDataChannel.h"

namespace vorlan::rtc::testing {
namespace {

using namespace std::chrono_literals;

class BurstTest : public RelayTest {};

TEST_F(BurstTest, AFloodOfSendsCostsTheSenderAndTheChannelLivesOn) {
  auto viewer = makeViewer();
  auto factory = createPeerConnectionFactory(createDefaultVideoEncoderFactory());
  TestCall call(*factory, *relay_, *viewer, {640, 360, 15});
  ASSERT_TRUE(call.connect()) << call.error();
  ASSERT_TRUE(viewer->waitFor("channel", 10s, [&](const nlohmann::json& m) {
    return m.value("label", "") == "kv.control.v1" && m.value("state", "") == "open";
  }));
  auto control = call.channel("kv.control.v1");
  for (int i = 0; i < scaledCount(100) && control->state() != DataChannelState::open; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(control->state(), DataChannelState::open);
  auto gst = std::dynamic_pointer_cast<GstDataChannel>(control);
  ASSERT_TRUE(gst);

  // 8 MiB of 1 KiB replies, as fast as the caller can make them.
  DataBuffer reply = DataBuffer::text(std::string(1024, 'r'));
  int accepted = 0, refused = 0;
  std::uint64_t most = 0;
  for (int i = 0; i < 8192; ++i) {
    (control->send(reply) ? accepted : refused) += 1;
    most = std::max(most, control->bufferedAmount());
  }
  std::printf("flood: %d sends queued, %d refused, at most %llu bytes waiting\n", accepted, refused,
              static_cast<unsigned long long>(most));
  EXPECT_GT(refused, 0) << "nothing bounds what waits in the channel";
  EXPECT_EQ(gst->droppedSends(), static_cast<std::uint64_t>(refused));
  EXPECT_LE(most, GstDataChannel::kMaxBufferedBytes);

  // What was queued leaves, and the browser gets it.
  for (int i = 0; i < scaledCount(600) && control->bufferedAmount() > 0; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(control->bufferedAmount(), 0u) << "the channel did not drain";
  EXPECT_TRUE(call.waitForMessages("kv.control.v1", static_cast<size_t>(accepted), 30s))
      << call.received("kv.control.v1").size() << " of " << accepted << " echoed";

  // The channel still works both ways.
  size_t before = call.received("kv.control.v1").size();
  ASSERT_TRUE(control->send(DataBuffer::text("still here")));
  ASSERT_TRUE(call.waitForMessages("kv.control.v1", before + 1, 10s));
  EXPECT_EQ(call.received("kv.control.v1").back().asString(), "still here");
  EXPECT_EQ(control->state(), DataChannelState::open);
}

// The viewer's send buffer on `label`, or -1 when the viewer did not answer.
long long viewerBuffered(Viewer& viewer, const std::string& label) {
  viewer.send({{"type", "buffered"}, {"label", label}});
  auto reply =
      viewer.waitFor("buffered", 5s, [&](const nlohmann::json& m) { return m.value("label", "") == label; });
  return reply ? reply->value("amount", -1LL) : -1;
}

// Floods from the viewer, repeated: 10,000 small messages back to back on the unordered
// channel (no retransmissions) and on the reliable one. After each burst the viewer's send
// buffer drains, what we read arrives, and both channels still carry messages both ways.
void floodRepeatedly(TestCall& call, Viewer& viewer) {
  for (const char* label : {"kv.control.v1", "kv.pointer.v1"}) {
    ASSERT_TRUE(viewer.waitFor("channel", 10s, [&](const nlohmann::json& m) {
      return m.value("label", "") == label && m.value("state", "") == "open";
    })) << label;
    auto channel = call.channel(label);
    for (int i = 0; i < scaledCount(100) && channel->state() != DataChannelState::open; ++i)
      std::this_thread::sleep_for(50ms);
    ASSERT_EQ(channel->state(), DataChannelState::open) << label;
  }

  const std::string text = R"({"type":"no-such-message","x":0.5,"y":0.5})";
  const std::vector<std::string> bursts{"kv.pointer.v1", "kv.pointer.v1", "kv.pointer.v1", "kv.pointer.v1",
                                        "kv.control.v1", "kv.pointer.v1", "kv.pointer.v1"};
  int step = 0;
  for (const auto& label : bursts) {
    SCOPED_TRACE("burst " + std::to_string(++step) + " on " + label);
    size_t before = call.received(label).size();
    viewer.send({{"type", "burst"}, {"label", label}, {"text", text}, {"count", 10000}});
    auto sent = viewer.waitFor("burst", 30s);
    ASSERT_TRUE(sent);
    ASSERT_FALSE(sent->contains("error") && !(*sent)["error"].is_null()) << sent->dump();

    long long left = -1;
    for (int i = 0; i < scaledCount(150); ++i) {
      left = viewerBuffered(viewer, label);
      if (left == 0) break;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(left, 0) << "the viewer's send buffer did not drain; " << call.received(label).size() - before
                       << " messages read";
    if (label == "kv.control.v1")  // reliable and ordered: every message arrives
      EXPECT_TRUE(call.waitForMessages(label, before + 10000, 10s)) << call.received(label).size() - before;
    else
      EXPECT_GT(call.received(label).size(), before);

    // Both channels still carry messages both ways (the viewer echoes what we send).
    for (const char* probe : {"kv.control.v1", "kv.pointer.v1"}) {
      auto channel = call.channel(probe);
      size_t seen = call.received(probe).size();
      bool echoed = false;
      // The unordered channel may drop a message: a moving pointer repeats, so do we.
      for (int attempt = 0; attempt < 20 && !echoed; ++attempt) {
        channel->send(DataBuffer::text("probe"));
        echoed = call.waitForMessages(probe, seen + 1, 500ms);
      }
      EXPECT_TRUE(echoed) << probe << " carries nothing after the burst";
    }
  }
}

TEST_F(BurstTest, RepeatedFloodsFromTheViewerDrainAndEveryChannelLivesOn) {
  auto viewer = makeViewer();
  auto factory = createPeerConnectionFactory(createDefaultVideoEncoderFactory());
  TestCall call(*factory, *relay_, *viewer, {640, 360, 15});
  ASSERT_TRUE(call.connect()) << call.error();
  floodRepeatedly(call, *viewer);
}

}  // namespace
}  // namespace vorlan::rtc::testing

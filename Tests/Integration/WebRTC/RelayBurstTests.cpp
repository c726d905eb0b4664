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
  for (int i = 0; i < 100 && control->state() != DataChannelState::open; ++i)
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
  for (int i = 0; i < 600 && control->bufferedAmount() > 0; ++i) std::this_thread::sleep_for(50ms);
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

}  // namespace
}  // namespace vorlan::rtc::testing

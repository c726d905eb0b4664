#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "WebRTC/VideoCodec.h"
#include "WebRTC/VideoSource.h"
#include "WebRTC/VideoTrack.h"

namespace vorlan::rtc {
namespace {

TEST(VideoFrameBuffer, PlaneGeometryPerFormat) {
  struct Case {
    PixelFormat format;
    int planes;
    int chromaWidth;
    int chromaHeight;
  };
  for (auto c : {Case{PixelFormat::bgra, 1, 0, 0}, Case{PixelFormat::i420, 3, 4, 3},
                 Case{PixelFormat::i444, 3, 7, 5}}) {
    auto b = VideoFrameBuffer::allocate(c.format, 7, 5);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->planeCount(), c.planes);
    EXPECT_GE(b->stride(0), c.format == PixelFormat::bgra ? 28 : 7);
    if (c.planes == 3) {
      EXPECT_EQ(b->planeWidth(1), c.chromaWidth);
      EXPECT_EQ(b->planeHeight(2), c.chromaHeight);
      // Planes do not overlap.
      EXPECT_GE(b->data(1), b->data(0) + static_cast<size_t>(b->stride(0)) * 5);
      EXPECT_GE(b->data(2), b->data(1) + static_cast<size_t>(b->stride(1)) * c.chromaHeight);
    }
  }
  EXPECT_FALSE(VideoFrameBuffer::allocate(PixelFormat::bgra, 0, 10));
  EXPECT_FALSE(VideoFrameBuffer::allocate(PixelFormat::bgra, 100000, 10));
}

TEST(VideoFrameBuffer, WrapReleasesOnceAndRefusesShortStrides) {
  std::vector<std::uint8_t> pixels(16 * 4 * 4);
  int released = 0;
  {
    auto b = VideoFrameBuffer::wrap(PixelFormat::bgra, 16, 4, {pixels.data(), nullptr, nullptr}, {64, 0, 0},
                                    [&] { ++released; });
    ASSERT_TRUE(b);
    auto copy = b;
  }
  EXPECT_EQ(released, 1);
  // A stride shorter than a row is refused, and the memory is still released.
  auto bad = VideoFrameBuffer::wrap(PixelFormat::bgra, 16, 4, {pixels.data(), nullptr, nullptr}, {32, 0, 0},
                                    [&] { ++released; });
  EXPECT_FALSE(bad);
  EXPECT_EQ(released, 2);
}

class CountingSink : public VideoSink {
 public:
  void onFrame(const VideoFrame&) override {
    ++frames;
    if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::atomic<int> frames{0};
  bool slow = false;
};

TEST(VideoSource, DeliversToSinksUntilRemoved) {
  VideoSource source;
  auto a = std::make_shared<CountingSink>();
  auto b = std::make_shared<CountingSink>();
  source.addSink(a);
  source.addSink(a);  // once only
  source.addSink(b);
  VideoFrame frame{VideoFrameBuffer::allocate(PixelFormat::i420, 4, 4), VideoRotation::r0, 1};
  source.onCapturedFrame(frame);
  source.removeSink(a);
  source.onCapturedFrame(frame);
  source.onCapturedFrame(VideoFrame{});  // no pixels: nobody sees it
  EXPECT_EQ(a->frames, 1);
  EXPECT_EQ(b->frames, 2);
  EXPECT_EQ(source.framesDelivered(), 2u);
  source.adaptOutputFormat(1280, 720, 30);
  EXPECT_EQ(source.outputFormat().width, 1280);
  EXPECT_EQ(source.outputFormat().fps, 30);
}

TEST(VideoSource, RemovedSinkSeesNoFrameAfterRemoveReturns) {
  VideoSource source;
  auto sink = std::make_shared<CountingSink>();
  sink->slow = true;
  source.addSink(sink);
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    VideoFrame frame{VideoFrameBuffer::allocate(PixelFormat::i420, 4, 4), VideoRotation::r0, 1};
    while (!stop) source.onCapturedFrame(frame);
  });
  while (sink->frames == 0) std::this_thread::yield();
  source.removeSink(sink);
  int seen = sink->frames;
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(sink->frames, seen);
  stop = true;
  producer.join();
}

TEST(VideoCodec, SameCodecForNegotiation) {
  struct Case {
    VideoCodec a, b;
    bool same;
  };
  const VideoCodec cb{"H264", {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}}};
  for (auto& c : std::vector<Case>{
           {cb,
            {"h264", {{"profile-level-id", "42E034"}, {"packetization-mode", "1"}}},
            true},  // level differs only
           {cb, {"H264", {{"profile-level-id", "640c1f"}, {"packetization-mode", "1"}}}, false},
           {cb, {"H264", {{"profile-level-id", "42e01f"}}}, false},  // mode 0
           {{"VP9", {}}, {"VP9", {{"profile-id", "0"}}}, true},
           {{"VP9", {{"profile-id", "2"}}}, {"VP9", {{"profile-id", "0"}}}, false},
           {{"VP8", {}}, {"vp8", {{"x", "y"}}}, true},
           {{"VP8", {}}, {"VP9", {}}, false},
       })
    EXPECT_EQ(isSameCodec(c.a, c.b), c.same)
        << c.a.name << "/" << c.b.name << " " << c.b.parameter("profile-level-id");
}

TEST(VideoTrack, EnabledFlag) {
  VideoTrack track(std::make_shared<VideoSource>(), "screen0");
  EXPECT_TRUE(track.isEnabled());
  track.setEnabled(false);
  EXPECT_FALSE(track.isEnabled());
  EXPECT_EQ(track.trackId(), "screen0");
}

}  // namespace
}  // namespace vorlan::rtc

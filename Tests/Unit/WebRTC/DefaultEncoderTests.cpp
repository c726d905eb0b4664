/*
 * Checks which codecs the default factory offers, which formats it agrees to serve, and how its
 * encoders behave from start to release. The encoder tests feed generated pictures through real
 * encoders and inspect the images handed to the callback. An encoder needs both a successful
 * startEncode and a callback before encode works, and release makes it uninitialized again. The
 * same tests run for several pairs of codec and pixel format.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "WebRTC/GStreamer/DefaultVideoEncoderFactory.h"

namespace vorlan::rtc {
namespace {

TEST(DefaultVideoEncoderFactory, OffersItsCodecsInOrder) {
  auto codecs = DefaultVideoEncoderFactory().supportedCodecs();
  ASSERT_EQ(codecs.size(), 4u);
  // The order is part of the contract: the 64 (High) profile comes before the 42 (Baseline) one,
  // then VP8 and VP9.
  EXPECT_EQ(
      codecs[0],
      (VideoCodec{
          "H264",
          {{"profile-level-id", "640c1f"}, {"packetization-mode", "1"}, {"level-asymmetry-allowed", "1"}}}));
  EXPECT_EQ(
      codecs[1],
      (VideoCodec{
          "H264",
          {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}, {"level-asymmetry-allowed", "1"}}}));
  EXPECT_EQ(codecs[2], (VideoCodec{"VP8", {}}));
  EXPECT_EQ(codecs[3], (VideoCodec{"VP9", {{"profile-id", "0"}}}));
}

TEST(DefaultVideoEncoderFactory, MakesEncodersOnlyForWhatItServes) {
  DefaultVideoEncoderFactory f;
  // Anything offered must also be creatable, or a session could agree on a codec that has no
  // encoder. For H.264 the last two hex digits of profile-level-id are the level, so 42e034
  // differs from the offered 42e01f only there: 0x34 = 52 is level 5.2, 0x1f = 31 is level 3.1.
  for (auto& c : f.supportedCodecs()) EXPECT_TRUE(f.createEncoder(c)) << c.name;
  // A raised level is still the same profile.
  EXPECT_TRUE(f.createEncoder({"H264", {{"profile-level-id", "42e034"}, {"packetization-mode", "1"}}}));
  // Not ours: the full-chroma profile, mode 0, VP9 profile 2, other codecs.
  EXPECT_FALSE(f.createEncoder({"H264", {{"profile-level-id", "f4001f"}, {"packetization-mode", "1"}}}));
  EXPECT_FALSE(f.createEncoder({"H264", {{"profile-level-id", "42e01f"}, {"packetization-mode", "0"}}}));
  // Four hex digits instead of six: the level is missing, so the value is refused.
  EXPECT_FALSE(f.createEncoder({"H264", {{"profile-level-id", "42e0"}, {"packetization-mode", "1"}}}));
  EXPECT_FALSE(f.createEncoder({"VP9", {{"profile-id", "2"}}}));
  EXPECT_FALSE(f.createEncoder({"AV1", {}}));
}

// Fills every plane with a repeatable gradient; another seed shifts it, so successive frames
// differ. At x = 100, y = 10, seed 1 the byte is (700 + 30 + 1) & 0xff = 219.
std::shared_ptr<VideoFrameBuffer> picture(PixelFormat format, int w, int h, int seed) {
  auto b = VideoFrameBuffer::allocate(format, w, h);
  for (int p = 0; p < b->planeCount(); ++p) {
    // BGRA takes four bytes per pixel, while the planar formats here take one per sample. Rows are
    // then addressed through the stride, which may be larger than this width.
    int bytes = (format == PixelFormat::bgra ? 4 : 1) * b->planeWidth(p);
    for (int y = 0; y < b->planeHeight(p); ++y)
      for (int x = 0; x < bytes; ++x)
        b->mutableData(p)[y * b->stride(p) + x] = static_cast<std::uint8_t>((x * 7 + y * 3 + seed) & 0xff);
  }
  return b;
}

// Annex B NAL unit types of an H.264 access unit, checking every unit has a 4-byte start code.
std::vector<int> nalTypes(const std::vector<std::uint8_t>& d) {
  std::vector<int> types;
  // The bound keeps d[i + 3], the unit's header byte, inside the buffer.
  for (size_t i = 0; i + 4 < d.size(); ++i) {
    // Matches the last three bytes of a start code, so in 00 00 00 01 67 the hit is at i = 1 and
    // the zero before it proves the 4-byte form. The low five bits of 0x67 give type 7.
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      EXPECT_TRUE(i >= 1 && d[i - 1] == 0) << "3-byte start code at " << i;
      types.push_back(d[i + 3] & 0x1f);
      // Together with the loop's own step this moves past the header byte.
      i += 3;
    }
  }
  return types;
}

struct EncoderCase {
  VideoCodec codec;
  PixelFormat input;
};

class DefaultEncoderTest : public ::testing::TestWithParam<EncoderCase> {};

TEST_P(DefaultEncoderTest, KeyFramesFirstAndOnRequest) {
  auto encoder = DefaultVideoEncoderFactory().createEncoder(GetParam().codec);
  ASSERT_TRUE(encoder);
  std::vector<EncodedImage> images;
  VideoFrame frame{picture(GetParam().input, 320, 180, 0), VideoRotation::r0, 1000};
  // Not started, or no callback: uninitialized.
  EXPECT_EQ(encoder->encode(frame, {VideoFrameType::delta}), VideoCodecStatus::uninitialized);
  // A zero width is refused, and the same encoder can still be started properly afterwards.
  EXPECT_EQ(encoder->startEncode({GetParam().codec, 0, 180, 1000, 0, 0, 30}, 2),
            VideoCodecStatus::errParameter);
  ASSERT_EQ(encoder->startEncode({GetParam().codec, 320, 180, 1000, 0, 0, 30}, 2), VideoCodecStatus::ok);
  EXPECT_EQ(encoder->encode(frame, {VideoFrameType::delta}), VideoCodecStatus::uninitialized);
  encoder->setCallback([&](const EncodedImage& image) {
    images.push_back(image);
    return true;
  });
  // A frame without a picture is a parameter error, not a crash, even when the encoder is ready.
  EXPECT_EQ(encoder->encode(VideoFrame{}, {VideoFrameType::delta}), VideoCodecStatus::errParameter);
  // Every frame but number 4 asks for a delta. Frame 0 must still come out as a key frame, since a
  // decoder has nothing earlier to build on.
  for (int i = 0; i < 6; ++i) {
    VideoFrame f{picture(GetParam().input, 320, 180, i), VideoRotation::r0, 1000 + i * 33'000'000LL};
    ASSERT_EQ(encoder->encode(f, {i == 4 ? VideoFrameType::key : VideoFrameType::delta}),
              VideoCodecStatus::ok);
  }
  // Nothing waits before this count, so each encode call must have delivered its image by now; an
  // encoder that held frames back for lookahead would fail here.
  ASSERT_EQ(images.size(), 6u);
  EXPECT_TRUE(images[0].isKeyFrame());
  EXPECT_FALSE(images[1].isKeyFrame());
  EXPECT_TRUE(images[4].isKeyFrame());
  EXPECT_FALSE(images[5].isKeyFrame());
  EXPECT_EQ(images[0].encodedWidth, 320);
  EXPECT_EQ(images[0].encodedHeight, 180);
  // The image carries the capture time of its own frame: 1000 + 2 * 33 ms, in nanoseconds.
  EXPECT_EQ(images[2].timestampNs, 1000 + 2 * 33'000'000LL);
  if (GetParam().codec.name == "H264") {
    auto key = nalTypes(images[0].data);
    // Must be ASSERT, as the next lines index into the list.
    ASSERT_GE(key.size(), 3u);
    EXPECT_EQ(key[0], 7) << "SPS first";
    EXPECT_EQ(key[1], 8) << "then PPS";
    // Type 5 is an IDR slice, where decoding can begin. With SPS and PPS in front of it, a
    // receiver can start from this image alone.
    EXPECT_THAT(key, ::testing::Contains(5));
    EXPECT_THAT(nalTypes(images[1].data), ::testing::Not(::testing::Contains(5)));
  } else if (GetParam().codec.name == "VP8") {
    EXPECT_EQ(images[0].data[0] & 1, 0) << "VP8 key frame bit";
    EXPECT_EQ(images[1].data[0] & 1, 1);
  }
  EXPECT_EQ(encoder->setBitrate(500, 15), VideoCodecStatus::ok);
  // Zero for both values is accepted and must not stop the encoder: the next encode still
  // succeeds, with an empty list of frame types.
  EXPECT_EQ(encoder->setBitrate(0, 0), VideoCodecStatus::ok);
  EXPECT_EQ(encoder->encode(frame, {}), VideoCodecStatus::ok);
  EXPECT_EQ(encoder->release(), VideoCodecStatus::ok);
  EXPECT_EQ(encoder->encode(frame, {}), VideoCodecStatus::uninitialized);
}

TEST_P(DefaultEncoderTest, FramesOfAnotherSizeAreScaledToTheEncodedSize) {
  auto encoder = DefaultVideoEncoderFactory().createEncoder(GetParam().codec);
  std::vector<EncodedImage> images;
  // Here the callback is set before startEncode, the reverse of the test above; both orders have
  // to work.
  encoder->setCallback([&](const EncodedImage& image) {
    images.push_back(image);
    return true;
  });
  ASSERT_EQ(encoder->startEncode({GetParam().codec, 320, 180, 1000, 0, 0, 30}, 1), VideoCodecStatus::ok);
  // 641 x 361 is odd in both directions, so subsampled chroma planes cannot be exactly half the
  // size. The output keeps the size given to startEncode, not that of the frame.
  ASSERT_EQ(encoder->encode({picture(GetParam().input, 641, 361, 1), VideoRotation::r0, 1}, {}),
            VideoCodecStatus::ok);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].encodedWidth, 320);
}

// The pixel formats vary so that BGRA, 4:2:0 and 4:4:4 input all reach an H.264 encoder. The index
// in the name is needed because H264 occurs three times, giving H2640, H2641 and H2642, and
// GoogleTest refuses duplicates.
INSTANTIATE_TEST_SUITE_P(
    Codecs, DefaultEncoderTest,
    ::testing::Values(EncoderCase{{"H264", {{"profile-level-id", "640c1f"}, {"packetization-mode", "1"}}},
                                  PixelFormat::bgra},
                      EncoderCase{{"H264", {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}}},
                                  PixelFormat::i420},
                      EncoderCase{{"H264", {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}}},
                                  PixelFormat::i444},
                      EncoderCase{{"VP8", {}}, PixelFormat::bgra},
                      EncoderCase{{"VP9", {{"profile-id", "0"}}}, PixelFormat::i420}),
    [](const auto& info) { return info.param.codec.name + std::to_string(info.index); });

}  // namespace
}  // namespace vorlan::rtc

// The full-chroma encoder on libx264, checked by decoding its output with libavcodec.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "VorlanAgent/Media/ColorConversion.h"
#include "VorlanAgent/Media/FullChromaH264Encoder.h"

#include "LibavDecoder.h"
#include "StreamOrderCheck.h"
#include "VorlanAgent/Media/H264StreamRewriter.h"

namespace vorlan {
namespace {

using libav::Decoded;
using libav::Decoder;
using rtc::VideoFrameType;

// A page of "text": dark strokes on white, some coloured one-pixel lines, shifted by `scroll`.
std::shared_ptr<rtc::VideoFrameBuffer> textPage(int width, int height, int scroll, unsigned seed = 1) {
  auto buffer = rtc::VideoFrameBuffer::allocate(rtc::PixelFormat::bgra, width, height);
  std::mt19937 random(seed);
  std::vector<std::uint8_t> glyphs(4096);
  for (auto& g : glyphs) g = static_cast<std::uint8_t>(random());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int line = (y + scroll) / 12;
      int inLine = (y + scroll) % 12;
      int cell = x / 7;
      std::uint8_t glyph = glyphs[(line * 131 + cell) % glyphs.size()];
      bool ink = inLine >= 2 && inLine < 10 && (x % 7) < 5 && ((glyph >> ((inLine + x) % 8)) & 1);
      std::uint8_t* px = buffer->mutableData(0) + y * buffer->stride(0) + 4 * x;
      std::uint8_t b = 255, g = 255, r = 255;
      if (ink) {
        if (line % 5 == 3) {
          b = 200, g = 40, r = 20;  // blue text
        } else if (line % 7 == 4) {
          b = 20, g = 20, r = 210;  // red text
        } else {
          b = g = r = 25;
        }
      }
      px[0] = b, px[1] = g, px[2] = r, px[3] = 255;
    }
  }
  return buffer;
}

std::shared_ptr<rtc::VideoFrameBuffer> noise(int width, int height, unsigned seed) {
  auto buffer = rtc::VideoFrameBuffer::allocate(rtc::PixelFormat::bgra, width, height);
  std::mt19937 random(seed);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width * 4; ++x)
      buffer->mutableData(0)[y * buffer->stride(0) + x] = static_cast<std::uint8_t>(random());
  }
  return buffer;
}

// A text page with a block of fresh noise at a new place in every frame: content whose
// cost grows with the quality the rate allows.
std::shared_ptr<rtc::VideoFrameBuffer> busyPage(int width, int height, int frame) {
  auto page = textPage(width, height, 0, 3);
  std::mt19937 random(frame);
  const int block = 96;
  int left = (frame * 53) % (width - block), top = (frame * 29) % (height - block);
  for (int y = top; y < top + block; ++y) {
    for (int x = left * 4; x < (left + block) * 4; ++x)
      page->mutableData(0)[y * page->stride(0) + x] = static_cast<std::uint8_t>(random());
  }
  return page;
}

double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  double mse = sum / static_cast<double>(a.size());
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

std::array<std::vector<std::uint8_t>, 3> reference444(const rtc::VideoFrameBuffer& bgra) {
  int w = bgra.width(), h = bgra.height();
  std::array<std::vector<std::uint8_t>, 3> planes{
      std::vector<std::uint8_t>(w * h), std::vector<std::uint8_t>(w * h), std::vector<std::uint8_t>(w * h)};
  ColorConversion::bgraToI444Rows(bgra.data(0), bgra.stride(0), w, h,
                                  {planes[0].data(), w, planes[1].data(), w, planes[2].data(), w});
  return planes;
}

// NAL unit types of an Annex B access unit, in order.
std::vector<int> nalTypes(const std::vector<std::uint8_t>& au) {
  std::vector<int> types;
  for (std::size_t i = 0; i + 4 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 0 && au[i + 3] == 1) types.push_back(au[i + 4] & 0x1f);
  }
  return types;
}

struct X264Test : ::testing::Test {
  FullChromaH264Encoder encoder;
  std::vector<rtc::EncodedImage> images;

  void start(int width, int height, std::uint32_t kbps, std::uint32_t fps = 30) {
    encoder.setCallback([this](const rtc::EncodedImage& image) {
      images.push_back(image);
      return true;
    });
    rtc::VideoEncoderSettings s;
    s.codec = {"H264", {{"profile-level-id", "f4001f"}}};
    s.width = width;
    s.height = height;
    s.startBitrateKbps = kbps;
    s.maxFramerate = fps;
    ASSERT_EQ(encoder.startEncode(s, 4), 0);
  }

  int encode(std::shared_ptr<rtc::VideoFrameBuffer> buffer, std::int64_t timestampNs,
             std::vector<VideoFrameType> types = {VideoFrameType::delta}) {
    return encoder.encode({std::move(buffer), rtc::VideoRotation::r0, timestampNs}, types);
  }
};

TEST_F(X264Test, DecodesToTheInputInFullChroma) {
  const int width = 640, height = 360;
  start(width, height, 8000);
  Decoder decoder;
  for (int i = 0; i < 8; ++i) {
    auto page = textPage(width, height, i * 3);
    ASSERT_EQ(encode(page, i * 33'333'333LL), 0);
    ASSERT_EQ(images.size(), static_cast<std::size_t>(i + 1)) << "one access unit per frame, at once";
    auto decoded = decoder.decode(images.back().data);
    ASSERT_TRUE(decoded) << "frame " << i;
    EXPECT_EQ(decoded->format, AV_PIX_FMT_YUV444P);
    EXPECT_EQ(decoded->width, width);
    EXPECT_EQ(decoded->height, height);
    auto want = reference444(*page);
    for (int p = 0; p < 3; ++p)
      EXPECT_GT(psnr(decoded->planes[p], want[p]), 38.0) << "frame " << i << " plane " << p;
    if (i == 0) {
      EXPECT_EQ(decoded->colorspace, AVCOL_SPC_BT709);
      EXPECT_EQ(decoded->primaries, AVCOL_PRI_BT709);
      EXPECT_EQ(decoded->transfer, AVCOL_TRC_BT709);
      EXPECT_EQ(decoded->range, AVCOL_RANGE_MPEG);
    }
  }
}

TEST_F(X264Test, AGenerousRateIsNotSpentBelowTheQuantiserFloor) {
  // 30 Mbit/s on 640 x 360 is far more than scrolling text needs: the picture stays sharp,
  // but is not encoded nearly losslessly (which x264's average-rate mode does unless held).
  const int width = 640, height = 360;
  start(width, height, 30000);
  Decoder decoder;
  std::size_t deltaBytes = 0;
  for (int i = 0; i < 10; ++i) {
    auto page = textPage(width, height, i * 3);
    ASSERT_EQ(encode(page, i * 33'333'333LL), 0);
    ASSERT_EQ(images.size(), static_cast<std::size_t>(i + 1));
    auto decoded = decoder.decode(images.back().data);
    ASSERT_TRUE(decoded) << "frame " << i;
    if (i > 0) deltaBytes += images.back().data.size();
    auto want = reference444(*page);
    for (int p = 0; p < 3; ++p) {
      const double q = psnr(decoded->planes[p], want[p]);
      EXPECT_GT(q, 38.0) << "frame " << i << " plane " << p;
      EXPECT_LT(q, 58.0) << "frame " << i << " plane " << p << ": a nearly lossless picture";
    }
  }
  EXPECT_LT(deltaBytes / 9, 30'000'000u / 8 / 30 / 2) << "well under the rate's share per frame";
}

TEST_F(X264Test, OnePixelColourDetailSurvives) {
  // Red one-pixel columns every 4 pixels on white: 4:2:0 would smear them into pink.
  const int width = 256, height = 64;
  auto stripes = rtc::VideoFrameBuffer::allocate(rtc::PixelFormat::bgra, width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* px = stripes->mutableData(0) + y * stripes->stride(0) + 4 * x;
      bool red = x % 4 == 1;
      px[0] = red ? 0 : 255, px[1] = red ? 0 : 255, px[2] = 255, px[3] = 255;
    }
  }
  start(width, height, 4000);
  ASSERT_EQ(encode(stripes, 0), 0);
  Decoder decoder;
  auto decoded = decoder.decode(images.at(0).data);
  ASSERT_TRUE(decoded);
  int y = height / 2;
  for (int x = 8; x < width - 8; ++x) {
    int cr = decoded->planes[2][y * width + x];
    if (x % 4 == 1) {
      EXPECT_GT(cr, 225) << x;
    } else {
      EXPECT_LT(std::abs(cr - 128), 12) << x;
    }
  }
}

TEST_F(X264Test, HighFourFourFourParameterSetsLeadEveryKeyFrame) {
  // Under 1.5 bits per pixel: no quantiser ceiling, so no frame gives way to the rate.
  start(320, 240, 100);
  for (int i = 0; i < 6; ++i) {
    std::vector<VideoFrameType> types{i == 4 ? VideoFrameType::key : VideoFrameType::delta};
    ASSERT_EQ(encode(textPage(320, 240, i), i * 33'333'333LL, types), 0);
  }
  ASSERT_EQ(images.size(), 6u);
  for (int i : {0, 4}) {
    const auto& au = images[i].data;
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(images[i].frameType, VideoFrameType::key);
    auto types = nalTypes(au);
    ASSERT_GE(types.size(), 4u);
    EXPECT_EQ(types[0], 7);                                                 // SPS
    EXPECT_EQ(types[1], 8);                                                 // PPS of x264's slices
    EXPECT_EQ(types[2], 8);                                                 // PPS of small changes
    for (std::size_t t = 3; t < types.size(); ++t) EXPECT_EQ(types[t], 5);  // IDR slices
    ASSERT_GT(au.size(), 6u);
    EXPECT_EQ((std::vector<std::uint8_t>(au.begin(), au.begin() + 4)),
              (std::vector<std::uint8_t>{0, 0, 0, 1}));
    EXPECT_EQ(au[5], 244) << "profile_idc of High 4:4:4 Predictive";
  }
  for (int i : {1, 2, 3, 5}) {
    EXPECT_EQ(images[i].frameType, VideoFrameType::delta) << i;
    for (int type : nalTypes(images[i].data)) EXPECT_EQ(type, 1) << i;
  }
  for (int i = 0; i < 6; ++i) EXPECT_EQ(images[i].timestampNs, i * 33'333'333LL) << "no reordering";

  // Every frame decodes, the requested key frame also on a fresh decoder.
  Decoder all;
  for (const auto& image : images) EXPECT_TRUE(all.decode(image.data));
  Decoder late;
  EXPECT_TRUE(late.decode(images[4].data));
}

TEST_F(X264Test, KeyFrameAfterTheLongestInterval) {
  start(160, 96, 500);
  const std::int64_t second = 1'000'000'000;
  const std::int64_t times[] = {0,           second, 239 * second, 240 * second, 241 * second, 479 * second,
                                480 * second};
  for (std::size_t i = 0; i < std::size(times); ++i)
    ASSERT_EQ(encode(textPage(160, 96, static_cast<int>(i)), times[i]), 0);
  std::vector<bool> keys;
  for (const auto& image : images) keys.push_back(image.isKeyFrame());
  EXPECT_EQ(keys, (std::vector<bool>{true, false, false, true, false, false, true}));
}

TEST_F(X264Test, NoSecondCarriesMoreThanTheDataRateLimit) {
  // 300 kbit/s on 640 x 360 is 1.3 bits per pixel, below any quantiser ceiling, so the limit
  // of 1.5 times the rate over one second holds: 56,250 bytes in any 30 frames at 30 fps,
  // the key frame included.
  start(640, 360, 300);
  ASSERT_EQ(encoder.floor().ceiling, std::nullopt);
  for (int i = 0; i < 90; ++i) ASSERT_EQ(encode(busyPage(640, 360, i), i * 33'333'333LL), 0);
  ASSERT_EQ(images.size(), 90u);
  std::size_t worst = 0;
  for (std::size_t first = 0; first + 30 <= images.size(); ++first) {
    std::size_t window = 0;
    for (std::size_t i = first; i < first + 30; ++i) window += images[i].data.size();
    worst = std::max(worst, window);
  }
  EXPECT_LE(worst, 56'250u);
  EXPECT_GT(worst, 56'250u / 2) << "the content should need the whole rate";
}

TEST_F(X264Test, BitrateChangesTakeEffect) {
  // Both rates under 1.5 bits per pixel, so no quantiser ceiling holds the rate up.
  const int width = 1280, height = 720;
  start(width, height, 1200);
  auto bytesFor = [&](int first, int count) {
    std::size_t total = 0;
    for (int i = first; i < first + count; ++i) {
      EXPECT_EQ(encode(busyPage(width, height, i), i * 33'333'333LL), 0);
      if (i > 0) total += images.back().data.size();
    }
    return total;
  };
  std::size_t high = bytesFor(0, 45);
  ASSERT_EQ(encoder.setBitrate(200, 0), 0);
  bytesFor(45, 15);  // let the rate control settle
  std::size_t low = bytesFor(60, 45);
  ASSERT_EQ(encoder.setBitrate(1200, 0), 0);
  bytesFor(105, 15);
  std::size_t again = bytesFor(120, 45);
  // 1.2 Mbit/s for 1.5 s is 225 kB, 200 kbit/s 37.5 kB, within a quarter either way.
  EXPECT_NEAR(static_cast<double>(high), 225'000, 225'000 / 4);
  EXPECT_NEAR(static_cast<double>(low), 37'500, 37'500 / 4);
  EXPECT_NEAR(static_cast<double>(again), 225'000, 225'000 / 4);
}

TEST_F(X264Test, TheExpectedFrameRateSetsTheBudgetPerFrame) {
  // The same 200 kbit/s spread over three times as many frames: a third per frame.
  start(640, 360, 200, 30);
  auto perFrame = [&](int first, int count) {
    std::size_t total = 0;
    for (int i = first; i < first + count; ++i) {
      EXPECT_EQ(encode(busyPage(640, 360, i), i * 33'333'333LL), 0);
      total += images.back().data.size();
    }
    return total / count;
  };
  perFrame(0, 30);
  std::size_t at30 = perFrame(30, 30);
  ASSERT_EQ(encoder.setBitrate(200, 90), 0);
  perFrame(60, 30);
  std::size_t at90 = perFrame(90, 30);
  EXPECT_NEAR(static_cast<double>(at30), 25'000.0 / 30, 25'000.0 / 30 * 0.25);
  EXPECT_NEAR(static_cast<double>(at90), 25'000.0 / 90, 25'000.0 / 90 * 0.25);
}

TEST_F(X264Test, TheQuantiserCeilingHolds) {
  const int width = 320, height = 180;
  // 320 kbit/s on 57,600 pixels is 5.6 bits per pixel: quantiser 20 at most, even on noise.
  // Frames 3 s apart, so that the rate lets each one through.
  start(width, height, 320);
  ASSERT_EQ(encoder.floor().ceiling, 20);
  Decoder decoder;
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(encode(noise(width, height, i), i * 3'000'000'000LL), 0);
    ASSERT_EQ(images.size(), static_cast<std::size_t>(i + 1));
    auto decoded = decoder.decode(images.back().data);
    ASSERT_TRUE(decoded);
    ASSERT_GE(decoded->maxQP, 0) << "decoder exported no quantisers";
    EXPECT_LE(decoded->maxQP, 20) << "frame " << i;
  }

  // Without a ceiling (under 1.5 bits per pixel) the same content goes far coarser.
  FullChromaH264Encoder open;
  std::vector<rtc::EncodedImage> out;
  open.setCallback([&](const rtc::EncodedImage& image) {
    out.push_back(image);
    return true;
  });
  rtc::VideoEncoderSettings s;
  s.width = width;
  s.height = height;
  s.startBitrateKbps = 80;
  s.maxFramerate = 30;
  ASSERT_EQ(open.startEncode(s, 4), 0);
  ASSERT_EQ(open.floor().ceiling, std::nullopt);
  Decoder other;
  int worst = 0;
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(open.encode({noise(width, height, i), rtc::VideoRotation::r0, i * 33'333'333LL}, {}), 0);
    auto decoded = other.decode(out.back().data);
    ASSERT_TRUE(decoded);
    worst = std::max(worst, decoded->maxQP);
  }
  EXPECT_GT(worst, 26);
}

TEST_F(X264Test, UnderTheCeilingTheRateCostsFramesNotTheLimit) {
  // 1.2 Mbit/s on 640 x 360 is 5.2 bits per pixel: quantiser 20 at most, which busy content
  // cannot meet at 30 fps. Frames are dropped instead: the average stays at the rate, no
  // second after the key frame (which alone may exceed it) carries more than 225,000 bytes,
  // and what is sent decodes as one chain.
  const int width = 640, height = 360;
  start(width, height, 1200);
  ASSERT_EQ(encoder.floor().ceiling, 20);
  const int frames = 150;  // five seconds
  Decoder decoder;
  std::vector<std::int64_t> sentAt;
  for (int i = 0; i < frames; ++i) {
    std::size_t before = images.size();
    ASSERT_EQ(encode(busyPage(width, height, i), i * 33'333'333LL), 0);
    if (images.size() == before) continue;
    sentAt.push_back(i * 33'333'333LL);
    auto decoded = decoder.decode(images.back().data);
    ASSERT_TRUE(decoded) << "frame " << i;
    EXPECT_LE(decoded->maxQP, 20) << "frame " << i;
    EXPECT_GT(psnr(decoded->planes[0], reference444(*busyPage(width, height, i))[0]), 38.0) << "frame " << i;
  }
  EXPECT_LT(images.size(), static_cast<std::size_t>(frames)) << "some frames must give way";
  EXPECT_GT(images.size(), 10u);
  std::size_t total = 0, worst = 0;
  for (std::size_t first = 0; first < images.size(); ++first) {
    total += images[first].data.size();
    if (first == 0) continue;
    std::size_t window = 0;
    for (std::size_t i = first; i < images.size() && sentAt[i] < sentAt[first] + 1'000'000'000LL; ++i)
      window += images[i].data.size();
    worst = std::max(worst, window);
  }
  EXPECT_LE(worst, 225'000u);
  // Five seconds at 150,000 bytes a second, plus the room of one half second.
  EXPECT_LE(total, 5 * 150'000u + 75'000u);
  EXPECT_GT(total, 5 * 150'000u / 2);
}

TEST_F(X264Test, OddSizesAndScaledInput) {
  start(33, 17, 300);
  ASSERT_EQ(encode(textPage(33, 17, 0), 0), 0);
  ASSERT_EQ(encode(textPage(640, 360, 0), 33'333'333), 0);  // scaled down to 33 x 17
  Decoder decoder;
  for (const auto& image : images) {
    auto decoded = decoder.decode(image.data);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 33);
    EXPECT_EQ(decoded->height, 17);
  }
}

TEST_F(X264Test, AStartWithoutARateTakesOneLater) {
  // No start bitrate: x264 opens without a limit; the first rate reopens it under one, and
  // the picture restarts with a key frame so the receiver's chain stays whole.
  start(640, 360, 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(encode(busyPage(640, 360, i), i * 33'333'333LL), 0);
  ASSERT_EQ(encoder.setBitrate(300, 0), 0);
  for (int i = 3; i < 63; ++i) ASSERT_EQ(encode(busyPage(640, 360, i), i * 33'333'333LL), 0);
  ASSERT_EQ(images.size(), 63u);
  EXPECT_TRUE(images[0].isKeyFrame());
  EXPECT_FALSE(images[2].isKeyFrame());
  EXPECT_TRUE(images[3].isKeyFrame());
  std::size_t lastSecond = 0;
  for (std::size_t i = 33; i < 63; ++i) lastSecond += images[i].data.size();
  EXPECT_NEAR(static_cast<double>(lastSecond), 37'500, 37'500 / 4);
  Decoder decoder;
  for (const auto& image : images) EXPECT_TRUE(decoder.decode(image.data));
}

TEST_F(X264Test, RestartsAfterRelease) {
  start(160, 96, 500);
  ASSERT_EQ(encode(textPage(160, 96, 0), 0), 0);
  ASSERT_EQ(encoder.release(), 0);
  EXPECT_EQ(encode(textPage(160, 96, 1), 1), -7);
  images.clear();
  start(320, 192, 800);
  ASSERT_EQ(encode(textPage(320, 192, 2), 2), 0);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_TRUE(images[0].isKeyFrame());
  Decoder decoder;
  auto decoded = decoder.decode(images[0].data);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 320);
}

// A frame that names what changed since the one before it is converted and encoded there
// only: the change reaches the decoded picture at its place, the rest stays as it was. A
// frame that does not follow the one before (a gap in the numbering) is taken whole. A frame
// that names no change sends nothing: the viewer keeps the picture it has.
TEST_F(X264Test, ChangedAreasReachTheDecodedPicture) {
  const int width = 330, height = 198;  // not whole macroblocks
  start(width, height, 2000);
  struct Step {
    const char* name;
    rtc::VideoRect paint;                             // painted over the previous picture
    std::uint64_t serial;                             // 0: not numbered
    std::optional<std::vector<rtc::VideoRect>> told;  // what the frame says changed
    bool changeShows;                                 // the painted area is decoded as painted
    bool sends = true;                                // a picture goes out
  };
  const rtc::VideoRect dot{101, 50, 9, 9}, cursor{321, 180, 9, 18}, unnamed{20, 20, 40, 40};
  const Step steps[] = {
      {"first frame, whole", {0, 0, 0, 0}, 1, std::nullopt, true},
      {"a dot, named", dot, 2, std::vector<rtc::VideoRect>{dot}, true},
      {"a cursor at the corner, named", cursor, 3, std::vector<rtc::VideoRect>{cursor}, true},
      {"a change it does not name", unnamed, 4, std::vector<rtc::VideoRect>{}, false, false},
      {"after a gap the frame is whole", {0, 0, 0, 0}, 6, std::vector<rtc::VideoRect>{}, true},
  };
  auto picture = textPage(width, height, 0);
  Decoder decoder;
  std::optional<Decoded> shown;  // what the decoder showed last
  std::size_t sent = 0;
  int i = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    auto next = rtc::VideoFrameBuffer::allocate(rtc::PixelFormat::bgra, width, height);
    std::copy_n(picture->data(0), std::size_t(picture->stride(0)) * height, next->mutableData(0));
    for (int y = step.paint.y; y < step.paint.y + step.paint.height; ++y)
      for (int x = step.paint.x; x < step.paint.x + step.paint.width; ++x) {
        std::uint8_t* px = next->mutableData(0) + y * next->stride(0) + 4 * x;
        px[0] = 30, px[1] = 160, px[2] = 230;
      }
    rtc::VideoFrame frame{next, rtc::VideoRotation::r0, i * 1'000'000'000LL};
    frame.changeSerial = step.serial;
    frame.changedRects = step.told;
    ASSERT_EQ(encoder.encode(frame, {VideoFrameType::delta}), 0);
    if (step.sends) ++sent;
    ASSERT_EQ(images.size(), sent);
    if (step.sends) {
      shown = decoder.decode(images.back().data);
      ASSERT_TRUE(shown);
    }
    const auto& decoded = shown;
    const auto want = reference444(*next);
    const auto old = reference444(*picture);
    auto regionPsnr = [&](const std::vector<std::uint8_t>& plane, const std::vector<std::uint8_t>& ref,
                          const rtc::VideoRect& r) {
      std::vector<std::uint8_t> a, b;
      for (int y = r.y; y < r.y + r.height; ++y)
        for (int x = r.x; x < r.x + r.width; ++x)
          a.push_back(plane[y * width + x]), b.push_back(ref[y * width + x]);
      return psnr(a, b);
    };
    if (step.paint.width > 0) {
      for (int p = 0; p < 3; ++p) {
        if (step.changeShows) {
          // A small saturated block on white loses some chroma at its edges, whole or not.
          EXPECT_GT(regionPsnr(decoded->planes[p], want[p], step.paint), 28.0) << "plane " << p;
          EXPECT_LT(regionPsnr(decoded->planes[p], old[p], step.paint), 20.0) << "plane " << p;
        } else {
          EXPECT_GT(regionPsnr(decoded->planes[p], old[p], step.paint), 38.0) << "plane " << p;
          EXPECT_LT(regionPsnr(decoded->planes[p], want[p], step.paint), 20.0) << "plane " << p;
        }
      }
    } else {
      for (int p = 0; p < 3; ++p) EXPECT_GT(psnr(decoded->planes[p], want[p]), 38.0) << "plane " << p;
    }
    picture = next;
    ++i;
  }
}

}  // namespace
}  // namespace vorlan

namespace vorlan {
namespace {

enum class Sent { nothing, own, x264, key };

std::string sentName(Sent s) {
  switch (s) {
    case Sent::nothing:
      return "nothing";
    case Sent::own:
      return "a picture of changed macroblocks";
    case Sent::x264:
      return "an x264 P picture";
    case Sent::key:
      return "a key frame";
  }
  return "?";
}

// What kind of picture an access unit is, by its NAL units.
Sent kindOf(const std::vector<std::uint8_t>& au) {
  bool idr = false, reference = false;
  for (std::size_t i = 0; i + 4 < au.size(); ++i) {
    if (au[i] != 0 || au[i + 1] != 0 || au[i + 2] != 0 || au[i + 3] != 1) continue;
    const int type = au[i + 4] & 0x1f;
    idr = idr || type == 5;
    reference = reference || ((type == 1 || type == 5) && (au[i + 4] & 0x60) != 0);
  }
  return idr ? Sent::key : reference ? Sent::x264 : Sent::own;
}

// Paints each rect with a colour of its own over a copy of `base`.
std::shared_ptr<rtc::VideoFrameBuffer> painted(const rtc::VideoFrameBuffer& base,
                                               const std::vector<rtc::VideoRect>& rects, int colour) {
  auto next = rtc::VideoFrameBuffer::allocate(rtc::PixelFormat::bgra, base.width(), base.height());
  std::copy_n(base.data(0), std::size_t(base.stride(0)) * base.height(), next->mutableData(0));
  for (std::size_t k = 0; k < rects.size(); ++k) {
    const auto& r = rects[k];
    for (int y = r.y; y < r.y + r.height; ++y)
      for (int x = r.x; x < r.x + r.width; ++x) {
        std::uint8_t* px = next->mutableData(0) + y * next->stride(0) + 4 * x;
        px[0] = std::uint8_t(40 * colour + 17 * k), px[1] = std::uint8_t(200 - 30 * colour),
        px[2] = std::uint8_t(90 + 50 * k);
      }
  }
  return next;
}

// Follows a stream out of the encoder: decodes every access unit on a decoder that outputs
// a picture only when the stream lets it, checks the order fields, and checks each picture of
// changed macroblocks against the input (exact where it changed since x264's last picture,
// x264's last picture everywhere else).
struct Viewer {
  int width, height;
  libav::Decoder decoder{false};
  libav::StreamOrderCheck order;
  std::optional<libav::Decoded> lastX264;
  std::vector<std::uint8_t> changed;  // macroblocks changed since x264's last picture
  double x264Psnr = 38.0;             // at least, in each plane of x264's pictures

  Viewer(int w, int h) : width(w), height(h), changed(std::size_t((w + 15) / 16) * ((h + 15) / 16), 0) {}

  void note(const std::vector<rtc::VideoRect>& rects) {
    const int columns = (width + 15) / 16;
    for (const auto& r : rects)
      for (int y = r.y / 16; y <= (r.y + r.height - 1) / 16; ++y)
        for (int x = r.x / 16; x <= (r.x + r.width - 1) / 16; ++x) changed[std::size_t(y) * columns + x] = 1;
  }

  // Takes one access unit of input `bgra`; returns what kind it was.
  Sent take(const std::vector<std::uint8_t>& au, const rtc::VideoFrameBuffer& bgra) {
    const Sent kind = kindOf(au);
    EXPECT_EQ(order.accessUnit(au), std::vector<std::string>{});
    auto shown = decoder.decode(au);
    EXPECT_TRUE(shown) << "one picture out per access unit";
    if (!shown) return kind;
    const auto want = reference444(bgra);
    if (kind == Sent::own) {
      EXPECT_TRUE(lastX264);
      if (!lastX264) return kind;
      const int columns = (width + 15) / 16;
      int wrongChanged = 0, wrongKept = 0;
      for (int p = 0; p < 3; ++p)
        for (int y = 0; y < height; ++y)
          for (int x = 0; x < width; ++x) {
            const std::size_t i = std::size_t(y) * width + x;
            if (changed[std::size_t(y / 16) * columns + x / 16])
              wrongChanged += shown->planes[p][i] != want[p][i];
            else
              wrongKept += shown->planes[p][i] != lastX264->planes[p][i];
          }
      EXPECT_EQ(wrongChanged, 0) << "samples of changed macroblocks not as the input";
      EXPECT_EQ(wrongKept, 0) << "samples of unchanged macroblocks not as x264's last picture";
    } else {
      for (int p = 0; p < 3; ++p) EXPECT_GT(psnr(shown->planes[p], want[p]), x264Psnr) << "plane " << p;
      lastX264 = shown;
      std::fill(changed.begin(), changed.end(), 0);
    }
    return kind;
  }
};

// A frame whose change since x264's last picture is small goes out as a picture the encoder
// writes itself; larger changes, key frames and frames that do not say what changed go to x264.
TEST_F(X264Test, SmallChangesGoOutAsPicturesOfTheirMacroblocks) {
  const int width = 654, height = 374;  // 41 x 24 macroblocks, the last column and row cut
  start(width, height, 8000);           // at most 15 changed macroblocks a picture (1/64)
  struct Step {
    const char* name;
    std::vector<rtc::VideoRect> paint;
    Sent sent;
    bool named = true;
    bool key = false;
  };
  const Step steps[] = {
      {"the first frame", {}, Sent::key, false},
      {"one macroblock", {{100, 100, 8, 8}}, Sent::own},
      {"the same macroblock again", {{102, 102, 6, 6}}, Sent::own},
      {"the cut corner at the bottom right", {{646, 366, 8, 8}}, Sent::own},
      {"the top edge, left and right", {{0, 0, 20, 10}, {640, 0, 14, 16}}, Sent::own},
      {"nothing named", {}, Sent::nothing},
      {"a change across macroblock borders", {{250, 200, 20, 20}}, Sent::own},
      {"a large change", {{100, 150, 320, 120}}, Sent::x264},
      {"small again, over x264's new picture", {{300, 30, 5, 5}}, Sent::own},
      {"and again elsewhere", {{5, 360, 30, 14}}, Sent::own},
      {"a change not named", {{400, 300, 10, 10}}, Sent::x264, false},
      {"a key frame request", {{10, 300, 5, 5}}, Sent::key, true, true},
      {"small after the key frame", {{500, 200, 20, 20}}, Sent::own},
      {"15 macroblocks in all", {{16, 48, 16 * 11, 16}}, Sent::own},
      {"16 macroblocks in all", {{16, 80, 4, 4}}, Sent::x264},
  };
  Viewer viewer(width, height);
  libav::LibavLog::shared().take();
  auto picture = textPage(width, height, 0);
  std::uint64_t serial = 0;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(step.name);
    auto next = painted(*picture, step.paint, int(i % 5));
    rtc::VideoFrame frame{next, rtc::VideoRotation::r0, std::int64_t(i) * 33'333'333};
    frame.changeSerial = ++serial;
    if (step.named) frame.changedRects = step.paint;
    const std::size_t before = images.size();
    ASSERT_EQ(encoder.encode(frame, {step.key ? VideoFrameType::key : VideoFrameType::delta}), 0);
    viewer.note(step.paint);
    const Sent sent = images.size() == before ? Sent::nothing : viewer.take(images.back().data, *next);
    EXPECT_EQ(sentName(sent), sentName(step.sent));
    EXPECT_LE(images.size(), before + 1);
    if (sent == Sent::own) {
      EXPECT_EQ(images.back().frameType, VideoFrameType::delta);
      EXPECT_LE(images.back().data.size(), 15u * 780 + 100) << "raw macroblocks and a short header";
    }
    picture = next;
  }
  EXPECT_EQ(libav::LibavLog::shared().take(), std::vector<std::string>{});
}

// A picture x264 left coarse (a low rate, busy content) is x264's to refine: frames that change
// little or nothing still go to x264 rather than keeping the coarse picture on the screen.
TEST_F(X264Test, ACoarsePictureIsRefinedByX264NotKept) {
  const int width = 654, height = 374;
  start(width, height, 200);  // under one bit a pixel: no ceiling, a coarse first picture
  ASSERT_EQ(encoder.floor().ceiling, std::nullopt);
  Viewer viewer(width, height);
  viewer.x264Psnr = 10;  // noise at a coarse quantiser
  libav::LibavLog::shared().take();
  auto picture = noise(width, height, 4);
  const std::vector<std::vector<rtc::VideoRect>> changes{{}, {}, {{100, 100, 8, 8}}};
  for (std::size_t i = 0; i <= changes.size(); ++i) {
    rtc::VideoFrame frame{picture, rtc::VideoRotation::r0, std::int64_t(i) * 33'333'333};
    frame.changeSerial = i + 1;
    if (i > 0) frame.changedRects = changes[i - 1];
    const std::size_t before = images.size();
    ASSERT_EQ(encoder.encode(frame, {VideoFrameType::delta}), 0);
    if (i > 0) viewer.note(changes[i - 1]);
    ASSERT_EQ(images.size(), before + 1) << "frame " << i;
    EXPECT_EQ(sentName(viewer.take(images.back().data, *picture)), sentName(i == 0 ? Sent::key : Sent::x264))
        << "frame " << i;
  }
  EXPECT_EQ(libav::LibavLog::shared().take(), std::vector<std::string>{});
}

// x264 gets a bounded number of small changes to refine a coarse picture: where its rate control
// keeps the picture coarse, the changes after those go out as pictures of their macroblocks
// instead of a whole encode each.
TEST_F(X264Test, RefiningACoarsePictureEndsAfterEightTries) {
  const int width = 654, height = 374;
  start(width, height, 200);  // a coarse first picture, and no finer one at this rate
  Viewer viewer(width, height);
  viewer.x264Psnr = 10;
  libav::LibavLog::shared().take();
  auto picture = noise(width, height, 4);
  std::vector<Sent> kinds;
  for (int i = 0; i <= 12; ++i) {
    const std::vector<rtc::VideoRect> dot{{100, 100, 8, 8}};  // one macroblock: within a frame's share
    auto next = i == 0 ? picture : painted(*picture, dot, i % 5);
    rtc::VideoFrame frame{next, rtc::VideoRotation::r0, std::int64_t(i) * 200'000'000};
    frame.changeSerial = std::uint64_t(i + 1);
    if (i > 0) frame.changedRects = dot;
    const std::size_t before = images.size();
    ASSERT_EQ(encoder.encode(frame, {VideoFrameType::delta}), 0);
    if (i > 0) viewer.note(dot);
    ASSERT_EQ(images.size(), before + 1) << "frame " << i;
    kinds.push_back(viewer.take(images.back().data, *next));
    picture = next;
  }
  for (int i = 0; i <= 12; ++i)
    EXPECT_EQ(sentName(kinds[std::size_t(i)]), sentName(i == 0   ? Sent::key
                                                        : i <= 8 ? Sent::x264
                                                                 : Sent::own))
        << "frame " << i;
  EXPECT_EQ(libav::LibavLog::shared().take(), std::vector<std::string>{});
}

// A blinking cursor: pictures of its macroblocks, up to the limit of such pictures after one of
// x264's, then x264 takes one, and the run starts again.
TEST_F(X264Test, ARunOfSmallChangesIsBrokenByX264InTime) {
  const int width = 128, height = 128;  // 64 macroblocks: one may change
  start(width, height, 1000);
  Viewer viewer(width, height);
  libav::LibavLog::shared().take();
  auto still = textPage(width, height, 0);
  const std::vector<rtc::VideoRect> cursor{{60, 66, 2, 10}};
  auto on = painted(*still, cursor, 1);
  const int frames = H264StreamRewriter::kMaxOwnPicturesInARow + 3;
  std::vector<Sent> kinds;
  for (int i = 0; i < frames; ++i) {
    const auto& shown = i % 2 ? on : still;
    rtc::VideoFrame frame{shown, rtc::VideoRotation::r0, std::int64_t(i) * 33'333'333};
    frame.changeSerial = std::uint64_t(i + 1);
    if (i > 0) frame.changedRects = cursor;
    const std::size_t before = images.size();
    ASSERT_EQ(encoder.encode(frame, {VideoFrameType::delta}), 0);
    viewer.note(cursor);
    ASSERT_EQ(images.size(), before + 1) << i;
    kinds.push_back(viewer.take(images.back().data, *shown));
    if (::testing::Test::HasFailure()) FAIL() << "frame " << i;
  }
  std::vector<Sent> want(frames, Sent::own);
  want[0] = Sent::key;
  want[H264StreamRewriter::kMaxOwnPicturesInARow + 1] = Sent::x264;
  for (int i = 0; i < frames; ++i)
    EXPECT_EQ(sentName(kinds[std::size_t(i)]), sentName(want[std::size_t(i)])) << i;
  EXPECT_EQ(libav::LibavLog::shared().take(), std::vector<std::string>{});
}

// Under a quantiser ceiling the rate's bucket holds pictures of changed macroblocks too: after
// a costly key frame they wait, and the first that goes carries every change made meanwhile.
TEST_F(X264Test, SmallChangesWaitForTheRateUnderTheCeiling) {
  const int width = 654, height = 374;
  start(width, height, 2000);  // 8 bits a pixel: quantiser 20 at most
  ASSERT_EQ(encoder.floor().ceiling, 20);
  Viewer viewer(width, height);
  viewer.x264Psnr = 30;  // noise at quantiser 20
  libav::LibavLog::shared().take();
  auto picture = noise(width, height, 4);
  rtc::VideoFrame first{picture, rtc::VideoRotation::r0, 0};
  first.changeSerial = 1;
  ASSERT_EQ(encoder.encode(first, {VideoFrameType::delta}), 0);
  ASSERT_EQ(images.size(), 1u);
  ASSERT_GT(images[0].data.size(), 250'000u) << "a key frame that fills the bucket";
  viewer.take(images[0].data, *picture);
  int waited = 0;
  for (int i = 1; i < 200 && images.size() == 1; ++i) {
    const std::vector<rtc::VideoRect> dot{{100 + (i % 3) * 40, 100, 4, 4}};  // three macroblocks in turn
    picture = painted(*picture, dot, i % 5);
    rtc::VideoFrame frame{picture, rtc::VideoRotation::r0, std::int64_t(i) * 33'333'333};
    frame.changeSerial = std::uint64_t(i + 1);
    frame.changedRects = dot;
    ASSERT_EQ(encoder.encode(frame, {VideoFrameType::delta}), 0);
    viewer.note(dot);
    if (images.size() == 1) ++waited;
  }
  ASSERT_EQ(images.size(), 2u);
  EXPECT_GT(waited, 5);
  EXPECT_EQ(sentName(viewer.take(images[1].data, *picture)), sentName(Sent::own));
  EXPECT_EQ(libav::LibavLog::shared().take(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vorlan

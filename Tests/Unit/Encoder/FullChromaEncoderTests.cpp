// The encoder's own logic over a scripted compression session: configuration, key frames,
// rebuilds, the quantiser ceiling, input preparation and output framing.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "VorlanAgent/Media/FullChromaH264Encoder.h"

namespace vorlan {
namespace {

using Encoder = FullChromaH264Encoder;
using rtc::VideoFrameType;

// The defaulted equality lets a test compare a whole vector of rate changes with one EXPECT_EQ.
// The limit is a pair: at most limitBytes within limitSeconds.
struct Rate {
  std::int64_t average;
  std::int64_t limitBytes;
  double limitSeconds;
  int fps;
  bool operator==(const Rate&) const = default;
};

// One call to encodeFrame, including calls that the session then rejects, so a retried frame shows
// up here twice.
struct Submitted {
  int session;
  bool forceKeyFrame;
  // Kept for its address alone: a test compares it with a source buffer to tell whether the plane
  // was passed on without a copy.
  const std::uint8_t* plane0;
  int width;
  int height;
  std::uint8_t y, u, v;  // first pixel
  std::int64_t pts;
};

// How encodeFrame answers once it has accepted a frame: a good sample, an error status, success
// without a sample, a sample whose length header overruns its data, or a handler put aside for the
// test to call later.
enum class Output { sample, error, none, malformed, deferred };

// What the sessions did, and how the next ones behave.
struct SessionLog {
  int created = 0;
  // Counts down: this many factory calls return null, then creation works again.
  int failCreations = 0;
  bool refuseProfile = false;
  bool failPrepare = false;
  std::vector<std::string> profiles;
  std::vector<Encoder::SessionConfiguration> configurations;
  // Indexed by session number. An empty entry means the session was created but never given a QP
  // limit, which is how a test sees "no ceiling".
  std::vector<std::optional<int>> qp;  // per session
  std::vector<Rate> rates;
  std::vector<Submitted> frames;
  // Consumed from the front, one per encodeFrame call. Once it is empty each submission succeeds,
  // so a test lists just the failures it wants.
  std::deque<int> statuses;
  Output output = Output::sample;
  std::vector<Encoder::CompressionSession::OutputHandler> deferred;
  int invalidated = 0;
};

// The same parameter sets go out with each fake sample, so tests can spell out the exact bytes
// expected ahead of a key frame.
const std::vector<std::uint8_t> kSps{0x67, 0xf4, 0x00, 0x1f};
const std::vector<std::uint8_t> kPps{0x68, 0xee};

class FakeSession final : public Encoder::CompressionSession {
 public:
  // Adds this session's slot to qp. The slot lines up with index_ because the factory numbers
  // sessions in creation order and gives a failed creation no number.
  FakeSession(SessionLog& log, int index) : log_(log), index_(index) { log_.qp.emplace_back(); }
  bool setProfileLevel(const std::string& profile) override {
    log_.profiles.push_back(profile);
    return !log_.refuseProfile;
  }
  void configure(const Encoder::SessionConfiguration& c) override { log_.configurations.push_back(c); }
  void setMaxAllowedFrameQP(int qp) override { log_.qp[index_] = qp; }
  void setRate(std::int64_t average, std::int64_t limitBytes, double seconds, int fps) override {
    log_.rates.push_back({average, limitBytes, seconds, fps});
  }
  bool prepareToEncodeFrames() override { return !log_.failPrepare; }
  int encodeFrame(const Encoder::Picture& p, std::int64_t pts, bool force, OutputHandler handler) override {
    // Logged before the status is looked at, so rejected submissions count too. The first pixel of
    // each plane is copied by value and stays readable after the picture is gone.
    log_.frames.push_back(
        {index_, force, p.planes[0], p.width, p.height, p.planes[0][0], p.planes[1][0], p.planes[2][0], pts});
    int status = 0;
    if (!log_.statuses.empty()) {
      status = log_.statuses.front();
      log_.statuses.pop_front();
    }
    if (status != 0) return status;

    // A 4-byte big-endian length of 3, then three payload bytes. The first is the H.264 unit
    // header: 0x65 has type 5 (IDR slice) and 0x41 has type 1 (non-IDR slice).
    std::vector<std::uint8_t> bytes{0, 0, 0, 3, static_cast<std::uint8_t>(force ? 0x65 : 0x41), 0xaa, 0xbb};
    if (log_.output == Output::malformed) bytes[3] = 9;  // claims more than there is
    Encoder::EncodedSample sample;
    // The span points into a local vector, so the sample is valid only while the handler runs. A
    // deferred handler therefore gets no sample here; the test supplies one when it calls it.
    sample.data = std::span<const std::uint8_t>(bytes);
    // The fields are the length header size, the declared number of parameter sets, and the sets.
    // Delta samples carry them as well, so leaving them out of delta output is up to the encoder.
    sample.format = Encoder::FormatDescription{4, 2, {kSps, kPps}};
    sample.notSync = !force;
    switch (log_.output) {
      case Output::sample:
      case Output::malformed:
        handler(0, &sample);
        break;
      case Output::error:
        handler(-12911, nullptr);
        break;
      case Output::none:
        handler(0, nullptr);
        break;
      case Output::deferred:
        // The handler is moved into the log, where it can outlive both this session and the
        // encoder.
        log_.deferred.push_back(std::move(handler));
        break;
    }
    return 0;
  }
  void invalidate() override { ++log_.invalidated; }

 private:
  SessionLog& log_;
  int index_;
};

// Only BGRA uses the given colour. Other formats ignore it and get 100 in the first plane and 128
// in the rest. Rows are addressed through the stride, as it may be wider than the picture.
std::shared_ptr<rtc::VideoFrameBuffer> solid(rtc::PixelFormat format, int width, int height, std::uint8_t b,
                                             std::uint8_t g, std::uint8_t r) {
  auto buffer = rtc::VideoFrameBuffer::allocate(format, width, height);
  if (format == rtc::PixelFormat::bgra) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        std::uint8_t* px = buffer->mutableData(0) + y * buffer->stride(0) + 4 * x;
        px[0] = b, px[1] = g, px[2] = r, px[3] = 255;
      }
    }
  } else {
    for (int p = 0; p < buffer->planeCount(); ++p) {
      for (int y = 0; y < buffer->planeHeight(p); ++y) {
        std::memset(buffer->mutableData(p) + y * buffer->stride(p), p == 0 ? 100 : 128,
                    buffer->planeWidth(p));
      }
    }
  }
  return buffer;
}

// Member order matters: encoder comes last, so log and now exist before its factory and clock can
// use them, and it is destroyed first, while its sessions can still write to log.
struct EncoderTest : ::testing::Test {
  SessionLog log;
  double now = 100.0;
  std::vector<rtc::EncodedImage> images;
  std::unique_ptr<Encoder> encoder = makeEncoder();

  std::unique_ptr<Encoder> makeEncoder() {
    return std::make_unique<Encoder>(
        [this](int, int) -> std::unique_ptr<Encoder::CompressionSession> {
          // A failure leaves created untouched, so created counts the sessions that really came
          // into being.
          if (log.failCreations > 0) {
            --log.failCreations;
            return nullptr;
          }
          int index = log.created++;
          return std::make_unique<FakeSession>(log, index);
        },
        [this] { return now; });
  }

  static rtc::VideoEncoderSettings settings(int width, int height, std::uint32_t kbps, std::uint32_t fps) {
    rtc::VideoEncoderSettings s;
    s.codec = {"H264", {{"profile-level-id", "f4001f"}}};
    s.width = width;
    s.height = height;
    s.startBitrateKbps = kbps;
    s.maxFramerate = fps;
    return s;
  }

  // The callback is set before the start because encode refuses to run without one. The ASSERT
  // leaves just this helper, so after a failed start the calling test carries on.
  void start(int width = 1920, int height = 1080, std::uint32_t kbps = 18000, std::uint32_t fps = 60) {
    encoder->setCallback([this](const rtc::EncodedImage& image) {
      images.push_back(image);
      return true;
    });
    ASSERT_EQ(encoder->startEncode(settings(width, height, kbps, fps), 4), 0);
  }

  rtc::VideoFrame frame(std::int64_t timestampNs = 0) {
    return {solid(rtc::PixelFormat::bgra, 1920, 1080, 255, 255, 255), rtc::VideoRotation::r0, timestampNs};
  }

  int encode(std::vector<VideoFrameType> types = {VideoFrameType::delta}) {
    return encoder->encode(frame(), types);
  }

  // Looks at the last submission, accepted or not. At least one frame must have reached a session,
  // or back() has nothing to return.
  bool lastForced() const { return log.frames.back().forceKeyFrame; }
};

TEST_F(EncoderTest, StartConfiguresAHighFourFourFourSession) {
  start(1920, 1080, 18000, 60);
  EXPECT_EQ(log.created, 1);
  EXPECT_EQ(log.profiles, (std::vector<std::string>{"H264_High444Predictive_AutoLevel"}));
  // An ASSERT, because the next line indexes the vector and must not run if it is empty.
  ASSERT_EQ(log.configurations.size(), 1u);
  const auto& c = log.configurations[0];
  EXPECT_FALSE(c.realTime);
  EXPECT_FALSE(c.allowFrameReordering);
  EXPECT_EQ(c.maxKeyFrameInterval, 7200);
  EXPECT_EQ(c.maxKeyFrameIntervalDuration, 240);
  EXPECT_TRUE(c.bt709);
  EXPECT_EQ(log.qp[0], 20);  // 8.7 bits per pixel
  // 1.5 times the target over one second, in bytes.
  EXPECT_EQ(log.rates, (std::vector<Rate>{{18'000'000, 3'375'000, 1.0, 60}}));
}

TEST_F(EncoderTest, StartRejectsEmptySizesAndTakesFrameRateZeroAsOne) {
  const std::pair<int, int> bad[] = {{0, 1080}, {1920, 0}, {-2, 1080}, {0, 0}};
  for (auto [w, h] : bad) EXPECT_EQ(encoder->startEncode(settings(w, h, 1000, 30), 1), -4) << w << "x" << h;
  // The sizes are turned down before the factory is asked for a session.
  EXPECT_EQ(log.created, 0);

  EXPECT_EQ(encoder->startEncode(settings(640, 360, 1000, 0), 1), 0);
  EXPECT_EQ(log.rates.back().fps, 1);
}

TEST_F(EncoderTest, StartFailsWhenTheSessionCannotBeMade) {
  log.failCreations = 1;
  EXPECT_EQ(encoder->startEncode(settings(640, 360, 1000, 30), 1), -1);

  // Now the session exists but refuses the profile. It must be invalidated, and the start must end
  // before any rate is set.
  log.refuseProfile = true;
  EXPECT_EQ(encoder->startEncode(settings(640, 360, 1000, 30), 1), -1);
  EXPECT_EQ(log.invalidated, 1);
  EXPECT_TRUE(log.rates.empty());

  log.refuseProfile = false;
  log.failPrepare = true;
  EXPECT_EQ(encoder->startEncode(settings(640, 360, 1000, 30), 1), -1);
  // With a callback in place, the -7 below can come only from the missing start and not from a
  // missing callback.
  encoder->setCallback([](const rtc::EncodedImage&) { return true; });
  EXPECT_EQ(encode(), -7);  // a failed start leaves the encoder unstarted
}

TEST_F(EncoderTest, EncodeNeedsAStartAndACallback) {
  encoder->setCallback([](const rtc::EncodedImage&) { return true; });
  EXPECT_EQ(encode(), -7);
  encoder->setCallback(nullptr);
  ASSERT_EQ(encoder->startEncode(settings(1920, 1080, 4000, 30), 1), 0);
  EXPECT_EQ(encode(), -7);  // a session exists, but nobody takes the output
  EXPECT_TRUE(log.frames.empty());

  // Starts again on an encoder that already has a session; this time start() also installs a
  // callback.
  start();
  EXPECT_EQ(encode(), 0);
  EXPECT_EQ(encoder->release(), 0);
  EXPECT_EQ(encode(), -7);
  // Started again after release, it works and begins with a key frame.
  start();
  EXPECT_EQ(encode(), 0);
  EXPECT_TRUE(lastForced());
}

TEST_F(EncoderTest, KeyFramesAreForcedAtStartOnRequestAndAfterLostOutput) {
  start();
  encode();
  EXPECT_TRUE(lastForced());
  encode();
  EXPECT_FALSE(lastForced());
  // A key request counts at any position in the list, here behind a delta entry.
  encode({VideoFrameType::delta, VideoFrameType::key});
  EXPECT_TRUE(lastForced());

  struct Case {
    const char* what;
    Output output;
  };
  // Each case loses an accepted frame in a different way. The loss arrives through the handler, so
  // encode itself still returns 0 and the key frame is owed by the next call.
  const Case lost[] = {{"the session reports an error", Output::error},
                       {"the session drops the frame", Output::none},
                       {"the output cannot be rewritten", Output::malformed}};
  for (const auto& c : lost) {
    log.output = c.output;
    EXPECT_EQ(encode(), 0) << c.what;
    log.output = Output::sample;
    encode();
    EXPECT_TRUE(lastForced()) << c.what;
    // The debt is paid once: after the recovery key frame the encoder goes back to delta frames.
    encode();
    EXPECT_FALSE(lastForced()) << c.what;
  }
}

TEST_F(EncoderTest, AFailedSubmissionKeepsARequestedKeyFrame) {
  start();
  encode();
  // This status means an ordinary rejection, unlike kInvalidSessionStatus, which leads to a
  // rebuild. The key request was not fulfilled, so it has to carry over to the next frame.
  log.statuses = {-12902};
  EXPECT_EQ(encode({VideoFrameType::key}), -1);
  encode();
  EXPECT_TRUE(lastForced());

  log.statuses = {-12902};
  EXPECT_EQ(encode(), -1);
  encode();
  EXPECT_FALSE(lastForced());  // nothing was asked for, nothing is owed
}

TEST_F(EncoderTest, AnInvalidSessionIsRebuiltAndTheFrameRetriedOnce) {
  start();
  encode();
  log.statuses = {Encoder::kInvalidSessionStatus};
  EXPECT_EQ(encode(), 0);
  EXPECT_EQ(log.created, 2);
  // Three submissions for two encode calls: the first frame, the second one rejected by session 0,
  // and the same one again on session 1. The retry is a key frame because a new session has no
  // earlier frame to refer to.
  ASSERT_EQ(log.frames.size(), 3u);
  EXPECT_EQ(log.frames[2].session, 1);
  EXPECT_TRUE(log.frames[2].forceKeyFrame);
  EXPECT_EQ(log.qp[1], 20);  // the rebuilt session keeps the ceiling

  // Session 1 rejects the frame, session 2 is built and rejects it too. Creation stops at 3, so a
  // session that keeps failing cannot trap encode in a loop.
  log.statuses = {Encoder::kInvalidSessionStatus, Encoder::kInvalidSessionStatus};
  EXPECT_EQ(encode(), -1);  // retried once, not again
  EXPECT_EQ(log.created, 3);
}

TEST_F(EncoderTest, AFailedRebuildDoesNotLeaveTheEncoderDead) {
  start();
  encode();
  log.statuses = {Encoder::kInvalidSessionStatus};
  // The lost session is noticed inside encode, and this makes the rebuild that follows fail,
  // leaving the encoder started but without a session.
  log.failCreations = 1;
  EXPECT_EQ(encode(), -1);

  // The next frame builds a session again and starts with a key frame.
  EXPECT_EQ(encode(), 0);
  EXPECT_TRUE(lastForced());
  EXPECT_EQ(images.back().frameType, VideoFrameType::key);

  log.failCreations = 1;
  log.statuses = {Encoder::kInvalidSessionStatus};
  EXPECT_EQ(encode(), -1);
  // The count was used up by the rebuild above. Set again, it hits the creation that the next
  // encode attempts by itself, since no session is left.
  log.failCreations = 1;
  EXPECT_EQ(encode(), -1);  // still failing: an error, not "uninitialised"
  EXPECT_EQ(encode(), 0);
  EXPECT_TRUE(lastForced());
}

// The ceiling depends on bitrate divided by pixel count; frame rate plays no part. From 5.0 it is
// 20, from 3.0 it is 22, from 1.5 it is 26, and below that there is none. The bounds are
// inclusive: 1920x1080 is 2,073,600 pixels, and five times that is the 10,368,000 case.
TEST(QualityCeiling, ByBitsPerPixel) {
  struct Case {
    std::int64_t bitrate;
    int width, height;
    std::optional<int> expected;
  };
  const Case cases[] = {
      {18'000'000, 1920, 1080, 20},  {8'000'000, 1920, 1080, 22},
      {4'000'000, 1920, 1080, 26},   {2'000'000, 1920, 1080, std::nullopt},
      {10'368'000, 1920, 1080, 20},                  // exactly 5.0
      {6'220'800, 1920, 1080, 22},                   // exactly 3.0
      {3'110'400, 1920, 1080, 26},                   // exactly 1.5
      {0, 1920, 1080, std::nullopt}, {5, 0, 0, 20},  // an empty size counts as one pixel
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encoder::ceilingFor(c.bitrate, c.width, c.height), c.expected) << c.bitrate;
  }
}

// A changed ceiling needs a new session and therefore a key frame, so it is adopted only after the
// target has held for three seconds. The bitrate itself does not wait.
TEST_F(EncoderTest, ANewCeilingWaitsThreeStableSeconds) {
  start(1920, 1080, 18000, 60);
  encode();
  EXPECT_EQ(encoder->floor().ceiling, 20);

  // 8,000,000 / 2,073,600 is about 3.86 bits per pixel, hence 22. The 0 keeps the frame rate at
  // 60.
  encoder->setBitrate(8000, 0);  // target 22
  encode();
  // Two optionals are nested because "no ceiling" is itself a possible target: the outer one says
  // whether a change is proposed, the inner one which ceiling it would bring.
  EXPECT_EQ(encoder->floor().pending, std::optional<std::optional<int>>(22));
  now += 2.75;
  encode();
  EXPECT_EQ(log.created, 1);
  EXPECT_EQ(encoder->floor().ceiling, 20);

  // 2.75 and 0.25 are exact in binary, so the clock reads exactly 103.0 and the check lands on the
  // limit itself, free of rounding error.
  now += 0.25;  // 3.0 s after the first frame that saw the new target
  encode();
  // The rebuild happens within this encode, so the frame that completes the wait already goes to
  // the new session, as a key frame.
  EXPECT_EQ(log.created, 2);
  EXPECT_EQ(encoder->floor().ceiling, 22);
  EXPECT_FALSE(encoder->floor().pending);
  EXPECT_EQ(log.qp[1], 22);
  EXPECT_TRUE(lastForced());
  EXPECT_EQ(log.rates.back(), (Rate{8'000'000, 1'500'000, 1.0, 60}));
}

TEST_F(EncoderTest, ATargetThatFlipsBackCancelsTheChange) {
  start(1920, 1080, 18000, 60);
  encoder->setBitrate(8000, 0);
  encode();  // pending 22 since t = 100
  now += 1;
  encoder->setBitrate(18000, 0);
  encode();  // back to the current ceiling: proposal dropped
  EXPECT_FALSE(encoder->floor().pending);
  now += 1;
  encoder->setBitrate(8000, 0);
  encode();  // proposed again, since t = 102
  // The clock is at 104.5: 4.5 s after the first proposal but 2.5 s after the second. No rebuild
  // here shows that the wait started over; it ends at 105.
  now += 2.5;
  encode();
  EXPECT_EQ(log.created, 1);
  now += 0.5;
  encode();
  EXPECT_EQ(log.created, 2);
  EXPECT_EQ(encoder->floor().ceiling, 22);
}

TEST_F(EncoderTest, DroppingBelowOneAndAHalfBitsPerPixelRemovesTheCeiling) {
  start(1920, 1080, 18000, 60);
  // 2,000,000 / 2,073,600 is about 0.96 bits per pixel, under the lowest bound, so the proposed
  // target is "no ceiling". It goes through the same three-second wait.
  encoder->setBitrate(2000, 0);
  encode();
  now += 3;
  encode();
  EXPECT_EQ(log.created, 2);
  EXPECT_EQ(encoder->floor().ceiling, std::nullopt);
  // The new session was never given a limit: its slot is still as the constructor left it.
  EXPECT_EQ(log.qp[1], std::nullopt);
}

// The rate reaches the running session at once, without a frame in between. The byte limit follows
// from the bitrate: 4,000,000 x 1.5 / 8 = 750,000 per second.
TEST_F(EncoderTest, SetBitrate) {
  start(1920, 1080, 18000, 60);
  EXPECT_EQ(encoder->setBitrate(8000, 0), 0);
  EXPECT_EQ(log.rates.back(), (Rate{8'000'000, 1'500'000, 1.0, 60}));
  EXPECT_EQ(encoder->setBitrate(4000, 25), 0);
  EXPECT_EQ(log.rates.back(), (Rate{4'000'000, 750'000, 1.0, 25}));
  auto calls = log.rates.size();
  // A bitrate of zero is accepted but not passed on.
  EXPECT_EQ(encoder->setBitrate(0, 0), 0);
  EXPECT_EQ(log.rates.size(), calls);  // the session's rate stays as it was
  // Frame rate 0 means "as before", which is now the 25 set above and not the 60 from the start.
  EXPECT_EQ(encoder->setBitrate(1000, 0), 0);
  EXPECT_EQ(log.rates.back(), (Rate{1'000'000, 187'500, 1.0, 25}));
}

TEST_F(EncoderTest, InputPreparation) {
  start(1920, 1080, 8000, 30);
  // BGRA of the right size is converted: white is Y 235, grey chroma.
  EXPECT_EQ(encoder->encode(frame(), {}), 0);
  EXPECT_EQ(log.frames.back().width, 1920);
  EXPECT_EQ(log.frames.back().y, 235);
  EXPECT_EQ(log.frames.back().u, 128);
  EXPECT_EQ(log.frames.back().v, 128);

  // BGRA of another size is scaled to the encoded size first; red stays red.
  rtc::VideoFrame small{solid(rtc::PixelFormat::bgra, 1280, 720, 0, 0, 255), rtc::VideoRotation::r0, 0};
  EXPECT_EQ(encoder->encode(small, {}), 0);
  EXPECT_EQ(log.frames.back().width, 1920);
  EXPECT_EQ(log.frames.back().height, 1080);
  // Limited-range BT.709 red: Y = 16 + 219 x 0.2126, about 63; U = 128 - 224 x 0.2126 / 1.8556,
  // about 102; V = 128 + 112 = 240.
  EXPECT_EQ(log.frames.back().y, 63);
  EXPECT_EQ(log.frames.back().u, 102);
  EXPECT_EQ(log.frames.back().v, 240);

  // 4:4:4 of the right size goes to the session as it is.
  auto i444 = solid(rtc::PixelFormat::i444, 1920, 1080, 0, 0, 0);
  EXPECT_EQ(encoder->encode({i444, rtc::VideoRotation::r0, 0}, {}), 0);
  // Equal addresses show that the caller's plane was handed over without a copy or conversion.
  EXPECT_EQ(log.frames.back().plane0, i444->data(0));

  // Both inputs below, 4:2:0 and a missing buffer, must be turned down before anything is
  // submitted; the unchanged count proves it.
  auto submitted = log.frames.size();
  EXPECT_EQ(
      encoder->encode({solid(rtc::PixelFormat::i420, 1920, 1080, 0, 0, 0), rtc::VideoRotation::r0, 0}, {}),
      -4);
  EXPECT_EQ(encoder->encode({nullptr, rtc::VideoRotation::r0, 0}, {}), -4);
  EXPECT_EQ(log.frames.size(), submitted);
}

TEST_F(EncoderTest, OutputIsAnnexBWithParameterSetsOnKeyFrames) {
  start(1920, 1080, 8000, 30);
  // Chosen so that truncation and rounding differ: 12345.6 ms must come out as 12345. The clock
  // stands still and the handler runs inside encodeFrame, so start and finish are equal.
  now = 12.3456;
  rtc::VideoFrame f = frame(5'000'000'000);
  f.rotation = rtc::VideoRotation::r90;
  ASSERT_EQ(encoder->encode(f, {}), 0);
  ASSERT_EQ(encoder->encode(frame(5'033'000'000), {}), 0);
  ASSERT_EQ(images.size(), 2u);

  const auto& key = images[0];
  // Each length header has become the start code 0, 0, 0, 1, and the order is SPS, PPS, then the
  // picture, so a decoder can begin at this frame.
  EXPECT_EQ(key.data, (std::vector<std::uint8_t>{0, 0,    0,    1, 0x67, 0xf4, 0x00, 0x1f, 0,    0,   0,
                                                 1, 0x68, 0xee, 0, 0,    0,    1,    0x65, 0xaa, 0xbb}));
  EXPECT_EQ(key.frameType, VideoFrameType::key);
  EXPECT_EQ(key.encodedWidth, 1920);
  EXPECT_EQ(key.encodedHeight, 1080);
  EXPECT_EQ(key.timestampNs, 5'000'000'000);
  EXPECT_EQ(key.rotation, rtc::VideoRotation::r90);
  EXPECT_EQ(key.contentType, rtc::VideoContentType::screenshare);
  EXPECT_EQ(key.qp, -1);
  EXPECT_EQ(key.encodeStartMs, 12345);
  EXPECT_EQ(key.encodeFinishMs, 12345);

  const auto& delta = images[1];
  // The fake supplied parameter sets here too; they are left out because the sample is not a sync
  // frame.
  EXPECT_EQ(delta.data, (std::vector<std::uint8_t>{0, 0, 0, 1, 0x41, 0xaa, 0xbb}));
  EXPECT_EQ(delta.frameType, VideoFrameType::delta);
  EXPECT_EQ(log.frames[1].pts, 5'033'000'000);
}

TEST_F(EncoderTest, LateOutputReachesTheCallbackOnlyWhileTheEncoderLives) {
  start();
  log.output = Output::deferred;
  encode();
  encode();
  ASSERT_EQ(log.deferred.size(), 2u);
  // The reported loss is that of the first frame, after a second one was already accepted. The
  // next submission still has to be a key frame.
  log.deferred[0](0, nullptr);  // a dropped frame, reported late
  log.output = Output::sample;
  encode();
  EXPECT_TRUE(lastForced());

  // The second handler is still held in the log and now outlives the encoder. Calling it must
  // neither use the destroyed encoder nor deliver an image.
  encoder.reset();
  Encoder::EncodedSample sample;
  // A well-formed delta sample: length 1, one byte, no parameter sets needed. If nothing is
  // delivered, the reason is therefore the missing encoder and not a failed rewrite.
  std::vector<std::uint8_t> bytes{0, 0, 0, 1, 0x41};
  sample.data = std::span<const std::uint8_t>(bytes);
  sample.format = Encoder::FormatDescription{4, 0, {}};
  sample.notSync = true;
  auto delivered = images.size();
  log.deferred[1](0, &sample);
  EXPECT_EQ(images.size(), delivered);
}

// ---- Annex B rewrite ----

TEST(AnnexB, Rewrite) {
  using Bytes = std::vector<std::uint8_t>;
  // An empty expected value means the whole input is refused.
  struct Case {
    const char* what;
    Bytes data;
    int nalLengthSize;
    std::vector<Bytes> parameterSets;
    std::optional<Bytes> expected;
  };
  // Lengths are big-endian and headers may take 1 to 4 bytes. With 2-byte headers, 0 2 | 1 2 | 0 1
  // | 3 gives the units {1, 2} and {3}. A fault after a good unit still voids everything: in
  // "header cut short" the first unit is complete, but two stray bytes cannot form a header.
  const Case cases[] = {
      {"one unit, 4-byte headers", {0, 0, 0, 5, 1, 2, 3, 4, 5}, 4, {}, Bytes{0, 0, 0, 1, 1, 2, 3, 4, 5}},
      {"parameter sets first",
       {0, 0, 0, 1, 9},
       4,
       {{7, 7}, {8}},
       Bytes{0, 0, 0, 1, 7, 7, 0, 0, 0, 1, 8, 0, 0, 0, 1, 9}},
      {"an SPS and two PPS", {0, 0, 0, 1, 9}, 4, {{7}, {8, 1}, {8, 2}}, Bytes{0, 0, 0, 1, 7, 0, 0, 0,
                                                                              1, 8, 1, 0, 0, 0, 1, 8,
                                                                              2, 0, 0, 0, 1, 9}},
      {"two units, 2-byte headers", {0, 2, 1, 2, 0, 1, 3}, 2, {}, Bytes{0, 0, 0, 1, 1, 2, 0, 0, 0, 1, 3}},
      {"1-byte headers", {1, 6, 2, 7, 8}, 1, {}, Bytes{0, 0, 0, 1, 6, 0, 0, 0, 1, 7, 8}},
      {"3-byte headers", {0, 0, 1, 6}, 3, {}, Bytes{0, 0, 0, 1, 6}},
      {"header claims more than remains", {0, 0, 0, 6, 1, 2, 3, 4, 5}, 4, {}, std::nullopt},
      {"zero-length unit", {0, 0, 0, 0, 0, 0, 0, 1, 5}, 4, {}, std::nullopt},
      {"header cut short", {0, 0, 0, 1, 5, 0, 0}, 4, {}, std::nullopt},
      {"header size 0", {1, 5}, 0, {}, std::nullopt},
      {"header size 5", {0, 0, 0, 0, 1, 5}, 5, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encoder::annexB(c.data, c.nalLengthSize, c.parameterSets), c.expected) << c.what;
  }
}

TEST(AnnexB, SampleConversion) {
  std::vector<std::uint8_t> bytes{0, 0, 0, 2, 0x65, 1};
  // Builds samples over the shared bytes, which are captured by reference and must outlive them.
  // Only the sync flag and the format vary between cases.
  auto sample = [&](std::optional<bool> notSync, std::optional<Encoder::FormatDescription> format) {
    Encoder::EncodedSample s;
    s.data = std::span<const std::uint8_t>(bytes);
    s.format = std::move(format);
    s.notSync = notSync;
    return s;
  };
  Encoder::FormatDescription full{4, 2, {kSps, kPps}};

  auto key = Encoder::encodedImage(sample(std::nullopt, full));  // no attachment: a sync frame
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->second);
  // Each of the three units costs a 4-byte start code: 8 for the SPS, 6 for the PPS and 6 for the
  // picture, 20 in all.
  EXPECT_EQ(key->first.size(), 4 + kSps.size() + 4 + kPps.size() + 4 + 2);
  const std::vector<std::uint8_t> secondPps{0x68, 0xce, 0x38, 0x80};
  auto three =
      Encoder::encodedImage(sample(false, Encoder::FormatDescription{4, 3, {kSps, kPps, secondPps}}));
  ASSERT_TRUE(three);
  EXPECT_EQ(three->first.size(), 4 + kSps.size() + 4 + kPps.size() + 4 + secondPps.size() + 4 + 2)
      << "every parameter set ahead of a key frame";
  // Three sets are declared but two are present. A key frame with an incomplete collection is
  // refused rather than sent out undecodable.
  EXPECT_FALSE(Encoder::encodedImage(sample(false, Encoder::FormatDescription{4, 3, {kSps, kPps}})));

  auto delta = Encoder::encodedImage(sample(true, full));
  ASSERT_TRUE(delta);
  // The payload still begins with 0x65, an IDR header, yet the result is a delta: the sync flag
  // decides, not the bytes.
  EXPECT_FALSE(delta->second);
  EXPECT_EQ(delta->first, (std::vector<std::uint8_t>{0, 0, 0, 1, 0x65, 1}));

  EXPECT_FALSE(Encoder::encodedImage(sample(false, std::nullopt)));
  EXPECT_FALSE(
      Encoder::encodedImage(sample(false, Encoder::FormatDescription{std::nullopt, 2, {kSps, kPps}})));
  EXPECT_FALSE(
      Encoder::encodedImage(sample(false, Encoder::FormatDescription{4, 2, {kSps}})));         // PPS missing
  // The same incomplete format that fails for a key frame is accepted here, since a delta frame
  // carries no parameter sets.
  EXPECT_TRUE(Encoder::encodedImage(sample(true, Encoder::FormatDescription{4, 2, {kSps}})));  // not needed
  Encoder::EncodedSample noData = sample(false, full);
  noData.data.reset();
  EXPECT_FALSE(Encoder::encodedImage(noData));
}

}  // namespace
}  // namespace vorlan

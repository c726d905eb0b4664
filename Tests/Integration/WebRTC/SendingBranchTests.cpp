// The video sending branch and the peer connection's failure reports on real GStreamer
// elements, without a network: bounded queues towards webrtcbin, start and stop from two
// threads, an answer whose video cannot start, an encoder that does not open, and gathering
// that ends without a relay candidate.
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <future>
#include <regex>
#include <thread>

#include "VorlanCore/Log.h"
#include "WebRTC/GStreamer/GstPeerConnection.h"
#include "WebRTC/GStreamer/VideoSendStream.h"
#include "WebRTC/PeerConnectionFactory.h"

namespace vorlan::rtc {
namespace {

using namespace std::chrono_literals;

const VideoCodec kH264{"H264", {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}}};

// An encoder that hands out H.264-shaped frames of a fixed size (or of the given sizes in
// turn), or fails to open.
class SizedEncoder final : public VideoEncoder {
 public:
  SizedEncoder(std::size_t bytes, int startResult) : SizedEncoder(std::vector{bytes}, startResult) {}
  SizedEncoder(std::vector<std::size_t> sizes, int startResult)
      : sizes_(std::move(sizes)), startResult_(startResult) {}
  int setCallback(EncodedImageCallback callback) override {
    callback_ = std::move(callback);
    return VideoCodecStatus::ok;
  }
  int startEncode(const VideoEncoderSettings&, int) override {
    ++starts;
    return startResult_;
  }
  int encode(const VideoFrame& frame, const std::vector<VideoFrameType>& types) override {
    if (!callback_) return VideoCodecStatus::uninitialized;
    EncodedImage image;
    image.data.assign(sizes_[encoded_++ % sizes_.size()], 0xAA);
    image.data[0] = image.data[1] = image.data[2] = 0;
    image.data[3] = 1;
    bool key = types.front() == VideoFrameType::key || first_;
    first_ = false;
    image.data[4] = key ? 0x65 : 0x41;  // IDR or non-IDR slice
    image.frameType = key ? VideoFrameType::key : VideoFrameType::delta;
    image.encodedWidth = frame.width();
    image.encodedHeight = frame.height();
    image.timestampNs = frame.timestampNs;
    callback_(image);
    return VideoCodecStatus::ok;
  }
  int setBitrate(std::uint32_t, std::uint32_t) override { return VideoCodecStatus::ok; }
  int release() override { return VideoCodecStatus::ok; }
  std::string implementationName() const override { return "sized"; }
  std::atomic<int> starts{0};

 private:
  std::vector<std::size_t> sizes_;
  std::size_t encoded_ = 0;
  int startResult_;
  bool first_ = true;
  EncodedImageCallback callback_;
};

// An encoder whose encode() blocks until the test lets it go, as a stuck encoder would.
struct Latch {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
};

class BlockingEncoder final : public VideoEncoder {
 public:
  explicit BlockingEncoder(std::shared_ptr<Latch> latch) : latch_(std::move(latch)) {}
  int setCallback(EncodedImageCallback) override { return VideoCodecStatus::ok; }
  int startEncode(const VideoEncoderSettings&, int) override { return VideoCodecStatus::ok; }
  int encode(const VideoFrame&, const std::vector<VideoFrameType>&) override {
    std::unique_lock lock(latch_->mutex);
    latch_->entered = true;
    latch_->changed.notify_all();
    latch_->changed.wait(lock, [&] { return latch_->released; });
    return VideoCodecStatus::ok;
  }
  int setBitrate(std::uint32_t, std::uint32_t) override { return VideoCodecStatus::ok; }
  int release() override { return VideoCodecStatus::ok; }
  std::string implementationName() const override { return "blocking"; }

 private:
  std::shared_ptr<Latch> latch_;
};

class BlockingEncoderFactory final : public VideoEncoderFactory {
 public:
  explicit BlockingEncoderFactory(std::shared_ptr<Latch> latch) : latch_(std::move(latch)) {}
  std::vector<VideoCodec> supportedCodecs() const override { return {kH264}; }
  std::unique_ptr<VideoEncoder> createEncoder(const VideoCodec&) override {
    return std::make_unique<BlockingEncoder>(latch_);
  }

 private:
  std::shared_ptr<Latch> latch_;
};

class SizedEncoderFactory final : public VideoEncoderFactory {
 public:
  // createEncoder answers nullptr when `make` is false.
  SizedEncoderFactory(bool make, int startResult) : make_(make), startResult_(startResult) {}
  std::vector<VideoCodec> supportedCodecs() const override { return {kH264}; }
  std::unique_ptr<VideoEncoder> createEncoder(const VideoCodec&) override {
    if (!make_) return nullptr;
    return std::make_unique<SizedEncoder>(1000, startResult_);
  }

 private:
  bool make_;
  int startResult_;
};

VideoFrame frameAt(std::int64_t ns) {
  static auto buffer = VideoFrameBuffer::allocate(PixelFormat::i420, 64, 64);
  return VideoFrame{buffer, VideoRotation::r0, ns};
}

class SendingBranch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(initializeSSL()); }
  static void TearDownTestSuite() { EXPECT_TRUE(waitForTeardowns(10000)); }
};

// A pipeline whose only element is a sink that takes whatever comes, and that sink's pad for
// the branch to feed (the caller unrefs both).
std::pair<GstElement*, GstPad*> pipelineWithASink(const char* name) {
  GstElement* pipeline = gst_pipeline_new(name);
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add(GST_BIN(pipeline), sink);
  return {pipeline, gst_element_get_static_pad(sink, "sink")};
}

// What waits in the appsrc elements of a pipeline, in bytes.
std::uint64_t queuedBytes(GstElement* pipeline) {
  std::uint64_t total = 0;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    GstElement* e = GST_ELEMENT(g_value_get_object(&item));
    if (GST_IS_APP_SRC(e)) total += gst_app_src_get_current_level_bytes(GST_APP_SRC(e));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return total;
}

// The link is slower than the encoder, or not up yet: whatever webrtcbin's pad does not
// take must not pile up in front of it.
TEST_F(SendingBranch, QueuesTowardsTheNetworkStayBoundedWhenNothingLeaves) {
  GstElement* pipeline = gst_pipeline_new("bounded");
  // A sink that takes one buffer and then blocks, as a transport that sends nothing would.
  GstElement* stuck = gst_element_factory_make("appsink", nullptr);
  g_object_set(stuck, "max-buffers", 1u, "drop", FALSE, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add(GST_BIN(pipeline), stuck);
  GstPad* pad = gst_element_get_static_pad(stuck, "sink");

  VideoSendStream::Config config;
  config.codec = kH264;
  config.ssrc = 1234;
  auto* encoder = new SizedEncoder(60'000, VideoCodecStatus::ok);
  auto stream = std::make_shared<VideoSendStream>(config, std::unique_ptr<VideoEncoder>(encoder), nullptr);
  ASSERT_TRUE(stream->attach(pipeline, pad));
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  stream->start();
  // 300 frames of 60 kB at 25 fps: 18 MB, 12 seconds of video, offered as fast as it goes.
  std::uint64_t most = 0;
  for (int i = 0; i < 300; ++i) {
    stream->onFrame(frameAt(i * 40'000'000LL));
    std::this_thread::sleep_for(3ms);
    most = std::max(most, queuedBytes(pipeline));
  }
  std::this_thread::sleep_for(300ms);
  most = std::max(most, queuedBytes(pipeline));
  EXPECT_GT(stream->stats().framesEncoded, 100u);
  EXPECT_LE(most,
            VideoSendStream::kMaxQueuedRtpBytes + (VideoSendStream::kMaxQueuedFrames + 1) * 60'000 + 64'000)
      << "queued in front of the transport";
  stream->stop();
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pad);
  gst_object_unref(pipeline);
}

// Small frames are payloaded on the encoder's thread and large ones on a thread of their own:
// whatever the mix, every frame leaves, in the order encoded.
TEST_F(SendingBranch, FramesOfEverySizeLeaveInTheirOrder) {
  auto [pipeline, pad] = pipelineWithASink("ordered");
  struct Seen {
    std::mutex mutex;
    std::vector<std::uint32_t> timestamps;  // of every packet
    std::size_t frameEnds = 0;              // packets with the marker bit: a frame's last
  } seen;
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* seen = static_cast<Seen*>(data);
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (gst_rtp_buffer_map(GST_PAD_PROBE_INFO_BUFFER(info), GST_MAP_READ, &rtp)) {
          std::lock_guard lock(seen->mutex);
          seen->timestamps.push_back(gst_rtp_buffer_get_timestamp(&rtp));
          seen->frameEnds += gst_rtp_buffer_get_marker(&rtp) ? 1 : 0;
          gst_rtp_buffer_unmap(&rtp);
        }
        return GST_PAD_PROBE_OK;
      },
      &seen, nullptr);

  VideoSendStream::Config config;
  config.codec = kH264;
  config.ssrc = 1234;
  // Below and above the size payloaded in place, in an order that makes small frames follow
  // large ones still being payloaded (a megabyte takes a while; frames that find the queue
  // full are dropped, as they should).
  const std::size_t small = 600, large = 1'000'000;
  auto stream = std::make_shared<VideoSendStream>(
      config,
      std::make_unique<SizedEncoder>(std::vector{large, small, small, small, small, small, small, small},
                                     VideoCodecStatus::ok),
      nullptr);
  ASSERT_TRUE(stream->attach(pipeline, pad));
  stream->setRates(400'000'000, 30);  // the pacer's bursts stay under webrtcbin's queue bound
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  stream->start();
  for (int i = 0; i < 200; ++i) {
    stream->onFrame(frameAt(i * 40'000'000LL));
    std::this_thread::sleep_for(i % 8 == 7 ? 40ms : 1ms);
  }
  std::this_thread::sleep_for(1s);
  const auto stats = stream->stats();
  stream->stop();
  std::lock_guard lock(seen.mutex);
  EXPECT_GT(stats.framesEncoded, 10u);
  EXPECT_EQ(stats.packetsDropped, 0u);
  EXPECT_EQ(seen.frameEnds, stats.framesEncoded) << "every frame counted as sent left whole";
  EXPECT_TRUE(std::is_sorted(seen.timestamps.begin(), seen.timestamps.end())) << "out of order";
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pad);
  gst_object_unref(pipeline);
}

// The peer connection's RTP session sends its reports every 200 ms while frames come in quick
// succession (more than eight a second); once none came for a second (a still screen), or
// while they come only now and then (a blinking cursor, a pulsing dot), every second.
TEST_F(SendingBranch, SenderReportsSlowDownWhileFramesAreFewOrNone) {
  auto [pipeline, pad] = pipelineWithASink("reports");
  GstElement* session = gst_element_factory_make("rtpsession", nullptr);
  ASSERT_NE(session, nullptr);
  gst_bin_add(GST_BIN(pipeline), session);
  auto interval = [&] {
    guint64 ns = 0;
    g_object_get(session, "rtcp-min-interval", &ns, nullptr);
    return ns;
  };

  VideoSendStream::Config config;
  config.codec = kH264;
  config.ssrc = 1234;
  auto stream = std::make_shared<VideoSendStream>(
      config, std::unique_ptr<VideoEncoder>(new SizedEncoder(1000, VideoCodecStatus::ok)), nullptr);
  ASSERT_TRUE(stream->attach(pipeline, pad));
  EXPECT_EQ(interval(), 200'000'000u);
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  stream->start();
  std::int64_t ts = 0;
  auto frames = [&](int count, std::chrono::milliseconds gap) {
    for (int i = 0; i < count; ++i, ts += std::chrono::nanoseconds(gap).count()) {
      stream->onFrame(frameAt(ts));
      std::this_thread::sleep_for(gap);
    }
  };
  frames(12, 40ms);
  EXPECT_EQ(interval(), 200'000'000u) << "frames are flowing";
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(interval(), 1'000'000'000u) << "no frame for a second";
  ts += 2'000'000'000LL;
  auto apart = [&](std::chrono::milliseconds gap, const char* what) {
    frames(1, gap);
    EXPECT_EQ(interval(), 1'000'000'000u) << what << ", " << gap.count() << " ms to the next frame";
  };
  for (int i = 0; i < 6; ++i) apart(500ms, "a blinking cursor");
  // The status dot's pulse: eight steps a cycle of 1.6 s, the first ones 70-150 ms apart.
  for (int cycle = 0; cycle < 2; ++cycle)
    for (auto gap : {70ms, 76ms, 86ms, 98ms, 116ms, 146ms, 208ms, 800ms}) apart(gap, "a pulsing dot");
  for (int i = 0; i < 6; ++i) apart(200ms, "frames now and then");
  frames(12, 40ms);
  EXPECT_EQ(interval(), 200'000'000u) << "frames in quick succession again";
  stream->stop();
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pad);
  gst_object_unref(pipeline);
}

// An encoder that puts nothing out for every third frame (as one keeping its rate would) and
// fails on every fifth; the others come out at once, as SizedEncoder's.
class GappyEncoder final : public VideoEncoder {
 public:
  int setCallback(EncodedImageCallback callback) override {
    callback_ = std::move(callback);
    return VideoCodecStatus::ok;
  }
  int startEncode(const VideoEncoderSettings&, int) override { return VideoCodecStatus::ok; }
  int encode(const VideoFrame& frame, const std::vector<VideoFrameType>&) override {
    const int n = ++calls_;
    if (n % 5 == 0) return VideoCodecStatus::error;
    if (n % 3 == 0) return VideoCodecStatus::ok;
    EncodedImage image;
    image.data = {0, 0, 0, 1, 0x65, 0xAA, 0xAA};  // every frame a key frame: no drop waits for one
    image.frameType = VideoFrameType::key;
    image.encodedWidth = frame.width();
    image.encodedHeight = frame.height();
    image.timestampNs = frame.timestampNs;
    if (callback_) callback_(image);
    return VideoCodecStatus::ok;
  }
  int setBitrate(std::uint32_t, std::uint32_t) override { return VideoCodecStatus::ok; }
  int release() override { return VideoCodecStatus::ok; }
  std::string implementationName() const override { return "gappy"; }

 private:
  int calls_ = 0;
  EncodedImageCallback callback_;
};

// Every frame that reaches the stream is either sent or counted under what kept it back, and
// the account is logged when the stream ends.
TEST_F(SendingBranch, EveryFrameNotSentIsCounted) {
  CapturingLogSink logs;
  auto [pipeline, pad] = pipelineWithASink("counted");

  VideoSendStream::Config config;
  config.codec = kH264;
  config.ssrc = 1234;
  config.maxFramerate = 25;  // 40 ms apart at least (36 with the slack)
  auto stream = std::make_shared<VideoSendStream>(config, std::make_unique<GappyEncoder>(),
                                                  std::shared_ptr<VideoTrack>());
  ASSERT_TRUE(stream->attach(pipeline, pad));
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  stream->start();
  // Pairs of frames 10 ms apart, 40 ms between pairs: the second of each pair is over the
  // frame rate (when the first has not been replaced by it). Offered faster than real time,
  // so some wait for the encoder and are replaced.
  const int frames = 200;
  for (int i = 0; i < frames; ++i) {
    stream->onFrame(frameAt((i / 2) * 40'000'000LL + (i % 2) * 10'000'000LL));
    std::this_thread::sleep_for(i % 4 == 0 ? 2ms : 200us);
  }
  std::this_thread::sleep_for(200ms);
  stream->stop();
  const auto s = stream->stats();
  EXPECT_EQ(s.framesReceived, static_cast<std::uint64_t>(frames));
  EXPECT_EQ(s.framesReceived, s.framesEncoded + s.framesReplaced + s.framesOverFrameRate +
                                  s.framesSkippedByEncoder + s.framesFailed + s.framesDropped);
  EXPECT_GT(s.framesOverFrameRate, 0u);
  EXPECT_GT(s.framesEncoded, 0u);
  // Of the frames the encoder was given: a third left out, a fifth failed (those both ways
  // failed first), the rest sent.
  const std::uint64_t given = s.framesEncoded + s.framesSkippedByEncoder + s.framesFailed + s.framesDropped;
  EXPECT_EQ(s.framesFailed, given / 5);
  EXPECT_EQ(s.framesSkippedByEncoder, given / 3 - given / 15);
  bool logged = false;
  for (const auto& line : logs.lines()) {
    if (line.find("video stream ended: " + std::to_string(frames) + " frames in, " +
                  std::to_string(s.framesEncoded) + " sent") != std::string::npos) {
      logged = true;
      EXPECT_NE(line.find(std::to_string(s.framesSkippedByEncoder) + " left out by the encoder"),
                std::string::npos)
          << line;
    }
  }
  EXPECT_TRUE(logged) << "no account of the stream's frames in the log";
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pad);
  gst_object_unref(pipeline);
}

// The branch's elements belong to the pipeline and the stream only: once both are gone, every
// one of them is finalized (one reference too many kept the payloader, the appsrc and the
// appsink, with what they held, for the life of the process after each session).
TEST_F(SendingBranch, ItsElementsAreFreedWithThePipelineAndTheStream) {
  auto [pipeline, pad] = pipelineWithASink("released");

  VideoSendStream::Config config;
  config.codec = kH264;
  config.ssrc = 1234;
  auto stream = std::make_shared<VideoSendStream>(
      config, std::make_unique<SizedEncoder>(2000, VideoCodecStatus::ok), nullptr);
  ASSERT_TRUE(stream->attach(pipeline, pad));
  gst_object_unref(pad);

  std::vector<std::string> alive;
  GstIterator* it = gst_bin_iterate_elements(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    alive.push_back(GST_OBJECT_NAME(element));
    g_object_weak_ref(
        G_OBJECT(element),
        [](gpointer data, GObject* gone) {
          auto* names = static_cast<std::vector<std::string>*>(data);
          std::erase(*names, std::string(GST_OBJECT_NAME(gone)));
        },
        &alive);
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  ASSERT_EQ(alive.size(), 4u) << "the branch's three elements and the sink";

  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  stream->start();
  for (int i = 0; i < 20; ++i) {
    stream->onFrame(frameAt(i * 40'000'000LL));
    std::this_thread::sleep_for(5ms);
  }
  stream->stop();
  gst_element_set_state(pipeline, GST_STATE_NULL);
  // Either may go first: the pipeline is torn down on another thread than the stream's owner.
  gst_object_unref(pipeline);
  stream.reset();
  std::string left;
  for (const auto& name : alive) left += name + " ";
  EXPECT_TRUE(alive.empty()) << "still alive: " << left;
}

// start() and stop() from different threads, in either order and at once: every encoder
// thread is joined (a thread left joinable would end the process).
TEST_F(SendingBranch, StartAndStopFromTwoThreadsNeverLeaveAThreadBehind) {
  auto source = std::make_shared<VideoSource>(true);
  auto track = std::make_shared<VideoTrack>(source, "screen0");
  for (int i = 0; i < 400; ++i) {
    VideoSendStream::Config config;
    config.codec = kH264;
    auto stream = std::make_shared<VideoSendStream>(
        config, std::make_unique<SizedEncoder>(100, VideoCodecStatus::ok), track);
    std::promise<void> go;
    auto ready = go.get_future().share();
    std::thread starter([&] {
      ready.wait();
      stream->start();
    });
    std::thread stopper([&] {
      ready.wait();
      if (i % 2) std::this_thread::yield();
      stream->stop();
    });
    go.set_value();
    starter.join();
    stopper.join();
    source->onCapturedFrame(frameAt(i));  // no sink of a stopped stream may be left
    stream.reset();
  }
  SUCCEED();
}

struct Peer {
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<VideoSource> source;
  std::promise<ConnectionFailure> failed;
  std::atomic<bool> reported{false};
};

std::unique_ptr<Peer> makePeer(std::shared_ptr<VideoEncoderFactory> encoders,
                               std::vector<IceServer> servers) {
  auto peer = std::make_unique<Peer>();
  auto factory = createPeerConnectionFactory(std::move(encoders));
  PeerConnectionConfiguration config;
  config.iceServers = std::move(servers);
  PeerConnectionObserver observer;
  Peer* raw = peer.get();
  observer.onFailure = [raw](const ConnectionFailure& f) {
    if (!raw->reported.exchange(true)) raw->failed.set_value(f);
  };
  peer->pc = factory->createPeerConnection(config, observer);
  if (!peer->pc) return nullptr;
  peer->source = factory->createVideoSource(true);
  if (!peer->pc->addTransceiver(factory->createVideoTrack(peer->source, "screen0"),
                                {TransceiverDirection::sendOnly, {"vorlan"}}))
    return nullptr;
  return peer;
}

template <typename T>
std::optional<T> waitFor(std::future<T>& f, std::chrono::seconds limit) {
  if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return f.get();
}

std::optional<SessionDescription> offerAndApply(PeerConnection& pc) {
  std::promise<RtcResult<SessionDescription>> made;
  auto f = made.get_future();
  pc.createOffer({}, [&](RtcResult<SessionDescription> r) { made.set_value(std::move(r)); });
  auto offer = waitFor(f, 10s);
  if (!offer || !offer->ok()) return std::nullopt;
  std::promise<MaybeError> applied;
  auto g = applied.get_future();
  pc.setLocalDescription(offer->value(), [&](MaybeError e) { applied.set_value(e); });
  auto e = waitFor(g, 10s);
  if (!e || *e) return std::nullopt;
  return offer->value();
}

// The browser's side of our offer, as far as webrtcbin checks it: the same m-lines, the
// video received, DTLS active.
std::string answerFor(const std::string& offer) {
  std::string sdp = std::regex_replace(offer, std::regex("a=sendonly"), "a=recvonly");
  sdp = std::regex_replace(sdp, std::regex("a=setup:actpass"), "a=setup:active");
  sdp = std::regex_replace(sdp, std::regex("a=ice-ufrag:[^\r\n]*"), "a=ice-ufrag:brws");
  sdp = std::regex_replace(sdp, std::regex("a=ice-pwd:[^\r\n]*"), "a=ice-pwd:browserbrowserbrowser12");
  sdp = std::regex_replace(sdp, std::regex("a=ssrc[^\r\n]*\r\n"), "");
  return sdp;
}

MaybeError applyAnswer(PeerConnection& pc, const SessionDescription& offer) {
  std::promise<MaybeError> done;
  auto f = done.get_future();
  pc.setRemoteDescription({SdpType::answer, answerFor(offer.sdp)}, [&](MaybeError e) { done.set_value(e); });
  auto e = waitFor(f, 10s);
  if (!e) return RtcError{"timed out"};
  return *e;
}

TEST_F(SendingBranch, AnAnswerWhoseVideoCannotStartIsAnError) {
  auto peer = makePeer(std::make_shared<SizedEncoderFactory>(false, VideoCodecStatus::ok), {});
  ASSERT_TRUE(peer);
  auto offer = offerAndApply(*peer->pc);
  ASSERT_TRUE(offer);
  MaybeError error = applyAnswer(*peer->pc, *offer);
  ASSERT_TRUE(error) << "setRemoteDescription succeeded without a video branch";
  EXPECT_NE(error->message.find("no video encoder"), std::string::npos) << error->message;
  peer->pc->close();
}

TEST_F(SendingBranch, AnEncoderThatDoesNotOpenIsReportedOnce) {
  auto encoders = std::make_shared<SizedEncoderFactory>(true, VideoCodecStatus::error);
  auto peer = makePeer(encoders, {});
  ASSERT_TRUE(peer);
  auto offer = offerAndApply(*peer->pc);
  ASSERT_TRUE(offer);
  ASSERT_FALSE(applyAnswer(*peer->pc, *offer));
  auto failed = peer->failed.get_future();
  for (int i = 0; i < 50 && failed.wait_for(20ms) != std::future_status::ready; ++i)
    peer->source->onCapturedFrame(frameAt(i * 40'000'000LL));
  auto failure = waitFor(failed, 5s);
  ASSERT_TRUE(failure) << "the encoder's failure was never reported";
  EXPECT_EQ(failure->kind, ConnectionFailure::Kind::videoEncoder);
  EXPECT_NE(failure->detail.find("sized did not open"), std::string::npos) << failure->detail;
  peer->pc->close();
}

// close() is called on the main thread, which never waits for another thread: it returns
// while the encoder is stuck, and the teardown finishes once the encoder lets go.
TEST_F(SendingBranch, CloseDoesNotWaitForTheEncoderThread) {
  auto latch = std::make_shared<Latch>();
  auto peer = makePeer(std::make_shared<BlockingEncoderFactory>(latch), {});
  ASSERT_TRUE(peer);
  auto offer = offerAndApply(*peer->pc);
  ASSERT_TRUE(offer);
  ASSERT_FALSE(applyAnswer(*peer->pc, *offer));
  for (int i = 0; i < 100; ++i) {
    peer->source->onCapturedFrame(frameAt(i * 40'000'000LL));
    std::unique_lock lock(latch->mutex);
    if (latch->changed.wait_for(lock, 20ms, [&] { return latch->entered; })) break;
  }
  ASSERT_TRUE(latch->entered) << "no frame reached the encoder";
  auto closed = std::async(std::launch::async, [&] { peer->pc->close(); });
  bool returned = closed.wait_for(5s) == std::future_status::ready;
  {
    std::lock_guard lock(latch->mutex);
    latch->released = true;
  }
  latch->changed.notify_all();
  closed.wait();
  EXPECT_TRUE(returned) << "close() waited for the stuck encoder thread";
  EXPECT_TRUE(waitForTeardowns(10000));
}

TEST_F(SendingBranch, GatheringWithoutARelayCandidateIsReported) {
  struct Row {
    const char* name;
    std::vector<IceServer> servers;
  } rows[] = {
      {"no server at all", {}},
      {"only a server that is not TURN", {{{"stun:127.0.0.1:3478"}, "", ""}}},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto peer = makePeer(std::make_shared<SizedEncoderFactory>(true, VideoCodecStatus::ok), row.servers);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(offerAndApply(*peer->pc));
    auto failed = peer->failed.get_future();
    auto failure = waitFor(failed, 20s);
    ASSERT_TRUE(failure) << "ICE would wait in new for good";
    EXPECT_EQ(failure->kind, ConnectionFailure::Kind::noRelayCandidate);
    peer->pc->close();
  }
}

}  // namespace
}  // namespace vorlan::rtc

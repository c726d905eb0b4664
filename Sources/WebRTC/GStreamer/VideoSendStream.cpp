#include "WebRTC/GStreamer/VideoSendStream.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/video/video.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <chrono>
#include <thread>

#include "VorlanCore/Log.h"

namespace vorlan::rtc {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

GstCaps* encodedCaps(const std::string& name) {
  if (name == "h264")
    return gst_caps_from_string("video/x-h264, stream-format=(string)byte-stream, alignment=(string)au");
  if (name == "vp8") return gst_caps_from_string("video/x-vp8");
  return gst_caps_from_string("video/x-vp9");
}

GstCaps* rtpCaps(const VideoSendStream::Config& c) {
  std::string name = c.codec.name;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::toupper(ch); });
  GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                      G_TYPE_STRING, name.c_str(), "payload", G_TYPE_INT, c.payloadType,
                                      "clock-rate", G_TYPE_INT, 90000, nullptr);
  GstStructure* s = gst_caps_get_structure(caps, 0);
  if (name == "H264") {
    // The negotiated profile must be what the caps say, whatever the encoder signals.
    gst_structure_set(s, "packetization-mode", G_TYPE_STRING, "1", "profile-level-id", G_TYPE_STRING,
                      c.codec.parameter("profile-level-id").c_str(), nullptr);
  }
  if (c.ssrc) gst_structure_set(s, "ssrc", G_TYPE_UINT, *c.ssrc, nullptr);
  return caps;
}

GstPadProbeReturn onUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event && gst_video_event_is_force_key_unit(event)) {
    if (auto self = static_cast<std::weak_ptr<VideoSendStream>*>(data)->lock()) self->requestKeyFrame();
  }
  return GST_PAD_PROBE_OK;
}

void deleteWeak(gpointer data) { delete static_cast<std::weak_ptr<VideoSendStream>*>(data); }

std::int64_t monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

VideoSendStream::VideoSendStream(Config config, std::unique_ptr<VideoEncoder> encoder,
                                 std::shared_ptr<VideoTrack> track)
    : config_(std::move(config)),
      encoder_(std::move(encoder)),
      track_(std::move(track)),
      targetBps_(config_.startBitrateBps),
      maxFramerate_(config_.maxFramerate) {
  stats_.implementationName = encoder_ ? encoder_->implementationName() : "";
}

VideoSendStream::~VideoSendStream() {
  stop();
  if (encodedPad_) {
    if (GstPad* peer = gst_pad_get_peer(encodedPad_)) {
      gst_pad_unlink(encodedPad_, peer);
      gst_object_unref(peer);
    }
    gst_pad_set_active(encodedPad_, FALSE);
    gst_object_unref(encodedPad_);
  }
  for (GstElement* e : {payloader_, rtpSink_, rtpSrc_, rtpSession_})
    if (e) gst_object_unref(e);
  if (pipeline_) gst_object_unref(pipeline_);
}

bool VideoSendStream::attach(GstElement* pipeline, GstPad* sinkPad) {
  std::string name = lower(config_.codec.name);
  const char* payloaderName = name == "h264" ? "rtph264pay" : name == "vp8" ? "rtpvp8pay" : "rtpvp9pay";
  payloader_ = gst_element_factory_make(payloaderName, nullptr);
  rtpSink_ = gst_element_factory_make("appsink", nullptr);
  rtpSrc_ = gst_element_factory_make("appsrc", nullptr);
  if (!payloader_ || !rtpSink_ || !rtpSrc_) return false;
  for (GstElement* e : {payloader_, rtpSink_, rtpSrc_}) gst_object_ref_sink(e);
  pipeline_ = GST_ELEMENT(gst_object_ref(pipeline));
  encodedPad_ = GST_PAD(gst_object_ref_sink(gst_pad_new("encoded", GST_PAD_SRC)));
  g_object_set(payloader_, "pt", static_cast<guint>(config_.payloadType), "mtu", 1200u, nullptr);
  if (config_.ssrc) g_object_set(payloader_, "ssrc", *config_.ssrc, nullptr);
  if (name == "h264") {
    g_object_set(payloader_, "config-interval", -1, nullptr);
    gst_util_set_object_arg(G_OBJECT(payloader_), "aggregate-mode", "zero-latency");
  } else {
    gst_util_set_object_arg(G_OBJECT(payloader_), "picture-id-mode", "15-bit");
  }
  g_object_set(rtpSink_, "sync", FALSE, "async", FALSE, "enable-last-sample", FALSE, "max-buffers", 0u,
               nullptr);
  GstCaps* rcaps = rtpCaps(config_);
  // Bounded by the pacer's thread, which checks the level before each push (below).
  g_object_set(rtpSrc_, "caps", rcaps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE,
               "block", FALSE, "max-bytes", static_cast<guint64>(64 * 1024 * 1024), nullptr);
  gst_caps_unref(rcaps);

  GstAppSinkCallbacks callbacks{};
  // The pipeline lives on after the stream (it is torn down later, on another thread), so
  // the callback holds the stream weakly and drops what arrives once it is gone.
  callbacks.new_sample = [](GstAppSink* sink, gpointer data) -> GstFlowReturn {
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_OK;
    auto self = static_cast<std::weak_ptr<VideoSendStream>*>(data)->lock();
    if (!self) {
      gst_sample_unref(sample);
      return GST_FLOW_OK;
    }
    std::vector<GstBuffer*> packets;
    if (GstBufferList* list = gst_sample_get_buffer_list(sample)) {
      for (guint i = 0; i < gst_buffer_list_length(list); ++i)
        packets.push_back(self->withPlayoutDelay(gst_buffer_ref(gst_buffer_list_get(list, i))));
    } else if (GstBuffer* buffer = gst_sample_get_buffer(sample)) {
      packets.push_back(self->withPlayoutDelay(gst_buffer_ref(buffer)));
    }
    gst_sample_unref(sample);
    // A frame's packets together: one wake-up of the pacer's thread.
    if (self->pacer_)
      self->pacer_->enqueue(std::move(packets));
    else
      for (GstBuffer* b : packets) gst_buffer_unref(b);
    return GST_FLOW_OK;
  };
  gst_app_sink_set_callbacks(GST_APP_SINK(rtpSink_), &callbacks,
                             new std::weak_ptr<VideoSendStream>(weak_from_this()), deleteWeak);
  gst_app_sink_set_buffer_list_support(GST_APP_SINK(rtpSink_), TRUE);

  // The elements are no longer floating, so the bin takes a reference of its own to each and
  // drops it when the pipeline goes; the stream keeps the one it sank above.
  gst_bin_add_many(GST_BIN(pipeline_), payloader_, rtpSink_, rtpSrc_, nullptr);
  GstPad* payloaderSink = gst_element_get_static_pad(payloader_, "sink");
  const bool fed = payloaderSink && gst_pad_link(encodedPad_, payloaderSink) == GST_PAD_LINK_OK;
  if (payloaderSink) gst_object_unref(payloaderSink);
  if (!fed || !gst_element_link(payloader_, rtpSink_)) {
    log("Vorlan WebRTC: could not link the video payloader");
    return false;
  }
  // What the payloader must know before the first frame; kept on the pad (sticky) and sent
  // ahead of it.
  gst_pad_set_active(encodedPad_, TRUE);
  gst_pad_push_event(encodedPad_, gst_event_new_stream_start("vorlan-video"));
  GstCaps* caps = encodedCaps(name);
  gst_pad_push_event(encodedPad_, gst_event_new_caps(caps));
  gst_caps_unref(caps);
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  gst_pad_push_event(encodedPad_, gst_event_new_segment(&segment));
  GstPad* srcPad = gst_element_get_static_pad(rtpSrc_, "src");
  GstPadLinkReturn linked = gst_pad_link(srcPad, sinkPad);
  gst_pad_add_probe(srcPad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, onUpstreamEvent,
                    new std::weak_ptr<VideoSendStream>(weak_from_this()), deleteWeak);
  gst_object_unref(srcPad);
  if (linked != GST_PAD_LINK_OK) {
    log("Vorlan WebRTC: could not link the video stream to the peer connection (" + std::to_string(linked) +
        ")");
    return false;
  }

  // The pacer is stopped (its thread joined) before the stream goes, so `this` outlives it.
  pacer_ = std::make_unique<RtpPacer>([this, src = rtpSrc_](GstBuffer* b) {
    // Nothing leaves (DTLS not up yet, or the transport blocks): drop the packet rather than
    // queue it, and ask for a key frame, so the picture starts again from what is newest once
    // packets move.
    if (gst_app_src_get_current_level_bytes(GST_APP_SRC(src)) + gst_buffer_get_size(b) > kMaxQueuedRtpBytes) {
      gst_buffer_unref(b);
      keyFrameRequested_ = true;
      std::lock_guard lock(mutex_);
      ++stats_.packetsDropped;
      return;
    }
    noteSent(b);
    gst_app_src_push_buffer(GST_APP_SRC(src), b);
  });
  pacer_->setRate(static_cast<std::int64_t>(targetBps_ * kPacingFactor));
  paceRetransmissions(pipeline_);
  for (GstElement* e : {rtpSrc_, rtpSink_, payloader_}) gst_element_sync_state_with_parent(e);
  payloadThread_ = std::thread([this] { payloadLoop(); });
  return true;
}

// The sender reports' interval while frames come in quick succession, and once they come
// further apart or none came for kStillAfter, in ns.
constexpr guint64 kRtcpInterval = 200'000'000;
constexpr guint64 kStillRtcpInterval = 1'000'000'000;
constexpr std::chrono::seconds kStillAfter{1};
// A moving picture: more than kQuickFrames frames within kQuickSpanNs. A blinking cursor (two
// frames a second) or a pulsing dot (five, some of them 70 ms apart) is not one.
constexpr int kQuickFrames = 8;
constexpr std::int64_t kQuickSpanNs = 1'000'000'000;

// webrtcbin's retransmission sender pushes the packets a NACK asks for from a thread of its
// own, past the pacer: they wait here for their share of its budget (media packets, already
// paced, pass). A retransmission that waited kMaxRetransmissionWait goes anyway: late, it
// would be useless.
void VideoSendStream::paceRetransmissions(GstElement* pipeline) {
  if (!config_.ssrc) return;
  auto probe = +[](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
    auto self = static_cast<std::weak_ptr<VideoSendStream>*>(data)->lock();
    if (!self || !self->pacer_) return GST_PAD_PROBE_OK;
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER)
      return self->admitRetransmission(GST_PAD_PROBE_INFO_BUFFER(info)) ? GST_PAD_PROBE_OK
                                                                        : GST_PAD_PROBE_DROP;
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
      GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
      for (guint i = 0; i < gst_buffer_list_length(list);) {
        if (self->admitRetransmission(gst_buffer_list_get(list, i)))
          ++i;
        else
          gst_buffer_list_remove(list, i, 1);
      }
      GST_PAD_PROBE_INFO_DATA(info) = list;
    }
    return GST_PAD_PROBE_OK;
  };
  int found = 0;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    GstElement* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(element);
    std::string kind = factory ? GST_OBJECT_NAME(factory) : "";
    // Sender reports every 5 s (the RTP session's default) leave the receiver's round trip,
    // measured against the last one, seconds behind the path: a queue on a slow link would be
    // seen long after it formed.
    if (kind == "rtpsession") {
      g_object_set(element, "rtcp-min-interval", kRtcpInterval, nullptr);
      if (!rtpSession_) rtpSession_ = GST_ELEMENT(gst_object_ref(element));
    }
    if (kind == "rtprtxsend") {
      if (GstPad* src = gst_element_get_static_pad(element, "src")) {
        gst_pad_add_probe(src, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          probe, new std::weak_ptr<VideoSendStream>(weak_from_this()), deleteWeak);
        gst_object_unref(src);
        ++found;
      }
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  if (found == 0) log("Vorlan WebRTC: no retransmission sender found; retransmissions leave unpaced");
}

bool VideoSendStream::admitRetransmission(GstBuffer* buffer) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return true;
  guint32 ssrc = gst_rtp_buffer_get_ssrc(&rtp);
  std::optional<std::uint16_t> original;
  if (gst_rtp_buffer_get_payload_len(&rtp) >= 2) {
    auto* payload = static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
    original = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
  }
  gst_rtp_buffer_unmap(&rtp);
  if (ssrc == *config_.ssrc || !original) return true;  // media, paced already
  // The viewer asks again for a packet while the first retransmission is still on its way
  // (its wait is shorter than our path's round trip when a queue builds): answering each
  // request would double what a loss costs, just when the link is full.
  std::int64_t now = monotonicNs();
  std::int64_t spacing = std::max<std::int64_t>(roundTripMs_.load(), 20) * 1'000'000 * 3 / 2;
  {
    std::lock_guard lock(mutex_);
    while (!recentRetransmissions_.empty() && now - recentRetransmissions_.front().second > 2'000'000'000)
      recentRetransmissions_.pop_front();
    for (auto& [seq, at] : recentRetransmissions_)
      if (seq == *original && now - at < spacing) {
        ++stats_.retransmissionsSuppressed;
        return false;
      }
    // Retransmissions take at most kMaxRetransmissionShare of the target (the encoder is given
    // the rest), so after a loss they cannot push what is sent past what the path carries.
    double rate = targetBps_ * kMaxRetransmissionShare / 8.0;
    double elapsed = static_cast<double>(now - retransmissionRefilledNs_) / 1e9;
    retransmissionRefilledNs_ = now;
    retransmissionBudget_ = std::min(retransmissionBudget_ + elapsed * rate, rate * 0.1);
    if (retransmissionBudget_ < 0) {
      ++stats_.retransmissionsSuppressed;
      return false;
    }
    retransmissionBudget_ -= static_cast<double>(gst_buffer_get_size(buffer));
    retransmittedBytes_ += gst_buffer_get_size(buffer);
    recentRetransmissions_.emplace_back(*original, now);
  }
  pacer_->pace(gst_buffer_get_size(buffer), kMaxRetransmissionWait);
  return true;
}

int VideoSendStream::encoderTarget(std::int64_t nowNs) {
  // What retransmissions took over the last second or so comes off what the encoder gets.
  double seconds = static_cast<double>(nowNs - retransmissionRateSinceNs_) / 1e9;
  if (seconds >= 1.0 || retransmissionRateSinceNs_ == 0) {
    retransmissionBps_ = seconds > 0 && retransmissionRateSinceNs_ ? retransmittedBytes_ * 8.0 / seconds : 0;
    retransmittedBytes_ = 0;
    retransmissionRateSinceNs_ = nowNs;
  }
  double taken = std::min(retransmissionBps_, targetBps_ * kMaxRetransmissionShare);
  return static_cast<int>(targetBps_ - taken);
}

void VideoSendStream::setRoundTrip(double seconds) {
  if (seconds > 0 && seconds < 10) roundTripMs_ = static_cast<int>(seconds * 1000);
}

void VideoSendStream::setFailureHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(mutex_);
  onFailure_ = std::move(handler);
}

void VideoSendStream::start() {
  {
    // The thread is made under the lock, so a stop() on another thread either comes first
    // (nothing starts) or finds the thread to join.
    std::lock_guard lock(mutex_);
    if (started_ || stopping_) return;
    started_ = true;
    thread_ = std::thread([this] { encodeLoop(); });
  }
  if (!track_) return;
  track_->source()->addSink(shared_from_this());
  bool stopped;
  {
    std::lock_guard lock(mutex_);
    stopped = stopping_;
  }
  // A stop() that ran meanwhile removed nothing: take the sink out again.
  if (stopped) track_->source()->removeSink(shared_from_this());
}

void VideoSendStream::stop() {
  std::thread thread;
  bool started;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    started = started_;
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (track_ && started) {
    // No shared_from_this() here: stop() also runs from the destructor.
    std::shared_ptr<VideoSink> self(std::shared_ptr<VideoSink>(), this);
    track_->source()->removeSink(self);
  }
  if (thread.joinable()) thread.join();
  if (encoder_) {
    encoder_->setCallback({});
    encoder_->release();
  }
  {
    std::lock_guard lock(payloadMutex_);
    payloadStopping_ = true;
  }
  payloadWake_.notify_all();
  if (payloadThread_.joinable()) payloadThread_.join();
  for (GstBuffer* b : payloadQueue_) gst_buffer_unref(b);
  payloadQueue_.clear();
  if (pacer_) pacer_->stop();
  if (encodedPad_) gst_pad_push_event(encodedPad_, gst_event_new_eos());
  logSummary();
}

void VideoSendStream::setRates(int targetBps, int maxFramerate) {
  {
    std::lock_guard lock(mutex_);
    if (targetBps == targetBps_ && maxFramerate == maxFramerate_) return;
    targetBps_ = targetBps;
    if (maxFramerate > 0) maxFramerate_ = maxFramerate;
    ratesChanged_ = true;
  }
  if (pacer_) pacer_->setRate(static_cast<std::int64_t>(targetBps * kPacingFactor));
}

void VideoSendStream::setScale(double scale) {
  std::lock_guard lock(mutex_);
  scale_ = scale >= 1.0 && scale < 64.0 ? scale : 1.0;
}

void VideoSendStream::requestKeyFrame() {
  keyFrameRequested_ = true;
  std::lock_guard lock(mutex_);
  ++stats_.keyFrameRequests;
}

VideoSendStream::Stats VideoSendStream::stats() const {
  std::lock_guard lock(mutex_);
  Stats s = stats_;
  s.framesSkippedByEncoder = framesTaken_ > framesOut_ ? framesTaken_ - framesOut_ : 0;
  return s;
}

void VideoSendStream::DelayCounts::add(std::int64_t ns) {
  const auto bin = std::clamp<std::int64_t>(ns * kBinsPerMs / 1'000'000, 0, kBins - 1);
  ++bins[static_cast<std::size_t>(bin)];
  ++count;
}

double VideoSendStream::DelayCounts::quantileMs(double q) const {
  const auto wanted = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(count)));
  std::uint64_t seen = 0;
  for (int i = 0; i < kBins; ++i) {
    seen += bins[static_cast<std::size_t>(i)];
    if (seen >= std::max<std::uint64_t>(wanted, 1)) return (i + 1.0) / kBinsPerMs;
  }
  return static_cast<double>(kBins) / kBinsPerMs;
}

// A frame's last packet is the one before the first packet of the next frame (or the last one
// sent); its delay counts once the next frame starts.
void VideoSendStream::noteSent(GstBuffer* packet) {
  const GstClockTime pts = GST_BUFFER_PTS(packet);
  if (pts == lastSentPts_) {
    if (lastSentCaptureNs_ >= 0) lastSentDelayNs_ = monotonicNs() - lastSentCaptureNs_;
    return;
  }
  std::lock_guard lock(mutex_);
  if (lastSentCaptureNs_ >= 0) captureToSent_.add(lastSentDelayNs_);
  lastSentPts_ = pts;
  lastSentCaptureNs_ = -1;
  for (const auto& [framePts, captureNs] : inFlight_)
    if (framePts == pts) lastSentCaptureNs_ = captureNs;
  if (lastSentCaptureNs_ >= 0) lastSentDelayNs_ = monotonicNs() - lastSentCaptureNs_;
}

void VideoSendStream::logSummary() const {
  Stats s = stats();
  if (s.framesReceived == 0) return;
  {
    std::lock_guard lock(mutex_);
    if (captureToEncoded_.count > 0 && captureToSent_.count > 0) {
      auto ms = [](double v) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", v);
        return std::string(text);
      };
      log("Vorlan WebRTC: video frames from capture to encoded: median " +
          ms(captureToEncoded_.quantileMs(0.5)) + " ms, p95 " + ms(captureToEncoded_.quantileMs(0.95)) +
          " ms; to their last packet past the pacer: median " + ms(captureToSent_.quantileMs(0.5)) +
          " ms, p95 " + ms(captureToSent_.quantileMs(0.95)) + " ms");
    }
  }
  log("Vorlan WebRTC: video stream ended: " + std::to_string(s.framesReceived) + " frames in, " +
      std::to_string(s.framesEncoded) + " sent; not sent: " + std::to_string(s.framesReplaced) +
      " replaced while the encoder was busy, " + std::to_string(s.framesOverFrameRate) +
      " over the frame rate, " + std::to_string(s.framesSkippedByEncoder) + " left out by the encoder, " +
      std::to_string(s.framesFailed) + " failed in the encoder, " + std::to_string(s.framesDropped) +
      " dropped for a full queue");
}

void VideoSendStream::onFrame(const VideoFrame& frame) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    ++stats_.framesReceived;
    if (pending_) ++stats_.framesReplaced;
    pending_ = frame;  // a newer frame replaces one still waiting
  }
  wake_.notify_one();
}

void VideoSendStream::encodeLoop() {
  pthread_setname_np(pthread_self(), "vorlan-encoder");
  std::int64_t lastTimestamp = -1;
  std::int64_t lastKeyFrameNs = 0;
  int width = 0, height = 0;
  bool encoderStarted = false;
  bool stillReports = false;                          // the RTP session sends reports at kStillRtcpInterval
  std::array<std::int64_t, kQuickFrames> arrivals{};  // the last frames' arrival times, a ring
  std::size_t arrivalCount = 0;
  int appliedBps = 0;
  int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  encoder_->setCallback([this](const EncodedImage& image) {
    pushEncoded(image);
    return true;
  });
  for (;;) {
    VideoFrame frame;
    int target, fps;
    double scale;
    bool ratesChanged;
    {
      std::unique_lock lock(mutex_);
      // A still screen sends no frames, and one with small changes (a blinking cursor) only
      // now and then: sender reports then go out at the slower interval (they carry little
      // news; every one costs a wake-up of several streaming threads), and at the usual one
      // again once frames come in quick succession.
      if (!wake_.wait_for(lock, kStillAfter, [&] { return stopping_ || pending_.has_value(); })) {
        if (!stillReports && rtpSession_) {
          g_object_set(rtpSession_, "rtcp-min-interval", kStillRtcpInterval, nullptr);
          stillReports = true;
        }
        continue;
      }
      {
        const std::int64_t arrived = monotonicNs();
        // Until there are kQuickFrames before this one, the interval stays as it is.
        std::int64_t& oldest = arrivals[arrivalCount % kQuickFrames];
        const bool known = arrivalCount >= kQuickFrames;
        const bool quick = known && arrived - oldest < kQuickSpanNs;
        oldest = arrived;
        ++arrivalCount;
        if (known && quick == stillReports && rtpSession_ && !stopping_) {
          g_object_set(rtpSession_, "rtcp-min-interval", quick ? kRtcpInterval : kStillRtcpInterval, nullptr);
          stillReports = !quick;
        }
      }
      if (stopping_) return;
      frame = std::move(*pending_);
      pending_.reset();
      target = encoderTarget(monotonicNs());
      fps = std::max(maxFramerate_, 1);
      ratesChanged = ratesChanged_;
      ratesChanged_ = false;
      scale = scale_;
    }
    if (track_ && !track_->isEnabled()) continue;
    if (!frame.buffer || frame.width() < 2 || frame.height() < 2) continue;
    // The frame-rate cap, with 10 % slack for capture jitter.
    std::int64_t interval = 1'000'000'000LL / fps;
    if (lastTimestamp >= 0 && frame.timestampNs > lastTimestamp &&
        frame.timestampNs - lastTimestamp < interval * 9 / 10) {
      std::lock_guard lock(mutex_);
      ++stats_.framesOverFrameRate;
      continue;
    }
    int wantWidth = std::max(2, static_cast<int>(frame.width() / scale)) & ~1;
    int wantHeight = std::max(2, static_cast<int>(frame.height() / scale)) & ~1;
    if (!encoderStarted || wantWidth != width || wantHeight != height) {
      if (encoderStarted) encoder_->release();
      VideoEncoderSettings settings;
      settings.codec = config_.codec;
      settings.width = wantWidth;
      settings.height = wantHeight;
      settings.startBitrateKbps = static_cast<std::uint32_t>(target / 1000);
      settings.maxFramerate = static_cast<std::uint32_t>(fps);
      int rc = encoder_->startEncode(settings, cores);
      encoder_->setCallback([this](const EncodedImage& image) {
        pushEncoded(image);
        return true;
      });
      if (rc != VideoCodecStatus::ok) {
        // Reported once and not tried again on every frame: the caller ends the session.
        std::string detail = stats_.implementationName + " did not open for " + std::to_string(wantWidth) +
                             "x" + std::to_string(wantHeight) + " (" + std::to_string(rc) + ")";
        log("Vorlan WebRTC: the video encoder did not start: " + detail);
        encoder_->release();
        std::function<void(const std::string&)> onFailure;
        {
          std::lock_guard lock(mutex_);
          onFailure = onFailure_;
        }
        if (onFailure) onFailure(detail);
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_; });
        return;
      }
      encoderStarted = true;
      appliedBps = target;
      width = wantWidth;
      height = wantHeight;
      ratesChanged = false;
    }
    if (ratesChanged || std::abs(target - appliedBps) > appliedBps / 20) {
      appliedBps = target;
      encoder_->setBitrate(static_cast<std::uint32_t>(target / 1000), static_cast<std::uint32_t>(fps));
    }

    std::vector<VideoFrameType> types{VideoFrameType::delta};
    std::int64_t now = monotonicNs();
    // Key frames on request, but not more often than every 250 ms: a burst of PLIs after one
    // loss should cost one key frame.
    if (keyFrameRequested_ && now - lastKeyFrameNs >= 250'000'000) {
      keyFrameRequested_ = false;
      types = {VideoFrameType::key};
      lastKeyFrameNs = now;
    }
    auto start = std::chrono::steady_clock::now();
    int rc = encoder_->encode(frame, types);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc != VideoCodecStatus::ok) {
      if (types[0] == VideoFrameType::key) keyFrameRequested_ = true;
      std::lock_guard lock(mutex_);
      ++stats_.framesFailed;
      continue;
    }
    lastTimestamp = frame.timestampNs;
    std::lock_guard lock(mutex_);
    stats_.totalEncodeTimeSeconds += seconds;
    ++framesTaken_;
  }
}

void VideoSendStream::pushEncoded(const EncodedImage& image) {
  if (image.data.empty() || !encodedPad_) return;
  // The payloader is not keeping up (or nothing leaves yet): drop this frame rather than
  // queue it, and start again from a key frame. Encoded frames come one at a time, so what
  // is seen here stays true until this frame is queued or payloaded.
  bool full, idle;
  {
    std::lock_guard lock(payloadMutex_);
    full = payloadQueue_.size() >= kMaxQueuedFrames;
    idle = payloadQueue_.empty() && !payloading_;
  }
  {
    std::lock_guard lock(mutex_);
    ++framesOut_;
    if (stopping_) return;
    // After a drop, frames that depend on the dropped one are useless until a key frame.
    if (full || (awaitingKeyFrame_ && !image.isKeyFrame())) {
      frameDropped();
      return;
    }
    awaitingKeyFrame_ = false;
    ++stats_.framesEncoded;
    if (image.isKeyFrame()) ++stats_.keyFramesEncoded;
    stats_.bytesEncoded += image.data.size();
    stats_.frameWidth = image.encodedWidth;
    stats_.frameHeight = image.encodedHeight;
  }
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, image.data.size(), nullptr);
  gst_buffer_fill(buffer, 0, image.data.data(), image.data.size());
  GstClockTime runningTime = gst_element_get_current_running_time(pipeline_);
  {
    std::lock_guard lock(mutex_);
    captureToEncoded_.add(monotonicNs() - image.timestampNs);
    inFlight_.emplace_back(runningTime, image.timestampNs);
    while (inFlight_.size() > 16) inFlight_.pop_front();
  }
  GST_BUFFER_PTS(buffer) = runningTime;
  GST_BUFFER_DTS(buffer) = runningTime;
  if (!image.isKeyFrame()) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  if (idle && image.data.size() <= kInlinePayloadBytes) {
    payload(buffer);
    return;
  }
  {
    std::lock_guard lock(payloadMutex_);
    payloadQueue_.push_back(buffer);
  }
  payloadWake_.notify_one();
}

void VideoSendStream::payload(GstBuffer* frame) {
  const bool key = !GST_BUFFER_FLAG_IS_SET(frame, GST_BUFFER_FLAG_DELTA_UNIT);
  if (gst_pad_push(encodedPad_, frame) == GST_FLOW_OK) return;
  // Not playing yet, or going: not sent after all, and the frames after it need a key frame.
  std::lock_guard lock(mutex_);
  --stats_.framesEncoded;
  if (key) --stats_.keyFramesEncoded;
  frameDropped();
}

void VideoSendStream::frameDropped() {
  ++stats_.framesDropped;
  awaitingKeyFrame_ = true;
  keyFrameRequested_ = true;
}

void VideoSendStream::payloadLoop() {
  pthread_setname_np(pthread_self(), "vorlan-payload");
  std::unique_lock lock(payloadMutex_);
  for (;;) {
    payloadWake_.wait(lock, [&] { return payloadStopping_ || !payloadQueue_.empty(); });
    if (payloadStopping_) return;
    GstBuffer* frame = payloadQueue_.front();
    payloadQueue_.pop_front();
    payloading_ = true;
    lock.unlock();
    payload(frame);
    lock.lock();
    payloading_ = false;
  }
}

GstBuffer* VideoSendStream::withPlayoutDelay(GstBuffer* packet) const {
  if (config_.playoutDelayExtensionId) {
    packet = gst_buffer_make_writable(packet);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (gst_rtp_buffer_map(packet, GST_MAP_READWRITE, &rtp)) {
      // 12 bits each of minimum and maximum delay, in units of 10 ms.
      unsigned minUnits = static_cast<unsigned>(std::clamp(config_.playoutDelayMinMs / 10, 0, 4095));
      unsigned maxUnits = static_cast<unsigned>(std::clamp(config_.playoutDelayMaxMs / 10, 0, 4095));
      guint8 data[3] = {static_cast<guint8>(minUnits >> 4),
                        static_cast<guint8>(((minUnits & 15) << 4) | (maxUnits >> 8)),
                        static_cast<guint8>(maxUnits & 255)};
      gst_rtp_buffer_add_extension_onebyte_header(&rtp, static_cast<guint8>(*config_.playoutDelayExtensionId),
                                                  data, 3);
      gst_rtp_buffer_unmap(&rtp);
    }
  }
  return packet;
}

}  // namespace vorlan::rtc

#include "WebRTC/GStreamer/GstPeerConnection.h"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <pthread.h>

#include <random>
#include <thread>

#include "VorlanCore/Log.h"
#include "VorlanCore/ThreadAnnotations.h"
#include "WebRTC/GStreamer/TurnUrl.h"

namespace vorlan::rtc {

namespace {

using Weak = std::weak_ptr<GstPeerConnection>;
void freeWeak(gpointer data, GClosure*) { delete static_cast<Weak*>(data); }

std::mutex teardownMutex;
std::condition_variable teardownDone;
int teardownsRunning = 0;
std::atomic<bool> hurried{false};

// Runs a connection's teardown on a helper thread: it joins the connection's threads, and
// webrtcbin 1.22 can stall in the state change while its SCTP association shuts down; the
// caller (the main thread) must wait for neither.
void runTeardown(std::function<void()> teardown) {
  {
    std::lock_guard lock(teardownMutex);
    ++teardownsRunning;
  }
  std::thread([teardown = std::move(teardown)] {
    pthread_setname_np(pthread_self(), "vorlan-teardown");
    teardown();
    bool last;
    {
      std::lock_guard lock(teardownMutex);
      last = --teardownsRunning == 0;
      teardownDone.notify_all();
    }
#if defined(__GLIBC__)
    // A session frees tens of megabytes (encoder state, frame buffers, packet queues) on
    // many threads; glibc keeps freed memory in each thread's arena unless asked to give
    // it back. Once the last connection is gone, return what is free to the system.
    if (last) malloc_trim(0);
#else
    (void)last;
#endif
  }).detach();
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    log(std::string("Vorlan WebRTC: pipeline error from ") + GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) +
        ": " + (error ? error->message : "unknown"));
    if (error) g_error_free(error);
  }
  // A sync handler that drops a message owns it. Kept, each message would hold its source
  // element, and so the whole pipeline, alive after the session.
  gst_message_unref(message);
  return GST_BUS_DROP;
}

struct SsrcPair {
  unsigned media;
  unsigned rtx;
};

// Gives every packet that is not the media's own (the retransmissions) the announced SSRC.
bool rewriteOne(GstBuffer** buffer, const SsrcPair& pair) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(*buffer, GST_MAP_READ, &rtp)) return false;
  guint32 ssrc = gst_rtp_buffer_get_ssrc(&rtp);
  gst_rtp_buffer_unmap(&rtp);
  if (ssrc == pair.media || ssrc == pair.rtx) return false;
  *buffer = gst_buffer_make_writable(*buffer);
  if (!gst_rtp_buffer_map(*buffer, GST_MAP_READWRITE, &rtp)) return true;
  gst_rtp_buffer_set_ssrc(&rtp, pair.rtx);
  gst_rtp_buffer_unmap(&rtp);
  return true;
}

GstPadProbeReturn rewriteRtxSsrc(GstPad*, GstPadProbeInfo* info, gpointer data) {
  const SsrcPair& pair = *static_cast<SsrcPair*>(data);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (rewriteOne(&buffer, pair)) GST_PAD_PROBE_INFO_DATA(info) = buffer;
  } else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) {
      GstBuffer* buffer = gst_buffer_ref(gst_buffer_list_get(list, i));
      if (rewriteOne(&buffer, pair))
        gst_buffer_list_insert(list, static_cast<gint>(i), buffer), gst_buffer_list_remove(list, i + 1, 1);
      else
        gst_buffer_unref(buffer);
    }
    GST_PAD_PROBE_INFO_DATA(info) = list;
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

bool GstPeerConnection::teardownsHurried() { return hurried.load(); }

void hurryTeardowns() { hurried = true; }

bool waitForTeardowns(int timeoutMs) {
  std::unique_lock lock(teardownMutex);
  return teardownDone.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [] { return teardownsRunning == 0; });
}

GstPeerConnection::GstPeerConnection(PeerConnectionConfiguration configuration,
                                     PeerConnectionObserver observer,
                                     std::shared_ptr<VideoEncoderFactory> encoderFactory)
    : configuration_(std::move(configuration)),
      encoderFactory_(std::move(encoderFactory)),
      queue_(std::make_shared<WorkQueue>("vorlan-rtc")),
      observer_(std::move(observer)),
      playoutDelay_(forcedPlayoutDelay()) {
  std::random_device random;
  std::uniform_int_distribution<unsigned> pick(1, 0xfffffffeu);
  ssrc_ = pick(random);
  do rtxSsrc_ = pick(random);
  while (rtxSsrc_ == ssrc_);
  static const char* alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int i = 0; i < 16; ++i) cname_ += alphabet[pick(random) % 62];
}

std::shared_ptr<GstPeerConnection> GstPeerConnection::create(
    const PeerConnectionConfiguration& configuration, PeerConnectionObserver observer,
    std::shared_ptr<VideoEncoderFactory> encoderFactory) {
  std::shared_ptr<GstPeerConnection> pc(
      new GstPeerConnection(configuration, std::move(observer), std::move(encoderFactory)));
  if (!pc->start()) {
    pc->close();
    return nullptr;
  }
  return pc;
}

GstPeerConnection::~GstPeerConnection() { close(); }

bool GstPeerConnection::start() {
  pipeline_ = gst_pipeline_new("vorlan-peer");
  webrtc_ = gst_element_factory_make("webrtcbin", "webrtc");
  if (!pipeline_ || !webrtc_) {
    log("Vorlan WebRTC: webrtcbin is not available (GStreamer bad plugins missing?)");
    if (webrtc_) gst_object_unref(webrtc_);
    webrtc_ = nullptr;
    return false;
  }
  gst_object_ref_sink(pipeline_);
  gst_bin_add(GST_BIN(pipeline_), webrtc_);
  GstBus* bus = gst_element_get_bus(pipeline_);
  gst_bus_set_sync_handler(bus, onBusMessage, nullptr, nullptr);
  gst_object_unref(bus);

  gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy",
                          configuration_.bundlePolicy == BundlePolicy::maxBundle ? "max-bundle" : "balanced");
  gst_util_set_object_arg(G_OBJECT(webrtc_), "ice-transport-policy",
                          configuration_.transportPolicy == IceTransportPolicy::relay ? "relay" : "all");
  int added = 0;
  auto uris = turnServerUris(configuration_.iceServers);
  // libnice keeps the relay allocation that completes first and drops the others as redundant,
  // and it works through its servers one step at a time in the order they were added. webrtcbin
  // adds its "turn-server" first and the others from a hash table, in no set order, so the
  // preferred server (the service lists UDP first) goes there: otherwise a TLS relay leg, slower
  // and lossier, could win the race in any session.
  if (!uris.empty()) {
    g_object_set(webrtc_, "turn-server", uris.front().c_str(), nullptr);
    gchar* set = nullptr;
    g_object_get(webrtc_, "turn-server", &set, nullptr);
    if (set) {
      ++added;
      uris.erase(uris.begin());
    }
    g_free(set);
  }
  for (auto& uri : uris) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(webrtc_, "add-turn-server", uri.c_str(), &ok);
    if (ok)
      ++added;
    else
      log("Vorlan WebRTC: TURN server refused: " + logSafe(redactedTurnUri(uri)));
  }
  if (added == 0) log("Vorlan WebRTC: no usable TURN server in the ICE server list");

  connectSignals();
  // Data channels can only be made from READY on; PLAYING lets the transports start as
  // soon as there is a description.
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    log("Vorlan WebRTC: the peer connection pipeline did not start");
    return false;
  }
  // Silence watch every 250 ms and rate control on every fourth of its ticks: one loop of
  // delayed work on the queue (one wake-up of its thread for both), which ends when the
  // connection is gone or the queue stops.
  auto loop = std::make_shared<std::function<void()>>();
  std::weak_ptr<std::function<void()>> weakLoop = loop;
  *loop = [weak = weak_from_this(), weakLoop, tick = 0]() mutable {
    auto self = weak.lock();
    if (!self) return;
    self->watchdogTick();
    if (tick++ % 4 == 0) self->rateTick();
    if (auto again = weakLoop.lock())
      self->queue_->postAfter(std::chrono::milliseconds(250), [again] { (*again)(); });
  };
  queue_->post([loop] { (*loop)(); });
  return true;
}

void GstPeerConnection::connectSignals() {
  auto connect = [&](const char* signal, GCallback callback) {
    signalIds_.push_back(g_signal_connect_data(webrtc_, signal, callback, new Weak(weak_from_this()),
                                               freeWeak, GConnectFlags(0)));
  };
  connect("on-ice-candidate", G_CALLBACK(+[](GstElement*, guint mline, gchar* candidate, gpointer data) {
            if (auto self = static_cast<Weak*>(data)->lock()) {
              std::string text = candidate ? candidate : "";
              self->queue_->post([weak = Weak(self), mline, text] {
                if (auto s = weak.lock()) s->onIceCandidate(mline, text);
              });
            }
          }));
  // webrtcbin's retransmission sender picks its own random SSRC when the offer was made
  // before media flowed, so the SSRC our offer announced is written into its packets as
  // they leave it (before the RTP session, which then sees only the announced one).
  connect("deep-element-added", G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, gpointer data) {
            GstElementFactory* factory = gst_element_get_factory(element);
            if (!factory || std::string(GST_OBJECT_NAME(factory)) != "rtprtxsend") return;
            auto self = static_cast<Weak*>(data)->lock();
            if (!self) return;
            GstPad* src = gst_element_get_static_pad(element, "src");
            if (!src) return;
            gst_pad_add_probe(src,
                              GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                              rewriteRtxSsrc, new SsrcPair{self->ssrc_, self->rtxSsrc_},
                              [](gpointer p) { delete static_cast<SsrcPair*>(p); });
            gst_object_unref(src);
          }));
  // The funnel that joins the encrypted RTP, RTCP and DTLS packets ahead of the network sink
  // re-sends an input's sticky events (stream start, caps, segment) through the sink each time
  // its packets follow another input's: about every other packet, since the three interleave.
  // The sink (libnice's) needs them once, before the first packet.
  connect("deep-element-added", G_CALLBACK(+[](GstBin*, GstBin* bin, GstElement* element, gpointer) {
            GstElementFactory* factory = gst_element_get_factory(element);
            GstElementFactory* binFactory = gst_element_get_factory(GST_ELEMENT(bin));
            if (!factory || !binFactory || std::string(GST_OBJECT_NAME(factory)) != "funnel" ||
                std::string(GST_OBJECT_NAME(binFactory)) != "dtlssrtpenc")
              return;
            g_object_set(element, "forward-sticky-events", FALSE, nullptr);
          }));
  // SCTP's input is probed before its first packet.
  connect("deep-element-added", G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, gpointer data) {
            GstElementFactory* factory = gst_element_get_factory(element);
            if (!factory || std::string(GST_OBJECT_NAME(factory)) != "sctpdec") return;
            if (auto self = static_cast<Weak*>(data)->lock()) self->probeSctpInput(element);
          }));
  connect("notify::ice-gathering-state", G_CALLBACK(+[](GstElement* element, GParamSpec*, gpointer data) {
            if (auto self = static_cast<Weak*>(data)->lock()) {
              GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
              g_object_get(element, "ice-gathering-state", &state, nullptr);
              self->queue_->post([weak = Weak(self), state] {
                if (auto s = weak.lock()) s->onGatheringState(static_cast<int>(state));
              });
            }
          }));
  connect("notify::ice-connection-state", G_CALLBACK(+[](GstElement* element, GParamSpec*, gpointer data) {
            if (auto self = static_cast<Weak*>(data)->lock()) {
              GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
              g_object_get(element, "ice-connection-state", &state, nullptr);
              self->webrtcIceState_ = static_cast<int>(state);
              self->queue_->post([weak = Weak(self)] {
                if (auto s = weak.lock()) s->onWebrtcIceState();
              });
            }
          }));
}

std::uint64_t GstPeerConnection::addPending(std::function<void(std::optional<RtcError>)> fail) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      std::uint64_t id = nextPending_++;
      pending_[id] = PendingOperation{std::move(fail)};
      return id;
    }
  }
  fail(RtcError{"peer connection closed"});
  return 0;
}

bool GstPeerConnection::takePending(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  return pending_.erase(id) == 1;
}

void GstPeerConnection::emitPromise(const char* signal, void* argument,
                                    std::function<void(GstPromise*)> onReply) {
  auto* handler = new std::function<void(GstPromise*)>(std::move(onReply));
  // The reply runs on webrtcbin's thread, which takes the operation from GLib's own queue, and
  // the handler goes with the promise's last reference, on either thread.
  handOver(handler);
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer data) {
        takeOver(data);
        (*static_cast<std::function<void(GstPromise*)>*>(data))(p);
        handOver(data);
      },
      handler,
      [](gpointer data) {
        takeOver(data);
        delete static_cast<std::function<void(GstPromise*)>*>(data);
      });
  if (std::string(signal) == "get-stats")
    g_signal_emit_by_name(webrtc_, signal, nullptr, promise);
  else if (argument)
    g_signal_emit_by_name(webrtc_, signal, argument, promise);
  else
    g_signal_emit_by_name(webrtc_, signal, nullptr, promise);
  gst_promise_unref(promise);
}

std::shared_ptr<RtpSender> GstPeerConnection::addTransceiver(std::shared_ptr<VideoTrack> track,
                                                             const RtpTransceiverInit& init) {
  std::lock_guard lock(mutex_);
  if (closed_ || sinkPad_ || !track || !encoderFactory_) return nullptr;
  // The pad first, then direction and codecs on its transceiver: adding a transceiver and
  // then requesting a pad would make a second one.
  sinkPad_ = gst_element_request_pad_simple(webrtc_, "sink_%u");
  if (!sinkPad_) return nullptr;
  if (!init.streamIds.empty()) g_object_set(sinkPad_, "msid", init.streamIds.front().c_str(), nullptr);
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(sinkPad_, "transceiver", &transceiver, nullptr);
  if (!transceiver) return nullptr;

  GstCaps* caps = gst_caps_new_empty();
  offeredCodecs_.clear();
  int pt = 96;
  for (auto& codec : encoderFactory_->supportedCodecs()) {
    if (pt > 119) break;  // leave room for the retransmission formats
    GstStructure* s =
        gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                          G_TYPE_STRING, upper(codec.name).c_str(), "payload", G_TYPE_INT, pt, "clock-rate",
                          G_TYPE_INT, 90000, "rtcp-fb-nack", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-nack-pli",
                          G_TYPE_BOOLEAN, TRUE, "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE, nullptr);
    for (auto& [key, value] : codec.parameters)
      gst_structure_set(s, key.c_str(), G_TYPE_STRING, value.c_str(), nullptr);
    gst_caps_append_structure(caps, s);
    offeredCodecs_.push_back({pt, codec});
    ++pt;
  }
  GstWebRTCRTPTransceiverDirection direction = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY;
  switch (init.direction) {
    case TransceiverDirection::sendRecv:
      direction = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
      break;
    case TransceiverDirection::recvOnly:
      direction = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY;
      break;
    case TransceiverDirection::inactive:
      direction = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE;
      break;
    case TransceiverDirection::sendOnly:
      break;
  }
  g_object_set(transceiver, "direction", direction, "codec-preferences", caps, "do-nack", TRUE, nullptr);
  gst_caps_unref(caps);
  gst_object_unref(transceiver);

  if (!init.streamIds.empty()) streamId_ = init.streamIds.front();
  if (!track->trackId().empty()) trackId_ = track->trackId();
  track_ = std::move(track);
  sender_ = std::make_shared<GstRtpSender>(init.streamIds, [weak = weak_from_this()](const RtpParameters& p) {
    if (auto self = weak.lock()) self->onSenderParameters(p);
  });
  return sender_;
}

MaybeError GstPeerConnection::setBitrate(const BitrateSettings& settings) {
  if (settings.minBitrateBps && *settings.minBitrateBps < 0) return RtcError{"negative minimum bitrate"};
  if (settings.maxBitrateBps && settings.minBitrateBps && *settings.maxBitrateBps < *settings.minBitrateBps)
    return RtcError{"maximum bitrate below minimum"};
  {
    std::lock_guard lock(mutex_);
    if (settings.minBitrateBps) bitrate_.minBitrateBps = settings.minBitrateBps;
    if (settings.currentBitrateBps) bitrate_.currentBitrateBps = settings.currentBitrateBps;
    if (settings.maxBitrateBps) bitrate_.maxBitrateBps = settings.maxBitrateBps;
  }
  queue_->post([weak = weak_from_this(), start = settings.currentBitrateBps.has_value()] {
    if (auto self = weak.lock()) self->applyRateBounds();
    (void)start;
  });
  return std::nullopt;
}

std::shared_ptr<DataChannel> GstPeerConnection::createDataChannel(const std::string& label,
                                                                  const DataChannelInit& init) {
  std::lock_guard lock(mutex_);
  if (closed_) return nullptr;
  GstStructure* options =
      gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, init.ordered ? TRUE : FALSE, nullptr);
  if (init.maxRetransmits)
    gst_structure_set(options, "max-retransmits", G_TYPE_INT, *init.maxRetransmits, nullptr);
  GstWebRTCDataChannel* raw = nullptr;
  g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), options, &raw);
  gst_structure_free(options);
  if (!raw) return nullptr;
  auto channel = std::make_shared<GstDataChannel>(raw, queue_);
  channel->setDeliveryCounter(messagesDelivered_);
  channel->setMessageBoundaries(messageBoundaries_, kMaxMessageSize);
  channel->connectSignals();
  channel->setMaxMessageSize(remoteSdp_.empty() ? 65536 : remoteMaxMessageSize_);
  channels_.push_back(channel);
  return channel;
}

IceConnectionState GstPeerConnection::iceConnectionState() const {
  return static_cast<IceConnectionState>(reportedIceState_.load());
}

void GstPeerConnection::clearObserver() {
  std::lock_guard lock(observerMutex_);
  observerCleared_ = true;
  observer_ = {};
}

void GstPeerConnection::notify(const std::function<void(const PeerConnectionObserver&)>& call) {
  std::lock_guard lock(observerMutex_);
  if (observerCleared_) return;
  call(observer_);
}

std::optional<VideoCodec> GstPeerConnection::sendingCodec() const {
  std::lock_guard lock(mutex_);
  if (!video_) return std::nullopt;
  return video_->config().codec;
}

void GstPeerConnection::close() {
  std::map<std::uint64_t, PendingOperation> pending;
  std::shared_ptr<VideoSendStream> video;
  std::vector<std::shared_ptr<GstDataChannel>> channels;
  std::shared_ptr<GstRtpSender> sender;
  std::vector<unsigned long> signalIds;
  GstPad* sinkPad;
  GstElement* pipeline;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    pending.swap(pending_);
    video = std::move(video_);
    channels.swap(channels_);
    sender = std::move(sender_);
    signalIds.swap(signalIds_);
    sinkPad = std::exchange(sinkPad_, nullptr);
    // The teardown takes over the pipeline. webrtc_ stays readable for work already running
    // on the queue, which the teardown waits for before it lets the pipeline go; everything
    // else checks closed_ first.
    pipeline = std::exchange(pipeline_, nullptr);
  }
  clearObserver();
  reportedIceState_ = static_cast<int>(IceConnectionState::closed);
  if (sender) sender->detach();
  // The channels read as closed and run no handler from here on; their closing handshake
  // goes with the rest of the teardown.
  for (auto& channel : channels) channel->shutdown();
  for (auto& [id, operation] : pending) operation.fail(RtcError{"peer connection closed"});
  // Joins and GStreamer waits happen on the helper, in this order: no queued work (it reads
  // webrtc_), then no encoder, pacer or packet callback (they point into the video stream),
  // then the channels' closing handshake, then the relay allocations are released, then the
  // pipeline.
  // From the destructor there is no owner left to keep alive, and none is needed: nothing
  // else can reach the object.
  if (auto withheld = fragmentGate_->discardedFragments())
    log("Vorlan WebRTC: " + std::to_string(withheld) +
        " fragments of unordered messages that never completed were kept from the SCTP stack");
  runTeardown([self = weak_from_this().lock(), queue = queue_, video = std::move(video),
               channels = std::move(channels), signalIds = std::move(signalIds), sinkPad, pipeline,
               webrtc = webrtc_]() mutable {
    queue->stop();
    if (video) video->stop();
    video.reset();
    for (auto& channel : channels) channel->closeTransport();
    channels.clear();
    if (webrtc)
      for (unsigned long id : signalIds) g_signal_handler_disconnect(webrtc, id);
    if (sinkPad) gst_object_unref(sinkPad);
    if (pipeline) {
      NiceAgent* agent = releaseRelays(webrtc);
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
      finishRelays(agent);
    }
    self.reset();
  });
}

}  // namespace vorlan::rtc

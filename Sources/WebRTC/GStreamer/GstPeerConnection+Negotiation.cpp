/*
 * Carries the offer/answer exchange and the remote ICE candidates between callers and webrtcbin.
 * An operation registers its completion through addPending, gives webrtcbin its work, and posts
 * the outcome to queue_, where takePending decides whether the completion still runs. Offers are
 * rewritten as text before the caller gets them. An answer that webrtcbin accepts goes through
 * applyAnswer, which refreshes the send limits and the retransmission map, and the first one also
 * starts the video stream. State shared with close() is read under mutex_, and closed_ is checked
 * again after the lock has been dropped for longer work.
 */
#include "WebRTC/GStreamer/GstPeerConnection.h"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "VorlanCore/Log.h"
#include "WebRTC/GStreamer/CandidateValidation.h"
#include "WebRTC/GStreamer/SdpText.h"

namespace vorlan::rtc {

namespace {

constexpr const char* kPlayoutDelayUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
// The id proposed in the offer. The id used for sending is read back from the answer in
// startVideo.
constexpr int kPlayoutDelayId = 12;

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char above 127 can give.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The error of a promise reply, if it carries one.
std::optional<RtcError> replyError(GstPromise* promise, const char* what) {
  // Waiting returns at once when the promise is already settled, as it is inside its change
  // callback. An expired promise is reported as interrupted too.
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED)
    return RtcError{std::string(what) + " was interrupted"};
  // The promise owns the reply, so it is not freed here and must not be used once the promise is
  // gone.
  const GstStructure* reply = gst_promise_get_reply(promise);
  // A reply without a structure counts as success, since these operations may answer with nothing
  // at all.
  if (!reply) return std::nullopt;
  if (gst_structure_has_field(reply, "error")) {
    GError* error = nullptr;
    // gst_structure_get hands out a copy of the boxed error, which is why it is freed below once
    // its message has been taken.
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    std::string message = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return RtcError{std::string(what) + ": " + message};
  }
  return std::nullopt;
}

// Returns null when the text does not parse; otherwise the caller owns the result and must free
// it. The parsed message passes into the description, so it is freed here only on the path that
// rejects it.
GstWebRTCSessionDescription* makeDescription(const SessionDescription& d) {
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(d.sdp.c_str(), &message) != GST_SDP_OK || !message) return nullptr;
  // The parser can report success and still find no media sections. If the text does contain "m=",
  // that means sections were lost, so the description is refused. A text without "m=" passes with
  // zero sections.
  if (gst_sdp_message_medias_len(message) == 0 && d.sdp.find("m=") != std::string::npos) {
    gst_sdp_message_free(message);
    return nullptr;
  }
  return gst_webrtc_session_description_new(
      d.type == SdpType::offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, message);
}

}  // namespace

// Each step rewrites the text left by the one before and returns a new string. The source lines
// depend on the track being set by now; without one the offer goes out with no SSRC information.
std::string GstPeerConnection::mungeOffer(const std::string& offer) const {
  std::string sdp = sdp::withMaxMessageSize(offer, kMaxMessageSize);
  sdp = sdp::withRetransmissionForAll(sdp);
  {
    std::lock_guard lock(mutex_);
    // webrtcbin announces no SSRC before media flows, so the browser would learn neither
    // the stream id nor which SSRC carries retransmissions.
    if (track_) sdp = sdp::withVideoSources(sdp, ssrc_, rtxSsrc_, cname_, streamId_, trackId_);
  }
  if (playoutDelay_) sdp = sdp::withVideoExtmap(sdp, kPlayoutDelayId, kPlayoutDelayUri);
  return sdp;
}

void GstPeerConnection::createOffer(const OfferOptions& options, DescriptionCompletion completion) {
  // The completion is shared because both the pending entry and the promise callback need it.
  // takePending makes sure only one of them gets to use it.
  auto shared = std::make_shared<DescriptionCompletion>(std::move(completion));
  std::uint64_t id = addPending([shared](std::optional<RtcError> e) {
    (*shared)(RtcResult<SessionDescription>(e.value_or(RtcError{"peer connection closed"})));
  });
  // With an id of 0 the call ends here, before webrtcbin is asked for anything.
  if (id == 0) return;
  bool restart = options.iceRestart;
  emitPromise("create-offer", nullptr, [weak = weak_from_this(), id, shared, restart](GstPromise* promise) {
    auto self = weak.lock();
    if (!self) return;
    // Held by the task, so a task the closed queue drops still lets the promise go.
    std::shared_ptr<GstPromise> held(gst_promise_ref(promise), gst_promise_unref);
    self->queue_->post([weak, id, shared, restart, held] {
      if (auto s = weak.lock()) s->finishOffer(held.get(), restart, id, *shared);
    });
  });
}

// Runs on queue_. Errors from the reply, a missing offer and a refused ICE restart are gathered in
// one variable, so a single place at the end answers the caller.
void GstPeerConnection::finishOffer(GstPromise* promise, bool iceRestart, std::uint64_t id,
                                    DescriptionCompletion completion) {
  std::optional<RtcError> error = replyError(promise, "createOffer");
  std::string text;
  if (!error) {
    const GstStructure* reply = gst_promise_get_reply(promise);
    GstWebRTCSessionDescription* offer = nullptr;
    // The offer arrives as a copy owned by this function, and so does its text form, so both are
    // released below.
    if (reply) gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    if (!offer) {
      error = RtcError{"no offer"};
    } else {
      gchar* raw = gst_sdp_message_as_text(offer->sdp);
      text = raw ? raw : "";
      g_free(raw);
      gst_webrtc_session_description_free(offer);
    }
  }
  if (!error) {
    text = mungeOffer(text);
    // The new credentials replace those in the text webrtcbin produced, so they go in after the
    // other rewriting, on the final text.
    if (iceRestart) {
      std::string ufrag, pwd;
      if (!restartIce(ufrag, pwd))
        error = RtcError{"ICE restart is not available"};
      else
        text = sdp::withIceCredentials(text, ufrag, pwd);
    }
  }
  // Taken last, just before the completion, so an operation already settled elsewhere is not
  // answered twice. The rewriting and any ICE restart have happened by then regardless.
  if (!takePending(id)) return;
  if (error)
    completion(RtcResult<SessionDescription>(*error));
  else
    completion(RtcResult<SessionDescription>(SessionDescription{SdpType::offer, text}));
}

void GstPeerConnection::setLocalDescription(const SessionDescription& description, Completion completion) {
  auto shared = std::make_shared<Completion>(std::move(completion));
  std::uint64_t id = addPending([shared](std::optional<RtcError> e) { (*shared)(e); });
  if (id == 0) return;
  GstWebRTCSessionDescription* desc = makeDescription(description);
  if (!desc) {
    // The failure goes through queue_ and takePending as a normal outcome would, so completions
    // arrive the same way on both paths.
    queue_->post([weak = weak_from_this(), id, shared] {
      if (auto self = weak.lock(); self && self->takePending(id))
        (*shared)(RtcError{"the description is not valid SDP"});
    });
    return;
  }
  std::string sdp = description.sdp;
  emitPromise("set-local-description", desc, [weak = weak_from_this(), id, shared, sdp](GstPromise* promise) {
    // The error is pulled out here, while the promise is at hand, so the queued task carries plain
    // values and needs no reference to the promise.
    auto error = replyError(promise, "setLocalDescription");
    auto self = weak.lock();
    if (!self) return;
    self->queue_->post([weak, id, shared, sdp, error] {
      auto s = weak.lock();
      if (!s) return;
      bool restarted = false;
      if (!error) {
        std::lock_guard lock(s->mutex_);
        // Stored only on success and before takePending, so currentMids sees the description even
        // when the completion has already been settled.
        s->localSdp_ = sdp;
        restarted = s->restartInProgress_;
      }
      if (!s->takePending(id)) return;
      (*shared)(error);
      // After a restart the browser knows none of our candidates under the new credentials.
      if (!error && restarted) s->resendLocalCandidates();
    });
  });
  gst_webrtc_session_description_free(desc);
}

void GstPeerConnection::setRemoteDescription(const SessionDescription& description, Completion completion) {
  auto shared = std::make_shared<Completion>(std::move(completion));
  std::uint64_t id = addPending([shared](std::optional<RtcError> e) { (*shared)(e); });
  if (id == 0) return;
  GstWebRTCSessionDescription* desc = makeDescription(description);
  // Only answers are accepted. An offer that parses is refused with the same message, after its
  // description has been freed.
  if (!desc || description.type != SdpType::answer) {
    if (desc) gst_webrtc_session_description_free(desc);
    queue_->post([weak = weak_from_this(), id, shared] {
      if (auto self = weak.lock(); self && self->takePending(id))
        (*shared)(RtcError{"the answer is not valid SDP"});
    });
    return;
  }
  std::string sdp = description.sdp;
  emitPromise("set-remote-description", desc,
              [weak = weak_from_this(), id, shared, sdp](GstPromise* promise) {
                auto error = replyError(promise, "setRemoteDescription");
                auto self = weak.lock();
                if (!self) return;
                self->queue_->post([weak, id, shared, sdp, error] {
                  auto s = weak.lock();
                  if (!s) return;
                  auto failure = error;
                  // Runs only after webrtcbin has accepted the answer. A failure to start video
                  // therefore reaches the caller as a failed setRemoteDescription.
                  if (!failure) failure = s->applyAnswer(sdp);
                  if (s->takePending(id)) (*shared)(failure);
                });
              });
  gst_webrtc_session_description_free(desc);
}

std::optional<RtcError> GstPeerConnection::applyAnswer(const std::string& answer) {
  // No value in the answer gives 65536, the default of the SDP standard for data channels. A value
  // such as 100000 is kept as it is, and 0 is replaced below.
  std::uint64_t maxSize = sdp::maxMessageSize(answer).value_or(65536);
  bool first;
  std::vector<std::shared_ptr<GstDataChannel>> channels;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return RtcError{"peer connection closed"};
    // Must be read before the next line overwrites remoteSdp_, because it decides whether
    // startVideo runs.
    first = remoteSdp_.empty();
    remoteSdp_ = answer;
    // What we send is bounded by the browser's limit (0 announces none: keep to 256 KiB).
    remoteMaxMessageSize_ = maxSize == 0 ? 262144 : maxSize;
    // Copied so the channels can be called after mutex_ is released.
    channels = channels_;
    if (sender_) sender_->setNegotiatedCodecs(sdp::videoCodecs(answer));
  }
  for (auto& c : channels) c->setMaxMessageSize(remoteMaxMessageSize_);
  // Before the first media packet: the retransmission sender fixes its SSRC on that packet.
  configureRetransmission(answer);
  if (first) return startVideo(answer);
  return std::nullopt;
}

// Starts sending with the first codec, in the answer's order, that was offered and has an encoder.
// Having nothing to do is not an error: with a stream already running, no track or no pad it
// returns without one.
std::optional<RtcError> GstPeerConnection::startVideo(const std::string& answer) {
  std::shared_ptr<VideoTrack> track;
  std::vector<PayloadCodec> offered;
  // Read under the lock: close() takes the pipeline and pad on another thread (its teardown
  // lets them go only after this work has returned), and the sender's frame rate is set there.
  GstElement* pipeline;
  GstPad* sinkPad;
  int maxFramerate;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return RtcError{"peer connection closed"};
    if (video_ || !track_ || !sinkPad_) return std::nullopt;
    track = track_;
    offered = offeredCodecs_;
    pipeline = pipeline_;
    sinkPad = sinkPad_;
    maxFramerate = encodingMaxFramerate_.value_or(30);
  }
  // Codecs of the answer that this host offered but could not start; none tried means the
  // answer has no video codec, which the caller reads from the sender's codecs.
  std::string failed;
  // For example, if the answer lists 96 VP8, 97 rtx and 98 H264 and the factory has no VP8
  // encoder, 96 is noted in failed, 97 is skipped as a repair format, and 98 is started.
  for (auto& negotiated : sdp::videoCodecs(answer)) {
    std::string name = lower(negotiated.name);
    if (name == "rtx" || name == "red" || name == "ulpfec" || name == "flexfec-03") continue;
    // Matched by payload type alone. The codec parameters then come from the offered entry, not
    // from the answer.
    auto it = std::find_if(offered.begin(), offered.end(),
                           [&](const PayloadCodec& p) { return p.payloadType == negotiated.payloadType; });
    if (it == offered.end()) continue;
    std::unique_ptr<VideoEncoder> encoder = encoderFactory_->createEncoder(it->codec);
    if (!encoder) {
      failed += (failed.empty() ? "" : ", ") + it->codec.name + " (no encoder)";
      continue;
    }
    VideoSendStream::Config config;
    config.codec = it->codec;
    config.payloadType = it->payloadType;
    config.ssrc = ssrc_;
    if (playoutDelay_) {
      config.playoutDelayExtensionId = sdp::videoExtmapId(answer, kPlayoutDelayUri);
      config.playoutDelayMinMs = playoutDelay_->minMs;
      config.playoutDelayMaxMs = playoutDelay_->maxMs;
    }
    config.startBitrateBps = rate_.targetBps();
    config.maxFramerate = maxFramerate;
    auto stream = std::make_shared<VideoSendStream>(config, std::move(encoder), track);
    // A failed attach ends the attempt; later codecs in the answer are not tried, unlike after a
    // missing encoder.
    if (!stream->attach(pipeline, sinkPad)) {
      stream->stop();
      log("Vorlan WebRTC: the video stream for " + it->codec.name + " could not be set up");
      return RtcError{"the video stream for " + it->codec.name + " could not be set up"};
    }
    // The handler holds the connection weakly, since the connection keeps the stream in video_ and
    // a strong reference would keep both alive forever.
    stream->setFailureHandler([weak = weak_from_this()](const std::string& detail) {
      auto self = weak.lock();
      if (!self) return;
      self->queue_->post([weak, detail] {
        if (auto s = weak.lock()) s->reportFailure({ConnectionFailure::Kind::videoEncoder, detail});
      });
    });
    {
      std::lock_guard lock(mutex_);
      // The lock was dropped while the encoder and stream were made, so close() may have run
      // meanwhile. Storing the stream now would leave it running on a closed connection.
      if (closed_) {
        stream->stop();
        return RtcError{"peer connection closed"};
      }
      video_ = stream;
    }
    stream->start();
    // Comes after video_ is set, because applyRateBounds finds the stream there and gives it the
    // current rate, frame rate and scale.
    applyRateBounds();
    return std::nullopt;
  }
  if (!failed.empty()) {
    log("Vorlan WebRTC: no video encoder could be made for the answer's codecs: " + failed);
    return RtcError{"no video encoder for the negotiated codecs: " + failed};
  }
  log("Vorlan WebRTC: the answer names no video codec this host can send");
  return std::nullopt;
}

void GstPeerConnection::configureRetransmission(const std::string& answer) {
  auto pairs = sdp::retransmissionPayloadTypes(answer);
  if (pairs.empty() || !webrtc_) return;
  // The field name is the media payload type and the value its retransmission type, so the pair
  // (96, 97) becomes a field "96" holding 97.
  GstStructure* map = gst_structure_new_empty("application/x-rtp-pt-map");
  for (auto [pt, rtx] : pairs)
    gst_structure_set(map, std::to_string(pt).c_str(), G_TYPE_UINT, static_cast<guint>(rtx), nullptr);
  // webrtcbin maps only the first codec; the retransmission sender inside it serves every
  // negotiated one.
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc_));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    GstElement* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(element);
    // The senders are created inside webrtcbin, so they are recognised by factory name. Setting
    // max-size-packets to 0 lifts the packet count limit and leaves time as the only bound.
    if (factory && std::string(GST_OBJECT_NAME(factory)) == "rtprtxsend") {
      // A second of history: 100 packets (the default) are 80 ms at 8 Mbit/s, less than a
      // NACK may take to come back on a slow path.
      g_object_set(element, "payload-type-map", map, "max-size-time", 1000u, "max-size-packets", 0u, nullptr);
    }
    // Drops the iterator's reference to this element before the value is reused for the next one.
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  gst_structure_free(map);
}

std::vector<std::string> GstPeerConnection::currentMids() const {
  std::lock_guard lock(mutex_);
  // Until an answer has been applied the local description is the only source of mids for checking
  // candidates.
  return sdp::mids(remoteSdp_.empty() ? localSdp_ : remoteSdp_);
}

void GstPeerConnection::addIceCandidate(const IceCandidate& candidate, Completion completion) {
  auto shared = std::make_shared<Completion>(std::move(completion));
  std::uint64_t id = addPending([shared](std::optional<RtcError> e) { (*shared)(e); });
  if (id == 0) return;
  RtcResult<int> checked = validateRemoteCandidate(candidate, currentMids());
  std::optional<RtcError> error;
  if (!checked.ok()) {
    error = checked.error();
  } else if (checked.value() >= 0) {
    // Strips a leading "a=", so "a=candidate:1 ..." becomes "candidate:1 ...". Calling rfind with
    // position 0 tests only the start of the text.
    std::string line = candidate.sdp.rfind("a=", 0) == 0 ? candidate.sdp.substr(2) : candidate.sdp;
    // Held across the signal so close() cannot take webrtc_ away during the call. The signal has
    // no promise, so success means only that the candidate was handed over.
    std::lock_guard lock(mutex_);
    if (closed_)
      error = RtcError{"peer connection closed"};
    else
      g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(checked.value()), line.c_str());
  }
  queue_->post([weak = weak_from_this(), id, shared, error] {
    if (auto self = weak.lock(); self && self->takePending(id)) (*shared)(error);
  });
}

}  // namespace vorlan::rtc

/*
 * Turns webrtcbin's statistics into StatsReport values and uses them to steer the video bitrate.
 * getStats delivers a report to a caller, while rateTick feeds the change since the previous tick
 * to rate_ and passes a new target to the stream. Both convert the reply inside the promise
 * callback and post the result to queue_. onSenderParameters stores the encoding limits under
 * mutex_, and applyRateBounds later merges them with the session's limits. targetBpsSnapshot_
 * carries the current target to convertStats, which runs outside the queue.
 */
#include "WebRTC/GStreamer/GstPeerConnection.h"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <chrono>

#include "VorlanCore/Log.h"

namespace vorlan::rtc {

namespace {

// The spellings matter beyond display: convertStats and rateTick pick entries by comparing with
// "outbound-rtp" and "remote-inbound-rtp". A type not listed becomes "unknown" and is still
// reported.
std::string statsTypeName(int type) {
  switch (type) {
    case GST_WEBRTC_STATS_CODEC:
      return "codec";
    case GST_WEBRTC_STATS_INBOUND_RTP:
      return "inbound-rtp";
    case GST_WEBRTC_STATS_OUTBOUND_RTP:
      return "outbound-rtp";
    case GST_WEBRTC_STATS_REMOTE_INBOUND_RTP:
      return "remote-inbound-rtp";
    case GST_WEBRTC_STATS_REMOTE_OUTBOUND_RTP:
      return "remote-outbound-rtp";
    case GST_WEBRTC_STATS_CSRC:
      return "csrc";
    case GST_WEBRTC_STATS_PEER_CONNECTION:
      return "peer-connection";
    case GST_WEBRTC_STATS_DATA_CHANNEL:
      return "data-channel";
    case GST_WEBRTC_STATS_STREAM:
      return "stream";
    case GST_WEBRTC_STATS_TRANSPORT:
      return "transport";
    case GST_WEBRTC_STATS_CANDIDATE_PAIR:
      return "candidate-pair";
    case GST_WEBRTC_STATS_LOCAL_CANDIDATE:
      return "local-candidate";
    case GST_WEBRTC_STATS_REMOTE_CANDIDATE:
      return "remote-candidate";
    case GST_WEBRTC_STATS_CERTIFICATE:
      return "certificate";
    default:
      return "unknown";
  }
}

// "bytes-sent" → "bytesSent"
std::string camelCase(const char* name) {
  std::string out;
  bool up = false;
  for (const char* p = name; *p; ++p) {
    // Separators are dropped and only raise a flag, so a run of them acts as one and a trailing
    // one vanishes: "a--b-" gives "aB".
    if (*p == '-' || *p == '_') {
      up = true;
      continue;
    }
    out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(*p))) : *p;
    up = false;
  }
  return out;
}

// Integers of different widths all become int64, so readers handle one integer type. A type with
// no match gives nullopt, and convertStats then leaves that field out.
std::optional<StatsValue> toValue(const GValue* v) {
  if (G_VALUE_HOLDS_BOOLEAN(v)) return StatsValue(static_cast<bool>(g_value_get_boolean(v)));
  if (G_VALUE_HOLDS_INT(v)) return StatsValue(static_cast<std::int64_t>(g_value_get_int(v)));
  if (G_VALUE_HOLDS_UINT(v)) return StatsValue(static_cast<std::int64_t>(g_value_get_uint(v)));
  if (G_VALUE_HOLDS_INT64(v)) return StatsValue(static_cast<std::int64_t>(g_value_get_int64(v)));
  if (G_VALUE_HOLDS_UINT64(v)) return StatsValue(static_cast<std::int64_t>(g_value_get_uint64(v)));
  if (G_VALUE_HOLDS_LONG(v)) return StatsValue(static_cast<std::int64_t>(g_value_get_long(v)));
  if (G_VALUE_HOLDS_ULONG(v)) return StatsValue(static_cast<std::int64_t>(g_value_get_ulong(v)));
  if (G_VALUE_HOLDS_DOUBLE(v)) return StatsValue(g_value_get_double(v));
  if (G_VALUE_HOLDS_FLOAT(v)) return StatsValue(static_cast<double>(g_value_get_float(v)));
  if (G_VALUE_HOLDS_STRING(v)) {
    // A string value may hold a null pointer, from which std::string must not be built.
    const char* s = g_value_get_string(v);
    return StatsValue(std::string(s ? s : ""));
  }
  if (G_VALUE_HOLDS_ENUM(v)) return StatsValue(static_cast<std::int64_t>(g_value_get_enum(v)));
  return std::nullopt;
}

// Uses the steady clock, so adjusting the system time cannot stretch or reverse the interval
// between two ticks.
std::int64_t monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Works in three passes: copy webrtcbin's entries, add the encoder's figures to the media entry,
// then add the retransmission count. The later passes rely on the type names and the
// isRetransmission mark set before them.
void GstPeerConnection::convertStats(const GstStructure* reply, StatsReport& report) const {
  int n = gst_structure_n_fields(reply);
  for (int i = 0; i < n; ++i) {
    const GValue* value = gst_structure_get_value(reply, gst_structure_nth_field_name(reply, i));
    // Only nested structures are statistics; other fields of the reply are skipped, as is an entry
    // without a type.
    if (!value || !GST_VALUE_HOLDS_STRUCTURE(value)) continue;
    const GstStructure* s = gst_value_get_structure(value);
    Statistic stat;
    int type = 0;
    if (!gst_structure_get_enum(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type)) continue;
    stat.type = statsTypeName(type);
    const gchar* id = gst_structure_get_string(s, "id");
    // An entry without its own id takes its field name in the reply, so it still has a key in the
    // report.
    stat.id = id ? id : gst_structure_nth_field_name(reply, i);
    double ts = 0;
    // Scales milliseconds to microseconds: 2.5 becomes 2500.
    if (gst_structure_get_double(s, "timestamp", &ts)) stat.timestampUs = ts * 1000.0;
    int m = gst_structure_n_fields(s);
    for (int k = 0; k < m; ++k) {
      const char* name = gst_structure_nth_field_name(s, k);
      std::string key = camelCase(name);
      // These three already have their own members in Statistic, so they are kept out of the value
      // map.
      if (key == "type" || key == "id" || key == "timestamp") continue;
      if (auto v = toValue(gst_structure_get_value(s, name))) stat.values[key] = *v;
    }
    // A later entry with the same id replaces the earlier one.
    report.statistics[stat.id] = std::move(stat);
  }
  // The encoder's figures and the media kind, which webrtcbin does not report.
  std::shared_ptr<VideoSendStream> video;
  {
    // Copying the shared pointer keeps the stream alive for the calls below without holding mutex_
    // during them.
    std::lock_guard lock(mutex_);
    video = video_;
  }
  for (auto& [id, stat] : report.statistics) {
    if (stat.type != "outbound-rtp") continue;
    // The retransmission stream is its own RTP source; the video statistic is the media's.
    if (video && stat.number("ssrc") != static_cast<double>(ssrc_)) {
      // webrtcbin labels it "video" too; readers looking for the video entry must not take it.
      stat.values.erase("kind");
      stat.values.erase("mediaType");
      stat.values["isRetransmission"] = true;
      continue;
    }
    stat.values["kind"] = std::string("video");
    stat.values["mediaType"] = std::string("video");
    if (video) {
      auto vs = video->stats();
      stat.values["framesEncoded"] = static_cast<std::int64_t>(vs.framesEncoded);
      stat.values["keyFramesEncoded"] = static_cast<std::int64_t>(vs.keyFramesEncoded);
      stat.values["totalEncodeTime"] = vs.totalEncodeTimeSeconds;
      stat.values["totalEncodedBytesTarget"] = static_cast<std::int64_t>(vs.bytesEncoded);
      stat.values["frameWidth"] = static_cast<std::int64_t>(vs.frameWidth);
      stat.values["frameHeight"] = static_cast<std::int64_t>(vs.frameHeight);
      stat.values["encoderImplementation"] = vs.implementationName;
      // Read from the atomic snapshot because rate_ is worked on from the queue, while this runs
      // in the promise callback.
      stat.values["targetBitrate"] = static_cast<std::int64_t>(targetBpsSnapshot_.load());
      std::string codec = video->config().codec.name;
      stat.values["codec"] = codec;
    }
  }
  // Retransmissions, from the RTX sender(s) inside webrtcbin.
  std::int64_t rtxPackets = 0;
  // Tells "no retransmission sender found" from "found, but nothing resent yet": the field is left
  // out in the first case and is 0 in the second.
  bool haveRtx = false;
  // Called on webrtcbin's thread: hold the element, which a close() may hand to its teardown.
  GstElement* webrtc = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!closed_ && webrtc_) webrtc = GST_ELEMENT(gst_object_ref(webrtc_));
  }
  if (webrtc) {
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      GstElement* element = GST_ELEMENT(g_value_get_object(&item));
      GstElementFactory* factory = gst_element_get_factory(element);
      if (factory && std::string(GST_OBJECT_NAME(factory)) == "rtprtxsend") {
        guint count = 0;
        g_object_get(element, "num-rtx-packets", &count, nullptr);
        // Counts are added over all senders found, and the total goes to the outbound entries not
        // marked as retransmission.
        rtxPackets += count;
        haveRtx = true;
      }
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    // Balances the reference taken under the lock.
    gst_object_unref(webrtc);
  }
  if (haveRtx)
    for (auto& [id, stat] : report.statistics)
      if (stat.type == "outbound-rtp" && !stat.values.count("isRetransmission"))
        stat.values["retransmittedPacketsSent"] = rtxPackets;
}

void GstPeerConnection::getStats(StatsCompletion completion) {
  auto shared = std::make_shared<StatsCompletion>(std::move(completion));
  // No error reaches the caller of getStats: an operation settled early delivers an empty report,
  // and so does an interrupted promise below.
  std::uint64_t id = addPending([shared](std::optional<RtcError>) { (*shared)(StatsReport{}); });
  if (id == 0) return;
  emitPromise("get-stats", nullptr, [weak = weak_from_this(), id, shared](GstPromise* promise) {
    auto self = weak.lock();
    if (!self) return;
    StatsReport report;
    if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
      // Converted here because the reply belongs to the promise; only the finished report travels
      // to the queue.
      if (const GstStructure* reply = gst_promise_get_reply(promise)) self->convertStats(reply, report);
    }
    self->queue_->post([weak, id, shared, report = std::move(report)] {
      if (auto s = weak.lock(); s && s->takePending(id)) (*shared)(report);
    });
  });
}

void GstPeerConnection::onSenderParameters(const RtpParameters& parameters) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Cleared first, so a limit missing from the new parameters does not survive from the old
    // ones. Only the first encoding is used.
    encodingMaxBps_.reset();
    encodingMinBps_.reset();
    encodingMaxFramerate_.reset();
    encodingScale_ = 1.0;
    if (!parameters.encodings.empty()) {
      auto& e = parameters.encodings.front();
      encodingMaxBps_ = e.maxBitrateBps;
      encodingMinBps_ = e.minBitrateBps;
      encodingMaxFramerate_ = e.maxFramerate;
      encodingScale_ = e.scaleResolutionDownBy.value_or(1.0);
      // Network priority marks the packets (DSCP) through webrtcbin's sender.
      GstWebRTCRTPTransceiver* transceiver = nullptr;
      // g_object_get returns a new reference for objects, so the transceiver and the sender are
      // both released below.
      if (sinkPad_) g_object_get(sinkPad_, "transceiver", &transceiver, nullptr);
      if (transceiver) {
        GstWebRTCRTPSender* sender = nullptr;
        g_object_get(transceiver, "sender", &sender, nullptr);
        if (sender) {
          // GStreamer's priority enum starts at 1 for very low, so a networkPriority of 0 becomes
          // 1 and 3 becomes 4, high.
          gst_webrtc_rtp_sender_set_priority(
              sender, static_cast<GstWebRTCPriorityType>(static_cast<int>(e.networkPriority) + 1));
          gst_object_unref(sender);
        }
        gst_object_unref(transceiver);
      }
    }
  }
  // Posted once the block above has released mutex_, which applyRateBounds takes itself.
  queue_->post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->applyRateBounds();
  });
}

// Merges session and encoding limits into one range. With no session minimum, a session maximum of
// 2000000 and an encoding maximum of 1000000, the range is 300000 to 1000000. An encoding maximum
// of 200000 pulls the minimum down to 200000 as well.
void GstPeerConnection::applyRateBounds() {
  std::shared_ptr<VideoSendStream> video;
  RateController::Bounds bounds;
  int fps = 30;
  double scale = 1.0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    int minBps = bitrate_.minBitrateBps.value_or(300'000);
    // The encoding can only raise the session's minimum, never lower it.
    if (encodingMinBps_) minBps = std::max(minBps, *encodingMinBps_);
    // Here 0 means no maximum, so it must not enter std::min, where it would win over a real
    // limit.
    int maxBps = bitrate_.maxBitrateBps.value_or(0);
    if (encodingMaxBps_ && *encodingMaxBps_ > 0)
      maxBps = maxBps > 0 ? std::min(maxBps, *encodingMaxBps_) : *encodingMaxBps_;
    bounds.minBps = maxBps > 0 ? std::min(minBps, maxBps) : minBps;
    bounds.maxBps = maxBps;
    // A new starting point only when the session gives one; otherwise keep the estimate.
    bounds.startBps = bitrate_.currentBitrateBps.value_or(0);
    // Consumed once, so a later change of limits does not throw the estimate back to an old
    // starting point.
    bitrate_.currentBitrateBps.reset();
    fps = encodingMaxFramerate_.value_or(30);
    scale = encodingScale_;
    video = video_;
  }
  if (bounds.startBps == 0) bounds.startBps = rate_.targetBps();
  rate_.setBounds(bounds);
  // Read back after setBounds, so the snapshot and the stream get the target that holds under the
  // new range.
  targetBpsSnapshot_ = rate_.targetBps();
  if (video) {
    video->setRates(rate_.targetBps(), fps);
    video->setScale(scale);
  }
}

void GstPeerConnection::rateTick() {
  std::shared_ptr<VideoSendStream> video;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    video = video_;
  }
  // Without a stream there is no rate to steer, so no statistics are requested.
  if (!video) return;
  // Nobody waits for this result, so no pending entry is registered and the weak pointer alone
  // covers a connection that has gone.
  emitPromise("get-stats", nullptr, [weak = weak_from_this()](GstPromise* promise) {
    auto self = weak.lock();
    if (!self) return;
    StatsReport report;
    if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
      if (const GstStructure* reply = gst_promise_get_reply(promise)) self->convertStats(reply, report);
    }
    self->queue_->post([weak, report = std::move(report)] {
      auto s = weak.lock();
      if (!s) return;
      RateController::Report r;
      // Left empty when no entry has a byte counter, so a missing figure is not taken for zero
      // bytes sent.
      std::optional<long long> bytes;
      ReceiverReportKey key;
      for (auto& [id, stat] : report.statistics) {
        if (stat.type == "outbound-rtp") {
          // Media and retransmissions together are what the path carried.
          if (auto b = stat.number("bytesSent")) bytes = bytes.value_or(0) + static_cast<long long>(*b);
        } else if (stat.type == "remote-inbound-rtp" &&
                   stat.number("ssrc").value_or(s->ssrc_) == static_cast<double>(s->ssrc_)) {
          // The media's own report; the retransmission stream's says little about the path.
          r.fractionLost = stat.number("fractionLost");
          r.roundTripSeconds = stat.number("roundTripTime");
          key = {r.fractionLost, r.roundTripSeconds, stat.number("packetsLost"), stat.number("jitter")};
        }
      }
      std::int64_t now = monotonicNs();
      // The first tick has nothing to compare with, so the interval keeps its default.
      if (s->lastRateTickNs_) r.intervalSeconds = static_cast<double>(now - *s->lastRateTickNs_) / 1e9;
      s->lastRateTickNs_ = now;
      // The counters are cumulative, so the difference is used: 1000000 now after 875000 before is
      // 125000 bytes, or 1 Mbit/s over one second.
      if (bytes && s->lastBytesSent_) r.bytesSent = *bytes - *s->lastBytesSent_;
      if (bytes) s->lastBytesSent_ = bytes;
      // The statistics repeat the latest receiver report until a new one comes: act on it
      // once. Its cumulative loss and jitter change from one report to the next even when
      // the loss fraction and round trip do not.
      if (key == s->lastReceiverReport_) {
        r.fractionLost.reset();
        r.roundTripSeconds.reset();
      } else {
        s->lastReceiverReport_ = key;
      }
      int before = s->rate_.targetBps();
      int target = s->rate_.update(r);
      s->targetBpsSnapshot_ = target;
      std::shared_ptr<VideoSendStream> v;
      int fps;
      {
        std::lock_guard lock(s->mutex_);
        // Read again because the stream may have changed between the request and this task.
        v = s->video_;
        fps = s->encodingMaxFramerate_.value_or(30);
      }
      // A repeated report was cleared above, so the stream gets a round trip only from a new one.
      if (v && r.roundTripSeconds) v->setRoundTrip(*r.roundTripSeconds);
      // An unchanged target is not sent again, which spares the stream a needless update on most
      // quiet ticks.
      if (v && target != before) v->setRates(target, fps);
    });
  });
}

}  // namespace vorlan::rtc

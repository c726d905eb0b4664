#include "VorlanAgent/Session/WebRTCSession.h"

// "measurement.request" answered with "measurement.status": the capture source's record of
// its last frame, facts about this host, and the outgoing video's sender statistics. At most
// one answer per 900 ms and one statistics query at a time; nothing is queued behind 64 KiB
// of unsent control data.

namespace vorlan {

namespace {

constexpr double kMinimumIntervalMs = 900.0;
constexpr std::uint64_t kMaxBufferedBytes = 65'536;

json::Value statisticNumber(const rtc::Statistic* stat, const char* key, double factor = 1.0) {
  if (!stat) return nullptr;
  auto it = stat->values.find(key);
  if (it == stat->values.end()) return nullptr;
  if (auto* integral = std::get_if<std::int64_t>(&it->second))
    return factor == 1.0 ? json::Value(*integral) : json::Value(double(*integral) * factor);
  if (auto* real = std::get_if<double>(&it->second)) return *real * factor;
  return nullptr;
}

const rtc::Statistic* outboundVideo(const rtc::StatsReport& report) {
  for (const char* key : {"kind", "mediaType"}) {
    for (const auto& [id, stat] : report.statistics)
      if (stat.type == "outbound-rtp" && stat.string(key) == "video") return &stat;
  }
  return nullptr;
}

}  // namespace

void WebRTCSession::sendMeasurement() {
  if (stopped_ || displayReconfiguring_) return;
  if (selectedDisplay_ && deps_.displays.isCurrent && !deps_.displays.isCurrent(*selectedDisplay_)) {
    displayChanged();
    return;
  }
  const double now = deps_.clock->uptimeSeconds() * 1000.0;
  if (now - lastMeasurementRequestAt_ < kMinimumIntervalMs) return;
  if (measurementRequestPending_) return;
  if (!peer_ || !capture_ || !controlChannel_ || controlChannel_->state() != rtc::DataChannelState::open ||
      controlChannel_->bufferedAmount() >= kMaxBufferedBytes)
    return;

  lastMeasurementRequestAt_ = now;
  sendCaptureStatus();
  measurementRequestPending_ = true;

  json::Value payload = capture_->measurementSnapshot(now);
  auto [sourceWidth, sourceHeight] = capture_->nativeSize();
  payload["type"] = "measurement.status";
  payload["sourceWidth"] = sourceWidth;
  payload["sourceHeight"] = sourceHeight;
  payload["hostOS"] = deps_.hostOS;
  payload["hostArchitecture"] = deps_.hostArchitecture;
  payload["agentVersion"] = deps_.agentVersion;
  payload["encoderVersion"] = "WebRTC 150.0.0";

  std::weak_ptr<rtc::PeerConnection> weakPeer = peer_;
  std::weak_ptr<rtc::DataChannel> weakChannel = controlChannel_;
  peer_->getStats(onMain<rtc::StatsReport>([payload = std::move(payload), weakPeer, weakChannel](
                                               WebRTCSession& s, rtc::StatsReport report) mutable {
    s.measurementRequestPending_ = false;
    auto peer = weakPeer.lock();
    auto channel = weakChannel.lock();
    if (s.stopped_ || !peer || !channel || peer != s.peer_ || channel != s.controlChannel_) return;
    const rtc::Statistic* video = outboundVideo(report);
    payload["framesEncoded"] = statisticNumber(video, "framesEncoded");
    payload["bytesSent"] = statisticNumber(video, "bytesSent");
    payload["totalEncodeTimeMs"] = statisticNumber(video, "totalEncodeTime", 1000.0);
    payload["totalPacketSendDelayMs"] = statisticNumber(video, "totalPacketSendDelay", 1000.0);
    s.sendJSON(channel, payload);
  }));
}

}  // namespace vorlan

#include <algorithm>
#include <cctype>
#include <limits>

#include "VorlanAgent/Session/WebRTCSession.h"
#include "VorlanAgent/Session/WebRTCSessionText.h"

// The offer, the answer, ICE candidates both ways, ICE states with recovery and restart.

namespace vorlan {

using namespace std::chrono_literals;
using namespace session_text;

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool isVideoCodecName(const std::string& name) {
  auto n = lower(name);
  return n != "rtx" && n != "red" && n != "ulpfec" && n != "flexfec-03";
}

std::string describe(const rtc::RtcResult<rtc::SessionDescription>& result) {
  if (!result.ok()) return result.error().message;
  return "no offer";
}

}  // namespace

void WebRTCSession::handleSignal(const json::Value& message) {
  auto type = json::string(message, "type");
  if (!type || !peer_ || stopped_) return;
  if (*type == "answer") {
    handleAnswer(message);
  } else if (*type == "ice-candidate") {
    handleRemoteCandidate(message);
  }
}

void WebRTCSession::offer(bool iceRestart,
                          std::function<void(WebRTCSession&, const rtc::SessionDescription&)> sent) {
  const auto generation = peerGeneration_;
  const std::string offerName = iceRestart ? "ICE restart offer" : "createOffer";
  const std::string localName = iceRestart ? "restart offer" : "offer";
  using OfferResult = rtc::RtcResult<rtc::SessionDescription>;
  peer_->createOffer(
      rtc::OfferOptions{iceRestart},
      onMain<OfferResult>([generation, offerName, localName, sent](WebRTCSession& s, OfferResult result) {
        if (!s.samePeer(generation)) return;
        if (!result.ok() || result.value().sdp.empty()) {
          s.negotiationFailed(offerName + " failed: " + describe(result));
          return;
        }
        auto offer = result.value();
        s.peer_->setLocalDescription(
            offer, s.onMain<rtc::MaybeError>([generation, offer, localName, sent](WebRTCSession& s,
                                                                                  rtc::MaybeError error) {
              if (!s.samePeer(generation)) return;
              if (error) {
                s.negotiationFailed("setLocalDescription(" + localName + ") failed: " + error->message);
                return;
              }
              sent(s, offer);
            }));
      }));
}

void WebRTCSession::createOffer() {
  if (!peer_) return;
  offer(false, [](WebRTCSession& s, const rtc::SessionDescription& offer) {
    if (!s.capture_) return;
    auto [width, height] = s.capture_->nativeSize();
    auto codecs = s.deps_.encoders ? s.deps_.encoders->supportedCodecs() : std::vector<rtc::VideoCodec>{};
    json::Value capabilities =
        s.deps_.hostCapabilities ? s.deps_.hostCapabilities(width, height, codecs, s.softwareEncodingBudget_)
                                 : json::Value::object();
    s.sendSignal({{"type", "offer"}, {"sdp", offer.sdp}, {"hostCapabilities", std::move(capabilities)}});
    s.armConnectDeadline();
  });
}

void WebRTCSession::armConnectDeadline() {
  if (everConnected_ || connectDeadline_.isActive()) return;
  connectDeadline_ = after(kConnectLimit, [](WebRTCSession& s) {
    if (s.stopped_ || s.everConnected_) return;
    s.negotiationFailed("ICE did not connect within " + std::to_string(kConnectLimit.count()) +
                        " seconds of the offer");
  });
}

void WebRTCSession::connectionFailed(std::uint64_t generation, const rtc::ConnectionFailure& failure) {
  if (!samePeer(generation)) return;
  switch (failure.kind) {
    case rtc::ConnectionFailure::Kind::noRelayCandidate:
      // Once connected, a later gathering's outcome is the recovery's business.
      if (!everConnected_) negotiationFailed(failure.detail);
      break;
    case rtc::ConnectionFailure::Kind::dataChannelsStalled:
      // Input and the control messages no longer arrive: the session cannot go on.
      endWith("session.failed", kMediaFailedMessage, "media-failed", failure.detail);
      break;
    case rtc::ConnectionFailure::Kind::videoEncoder:
      // The video the answer negotiated cannot be made: a failure of the WebRTC layer, which
      // ends as the negotiation failure (the screen itself is being captured).
      negotiationFailed("video encoder: " + failure.detail);
      break;
  }
}

void WebRTCSession::handleAnswer(const json::Value& message) {
  auto sdp = json::string(message, "sdp");
  if (!sdp) return;
  const auto generation = peerGeneration_;
  rtc::SessionDescription answer{rtc::SdpType::answer, *sdp};

  if (restartPending_) {
    restartPending_ = false;
    peer_->setRemoteDescription(
        answer, onMain<rtc::MaybeError>([generation](WebRTCSession& s, rtc::MaybeError error) {
          if (!s.samePeer(generation)) return;
          if (error) {
            s.negotiationFailed("setRemoteDescription(restart answer) failed: " + error->message);
            return;
          }
          s.remoteDescriptionReady_ = true;
          // What the viewer sent during the restart may belong to the old generation.
          auto pending = std::move(s.pendingRemoteCandidates_);
          s.pendingRemoteCandidates_.clear();
          for (auto& candidate : pending) s.addRemoteCandidate(candidate, true);
          s.iceRestarted_ = false;
        }));
    return;
  }
  if (answerAccepted_) return;  // only the first plain answer counts
  answerAccepted_ = true;
  peer_->setRemoteDescription(
      answer, onMain<rtc::MaybeError>([generation](WebRTCSession& s, rtc::MaybeError error) {
        if (!s.samePeer(generation)) return;
        if (error) {
          s.negotiationFailed("setRemoteDescription(answer) failed: " + error->message);
          return;
        }
        s.answerApplied(generation);
      }));
}

void WebRTCSession::answerApplied(std::uint64_t generation) {
  remoteDescriptionReady_ = true;
  std::optional<rtc::VideoCodec> codec;
  if (videoSender_) {
    for (auto& negotiated : videoSender_->parameters().codecs) {
      if (isVideoCodecName(negotiated.name)) {
        codec = rtc::VideoCodec{negotiated.name, negotiated.parameters};
        break;
      }
    }
  }
  if (!codec) {
    endWith("session.failed", kNoVideoCodecMessage, "negotiation-failed", "Answer negotiated no video codec");
    return;
  }
  setSelectedEncoder(*codec);
  startCaptureOnce();
  if (samePeer(generation)) addPendingCandidates();
}

void WebRTCSession::startCaptureOnce() {
  if (!capture_ || captureStarted_) return;
  captureStarted_ = true;
  auto capture = capture_;
  const auto generation = peerGeneration_;
  capture->startPrepared(
      onMain<CaptureStatus>([capture, generation](WebRTCSession& s, CaptureStatus failure) {
        if (failure) {
          if (s.samePeer(generation)) s.failCapture(*failure, "capture-start-failed");
          return;
        }
        if (!s.samePeer(generation)) {
          capture->stop();
          return;
        }
        if (!s.viewerVisible_) capture->setPaused(true);
        s.reconcileDisplay();
      }));
}

void WebRTCSession::addPendingCandidates() {
  auto pending = std::move(pendingRemoteCandidates_);
  pendingRemoteCandidates_.clear();
  for (auto& candidate : pending) addRemoteCandidate(candidate);
}

void WebRTCSession::handleRemoteCandidate(const json::Value& message) {
  auto line = json::string(message, "candidate");
  if (!line) return;
  rtc::IceCandidate candidate;
  candidate.sdp = *line;
  candidate.sdpMid = json::string(message, "sdpMid");
  auto index = message.find("sdpMLineIndex");
  if (index != message.end() && index->is_number_integer()) {
    // Outside 32 bits no m-line can match: the candidate is dropped rather than misrouted.
    auto value = json::integerIn(message, "sdpMLineIndex", std::numeric_limits<int>::min(),
                                 std::numeric_limits<int>::max());
    if (!value) return;
    candidate.sdpMLineIndex = static_cast<int>(*value);
  }
  if (remoteDescriptionReady_) {
    addRemoteCandidate(candidate);
  } else if (pendingRemoteCandidates_.size() < kMaxPendingCandidates) {
    pendingRemoteCandidates_.push_back(std::move(candidate));
  }
}

void WebRTCSession::addRemoteCandidate(const rtc::IceCandidate& candidate, bool restartExplains) {
  if (!peer_) return;
  const auto generation = peerGeneration_;
  const auto restarts = iceRestarts_;
  peer_->addIceCandidate(candidate, onMain<rtc::MaybeError>([generation, restarts, restartExplains](
                                                                WebRTCSession& s, rtc::MaybeError error) {
                           if (!error || !s.samePeer(generation)) return;
                           // Refused because an ICE restart made it one of the old generation
                           // (it came during the restart, or a restart began while it was added):
                           // harmless. Any other refusal is a failed negotiation.
                           if (restartExplains || s.iceRestarts_ != restarts) return;
                           s.negotiationFailed("addIceCandidate failed: " + error->message);
                         }));
}

void WebRTCSession::localCandidate(std::uint64_t generation, const rtc::IceCandidate& candidate) {
  if (!samePeer(generation)) return;
  json::Value message{{"type", "ice-candidate"},
                      {"candidate", candidate.sdp},
                      {"sdpMid", candidate.sdpMid.value_or("")},
                      {"sdpMLineIndex", candidate.sdpMLineIndex}};
  if (heldCandidates_) {
    heldCandidates_->push_back(std::move(message));
  } else {
    sendSignal(message);
  }
}

void WebRTCSession::iceConnectionStateChanged(std::uint64_t generation, rtc::IceConnectionState state) {
  if (!samePeer(generation)) return;
  switch (state) {
    case rtc::IceConnectionState::connected:
    case rtc::IceConnectionState::completed:
      everConnected_ = true;
      connectDeadline_.cancel();
      connectDeadline_ = {};
      recoveryDeadline_.cancel();
      recoveryDeadline_ = {};
      iceRestartWork_.cancel();
      iceRestartWork_ = {};
      if (onState) onState(true, std::nullopt);
      sendSignal({{"type", "session.started"}});
      break;
    case rtc::IceConnectionState::disconnected:
      if (input_) input_->releaseAll();
      sendSignal({{"type", "session.recovering"}});
      if (stopped_ || recoveryDeadline_.isActive()) break;
      recoveryDeadline_ = after(8000ms, [](WebRTCSession& s) {
        if (!s.stopped_)
          s.endWith("session.failed", kMediaTimeoutMessage, "media-timeout",
                    "ICE stayed disconnected for 8 seconds");
      });
      iceRestartWork_ = after(2000ms, [](WebRTCSession& s) { s.restartIce(); });
      break;
    case rtc::IceConnectionState::failed:
    case rtc::IceConnectionState::closed:
      endWith("session.failed", kMediaFailedMessage, "media-failed",
              "ICE connection state " + std::to_string(static_cast<int>(state)));
      break;
    case rtc::IceConnectionState::newState:
    case rtc::IceConnectionState::checking:
      break;
  }
}

void WebRTCSession::restartIce() {
  iceRestartWork_ = {};
  if (!peer_ || stopped_ || !remoteDescriptionReady_ || restartPending_) return;
  restartPending_ = true;
  iceRestarted_ = true;
  ++iceRestarts_;
  remoteDescriptionReady_ = false;
  heldCandidates_ = std::vector<json::Value>{};

  offer(true, [](WebRTCSession& s, const rtc::SessionDescription& offer) {
    s.sendSignal({{"type", "offer"}, {"sdp", offer.sdp}, {"restart", true}});
    auto held = s.heldCandidates_.value_or(std::vector<json::Value>{});
    s.heldCandidates_.reset();
    for (auto& candidate : held) s.sendSignal(candidate);
  });
}

void WebRTCSession::sendSignal(const json::Value& message) {
  if (onSignal) onSignal(message);
}

}  // namespace vorlan

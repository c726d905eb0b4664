/*
 * Carries one remote session from setup to teardown. start() builds the peer connection, its video
 * track and three data channels, then has capture prepared; the offer is created only once that
 * has produced a display that passes its check. Callbacks that may arrive on other threads are
 * posted to the executor with a weak pointer, and those of a peer also carry its generation
 * number. Failures report through onEnd first and call stop() second. stop() raises stopped_
 * before releasing anything, so later attempts to fail or end the session return at once.
 */
#include "VorlanAgent/Session/WebRTCSession.h"

#include <fmt/format.h>

#include "VorlanAgent/Session/WebRTCSessionText.h"
#include "VorlanCore/Log.h"

namespace vorlan {

using namespace std::chrono_literals;
using namespace session_text;

// Construction takes two steps because weak_from_this() gives an empty pointer inside a
// constructor. wire() therefore runs only after a shared_ptr owns the object.
std::shared_ptr<WebRTCSession> WebRTCSession::create(Dependencies deps,
                                                     std::vector<rtc::IceServer> iceServers,
                                                     json::Value initialSurface,
                                                     std::optional<std::string> matchedDisplayHelper) {
  // std::make_shared cannot reach the private constructor, hence the plain new.
  std::shared_ptr<WebRTCSession> session(new WebRTCSession(
      std::move(deps), std::move(iceServers), std::move(initialSurface), std::move(matchedDisplayHelper)));
  session->wire();
  return session;
}

// input_ and the encoding budget are copied out of deps_, which works because deps_ is declared
// before them in the class; members are initialised in declaration order.
WebRTCSession::WebRTCSession(Dependencies deps, std::vector<rtc::IceServer> iceServers,
                             json::Value initialSurface, std::optional<std::string> matchedDisplayHelper)
    : deps_(std::move(deps)),
      iceServers_(std::move(iceServers)),
      input_(deps_.input),
      softwareEncodingBudget_(deps_.softwareEncodingBudget),
      viewport_(std::move(initialSurface)),
      matchedDisplayHelper_(std::move(matchedDisplayHelper)) {}

WebRTCSession::~WebRTCSession() {
  // The owner is gone: release everything without telling anyone.
  onSignal = nullptr;
  // Cleared before stop(), which would otherwise report the stopped state to an owner that is
  // being torn down.
  onState = nullptr;
  onEnd = nullptr;
  stop();
  // The input and encoder objects are shared and may outlive the session, so its hooks are taken
  // off them.
  if (input_) input_->onDisplayChanged = nullptr;
  if (deps_.encoders) deps_.encoders->onEncoderSelected = nullptr;
}

void WebRTCSession::wire() {
  std::weak_ptr<WebRTCSession> weak = weak_from_this();
  if (input_) {
    // The input controller calls this on the main thread, from inside handle().
    input_->onDisplayChanged = [weak] {
      if (auto self = weak.lock()) self->displayChanged();
    };
  }
  if (deps_.encoders) {
    deps_.encoders->onEncoderSelected = [weak, executor = deps_.executor](const rtc::VideoCodec& codec) {
      // The codec is copied into the task, as the reference need not stay valid after the callback
      // returns.
      executor->post([weak, codec] {
        auto self = weak.lock();
        if (self && !self->stopped_) self->setSelectedEncoder(codec);
      });
    };
  }
}

// The returned function touches only its own copies, so any thread may call it. The session is
// locked inside the posted task, which means that a temporary reference that proves to be the last
// one is released on the executor's thread.
std::function<void()> WebRTCSession::onMain(std::function<void(WebRTCSession&)> body) {
  return [weak = weak_from_this(), executor = deps_.executor, body = std::move(body)] {
    executor->post([weak, body] {
      if (auto self = weak.lock()) body(*self);
    });
  };
}

// The body still runs for a session that is stopped but not yet destroyed, unless the handle was
// cancelled, so a body that must not act then has to check stopped_ itself.
TaskHandle WebRTCSession::after(std::chrono::milliseconds delay, std::function<void(WebRTCSession&)> body) {
  return deps_.executor->postAfter(delay, [weak = weak_from_this(), body = std::move(body)] {
    if (auto self = weak.lock()) body(*self);
  });
}

bool WebRTCSession::samePeer(std::uint64_t generation) const {
  return !stopped_ && peer_ && generation == peerGeneration_;
}

// Does nothing while a peer exists or after stop(); a stopped session cannot be started again.
void WebRTCSession::start() {
  if (stopped_ || peer_) return;

  rtc::PeerConnectionConfiguration configuration;
  configuration.iceServers = iceServers_;
  // Only relayed candidates are used, so the session cannot connect unless iceServers_ offers a
  // working TURN server.
  configuration.transportPolicy = rtc::IceTransportPolicy::relay;
  configuration.bundlePolicy = rtc::BundlePolicy::maxBundle;
  configuration.continualGathering = true;

  if (!factory_ && deps_.makeFactory) factory_ = deps_.makeFactory(deps_.encoders);

  // Raised before the observer is built, so that its callbacks carry the number of the peer about
  // to be created.
  const std::uint64_t generation = ++peerGeneration_;
  rtc::PeerConnectionObserver observer;
  std::weak_ptr<WebRTCSession> weak = weak_from_this();
  Executor* executor = deps_.executor;
  observer.onIceConnectionState = [weak, executor, generation](rtc::IceConnectionState state) {
    executor->post([weak, generation, state] {
      if (auto self = weak.lock()) self->iceConnectionStateChanged(generation, state);
    });
  };
  observer.onIceCandidate = [weak, executor, generation](const rtc::IceCandidate& candidate) {
    executor->post([weak, generation, candidate] {
      if (auto self = weak.lock()) self->localCandidate(generation, candidate);
    });
  };
  observer.onFailure = [weak, executor, generation](const rtc::ConnectionFailure& failure) {
    executor->post([weak, generation, failure] {
      if (auto self = weak.lock()) self->connectionFailed(generation, failure);
    });
  };
  if (factory_) peer_ = factory_->createPeerConnection(configuration, std::move(observer));
  // A missing factory ends up here too, so factory_ is known to be set in the rest of the method.
  if (!peer_) {
    endWith("session.failed", kNegotiationFailedMessage, "negotiation-failed",
            "Could not create RTCPeerConnection");
    return;
  }

  auto source = factory_->createVideoSource(true);
  if (deps_.makeCapture && source) capture_ = deps_.makeCapture(source);
  // The hooks go in before preparation begins in initialCaptureTask(), so an early error or health
  // change is not lost.
  installCaptureCallbacks();

  // Without a source there is neither track nor capture; initialCaptureTask() then ends the
  // session.
  videoTrack_ = source ? factory_->createVideoTrack(source, "screen0") : nullptr;
  if (videoTrack_) {
    rtc::RtpTransceiverInit init;
    init.direction = rtc::TransceiverDirection::sendOnly;
    init.streamIds = {"vorlan"};
    videoSender_ = peer_->addTransceiver(videoTrack_, init);
  }

  peer_->setBitrate(rtc::BitrateSettings{300'000, 8'000'000, std::nullopt});

  // 36,000 seconds are ten hours, counted from start() and not from the first connection. No log
  // detail is passed, so this ending writes no log line.
  sessionDeadline_ = after(36'000s, [](WebRTCSession& s) {
    if (!s.stopped_) s.endWith("session.expired", kDurationLimitMessage, "duration-limit", std::nullopt);
  });

  // The channels exist before the first offer so that its description already contains the data
  // section.
  controlChannel_ = openChannel(kControlLabel, true, std::nullopt);
  // Unordered with 0 retransmissions: a lost pointer message is never resent and does not hold up
  // newer ones. The control and files channels are ordered and set no retransmission limit, so
  // they deliver reliably.
  pointerChannel_ = openChannel(kPointerLabel, false, 0);
  fileChannel_ = openChannel(kFilesLabel, true, std::nullopt);

  initialCaptureTask();
}

void WebRTCSession::installCaptureCallbacks() {
  if (!capture_) return;
  std::weak_ptr<WebRTCSession> weak = weak_from_this();
  Executor* executor = deps_.executor;
  capture_->onError = [weak, executor](CaptureFailure failure) {
    executor->post([weak, failure = std::move(failure)] {
      if (auto self = weak.lock()) self->failCapture(failure, "capture-stopped");
    });
  };
  capture_->onActivity = [weak, executor](double ratio) {
    executor->post([weak, ratio] {
      if (auto self = weak.lock()) self->captureActivity(ratio);
    });
  };
  // The reported size is ignored; it only triggers a fresh quality calculation.
  capture_->onDimensions = [weak, executor](int, int) {
    executor->post([weak] {
      auto self = weak.lock();
      if (self && !self->stopped_) self->applyQuality();
    });
  };
  capture_->onHealth = [weak, executor](std::string word) {
    executor->post([weak, word = std::move(word)] {
      auto self = weak.lock();
      if (!self || self->stopped_) return;
      self->captureHealth_ = word;
      // "failed" and "stopped" are still stored in captureHealth_; only the status message is
      // withheld.
      if (word != "failed" && word != "stopped") self->sendCaptureStatus();
    });
  };
}

std::shared_ptr<rtc::DataChannel> WebRTCSession::openChannel(const std::string& label, bool ordered,
                                                             std::optional<int> maxRetransmits) {
  rtc::DataChannelInit init;
  init.ordered = ordered;
  init.maxRetransmits = maxRetransmits;
  auto channel = peer_->createDataChannel(label, init);
  // Handlers are attached as soon as the channel exists, before the offer that lets it open.
  if (channel) installChannelHandlers(channel);
  return channel;
}

// Prepares the first capture and, if it succeeds, leads on to the offer. The local pointer keeps
// the capture object alive even if stop() resets capture_ in the meantime.
void WebRTCSession::initialCaptureTask() {
  auto capture = capture_;
  const auto generation = peerGeneration_;
  if (!capture) {
    failCapture(CaptureFailure(std::string("no capture source")), "capture-start-failed");
    return;
  }
  prepareInitialCapture(capture, [this, capture, generation](CaptureStatus failure) {
    if (failure) {
      if (samePeer(generation)) failCapture(*failure, "capture-start-failed");
      return;
    }
    // The session ended while preparation was running. stop() may have come before the capture was
    // ready, so it is stopped again here and no offer is made.
    if (!samePeer(generation)) {
      capture->stop();
      return;
    }
    auto display = capture->selectedDisplay();
    if (!display) {
      failCapture(CaptureError::noDisplay, "capture-start-failed");
      return;
    }
    if (auto error = deps_.displays.configurationError(*display)) {
      failCapture(*error, "capture-start-failed");
      return;
    }
    // The input side learns the display before the offer is created, so it is set before a viewer
    // can connect and send pointer messages.
    selectedDisplay_ = display;
    input_->setSelectedDisplay(*display);
    startDisplayMonitoring();
    createOffer();
  });
}

// The chroma setting follows the chosen codec, and quality is applied last so that it works with
// the new selectedEncoder_.
void WebRTCSession::setSelectedEncoder(const rtc::VideoCodec& codec) {
  selectedEncoder_ = codec;
  if (capture_) capture_->setFullChroma(ScreenVideoEncoderFactory::isFullChroma(codec));
  applyQuality();
}

// Releases everything once; repeated and nested calls return at the first line because stopped_ is
// set before any other object is called.
void WebRTCSession::stop() {
  if (stopped_) return;
  stopped_ = true;

  displayTimer_.cancel();
  displayTimer_ = {};
  recoveryDeadline_.cancel();
  recoveryDeadline_ = {};
  iceRestartWork_.cancel();
  iceRestartWork_ = {};
  sessionDeadline_.cancel();
  sessionDeadline_ = {};
  stopClipboardSync();
  cursorTimer_.cancel();
  cursorTimer_ = {};
  if (fileTransfers_) {
    // No transfer step follows the session's end: the part file goes before stop() returns.
    fileTransfers_->cancelFilePicker();
    fileTransfers_->cancel();
  }
  connectDeadline_.cancel();
  connectDeadline_ = {};

  if (input_) {
    // Input is switched off before the release, so that what the viewer still holds down is let go
    // after the session stops accepting more.
    input_->setActive(false);
    input_->releaseAll();
  }

  // Resetting the pointer alone would not end the capture, since a pending preparation may hold
  // another reference to it.
  if (capture_) capture_->stop();
  capture_.reset();

  displayDebounce_.cancel();
  displayDebounce_ = {};
  displayWork_ = false;
  autoDemotion_.cancel();
  autoDemotion_ = {};

  // The member is emptied before the host is told to stop, so code reached from that call finds no
  // matched display. Nothing waits for the host to finish.
  if (auto host = std::move(matchedDisplay_)) {
    matchedDisplay_.reset();
    host->stop([] {});
  }

  videoTrack_.reset();
  videoSender_.reset();

  // Handlers and observer are removed from all channels and the peer before the first close, so
  // closing does not call back into a session that is half released.
  for (auto* channel : {&controlChannel_, &pointerChannel_, &fileChannel_, &cursorChannel_})
    if (*channel) (*channel)->setHandlers({}, {});
  if (peer_) peer_->clearObserver();
  for (auto* channel : {&controlChannel_, &pointerChannel_, &fileChannel_, &cursorChannel_}) {
    if (*channel) (*channel)->close();
    channel->reset();
  }
  if (peer_) peer_->close();
  peer_.reset();

  pendingRemoteCandidates_.clear();
  remoteDescriptionReady_ = false;

  // Reported last, when the resources above are already gone. It also fires if start() was never
  // called.
  if (onState) onState(false, std::nullopt);
}

void WebRTCSession::endWith(const std::string& event, const std::string& message, const std::string& code,
                            const std::optional<std::string>& logDetail) {
  if (stopped_) return;
  if (logDetail) log(fmt::format("Vorlan session {} ({}): {}", event, code, logSafe(*logDetail, 400)));
  // onEnd runs while stopped_ is still false and the peer still exists. If the listener calls
  // stop() itself, the call below returns at once.
  if (onEnd) onEnd(event, message, code);
  stop();
}

void WebRTCSession::negotiationFailed(const std::string& detail) {
  endWith("session.failed", kNegotiationFailedMessage, "negotiation-failed", detail);
}

namespace {

const char* captureCode(CaptureError error) {
  switch (error) {
    case CaptureError::noDisplay:
      return "capture-start-failed";
    case CaptureError::displayChanged:
      return "display-changed";
    case CaptureError::unavailable:
      return "capture-unavailable";
    case CaptureError::multipleDisplaysUnsupported:
      return "multiple-displays-unsupported";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new enumerator is not handled.
  return "capture-start-failed";
}

}  // namespace

// A known capture error brings its own sentence and code, and fallbackCode is ignored: noDisplay
// reported through onError gives "capture-start-failed", not the "capture-stopped" passed in.
// Other failures use the general sentence with fallbackCode, and the platform's text goes only to
// the log.
void WebRTCSession::failCapture(const CaptureFailure& failure, const std::string& fallbackCode) {
  if (stopped_) return;
  if (failure.error) {
    const char* sentence = description(*failure.error);
    endWith("session.failed", sentence, captureCode(*failure.error), sentence);
  } else {
    endWith("session.failed", kScreenCaptureMessage, fallbackCode,
            "Screen capture failed: " + failure.platformError);
  }
}

void WebRTCSession::displayChanged() {
  if (stopped_) return;
  // Once streaming, a changed display is followed rather than ending the session.
  if (captureStarted_ && capture_) {
    followDisplayChange();
    return;
  }
  endForDisplayChange();
}

// Starts from displayChanged and replaces it if a new check finds something more exact: if the
// check returns noDisplay, the viewer gets "capture-start-failed" instead of "display-changed".
// Calls onEnd directly, so unlike endWith() it logs nothing.
void WebRTCSession::endForDisplayChange() {
  if (stopped_) return;
  auto error = CaptureError::displayChanged;
  if (selectedDisplay_ && deps_.displays.configurationError) {
    if (auto found = deps_.displays.configurationError(*selectedDisplay_)) error = *found;
  }
  if (onEnd) onEnd("session.failed", description(error), captureCode(error));
  stop();
}

}  // namespace vorlan

#include <algorithm>
#include <cctype>

#include "VorlanAgent/Media/EncoderCaptureFormat.h"
#include "VorlanAgent/Session/WebRTCSession.h"
#include "VorlanAgent/Session/WebRTCSessionText.h"

// Quality: the profile of the chosen mode or automatic state turned into a capture size and
// frame rate and the video sender's encodings, the automatic idle/text/motion state, the
// viewer's visibility and its quality request, and "quality.status".

namespace vorlan {

using namespace std::chrono_literals;
using namespace session_text;

namespace {

constexpr double kLargeChange = 0.15;

std::string lowerCased(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

const json::Value& member(const json::Value& object, const char* key) {
  static const json::Value absent;
  auto it = object.find(key);
  return it == object.end() ? absent : *it;
}

}  // namespace

QualityProfile WebRTCSession::qualityProfile(const std::optional<std::string>& reasonOverride) const {
  return QualityProfile::forMode(qualityMode_, autoState_, reasonOverride);
}

StreamDimensions WebRTCSession::targetDimensions(const QualityProfile& profile) const {
  std::optional<StreamDimensions> native;
  if (capture_) {
    auto [width, height] = capture_->nativeSize();
    native = StreamDimensions{width, height};
  }
  ViewerSurface viewer(viewport_);
  if (matchedDisplay_ && viewer.cssWidth && viewer.cssHeight) {
    // A matched display is sized to the viewer's window: fit that window in device pixels.
    const double ratio = viewer.devicePixelRatio;
    viewer = ViewerSurface(json::Value{
        {"width", ratio * *viewer.cssWidth}, {"height", ratio * *viewer.cssHeight}, {"dpr", ratio}});
  }
  return QualityProfile::targetDimensions(profile, native, viewer);
}

void WebRTCSession::applyQuality(const std::optional<std::string>& reasonOverride) {
  if (stopped_) return;
  if (!viewerVisible_ && captureStarted_) return;
  const QualityProfile profile = qualityProfile(reasonOverride);
  const StreamDimensions size = targetDimensions(profile);
  const auto format = EncoderCaptureFormat::resolve(size, profile.framerate, profile.bitrate,
                                                    selectedEncoder_, softwareEncodingBudget_);
  captureConstraint_ = format.constraint;

  QualityProfile applied = profile;
  if (format.constraint == EncoderCaptureFormat::receiverCodecLimit) {
    applied.reason = "Limited by this browser's video support";
  } else if (format.constraint == EncoderCaptureFormat::hostSoftwareBudget) {
    applied.reason = "Limited by this Mac's configured video budget";
  }
  applied.bitrate = static_cast<int>(format.bitrate);
  applied.minBitrate = std::min(applied.bitrate, profile.minBitrate);
  applied.framerate = format.framerate;

  if (capture_)
    capture_->setOutputFormat(format.dimensions.width, format.dimensions.height, applied.framerate,
                              selectedEncoder_.has_value());
  if (videoSender_) {
    rtc::RtpParameters parameters = videoSender_->parameters();
    parameters.degradationPreference = rtc::DegradationPreference::maintainResolution;
    for (auto& encoding : parameters.encodings) {
      encoding.maxBitrateBps = applied.bitrate;
      encoding.minBitrateBps = applied.minBitrate;
      encoding.maxFramerate = applied.framerate;
      encoding.scaleResolutionDownBy = 1.0;
      encoding.networkPriority = rtc::Priority::high;
    }
    (void)videoSender_->setParameters(parameters);  // refused only for values it cannot hold
  }
  sendQualityStatus(applied, format.dimensions.width, format.dimensions.height);
}

void WebRTCSession::sendQualityStatus(const QualityProfile& profile, int width, int height) {
  std::string codec = "unknown", profileLevel = "unknown";
  if (selectedEncoder_) {
    codec = selectedEncoder_->name;
    if (auto it = selectedEncoder_->parameters.find("profile-level-id");
        it != selectedEncoder_->parameters.end())
      profileLevel = it->second;
  }
  sendJSON(controlChannel_, {{"type", "quality.status"},
                             {"mode", qualityMode_},
                             {"state", profile.state},
                             {"reason", profile.reason},
                             {"width", width},
                             {"height", height},
                             {"fps", profile.framerate},
                             {"bitrate", profile.bitrate},
                             {"constraint", captureConstraint_.value_or("none")},
                             {"encoderCodec", codec},
                             {"encoderProfileLevel", profileLevel}});
}

void WebRTCSession::captureActivity(double dirtyRatio) {
  if (stopped_ || qualityMode_ != "auto" || !viewerVisible_) return;
  const double now = deps_.clock->uptimeSeconds();
  if (dirtyRatio > kLargeChange && autoActivity_.noteLargeChange(now)) {
    autoActivity_.lastMotion = now;
    updateAutoState("large screen change");
    return;
  }
  if (dirtyRatio > 0) {
    autoActivity_.lastText = now;
    updateAutoState("screen change");
  }
}

void WebRTCSession::noteTextActivity(const std::string& reason) {
  if (stopped_ || qualityMode_ != "auto" || !viewerVisible_) return;
  autoActivity_.lastText = deps_.clock->uptimeSeconds();
  updateAutoState(reason);
}

void WebRTCSession::noteMotionActivity(const std::string& reason) {
  if (stopped_ || qualityMode_ != "auto" || !viewerVisible_) return;
  autoActivity_.lastMotion = deps_.clock->uptimeSeconds();
  updateAutoState(reason);
}

void WebRTCSession::updateAutoState(const std::string& reason) {
  autoDemotion_.cancel();
  autoDemotion_ = {};
  // A demotion armed before a manual mode was chosen must not move the state away from it.
  if (stopped_ || qualityMode_ != "auto") return;
  const double now = deps_.clock->uptimeSeconds();
  std::string state = "idle";
  if (now - autoActivity_.lastMotion < AutoActivity::kHoldSeconds) {
    state = "motion";
  } else if (now - autoActivity_.lastText < AutoActivity::kHoldSeconds) {
    state = "text";
  }
  std::string why = reason;
  if (state == "idle") {
    why = "screen stable";
  } else if (state == "text" && autoState_ == "motion") {
    why = "motion stopped";
  }
  if (state != autoState_) {
    autoState_ = state;
    applyQuality(why);
  }
  if (auto next = autoActivity_.nextChange(now)) {
    // A whole millisecond past the hold's end, so the check above sees it over.
    const auto delay = std::chrono::milliseconds(static_cast<std::int64_t>(*next * 1000.0) + 1);
    autoDemotion_ = after(delay, [](WebRTCSession& s) { s.updateAutoState("screen stable"); });
  }
}

void WebRTCSession::setViewerVisible(bool visible) {
  if (visible == viewerVisible_) return;
  viewerVisible_ = visible;
  if (capture_) capture_->setPaused(!visible);
  if (videoTrack_) videoTrack_->setEnabled(visible);
  if (visible) {
    autoActivity_ = AutoActivity{deps_.clock->uptimeSeconds(), AutoActivity::kNever, {}};
    if (qualityMode_ == "auto") autoState_ = "text";
    applyQuality("viewer resumed");
    updateAutoState("viewer resumed");
    return;
  }
  autoDemotion_.cancel();
  autoDemotion_ = {};
  sendQualityStatus(QualityProfile{"paused", "viewer hidden", 0, 0, 0, 1.0, false}, 0, 0);
}

void WebRTCSession::handleQualityRequest(const json::Value& message) {
  qualityMode_ = lowerCased(json::string(message, "mode").value_or(qualityMode_));

  const ViewerSurface current(viewport_);
  json::Value next{
      {"width", ViewerSurface::dimension(member(message, "viewportWidth"), current.width, 3840)},
      {"height", ViewerSurface::dimension(member(message, "viewportHeight"), current.height, 2400)},
      {"fitMode", ViewerSurface::rawValue(current.fitMode)},
      {"displayMode", json::string(message, "displayMode").value_or(rawValue(current.displayMode))}};
  const auto& ratio = member(message, "devicePixelRatio");
  next["dpr"] = ratio.is_number() ? ratio : json::Value(current.devicePixelRatio);
  for (const char* key : {"cssWidth", "cssHeight"}) {
    if (message.contains(key)) {
      next[key] = message[key];
    } else if (auto size = std::string(key) == "cssWidth" ? current.cssWidth : current.cssHeight) {
      next[key] = *size;
    }
  }
  const ViewerSurface wanted(next);
  if (wanted.displayMode != current.displayMode && matchedUnavailable_ == MatchedFailure::failed)
    matchedUnavailable_.reset();  // a new attempt is made for the new choice
  viewport_ = std::move(next);

  if (auto visible = member(message, "visible"); visible.is_boolean()) setViewerVisible(visible.get<bool>());
  if (qualityMode_ != "auto") autoState_ = "manual";
  applyQuality();
  scheduleDisplayReconcile();
}

}  // namespace vorlan

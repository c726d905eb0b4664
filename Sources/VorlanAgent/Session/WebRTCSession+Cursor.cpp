/*
 * Sends the pointer's place, and now and then its image, to a viewer that draws the pointer over
 * the video. Starting hides the pointer in the captured picture and sets a repeating timer;
 * stopping ends the timer and can put the pointer back. The start, the timer and other callers
 * share one send function, which also notices a changed display and ends with the throttled image
 * check.
 */
#include <cmath>
#include <limits>

#include "VorlanAgent/Session/WebRTCSession.h"

// The pointer for a viewer that draws it itself: its position relative to the captured
// display on the cursor channel, four times a second and after each sequenced pointer
// message, and its image on the control channel when it changed.

namespace vorlan {

namespace {

constexpr auto kCursorInterval = std::chrono::milliseconds(250);
constexpr double kShapeCheckSeconds = 0.1;

double unitClamped(double v) {
  // std::clamp would hand a NaN back, and 0/0 on a display without width or height yields one.
  if (std::isnan(v)) return 0;
  return std::clamp(v, 0.0, 1.0);
}

}  // namespace

void WebRTCSession::startCursorUpdates() {
  deps_.executor->post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->stopped_) return;
    if (self->capture_) self->capture_->setShowsCursor(false);
    // A second start replaces the timer, so updates are never doubled.
    self->cursorTimer_.cancel();
    self->cursorTimer_ = self->deps_.executor->repeat(kCursorInterval, [weak] {
      if (auto s = weak.lock()) s->sendCursorUpdate(s->pointerSequenceGate_.latest);
    });
    // The first position goes out at once and does not wait for the first 250 ms to pass.
    self->sendCursorUpdate(self->pointerSequenceGate_.latest);
  });
}

void WebRTCSession::stopCursorUpdates(bool useBakedCursor) {
  deps_.executor->post([weak = weak_from_this(), useBakedCursor] {
    auto self = weak.lock();
    if (!self) return;
    self->cursorTimer_.cancel();
    self->cursorTimer_ = {};
    if (useBakedCursor && self->capture_) self->capture_->setShowsCursor(true);
  });
}

void WebRTCSession::sendCursorUpdate(std::int64_t sequence) {
  if (stopped_ || displayReconfiguring_) return;
  if (selectedDisplay_ && deps_.displays.isCurrent && !deps_.displays.isCurrent(*selectedDisplay_)) {
    displayChanged();
    return;
  }
  if (!selectedDisplay_ || !cursorChannel_ || cursorChannel_->state() != rtc::DataChannelState::open) return;

  auto location = deps_.pointerLocation ? deps_.pointerLocation() : std::nullopt;
  // An unknown location becomes a point far to the left, which gives x = 0 and `visible` false.
  const auto [px, py] = location.value_or(std::pair{-std::numeric_limits<double>::max(), 0.0});
  const auto& b = selectedDisplay_->bounds;
  const double x = unitClamped((px - b.minX()) / b.width);
  const double y = unitClamped((py - b.minY()) / b.height);
  // The right and bottom edges are outside: on a display from 0 to 1920, a pointer at 1920 has x =
  // 1 but is not visible.
  const bool visible =
      px >= b.minX() && px < b.minX() + b.width && py >= b.minY() && py < b.minY() + b.height;
  const double heartbeat = std::chrono::duration<double>(deps_.clock->wallNow().time_since_epoch()).count();
  sendJSON(cursorChannel_, {{"type", "cursor"},
                            {"seq", sequence},
                            {"x", x},
                            {"y", y},
                            {"visible", visible},
                            {"heartbeat", heartbeat}});
  sendCursorShapeIfChanged();
}

void WebRTCSession::sendCursorShapeIfChanged() {
  if (!cursorShapesEnabled_) return;
  const double now = deps_.clock->uptimeSeconds();
  // Pointer messages can trigger updates in quick succession; the image is looked up at most once
  // per 0.1 s.
  if (now - lastCursorShapeCheck_ < kShapeCheckSeconds) return;
  lastCursorShapeCheck_ = now;
  auto shape = deps_.cursorShape ? deps_.cursorShape() : std::nullopt;
  if (!shape || shape == lastCursorShape_) return;
  lastCursorShape_ = shape;
  sendJSON(controlChannel_, shape->payload());
}

// Forgetting the last image makes the next check send the current one even if it is the same.
void WebRTCSession::resetCursorShape() { lastCursorShape_.reset(); }

}  // namespace vorlan

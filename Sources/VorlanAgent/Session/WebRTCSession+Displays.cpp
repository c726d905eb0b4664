/*
 * Moves one capture source between the Mac's display and a virtual one through chains of
 * asynchronous steps, whose completions are wrapped in onMain. A switch starts the new host,
 * suspends capture, stops the old host, prepares the new display and restarts the stream.
 * `displayWork_` admits one such change at a time, and a reconcile asked for meanwhile is kept in
 * `displayReconcilePending_`. `displayReconfiguring_` holds back the display watch and cursor
 * updates while `selectedDisplay_` may be out of date.
 */
#include "VorlanAgent/Session/WebRTCSession.h"
#include "VorlanAgent/Session/WebRTCSessionText.h"

// The captured display: first preparation, the half-second watch, reconciling the viewer's
// display mode with what runs, switches between the Mac's display and a matched one, and
// "capture.status".

namespace vorlan {

using namespace std::chrono_literals;
using namespace session_text;

namespace {

constexpr auto kHostStartTimeout = 6000ms;
constexpr auto kMainDisplayWait = 2000ms;

// Without a provider the request is empty, which callers treat as a wish for the Mac's display.
MatchedDisplays::Request requestOf(const std::shared_ptr<MatchedDisplays>& displays,
                                   const json::Value& surface) {
  return displays ? displays->request(surface) : MatchedDisplays::Request{};
}

}  // namespace

// Tries the matched display first when the viewer asks for one with a usable geometry: start the
// host, wait for it to become main, then prepare capture on it. A failure on that path is not
// passed to `done` but leads to the Mac's display, so `done` receives an error only from preparing
// that one. A stopped session ends with no error.
void WebRTCSession::prepareInitialCapture(std::shared_ptr<SessionCapture> capture,
                                          SessionCapture::Done done) {
  auto request = requestOf(deps_.matchedDisplays, viewport_);
  if (!(request.matched && request.geometry)) {
    prepareMacDisplay(std::move(capture), std::move(done));
    return;
  }
  // A matched display failed: remember why, release its host, then use the Mac's display.
  auto fallBack = [this, capture, done](MatchedFailure why) {
    // This value also keeps reconcileDisplay() from starting another host, and sendCaptureStatus()
    // reports it to the viewer.
    matchedUnavailable_ = why;
    auto useMac = [this, capture, done] {
      if (stopped_) {
        done(std::nullopt);
      } else {
        prepareMacDisplay(capture, done);
      }
    };
    // A host is stored here only if it started and preparation then failed; after a failed start
    // there is nothing to stop.
    if (auto host = std::move(matchedDisplay_)) {
      matchedDisplay_.reset();
      stopHost(host, useMac);
    } else {
      useMac();
    }
  };
  deps_.matchedDisplays->start(
      *request.geometry, matchedDisplayHelper_, kHostStartTimeout,
      onMain<MatchedDisplays::StartResult>(
          [capture, done, fallBack](WebRTCSession& s, MatchedDisplays::StartResult result) {
            auto& [host, failure] = result;
            if (s.stopped_) {
              // The host came up after the session stopped and is not stored anywhere yet, so it
              // is stopped here, and `done` waits until it is gone.
              if (host) {
                s.stopHost(host, [done] { done(std::nullopt); });
              } else {
                done(std::nullopt);
              }
              return;
            }
            if (!host || failure) {
              fallBack(failure.value_or(MatchedFailure::failed));
              return;
            }
            // Stored before the wait, so that fallBack can find the host and stop it if
            // preparation fails.
            s.matchedDisplay_ = host;
            // The wait also completes on timeout, so it proves nothing by itself; the preparation
            // that follows decides whether the display can be used.
            host->waitUntilMain(kMainDisplayWait, s.onMain([capture, done, fallBack, host](WebRTCSession& s) {
              capture->prepare(s.viewport_, host,
                               s.onMain<CaptureStatus>([done, fallBack](WebRTCSession&, CaptureStatus error) {
                                 if (error) {
                                   fallBack(MatchedFailure::failed);
                                 } else {
                                   done(std::nullopt);
                                 }
                               }));
            }));
          }));
}

void WebRTCSession::prepareMacDisplay(std::shared_ptr<SessionCapture> capture, SessionCapture::Done done) {
  // The null host makes preparation choose the only physical display.
  capture->prepare(viewport_, nullptr, onMain<CaptureStatus>([done](WebRTCSession&, CaptureStatus failure) {
                     done(std::move(failure));
                   }));
}

void WebRTCSession::stopHost(std::shared_ptr<MatchedDisplay> host, std::function<void()> done) {
  host->stop(onMain([done](WebRTCSession&) { done(); }));
}

void WebRTCSession::startDisplayMonitoring() {
  // Cancelling first leaves a single timer however often monitoring is started.
  displayTimer_.cancel();
  displayTimer_ = deps_.executor->repeat(500ms, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->displayTick();
  });
}

void WebRTCSession::displayTick() {
  // During a switch the stored display may be the one being left, and comparing it would report a
  // change the session is making itself.
  if (stopped_ || displayReconfiguring_) return;
  if (selectedDisplay_ && !deps_.displays.isCurrent(*selectedDisplay_)) {
    displayChanged();
    return;
  }
  // With the display unchanged, the viewer hears the current input permission on each tick, twice
  // a second.
  sendInputStatus();
}

// The captured display was resized, replaced or joined by another one while the session
// streams: capture is prepared again for what the screen is now, as a switch does. When no
// display can be captured any more, the session ends with what preparation found.
void WebRTCSession::followDisplayChange() {
  if (displayWork_) return;  // the running switch replaces the display when it ends
  auto capture = capture_;
  displayWork_ = true;
  displayReconfiguring_ = true;
  if (input_) input_->releaseAll();
  auto done = [this] {
    displayWork_ = false;
    // Several requests during the work leave just one flag, so a single reconcile follows and
    // reads the newest viewport.
    if (displayReconcilePending_) {
      displayReconcilePending_ = false;
      reconcileDisplay();
    }
  };
  capture->suspend(onMain([capture, done](WebRTCSession& s) {
    // Suspending takes time; a session stopped or given another capture source meanwhile must not
    // restart this one.
    if (s.stopped_ || s.capture_ != capture) {
      s.displayReconfiguring_ = false;
      done();
      return;
    }
    // The running host, if there is one, is kept; only the capture on it is prepared again.
    capture->prepare(s.viewport_, s.matchedDisplay_,
                     s.onMain<CaptureStatus>([capture, done](WebRTCSession& s, CaptureStatus failure) {
                       if (failure) {
                         s.displayReconfiguring_ = false;
                         s.endForDisplayChange();
                         done();
                         return;
                       }
                       s.finishSwitch(capture, done);
                     }));
  }));
}

void WebRTCSession::scheduleDisplayReconcile() {
  // Each call restarts the wait: calls at 0, 200 and 400 ms lead to one reconcile at about 900 ms.
  displayDebounce_.cancel();
  displayDebounce_ = after(500ms, [](WebRTCSession& s) { s.reconcileDisplay(); });
}

// Compares what the viewer wants with what runs and starts a switch only if they differ. It does
// nothing before capture has started, and during other display work it only leaves a note to run
// again.
void WebRTCSession::reconcileDisplay() {
  if (stopped_ || !captureStarted_ || !capture_) return;
  if (displayWork_) {
    displayReconcilePending_ = true;
    return;
  }
  auto request = requestOf(deps_.matchedDisplays, viewport_);
  if (request.matched && request.geometry) {
    const bool reportedMacUnavailable = macScreenUnavailable_;
    macScreenUnavailable_ = false;
    // A host of another size is replaced, not resized. After a recorded failure no new host is
    // tried here, and the current display stays.
    if (!matchedUnavailable_ && (!matchedDisplay_ || matchedDisplay_->geometry() != *request.geometry)) {
      startSwitch(request.geometry);
      return;
    }
    // The viewer was told that the Mac's screen is unavailable; a new status without that entry
    // takes it back.
    if (reportedMacUnavailable) sendCaptureStatus();
    return;
  }
  macScreenUnavailable_ = false;
  if (!matchedDisplay_) return;
  // Preparation without a host needs one physical display. With two, the virtual display stays and
  // the status tells the viewer why.
  if (deps_.displays.physicalDisplayCount && deps_.displays.physicalDisplayCount() == 1) {
    startSwitch(std::nullopt);
    return;
  }
  macScreenUnavailable_ = true;
  sendCaptureStatus();
}

void WebRTCSession::startSwitch(std::optional<MatchedDisplayGeometry> target) {
  displayWork_ = true;
  switchDisplay(std::move(target), [this] {
    displayWork_ = false;
    if (displayReconcilePending_) {
      displayReconcilePending_ = false;
      reconcileDisplay();
    }
  });
}

// Takes a geometry for a matched display, or none for the Mac's. A new host is started before
// capture is suspended, so a failed start leaves the picture running and only changes the status.
// `done` must be called on each path, because startSwitch() clears `displayWork_` in it.
void WebRTCSession::switchDisplay(std::optional<MatchedDisplayGeometry> target, std::function<void()> done) {
  if (stopped_ || !capture_) {
    done();
    return;
  }
  auto capture = capture_;
  displayReconfiguring_ = true;
  if (input_) input_->releaseAll();
  if (!target) {
    switchToHost(capture, nullptr, std::move(done));
    return;
  }
  if (!deps_.matchedDisplays) {
    displayReconfiguring_ = false;
    matchedUnavailable_ = MatchedFailure::unsupported;
    sendCaptureStatus();
    done();
    return;
  }
  deps_.matchedDisplays->start(*target, matchedDisplayHelper_, kHostStartTimeout,
                               onMain<MatchedDisplays::StartResult>(
                                   [capture, done](WebRTCSession& s, MatchedDisplays::StartResult result) {
                                     auto& [host, failure] = result;
                                     if (!host || failure) {
                                       // The current capture goes on unchanged.
                                       s.displayReconfiguring_ = false;
                                       s.matchedUnavailable_ = failure.value_or(MatchedFailure::failed);
                                       s.sendCaptureStatus();
                                       done();
                                       return;
                                     }
                                     // The session stopped or changed its capture while the host
                                     // was starting; nothing else holds this host, so it is
                                     // stopped here.
                                     if (s.stopped_ || s.capture_ != capture) {
                                       s.stopHost(host, done);
                                       return;
                                     }
                                     s.switchToHost(capture, host, done);
                                   }));
}

void WebRTCSession::switchToHost(std::shared_ptr<SessionCapture> capture,
                                 std::shared_ptr<MatchedDisplay> newHost, std::function<void()> done) {
  // The new host runs already; only now is the old capture suspended and the old host let go.
  capture->suspend(onMain([capture, newHost, done](WebRTCSession& s) {
    auto proceed = [&s, capture, newHost, done] {
      // Set only after the old host has gone; null when the session returns to the Mac's display.
      s.matchedDisplay_ = newHost;
      if (s.stopped_) {
        // stop() ran while the old host was stopping and never saw this one.
        s.matchedDisplay_.reset();
        s.displayReconfiguring_ = false;
        if (newHost) newHost->stop([] {});
        done();
        return;
      }
      auto prepare = [capture, newHost, done](WebRTCSession& s) {
        capture->prepare(s.viewport_, newHost,
                         s.onMain<CaptureStatus>([capture, done](WebRTCSession& s, CaptureStatus failure) {
                           if (failure) {
                             s.displayReconfiguring_ = false;
                             // Here the old host is already gone, so there is no picture to fall
                             // back on and the capture fails.
                             if (!s.stopped_) s.failCapture(*failure, "capture-start-failed");
                             done();
                             return;
                           }
                           s.finishSwitch(capture, done);
                         }));
      };
      if (newHost) {
        newHost->waitUntilMain(kMainDisplayWait, s.onMain(prepare));
      } else {
        prepare(s);
      }
    };
    // Emptying the member first means stop() cannot find the old host and stop it a second time.
    if (auto oldHost = std::move(s.matchedDisplay_)) {
      s.matchedDisplay_.reset();
      s.stopHost(oldHost, proceed);
    } else {
      proceed();
    }
  }));
}

// Last part of both a switch and a followed display change, called after capture has been
// prepared. The display is recorded for the session and for input, and quality is applied, before
// the stream starts again.
void WebRTCSession::finishSwitch(std::shared_ptr<SessionCapture> capture, std::function<void()> done) {
  if (stopped_ || capture_ != capture) {
    done();
    return;
  }
  if (auto display = capture->selectedDisplay()) {
    selectedDisplay_ = display;
    if (input_) input_->setSelectedDisplay(*display);
  }
  applyQuality();
  capture->startPrepared(onMain<CaptureStatus>([capture, done](WebRTCSession& s, CaptureStatus failure) {
    if (failure) {
      s.displayReconfiguring_ = false;
      if (!s.stopped_) s.failCapture(*failure, "capture-start-failed");
      done();
      return;
    }
    if (!s.stopped_) {
      // The pause state is set again from the viewer's visibility, so a hidden viewer's stream
      // does not resume because of a switch.
      capture->setPaused(!s.viewerVisible_);
      s.displayReconfiguring_ = false;
      s.sendCaptureStatus();
      // Makes the next cursor update send the pointer image again after the switch.
      s.resetCursorShape();
    }
    done();
  }));
}

void WebRTCSession::sendCaptureStatus() {
  // A failed or stopped capture sends no status from here, nor does a session that has not
  // selected a display.
  if (stopped_ || captureHealth_ == "failed" || captureHealth_ == "stopped" || !selectedDisplay_) return;
  json::Value status{{"type", "capture.status"},
                     {"state", captureHealth_},
                     {"selectedDisplay", selectedDisplay_->payload()},
                     {"captureWidth", nullptr},
                     {"captureHeight", nullptr},
                     {"displayMode", selectedDisplay_->isVirtual ? "matched" : "mac"}};
  if (capture_) {
    // The sizes stay null until capture has produced one.
    if (auto size = capture_->captureSize()) {
      status["captureWidth"] = size->first;
      status["captureHeight"] = size->second;
    }
  }
  auto request = requestOf(deps_.matchedDisplays, viewport_);
  // Sent only while the viewer still asks for a matched display but sees the Mac's; the old reason
  // alone is not enough.
  if (request.matched && !selectedDisplay_->isVirtual && matchedUnavailable_)
    status["matchedDisplayUnavailable"] =
        *matchedUnavailable_ == MatchedFailure::unsupported ? "unsupported" : "failed";
  // The mirror case: the viewer wants the Mac's display but still sees the virtual one.
  if (!request.matched && selectedDisplay_->isVirtual && macScreenUnavailable_)
    status["macScreenUnavailable"] = "multiple-displays-unsupported";
  sendJSON(controlChannel_, status);
}

}  // namespace vorlan

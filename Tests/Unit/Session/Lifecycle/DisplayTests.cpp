/*
 * Runs sessions against a fake capture and a fake source of matched displays, and compares the
 * recorded calls with the exact order expected. The wish says which display the viewer wants; it
 * is looked at when the session starts and again once answer() has let capture start. Tests of the
 * first display therefore set it before start(), and tests of a switch change it between start()
 * and answer(). The hold flags stop a step halfway, so that a test can make it fail or end the
 * session in the middle.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "SessionFakes.h"

// The first display, "capture.status", and switching between the Mac's display and one
// matched to the viewer.

using namespace vorlan;
using namespace vorlan::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

namespace {

const MatchedDisplayGeometry kGeometry{2880, 1800, true};

// Oldest first, so back() is what the viewer was told last.
std::vector<json::Value> statuses(SessionHarness& h) {
  std::vector<json::Value> out;
  for (auto& m : h.sentOn("kv.control.v1"))
    if (m["type"] == "capture.status") out.push_back(m);
  return out;
}

}  // namespace

TEST(InitialDisplay, AMatchedDisplayIsStartedAndCapturedBeforeTheOffer) {
  SessionHarness h;
  // This path makes a matched display possible; a session without it reports "unsupported".
  h.helper = "/opt/vorlan/VorlanDisplayHost";
  h.matched->wish = {true, kGeometry};
  h.start();
  ASSERT_EQ(h.matched->starts.size(), 1u);
  EXPECT_EQ(std::get<0>(h.matched->starts[0]), kGeometry);
  EXPECT_EQ(std::get<1>(h.matched->starts[0]), h.helper);
  EXPECT_EQ(std::get<2>(h.matched->starts[0]), 6000ms);
  // The session waits until the new display is the main one, and only that display is then
  // prepared for capture.
  EXPECT_THAT(h.matched->journal, ElementsAre("host.start", "host.waitUntilMain"));
  EXPECT_THAT(h.capture->calls, ElementsAre("prepare:matched"));
  EXPECT_EQ(h.signalsOfType("offer").size(), 1u);

  h.answer();
  h.openControl();
  auto s = statuses(h);
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.back()["displayMode"], "matched");
  // The key is left out when nothing went wrong, rather than sent as null.
  EXPECT_FALSE(s.back().contains("matchedDisplayUnavailable"));

  h.session->stop();
  EXPECT_EQ(h.matched->hosts[0]->stops, 1) << "stop() ends the display host";
}

TEST(InitialDisplay, WithoutTheHostProgramTheMacDisplayIsUsedAndTheViewerTold) {
  SessionHarness h;
  h.matched->wish = {true, kGeometry};  // no helper: unsupported
  h.start();
  EXPECT_THAT(h.capture->calls, ElementsAre("prepare:mac"));
  h.answer();
  // Set before the control channel opens, because the status sent at the opening carries this
  // size.
  h.capture->size = std::make_pair(1280, 720);
  h.openControl();
  auto s = statuses(h);
  ASSERT_EQ(s.size(), 1u);
  // The whole message is compared, so an extra key would fail too. The state is "starting" because
  // the capture has not reported its health yet.
  EXPECT_EQ(s[0], (json::Value{{"type", "capture.status"},
                               {"state", "starting"},
                               {"selectedDisplay", physicalDisplay().payload()},
                               {"captureWidth", 1280},
                               {"captureHeight", 720},
                               {"displayMode", "mac"},
                               {"matchedDisplayUnavailable", "unsupported"}}));
  // A failed attempt is not retried by later reconciles.
  EXPECT_EQ(h.matched->starts.size(), 1u);
}

TEST(InitialDisplay, AMatchedDisplayThatCannotBeCapturedFallsBackToTheMacDisplay) {
  SessionHarness h;
  h.helper = "/opt/vorlan/VorlanDisplayHost";
  h.matched->wish = {true, kGeometry};
  // Holding prepare lets the two attempts end differently: the first release reports noDisplay for
  // the matched display, then the result is cleared and the second release lets the Mac display
  // succeed.
  h.capture->holdPrepare = true;
  h.start();
  h.capture->prepareResult = CaptureError::noDisplay;
  FakeCapture::release(h.capture->heldPrepare);
  h.executor.runPending();
  h.capture->prepareResult.reset();
  FakeCapture::release(h.capture->heldPrepare);
  h.executor.runPending();
  EXPECT_THAT(h.capture->calls, ElementsAre("prepare:matched", "prepare:mac"));
  // The host of the display that could not be captured is stopped, not left running behind the Mac
  // display.
  EXPECT_EQ(h.matched->hosts[0]->stops, 1);
  // The offer waits for the fallback, so two attempts still lead to a single offer.
  EXPECT_EQ(h.signalsOfType("offer").size(), 1u);
  h.answer();
  h.openControl();
  EXPECT_EQ(statuses(h).back()["matchedDisplayUnavailable"], "failed");
}

TEST(CaptureStatus, FollowsHealthButNeverReportsAFailedOrStoppedCapture) {
  SessionHarness h;
  h.running();
  size_t before = statuses(h).size();
  EXPECT_EQ(before, 1u) << "sent when the control channel opens";
  // Before a capture size is known the width is sent as null.
  EXPECT_TRUE(statuses(h)[0]["captureWidth"].is_null());
  h.capture->onHealth("running");
  h.executor.runPending();
  ASSERT_EQ(statuses(h).size(), 2u);
  EXPECT_EQ(statuses(h)[1]["state"], "running");
  h.capture->onHealth("failed");
  h.executor.runPending();
  // A failed capture adds no status, so the last one the viewer has still says "running".
  EXPECT_EQ(statuses(h).size(), 2u);
}

TEST(DisplayWatch, EveryHalfSecondTheCapturedDisplayIsCheckedAndAChangeIsFollowed) {
  SessionHarness h;
  h.running();
  // Brings the clock onto a tick of the watch, so that 499 ms and 1 ms measure one full period.
  // What was recorded up to here is then cleared, and the lists below hold only the reaction to
  // the change.
  h.executor.advance(2000ms);
  h.capture->calls.clear();
  h.capture->formats.clear();
  h.displayCurrent = false;
  h.capture->macDisplay.pixelWidth = 1280;  // the screen was resized
  h.capture->macDisplay.pixelHeight = 800;
  h.channel("kv.control.v1").clearSent();
  h.executor.advance(499ms);
  EXPECT_TRUE(h.capture->calls.empty());
  h.executor.advance(1ms);
  EXPECT_TRUE(h.ends.empty());
  EXPECT_THAT(h.capture->calls, ElementsAre("suspend", "prepare:mac", "start", "paused:false"));
  // Input must get the new size as well, or pointer positions would be mapped onto the old one.
  EXPECT_EQ(h.input->display->pixelWidth, 1280u);
  // Quality is applied to the new size before capture starts again; the viewer hears of both.
  ASSERT_FALSE(h.capture->formats.empty());
  std::vector<std::string> types;
  for (auto& m : h.sentOn("kv.control.v1")) types.push_back(m["type"]);
  EXPECT_THAT(types, ::testing::Contains("quality.status"));
  // The status comes last, so it describes the display after the change is complete.
  EXPECT_EQ(types.back(), "capture.status");
}

TEST(DisplayWatch, ADisplayThatCanNoLongerBeCapturedEndsTheSessionWithWhatTheCheckFound) {
  // prepare is what the capture answers and check what the display check finds. Only the check
  // chooses the code: with no finding, the noDisplay from prepare becomes the general
  // "display-changed".
  struct Row {
    const char* name;
    CaptureStatus prepare;
    std::optional<CaptureError> check;
    const char* code;
  } rows[] = {
      {"unplugged", CaptureError::noDisplay, std::nullopt, "display-changed"},
      {"a second display added", CaptureError::multipleDisplaysUnsupported,
       CaptureError::multipleDisplaysUnsupported, "multiple-displays-unsupported"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    SessionHarness h;
    h.running();
    h.displayCurrent = false;
    h.configError = r.check;
    h.capture->prepareResult = r.prepare;
    h.executor.advance(500ms);
    ASSERT_EQ(h.ends.size(), 1u);
    EXPECT_EQ(std::get<2>(h.ends[0]), r.code);
  }
}

TEST(DisplaySwitch, ToAMatchedDisplayStartsTheHostBeforeTheOldCaptureStops) {
  SessionHarness h;
  h.helper = "/opt/vorlan/VorlanDisplayHost";
  h.start();
  // The session has already prepared the Mac display, so this wish takes effect only at the
  // reconcile after answer().
  h.matched->wish = {true, kGeometry};  // the viewer asks for a matched display from now on
  int releases = h.input->releases;
  h.answer();  // capture starts, then the display is reconciled
  // The Mac capture really starts before it is suspended again; the switch is made on a running
  // capture, with no new offer in between.
  EXPECT_THAT(h.capture->calls, ElementsAre("prepare:mac", "fullChroma:false", "start", "suspend",
                                            "prepare:matched", "start", "paused:false"));
  EXPECT_THAT(h.matched->journal, ElementsAre("host.start", "host.waitUntilMain"));
  // The change of display releases the input exactly once.
  EXPECT_EQ(h.input->releases, releases + 1);
  ASSERT_TRUE(h.input->display);
  EXPECT_TRUE(h.input->display->isVirtual);
  h.openControl();
  EXPECT_EQ(statuses(h).back()["displayMode"], "matched");
}

TEST(DisplaySwitch, BackToTheMacDisplayStopsTheHostAfterCaptureIsSuspended) {
  SessionHarness h;
  h.helper = "/opt/vorlan/VorlanDisplayHost";
  h.matched->wish = {true, kGeometry};
  h.start();
  // No geometry is needed when the Mac display is wanted.
  h.matched->wish = {false, std::nullopt};
  h.answer();
  EXPECT_THAT(h.capture->calls, ElementsAre("prepare:matched", "fullChroma:false", "start", "suspend",
                                            "prepare:mac", "start", "paused:false"));
  // The host ends with the switch and does not wait for the session's end.
  EXPECT_THAT(h.matched->journal, ElementsAre("host.start", "host.waitUntilMain", "host.stop"));
  h.openControl();
  EXPECT_EQ(statuses(h).back()["displayMode"], "mac");
}

TEST(DisplaySwitch, WithTwoPhysicalDisplaysTheMatchedDisplayStays) {
  SessionHarness h;
  h.helper = "/opt/vorlan/VorlanDisplayHost";
  h.matched->wish = {true, kGeometry};
  h.start();
  h.openControl();
  h.matched->wish = {false, std::nullopt};
  // The Mac's own screen can be captured only when it is the single one, so going back is refused
  // and the status says why.
  h.physicalDisplays = 2;
  h.answer();
  // The refusal comes before the capture is touched, so the viewer's picture is not interrupted.
  EXPECT_EQ(std::count(h.capture->calls.begin(), h.capture->calls.end(), "suspend"), 0);
  auto s = statuses(h);
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.back()["macScreenUnavailable"], "multiple-displays-unsupported");
  EXPECT_EQ(s.back()["displayMode"], "matched");
}

TEST(DisplaySwitch, AHostThatFailsLeavesCaptureAsItWas) {
  SessionHarness h;
  h.helper = "/opt/vorlan/VorlanDisplayHost";
  h.start();
  h.openControl();
  h.matched->wish = {true, kGeometry};
  // Set after start(), so the first display is fine and only the switch fails.
  h.matched->failure = MatchedFailure::failed;
  h.answer();
  // No "suspend" appears: the host is tried first, and its failure costs the viewer nothing but
  // the message below.
  EXPECT_THAT(h.capture->calls, ElementsAre("prepare:mac", "fullChroma:false", "start"));
  EXPECT_EQ(statuses(h).back()["matchedDisplayUnavailable"], "failed");
  EXPECT_TRUE(h.ends.empty());
}

TEST(DisplaySwitch, AFailedStartAfterTheSwitchEndsTheSession) {
  SessionHarness h;
  h.helper = "/opt/vorlan/VorlanDisplayHost";
  h.start();
  h.matched->wish = {true, kGeometry};
  // Two starts are held, one for the Mac display and one for the matched display. The result is
  // changed between the releases, so just the second one fails.
  h.capture->holdStart = true;
  h.answer();
  FakeCapture::release(h.capture->heldStart);  // the first start succeeds
  h.executor.runPending();
  h.capture->startResult = CaptureFailure(std::string("no shared memory"));
  FakeCapture::release(h.capture->heldStart);
  h.executor.runPending();
  // The old capture is already suspended by now, so there is no picture to return to, unlike when
  // the host fails.
  ASSERT_EQ(h.ends.size(), 1u);
  EXPECT_EQ(std::get<2>(h.ends[0]), "capture-start-failed");
}

TEST(DisplaySwitch, StoppingDuringASwitchAlsoEndsTheNewHost) {
  SessionHarness h;
  h.helper = "/opt/vorlan/VorlanDisplayHost";
  h.start();
  h.matched->wish = {true, kGeometry};
  // Stops the switch at the point where the new host runs but the old capture has not let go yet.
  h.capture->holdSuspend = true;
  h.answer();
  ASSERT_EQ(h.matched->hosts.size(), 1u);
  h.session->stop();
  // The suspend finishes only after stop(), so the rest of the switch resumes in a session that
  // has ended.
  FakeCapture::release(h.capture->heldSuspend);
  h.executor.runPending();
  // Exactly one stop: the new host is neither left running nor stopped twice.
  EXPECT_EQ(h.matched->hosts[0]->stops, 1);
}

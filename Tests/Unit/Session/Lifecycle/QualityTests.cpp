/*
 * Checks how picture quality is chosen and handed on, from plain functions up to a whole session.
 * The profile and AutoActivity tests call the table and the hold logic directly; the others bring
 * a session to a connected state, send it JSON on the control and pointer channels or activity
 * ratios from capture, and read the quality.status messages that come back. Those messages are the
 * main evidence, so counts in a test start from a cleared channel. Bursts and holds are measured
 * in time, which the tests move with the fake clock.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "SessionFakes.h"
#include "VorlanAgent/Session/AutoActivity.h"
#include "VorlanAgent/Session/QualityProfile.h"

// Quality: the profile table, the capture size for each fit mode, the automatic state with
// its holds, what applying quality hands to capture and the sender, visibility, and the
// viewer's quality request.

using namespace vorlan;
using namespace vorlan::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

namespace {

// Its profile-level-id does not limit a 1920 × 1080 picture, unlike the codec that running()
// negotiates.
const std::vector<rtc::RtpCodecParameters> kFullChroma{
    {"H264", 102, 90000, {{"profile-level-id", "f4001f"}}}};

// Filters the whole control channel afresh on each call, oldest first, into copies. Call back() on
// the result just where a status is sure to have been sent, since back() on an empty vector is
// undefined.
std::vector<json::Value> statuses(SessionHarness& h) {
  std::vector<json::Value> out;
  for (auto& m : h.sentOn("kv.control.v1"))
    if (m["type"] == "quality.status") out.push_back(m);
  return out;
}

// Running on a 1920 × 1080 display with full chroma (no codec limit), quality messages cleared.
SessionHarness& streaming(SessionHarness& h) {
  // A surface set by the test beforehand wins, which the viewport test relies on for its 100% fit
  // mode.
  if (h.surface.empty()) h.surface = {{"width", 1920}, {"height", 1080}};
  h.start();
  h.answer(kFullChroma);
  h.peer().fireIceConnectionState(rtc::IceConnectionState::connected);
  h.openControl();
  h.executor.runPending();
  h.channel("kv.control.v1").clearSent();
  return h;
}

void activity(SessionHarness& h, double ratio) {
  h.capture->onActivity(ratio);
  h.executor.runPending();
}

}  // namespace

// In auto mode the state picks the row, and the override replaces just the reason, as drag does
// for motion detected. Auto with the state still manual uses the idle row. In the text row the
// override has no effect, and an unknown mode such as cinema gets the balanced row.
TEST(QualityProfile, EachModeAndAutomaticStateHasItsRow) {
  struct Row {
    const char* mode;
    const char* autoState;
    std::optional<std::string> override;
    QualityProfile expected;
  } rows[] = {
      {"auto", "motion", std::nullopt, {"motion", "motion detected", 18'000'000, 2'000'000, 45, 1.0, false}},
      {"auto", "motion", "drag", {"motion", "drag", 18'000'000, 2'000'000, 45, 1.0, false}},
      {"auto", "text", std::nullopt, {"text", "text activity", 18'000'000, 2'000'000, 30, 1.0, false}},
      {"auto", "idle", std::nullopt, {"idle", "screen stable", 18'000'000, 2'000'000, 30, 1.0, false}},
      {"auto", "manual", std::nullopt, {"idle", "screen stable", 18'000'000, 2'000'000, 30, 1.0, false}},
      {"text", "manual", "ignored", {"manual", "Text selected", 14'000'000, 2'000'000, 20, 1.0, false}},
      {"motion",
       "manual",
       std::nullopt,
       {"manual", "Motion selected", 30'000'000, 3'000'000, 60, 1.0, false}},
      {"safe", "manual", std::nullopt, {"manual", "Safe selected", 2'500'000, 400'000, 15, 1.0, true}},
      {"balanced",
       "manual",
       std::nullopt,
       {"manual", "Balanced selected", 18'000'000, 2'000'000, 30, 1.0, false}},
      {"cinema",
       "idle",
       std::nullopt,
       {"manual", "Balanced selected", 18'000'000, 2'000'000, 30, 1.0, false}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(std::string(r.mode) + "/" + r.autoState);
    EXPECT_EQ(QualityProfile::forMode(r.mode, r.autoState, r.override), r.expected);
  }
}

// Fit scales by the smaller ratio and Fill by the larger, capped at 1. For 1920 × 1080 on 1280 ×
// 1000 the ratios are 0.667 and 0.926: Fit gives 1280 × 720, Fill gives 1777 × 1000, cut to the
// even 1776. Filling 3840 × 2400 from 5120 × 2880 asks for 0.833, about 4266 wide, so the bound
// lowers the scale to 0.75 and gives 3840 × 2160.
TEST(QualityProfile, TargetDimensionsFollowTheFitModeTheBoundAndEvenSizes) {
  const auto balanced = QualityProfile::forMode("balanced", "manual", std::nullopt);
  const auto safe = QualityProfile::forMode("safe", "manual", std::nullopt);
  auto surface = [](int w, int h, const char* fit) {
    return ViewerSurface(json::Value{{"width", w}, {"height", h}, {"fitMode", fit}});
  };
  // Safe has a smaller bound of its own: 1920 × 1200 at 100% shrinks by 720 / 1200 = 0.6 to 1152 ×
  // 720. A native width of 0 gives 1920 × 1080 and not the 640 × 360 surface, while having no
  // source at all takes the size from the surface.
  struct Row {
    const char* name;
    QualityProfile profile;
    std::optional<StreamDimensions> native;
    ViewerSurface surface;
    StreamDimensions expected;
  } rows[] = {
      {"fit: the narrower side decides",
       balanced,
       StreamDimensions{1920, 1080},
       surface(1280, 1000, "Fit"),
       {1280, 720}},
      {"fill: the wider side decides",
       balanced,
       StreamDimensions{1920, 1080},
       surface(1280, 1000, "Fill"),
       {1776, 1000}},
      {"100%: the native size",
       balanced,
       StreamDimensions{1920, 1080},
       surface(640, 360, "100%"),
       {1920, 1080}},
      {"never scaled up", balanced, StreamDimensions{1920, 1080}, surface(3840, 2400, "Fit"), {1920, 1080}},
      {"fill wider than the display is capped at 1",
       balanced,
       StreamDimensions{1920, 1080},
       surface(3840, 1000, "Fill"),
       {1920, 1080}},
      {"fill capped by the 3840 × 2400 bound",
       balanced,
       StreamDimensions{5120, 2880},
       surface(3840, 2400, "Fill"),
       {3840, 2160}},
      {"safe on 5K in fit", safe, StreamDimensions{5120, 2880}, surface(3840, 2400, "Fit"), {1280, 720}},
      {"safe at 100%", safe, StreamDimensions{1920, 1200}, surface(640, 400, "100%"), {1152, 720}},
      {"odd sizes are truncated to even",
       balanced,
       StreamDimensions{1001, 777},
       surface(3840, 2400, "Fit"),
       {1000, 776}},
      {"a tiny surface gives at least 2 × 2",
       balanced,
       StreamDimensions{1920, 1080},
       surface(2, 2, "Fit"),
       {2, 2}},
      {"native size 0", balanced, StreamDimensions{0, 1080}, surface(640, 360, "Fit"), {1920, 1080}},
      {"no capture source", balanced, std::nullopt, surface(960, 540, "Fit"), {960, 540}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(QualityProfile::targetDimensions(r.profile, r.native, r.surface), r.expected);
  }
  // A negative or NaN scale still has to give the 2 × 2 minimum. Comparisons with NaN are false
  // and converting it to an integer is undefined, so a plain clamp can let it through.
  auto scaled = balanced;
  for (double factor : {-1.0, std::nan("")}) {
    scaled.resolutionScale = factor;
    EXPECT_EQ(
        QualityProfile::targetDimensions(scaled, StreamDimensions{1920, 1080}, surface(1920, 1080, "Fit")),
        (StreamDimensions{2, 2}));
  }
}

// From 10.0 to 10.9 there are five changes, but at 11.0 the one made at 10.0 drops out and leaves
// four. The quarter-second steps are exact in binary, so rounding can't blur that boundary.
TEST(AutoActivity, FiveLargeChangesWithinOneSecondMakeABurst) {
  AutoActivity a;
  for (double t : {10.0, 10.2, 10.4, 10.6}) EXPECT_FALSE(a.noteLargeChange(t));
  EXPECT_TRUE(a.noteLargeChange(10.9));
  AutoActivity spread;
  for (double t : {10.0, 10.25, 10.5, 10.75}) EXPECT_FALSE(spread.noteLargeChange(t));
  EXPECT_FALSE(spread.noteLargeChange(11.0)) << "the first is exactly a second old and forgotten";

  // Each hold lasts two seconds: text noted at 4.0 ends at 6.0, motion noted at 4.5 ends at 6.5.
  // From 5.0 the nearest end is 1.0 away; at 6.0 text is over and motion has 0.5 left; at 6.5
  // there is nothing to wait for.
  AutoActivity holds;
  EXPECT_EQ(holds.nextChange(5.0), std::nullopt);
  holds.lastText = 4.0;
  holds.lastMotion = 4.5;
  EXPECT_DOUBLE_EQ(*holds.nextChange(5.0), 1.0);
  EXPECT_DOUBLE_EQ(*holds.nextChange(6.0), 0.5);
  EXPECT_EQ(holds.nextChange(6.5), std::nullopt);
}

TEST(AutomaticQuality, ScreenChangesMoveBetweenIdleTextAndMotion) {
  struct Row {
    const char* name;
    std::vector<double> ratios;  // one every 100 ms
    const char* state;
    const char* reason;
    int fps;
  } rows[] = {
      {"five large changes in a second", {0.5, 0.5, 0.5, 0.5, 0.5}, "motion", "large screen change", 45},
      {"four large changes", {0.5, 0.5, 0.5, 0.5}, "text", "screen change", 30},
      {"exactly 0.15 is a small change", {0.15, 0.15, 0.15, 0.15, 0.15}, "text", "screen change", 30},
      {"a small change", {0.01}, "text", "screen change", 30},
      {"nothing changed", {0.0, 0.0}, nullptr, nullptr, 0},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    SessionHarness h;
    streaming(h);
    // Five steps of 100 ms fit inside the one-second burst window, and the last advance is too
    // short to end a hold. The burst row passes through text before its fifth change makes it
    // motion, which is why the last status is the one compared.
    for (double ratio : r.ratios) {
      activity(h, ratio);
      h.executor.advance(100ms);
    }
    auto sent = statuses(h);
    if (!r.state) {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(h.session->autoState(), "idle");
      continue;
    }
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back()["state"], r.state);
    EXPECT_EQ(sent.back()["reason"], r.reason);
    EXPECT_EQ(sent.back()["fps"], r.fps);
    EXPECT_EQ(h.session->autoState(), r.state);
  }
}

TEST(AutomaticQuality, MotionHoldsTwoSecondsThenDemotesToTextOrIdle) {
  for (bool typedMeanwhile : {true, false}) {
    SCOPED_TRACE(typedMeanwhile ? "keyboard 1 s before the end" : "no text activity");
    SessionHarness h;
    streaming(h);
    // The scroll at 0 ms holds motion until 2000, and the key at 1000 holds text until 3000. At
    // 1999 motion still stands; at 2001 it falls to text if the key was pressed, otherwise to
    // idle. The further 1000 ms in the typed case reach 3001, past the text hold too.
    h.receive("kv.pointer.v1", R"({"type":"scroll","deltaY":3})");
    EXPECT_EQ(h.session->autoState(), "motion");
    EXPECT_EQ(statuses(h).back()["reason"], "scroll");
    h.executor.advance(1000ms);
    if (typedMeanwhile) h.receive("kv.control.v1", R"({"type":"key","code":"KeyA","down":true})");
    EXPECT_EQ(h.session->autoState(), "motion") << "motion wins over text";
    h.executor.advance(999ms);
    EXPECT_EQ(h.session->autoState(), "motion");
    h.executor.advance(2ms);
    auto last = statuses(h).back();
    if (typedMeanwhile) {
      EXPECT_EQ(last["state"], "text");
      EXPECT_EQ(last["reason"], "motion stopped");
      h.executor.advance(1000ms);
    }
    EXPECT_EQ(h.session->autoState(), "idle");
    EXPECT_EQ(statuses(h).back()["reason"], "screen stable");
    EXPECT_EQ(statuses(h).back()["fps"], 30);
    const auto count = statuses(h).size();
    h.executor.advance(10s);
    EXPECT_EQ(statuses(h).size(), count) << "no timer left running once idle";
  }
}

TEST(AutomaticQuality, TheSameStateAgainSendsNothingAndInputNotesItsReasons) {
  SessionHarness h;
  streaming(h);
  // The fake reports a button as held, which is what makes the later pointer move count as a drag.
  h.input->held = true;
  h.receive("kv.pointer.v1", R"({"type":"pointer","kind":"down","x":0.1,"y":0.1,"seq":1})");
  EXPECT_EQ(statuses(h).back()["reason"], "pointer click");
  // A change of state sends a status, while activity within the same state does not: click and
  // release give one message, and the drag that raises text to motion gives the second.
  h.receive("kv.pointer.v1", R"({"type":"pointer","kind":"up","x":0.1,"y":0.1,"seq":2})");
  EXPECT_EQ(statuses(h).size(), 1u) << "still text";
  h.receive("kv.pointer.v1", R"({"type":"pointer","x":0.2,"y":0.2,"seq":3})");
  EXPECT_EQ(statuses(h).back()["state"], "motion");
  EXPECT_EQ(statuses(h).back()["reason"], "drag");
  h.input->held = false;
  h.receive("kv.pointer.v1", R"({"type":"pointer","x":0.3,"y":0.3})");  // no seq: no note
  EXPECT_EQ(statuses(h).size(), 2u);
}

TEST(AutomaticQuality, AManualModeIgnoresActivityAndAHiddenViewerFreezesIt) {
  SessionHarness h;
  streaming(h);
  h.receive("kv.control.v1", R"({"type":"quality","mode":"Motion"})");
  EXPECT_EQ(h.session->qualityMode(), "motion");
  EXPECT_EQ(h.session->autoState(), "manual");
  const auto afterMode = statuses(h).size();
  // Six reports of 0.9 would be a burst in auto mode, so silence here comes from the manual mode
  // and not from too little activity.
  for (int i = 0; i < 6; ++i) activity(h, 0.9);
  h.executor.advance(5s);
  EXPECT_EQ(statuses(h).size(), afterMode);

  h.receive("kv.control.v1", R"({"type":"quality","mode":"auto"})");
  EXPECT_EQ(h.session->autoState(), "manual") << "left until the next activity";
  // The status already shows the idle row although the stored state still reads manual.
  EXPECT_EQ(statuses(h).back()["state"], "idle");
  h.receive("kv.control.v1", R"({"type":"viewer.state","visible":false})");
  // Hiding sends a paused status itself, so the count is taken after it.
  const auto hidden = statuses(h).size();
  for (int i = 0; i < 6; ++i) activity(h, 0.9);
  h.receive("kv.pointer.v1", R"({"type":"scroll","deltaY":3})");
  h.executor.advance(5s);
  EXPECT_EQ(statuses(h).size(), hidden);
}

TEST(ApplyQuality, TheProfileReachesCaptureAndEveryEncodingOfTheSender) {
  SessionHarness h;
  streaming(h);
  h.capture->formats.clear();
  h.receive("kv.control.v1", R"({"type":"quality.set","mode":"motion"})");
  ASSERT_FALSE(h.capture->formats.empty());
  EXPECT_EQ(h.capture->formats.back(), (FakeCapture::Format{1920, 1080, 60, true}));
  auto& applied = dynamic_cast<rtc::FakeRtpSender&>(*h.peer().sender()).appliedParameters();
  ASSERT_FALSE(applied.empty());
  const auto& p = applied.back();
  EXPECT_EQ(p.degradationPreference, rtc::DegradationPreference::maintainResolution);
  ASSERT_EQ(p.encodings.size(), 1u);
  EXPECT_EQ(p.encodings[0].maxBitrateBps, 30'000'000);
  EXPECT_EQ(p.encodings[0].minBitrateBps, 3'000'000);
  EXPECT_EQ(p.encodings[0].maxFramerate, 60);
  EXPECT_EQ(p.encodings[0].scaleResolutionDownBy, 1.0);
  EXPECT_EQ(p.encodings[0].networkPriority, rtc::Priority::high);
  auto status = statuses(h).back();
  // Comparing the whole object also catches an added or missing member, not just a wrong value.
  EXPECT_EQ(status, (json::Value{{"type", "quality.status"},
                                 {"mode", "motion"},
                                 {"state", "manual"},
                                 {"reason", "Motion selected"},
                                 {"width", 1920},
                                 {"height", 1080},
                                 {"fps", 60},
                                 {"bitrate", 30'000'000},
                                 {"constraint", "none"},
                                 {"encoderCodec", "H264"},
                                 {"encoderProfileLevel", "f4001f"}}));
}

// Level 3.1 allows 3600 macroblocks of 16 × 16 pixels per frame. 1920 × 1080 needs 120 × 68 =
// 8160, while 1280 × 720 needs 80 × 45 = 3600 and just fits.
TEST(ApplyQuality, ACodecLevelThatCannotCarryTheSizeLimitsItAndSaysSo) {
  SessionHarness h;
  h.surface = {{"width", 1920}, {"height", 1080}};
  h.running();  // H.264 constrained baseline, level 3.1
  h.receive("kv.control.v1", R"({"type":"quality","mode":"motion"})");
  auto status = statuses(h).back();
  EXPECT_EQ(status["constraint"], "receiver-codec-limit");
  EXPECT_EQ(status["reason"], "Limited by this browser's video support");
  EXPECT_EQ(status["width"], 1280);
  EXPECT_EQ(status["height"], 720);
  // The frame rate is read from the status rather than fixed here, so this checks that capture
  // runs at what the viewer was told.
  EXPECT_EQ(h.capture->formats.back(), (FakeCapture::Format{1280, 720, status["fps"].get<int>(), true}));
  auto& applied = dynamic_cast<rtc::FakeRtpSender&>(*h.peer().sender()).appliedParameters();
  // The motion profile asks for a minimum of 3,000,000. If the level lowers the maximum below
  // that, the minimum has to come down with it.
  EXPECT_LE(applied.back().encodings[0].minBitrateBps, applied.back().encodings[0].maxBitrateBps);
}

TEST(Visibility, HidingPausesCaptureAndTheTrackShowingResumesInText) {
  SessionHarness h;
  streaming(h);
  h.capture->calls.clear();
  h.receive("kv.control.v1", R"({"type":"viewer.state","visible":false})");
  EXPECT_THAT(h.capture->calls, ElementsAre("paused:true"));
  EXPECT_FALSE(h.peer().track()->isEnabled());
  auto paused = statuses(h).back();
  EXPECT_EQ(paused["state"], "paused");
  EXPECT_EQ(paused["reason"], "viewer hidden");
  for (const char* key : {"width", "height", "fps", "bitrate"}) EXPECT_EQ(paused[key], 0) << key;
  h.receive("kv.control.v1", R"({"type":"viewer.state","visible":false})");
  h.receive("kv.control.v1", R"({"type":"quality","viewportWidth":1000})");
  EXPECT_EQ(statuses(h).size(), 1u) << "nothing more while hidden";

  h.receive("kv.control.v1", R"({"type":"viewer.state","visible":true})");
  EXPECT_THAT(h.capture->calls, ElementsAre("paused:true", "paused:false"));
  EXPECT_TRUE(h.peer().track()->isEnabled());
  EXPECT_EQ(statuses(h).back()["state"], "text");
  EXPECT_EQ(statuses(h).back()["reason"], "viewer resumed");
  // Resuming counts as text activity, so the two-second hold applies and has just run out after
  // 2001 ms.
  h.executor.advance(2001ms);
  EXPECT_EQ(statuses(h).back()["state"], "idle");
}

TEST(QualityRequest, TheViewportIsReadWithItsBoundsAndTheCurrentValuesAsFallback) {
  SessionHarness h;
  h.surface = {{"width", 1920}, {"height", 1080}, {"fitMode", "100%"}, {"cssWidth", 800}, {"cssHeight", 600}};
  streaming(h);
  // The display grows after streaming has begun, so the sizes below show that a request uses the
  // current native size and not the one from the start.
  h.capture->display->pixelWidth = 3840;
  h.capture->display->pixelHeight = 2160;
  struct Row {
    const char* name;
    const char* request;
    StreamDimensions expected;
  } rows[] = {
      // The fit mode stays "100%" whatever the request says, so the size is the native one.
      {"a fit mode in the request is not read",
       R"({"type":"quality","fitMode":"Fit","viewportWidth":640})",
       {3840, 2160}},
      {"sizes above the bound are capped",
       R"({"type":"quality","viewportWidth":9999,"viewportHeight":9999})",
       {3840, 2160}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    h.receive("kv.control.v1", r.request);
    auto s = statuses(h).back();
    EXPECT_EQ((StreamDimensions{s["width"], s["height"]}), r.expected);
  }
  // Safe bounds the picture even at 100%: 3840 × 2160 shrinks to a third, 1280 × 720.
  h.receive("kv.control.v1", R"({"type":"quality","mode":"SAFE"})");
  EXPECT_EQ(statuses(h).back()["mode"], "safe");
  EXPECT_EQ(statuses(h).back()["width"], 1280);
  h.receive("kv.control.v1", R"({"type":"quality","mode":7})");
  EXPECT_EQ(statuses(h).back()["mode"], "safe") << "a mode that is not a string keeps the current one";
}

TEST(QualityRequest, TwoRequestsWithinHalfASecondReconcileTheDisplayOnce) {
  SessionHarness h;
  h.helper = "/opt/vorlan/VorlanDisplayHost";
  streaming(h);
  h.matched->wish = {true, MatchedDisplayGeometry{1600, 1000, false}};
  h.receive("kv.control.v1",
            R"({"type":"quality","displayMode":"matched","cssWidth":1600,"cssHeight":1000})");
  // The second request restarts the half-second wait. The first alone would act at 500 ms; with
  // the second at 200 ms nothing has started at 699 ms, and the single start comes at 700 ms.
  h.executor.advance(200ms);
  h.receive("kv.control.v1",
            R"({"type":"quality","displayMode":"matched","cssWidth":1600,"cssHeight":1000})");
  h.executor.advance(499ms);
  EXPECT_TRUE(h.matched->starts.empty());
  h.executor.advance(1ms);
  EXPECT_EQ(h.matched->starts.size(), 1u);
}

/*
 * Checks both edges of a session's life: what exists once it has started and what is left once it
 * is over. The start and stop tests look at the fakes for peer, capture and input; the table of
 * ends brings about one cause per row and compares the end report, the last state call and the log
 * line. An end the session starts itself is reported through onEnd and then stops it, while stop()
 * from the owner and plain destruction report no end. Fake time runs the limits of 8 seconds, 30
 * seconds and ten hours without waiting.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "SessionFakes.h"
#include "VorlanCore/Log.h"

// What start() builds, the idempotent stop(), and every end the session starts itself.

using namespace vorlan;
using namespace vorlan::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

namespace {

// These messages are compared in full, so a wording change in the session has to be repeated here.
// Limits named in the text, such as 8 seconds and 10 hours, have to match the times the rows below
// run.
const std::string kNegotiation =
    "A browser couldn't connect to this Mac. Try connecting again from the browser.";
const std::string kNoCodec =
    "This browser can't play video from this Mac. Update the browser or try a different one, then connect "
    "again.";
const std::string kMediaFailed =
    "The connection to the browser failed, so the session ended. Reconnect from the browser.";
const std::string kMediaTimeout =
    "The network dropped for more than 8 seconds, so the session ended. Reconnect from the browser once the "
    "network is "
    "back.";
const std::string kScreenRecording =
    "Vorlan couldn't show this Mac's screen. Check that Screen Recording is on for Vorlan in System "
    "Settings, then "
    "connect again from the browser.";
const std::string kExpired =
    "The session ended after its 10-hour limit. Reconnect from the browser to keep going.";

}  // namespace

TEST(SessionStart, BuildsARelayOnlyPeerWithOneSendOnlyTrackAndThreeChannels) {
  SessionHarness h;
  h.start();
  auto& peer = h.peer();
  EXPECT_EQ(peer.configuration().transportPolicy, rtc::IceTransportPolicy::relay);
  ASSERT_EQ(peer.configuration().iceServers.size(), 1u);
  EXPECT_EQ(peer.configuration().iceServers[0].urls[0], "turn:127.0.0.1:3478?transport=udp");
  EXPECT_EQ(peer.configuration().iceServers[0].username, "user");
  ASSERT_TRUE(peer.transceiverInit());
  EXPECT_EQ(peer.transceiverInit()->direction, rtc::TransceiverDirection::sendOnly);
  EXPECT_THAT(peer.transceiverInit()->streamIds, ElementsAre("vorlan"));
  EXPECT_EQ(peer.track()->trackId(), "screen0");
  ASSERT_EQ(peer.bitrateSettings().size(), 1u);
  EXPECT_EQ(peer.bitrateSettings()[0].minBitrateBps, 300'000);
  EXPECT_EQ(peer.bitrateSettings()[0].currentBitrateBps, 8'000'000);
  EXPECT_FALSE(peer.bitrateSettings()[0].maxBitrateBps);

  // Control and files are ordered and, with no retransmit limit, reliable. The pointer channel is
  // unordered with 0 retransmits, so a lost message doesn't hold up the newer ones behind it.
  struct Row {
    const char* label;
    bool ordered;
    std::optional<int> maxRetransmits;
  } rows[] = {{"kv.control.v1", true, std::nullopt},
              {"kv.pointer.v1", false, 0},
              {"kv.files.v1", true, std::nullopt}};
  ASSERT_EQ(peer.dataChannels().size(), 3u) << "the cursor channel waits for the viewer";
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(peer.dataChannels()[i]->label(), rows[i].label);
    EXPECT_EQ(peer.dataChannels()[i]->init().ordered, rows[i].ordered);
    EXPECT_EQ(peer.dataChannels()[i]->init().maxRetransmits, rows[i].maxRetransmits);
  }
  // Display prepared before the offer; capture starts only after the answer.
  EXPECT_THAT(h.capture->calls, ElementsAre("prepare:mac"));
  ASSERT_EQ(h.signals.size(), 1u);
  EXPECT_EQ(h.signals[0]["type"], "offer");
  ASSERT_TRUE(h.input->display);
  EXPECT_EQ(h.input->display->id, 1u);
}

TEST(SessionStop, IsIdempotentAndReleasesEverything) {
  SessionHarness h;
  h.running();
  h.session->stop();
  h.session->stop();
  EXPECT_THAT(h.states, ElementsAre(std::pair<bool, std::optional<std::string>>{true, std::nullopt},
                                    std::pair<bool, std::optional<std::string>>{false, std::nullopt}));
  EXPECT_TRUE(h.peer().isClosed());
  EXPECT_TRUE(h.peer().observerCleared());
  for (auto& channel : h.peer().dataChannels()) {
    EXPECT_TRUE(channel->closeCalled());
    // A handler left on a channel could be called after the session is gone, so closing the
    // channel is not enough.
    EXPECT_FALSE(channel->hasHandlers());
  }
  EXPECT_EQ(h.capture->stops, 1);
  EXPECT_FALSE(h.input->active);
  EXPECT_GE(h.input->releases, 1);
  EXPECT_TRUE(h.ends.empty()) << "stop() by the owner reports no end";
  EXPECT_EQ(h.executor.pendingCount(), 0u) << "no timer outlives the session";
}

TEST(SessionStop, LateCallbacksAfterStopDoNothing) {
  SessionHarness h;
  h.running();
  auto& peer = h.peer();
  h.session->stop();
  h.signals.clear();
  peer.fireIceConnectionState(rtc::IceConnectionState::failed);
  peer.fireIceCandidate({"candidate:1 1 udp 1 127.0.0.1 5000 typ relay", "0", 0});
  // 36,000 s is the ten-hour deadline, the longest limit tested here, so a timer that survived
  // stop() would have fired by then.
  h.executor.advance(36'000s);
  EXPECT_TRUE(h.ends.empty());
  EXPECT_TRUE(h.signals.empty());
}

TEST(SessionStop, InitialCaptureFinishingAfterStopStopsCaptureAndSendsNoOffer) {
  SessionHarness h;
  // With the preparation held, the session has started but not yet asked for its offer, so stop()
  // falls in between.
  h.capture->holdPrepare = true;
  h.start();
  h.session->stop();
  // Counted after stop(): a preparation that finishes late has to be answered by one more stop, or
  // what it set up could stay running.
  int stops = h.capture->stops;
  FakeCapture::release(h.capture->heldPrepare);
  h.executor.runPending();
  EXPECT_EQ(h.capture->stops, stops + 1);
  EXPECT_TRUE(h.signalsOfType("offer").empty());
  EXPECT_TRUE(h.peer().offers().empty());
}

TEST(SessionStop, DestroyingTheSessionReleasesItWithoutCallbacks) {
  SessionHarness h;
  h.running();
  auto peer = h.factory->lastPeerConnection();
  // Unlike stop(), destruction makes no state call with false. The list is cleared so that the
  // true from running() doesn't get in the way of checking that.
  h.states.clear();
  h.session.reset();
  EXPECT_TRUE(peer->isClosed());
  EXPECT_TRUE(h.states.empty());
  peer->fireIceConnectionState(rtc::IceConnectionState::failed);
  h.executor.runPending();
  EXPECT_TRUE(h.ends.empty());
}

// Each end: onEnd with (event, message, code), then stop() (onState false), and the log line
// when the path names a detail.
TEST(SessionEnds, EveryEndTheSessionStartsItself) {
  // before runs between make() and start(), for faults that must be in place when the session
  // starts; after runs once it has started. A null function means the step isn't needed, and an
  // absent logLine means the end must leave no line of its own in the log.
  struct Row {
    const char* cause;
    std::function<void(SessionHarness&)> before;  // before start()
    std::function<void(SessionHarness&)> after;   // once started
    std::string event, message, code;
    std::optional<std::string> logLine;
  } rows[] = {
      {"no peer connection", [](SessionHarness& h) { h.factory->failPeerConnection = true; }, nullptr,
       "session.failed", kNegotiation, "negotiation-failed",
       "Vorlan session session.failed (negotiation-failed): Could not create RTCPeerConnection"},
      {"offer fails", [](SessionHarness& h) { h.capture->holdPrepare = true; },
       [](SessionHarness& h) {
         // start() would normally send the offer at once, leaving no moment to set an error on the
         // peer it creates. Holding the preparation keeps the offer back until the error is in
         // place; the release then lets createOffer run into it.
         h.peer().offerError = rtc::RtcError{"no codecs"};
         FakeCapture::release(h.capture->heldPrepare);
       },
       "session.failed", kNegotiation, "negotiation-failed",
       "Vorlan session session.failed (negotiation-failed): createOffer failed: no codecs"},
      {"offer without a description", [](SessionHarness& h) { h.capture->holdPrepare = true; },
       [](SessionHarness& h) {
         h.peer().offerSdp = "";
         FakeCapture::release(h.capture->heldPrepare);
       },
       "session.failed", kNegotiation, "negotiation-failed",
       "Vorlan session session.failed (negotiation-failed): createOffer failed: no offer"},
      {"local description refused", [](SessionHarness& h) { h.capture->holdPrepare = true; },
       [](SessionHarness& h) {
         // The line break in the error becomes a question mark in the log, so text from the peer
         // connection can't pass for a separate log line.
         h.peer().localDescriptionError = rtc::RtcError{"bad sdp\nforged line"};
         FakeCapture::release(h.capture->heldPrepare);
       },
       "session.failed", kNegotiation, "negotiation-failed",
       "Vorlan session session.failed (negotiation-failed): setLocalDescription(offer) failed: bad "
       "sdp?forged line"},
      {"answer refused", nullptr,
       [](SessionHarness& h) {
         h.peer().remoteDescriptionError = rtc::RtcError{"malformed"};
         h.answer();
       },
       "session.failed", kNegotiation, "negotiation-failed",
       "Vorlan session session.failed (negotiation-failed): setRemoteDescription(answer) failed: malformed"},
      {"answer without a video codec", nullptr,
       [](SessionHarness& h) {
         // Each entry is a repair or redundancy format, written in mixed case, so the comparison
         // has to ignore case to find that no video is left to pick.
         h.answer({{"rtx", 97, 90000, {}},
                   {"RED", 98, 90000, {}},
                   {"ulpfec", 99, 90000, {}},
                   {"FlexFEC-03", 100, 90000, {}}});
       },
       "session.failed", kNoCodec, "negotiation-failed",
       "Vorlan session session.failed (negotiation-failed): Answer negotiated no video codec"},
      {"candidate refused before any restart", nullptr,
       [](SessionHarness& h) {
         h.answer();
         // Set after the answer, so the candidate goes directly to the peer and meets the error.
         // No restart has taken place to excuse the refusal.
         h.peer().candidateError = rtc::RtcError{"unknown m-line"};
         h.session->handleSignal(
             {{"type", "ice-candidate"}, {"candidate", "candidate:1"}, {"sdpMLineIndex", 3}});
         h.executor.runPending();
       },
       "session.failed", kNegotiation, "negotiation-failed",
       "Vorlan session session.failed (negotiation-failed): addIceCandidate failed: unknown m-line"},
      {"ICE failed", nullptr,
       [](SessionHarness& h) {
         // The log gives the state as its enum number, 4 for failed and 6 for closed in the next
         // row, so reordering the enum would change these lines.
         h.peer().fireIceConnectionState(rtc::IceConnectionState::failed);
         h.executor.runPending();
       },
       "session.failed", kMediaFailed, "media-failed",
       "Vorlan session session.failed (media-failed): ICE connection state 4"},
      {"ICE closed", nullptr,
       [](SessionHarness& h) {
         h.peer().fireIceConnectionState(rtc::IceConnectionState::closed);
         h.executor.runPending();
       },
       "session.failed", kMediaFailed, "media-failed",
       "Vorlan session session.failed (media-failed): ICE connection state 6"},
      {"disconnected for 8 seconds", nullptr,
       [](SessionHarness& h) {
         // No answer has come, so no restart is tried at 2 seconds and the 8-second limit alone
         // ends the session.
         h.peer().fireIceConnectionState(rtc::IceConnectionState::disconnected);
         h.executor.advance(8000ms);
       },
       "session.failed", kMediaTimeout, "media-timeout",
       "Vorlan session session.failed (media-timeout): ICE stayed disconnected for 8 seconds"},
      {"restart offer fails", nullptr,
       [](SessionHarness& h) {
         // The answer is needed because a restart waits for a remote description. The error is set
         // after the first offer has gone out, so the restart offer is the one that meets it.
         h.answer();
         h.peer().offerError = rtc::RtcError{"busy"};
         h.peer().fireIceConnectionState(rtc::IceConnectionState::disconnected);
         h.executor.advance(2000ms);
       },
       "session.failed", kNegotiation, "negotiation-failed",
       "Vorlan session session.failed (negotiation-failed): ICE restart offer failed: busy"},
      {"restart offer refused locally", nullptr,
       [](SessionHarness& h) {
         h.answer();
         h.peer().localDescriptionError = rtc::RtcError{"stale"};
         h.peer().fireIceConnectionState(rtc::IceConnectionState::disconnected);
         h.executor.advance(2000ms);
       },
       "session.failed", kNegotiation, "negotiation-failed",
       "Vorlan session session.failed (negotiation-failed): setLocalDescription(restart offer) failed: "
       "stale"},
      {"restart answer refused", nullptr,
       [](SessionHarness& h) {
         h.answer();
         h.peer().fireIceConnectionState(rtc::IceConnectionState::disconnected);
         h.executor.advance(2000ms);
         // Set after the first answer was accepted, so it hits the restart answer, which the log
         // names separately.
         h.peer().remoteDescriptionError = rtc::RtcError{"ufrag"};
         h.session->handleSignal({{"type", "answer"}, {"sdp", "v=0 restart answer"}});
         h.executor.runPending();
       },
       "session.failed", kNegotiation, "negotiation-failed",
       "Vorlan session session.failed (negotiation-failed): setRemoteDescription(restart answer) failed: "
       "ufrag"},
      {"no display to capture", [](SessionHarness& h) { h.capture->prepareResult = CaptureError::noDisplay; },
       nullptr, "session.failed", description(CaptureError::noDisplay), "capture-start-failed",
       std::string("Vorlan session session.failed (capture-start-failed): ") +
           description(CaptureError::noDisplay)},
      {"several displays",
       [](SessionHarness& h) { h.capture->prepareResult = CaptureError::multipleDisplaysUnsupported; },
       nullptr, "session.failed", description(CaptureError::multipleDisplaysUnsupported),
       "multiple-displays-unsupported",
       std::string("Vorlan session session.failed (multiple-displays-unsupported): ") +
           description(CaptureError::multipleDisplaysUnsupported)},
      {"display changed while preparing",
       [](SessionHarness& h) { h.configError = CaptureError::displayChanged; }, nullptr, "session.failed",
       description(CaptureError::displayChanged), "display-changed",
       std::string("Vorlan session session.failed (display-changed): ") +
           description(CaptureError::displayChanged)},
      {"capture start fails on the platform", nullptr,
       [](SessionHarness& h) {
         // Capture starts on the answer, so its failure has to be prepared beforehand.
         h.capture->startResult = CaptureFailure(std::string("XShmAttach failed"));
         h.answer();
       },
       "session.failed", kScreenRecording, "capture-start-failed",
       "Vorlan session session.failed (capture-start-failed): Screen capture failed: XShmAttach failed"},
      {"stream ends with a platform error", nullptr,
       [](SessionHarness& h) {
         h.answer();
         // The text of a platform error goes to the log while the user gets the general Screen
         // Recording message. A CaptureError, as in the next row, supplies its own description for
         // both.
         h.capture->onError(CaptureFailure(std::string("X server went away")));
         h.executor.runPending();
       },
       "session.failed", kScreenRecording, "capture-stopped",
       "Vorlan session session.failed (capture-stopped): Screen capture failed: X server went away"},
      {"stream ends because the screen slept", nullptr,
       [](SessionHarness& h) {
         h.answer();
         h.capture->onError(CaptureError::unavailable);
         h.executor.runPending();
       },
       "session.failed", description(CaptureError::unavailable), "capture-unavailable",
       std::string("Vorlan session session.failed (capture-unavailable): ") +
           description(CaptureError::unavailable)},
      {"display watch finds another display", nullptr,
       [](SessionHarness& h) {
         // The display watch notices the change within 500 ms. A configuration error decides the
         // message and code; with none, as in the next row, the end falls back to display-changed.
         h.displayCurrent = false;
         h.configError = CaptureError::multipleDisplaysUnsupported;
         h.executor.advance(500ms);
       },
       "session.failed", description(CaptureError::multipleDisplaysUnsupported),
       "multiple-displays-unsupported", std::nullopt},
      {"display watch: changed without a reason", nullptr,
       [](SessionHarness& h) {
         h.displayCurrent = false;
         h.executor.advance(500ms);
       },
       "session.failed", description(CaptureError::displayChanged), "display-changed", std::nullopt},
      {"ten hours", nullptr,
       [](SessionHarness& h) {
         h.answer();
         // ICE has to connect first, or the 30-second connect limit would end the session long
         // before ten hours. This end is an expiry and not a failure, so the event differs and no
         // end line is logged.
         h.peer().fireIceConnectionState(rtc::IceConnectionState::connected);
         h.executor.advance(36'000s);
       },
       "session.expired", kExpired, "duration-limit", std::nullopt},
      {"ICE never connects after the offer", nullptr,
       [](SessionHarness& h) {
         h.answer();
         h.peer().fireIceConnectionState(rtc::IceConnectionState::checking);
         // 29,999 + 1 = 30,000 ms. Neither the answer nor the checking state stops this limit;
         // connecting does.
         h.executor.advance(29'999ms);
         EXPECT_TRUE(h.ends.empty()) << "ended before the limit";
         h.executor.advance(1ms);
       },
       "session.failed", kNegotiation, "negotiation-failed",
       "Vorlan session session.failed (negotiation-failed): ICE did not connect within 30 seconds of the "
       "offer"},
      {"gathering ends without a relay candidate", nullptr,
       [](SessionHarness& h) {
         // This report arrives before ICE has connected, when a relay-only peer without a relay
         // candidate has no path at all. Once the session has connected, the same kind of report
         // ends nothing.
         h.peer().fireFailure({rtc::ConnectionFailure::Kind::noRelayCandidate,
                               "ICE gathering finished without a relay candidate"});
         h.executor.runPending();
       },
       "session.failed", kNegotiation, "negotiation-failed",
       "Vorlan session session.failed (negotiation-failed): ICE gathering finished without a relay "
       "candidate"},
      {"the data channels stop moving", nullptr,
       [](SessionHarness& h) {
         h.answer();
         h.peer().fireIceConnectionState(rtc::IceConnectionState::connected);
         // Unlike a late gathering failure, this one counts after connecting too, and its detail
         // goes to the log unchanged.
         h.peer().fireFailure({rtc::ConnectionFailure::Kind::dataChannelsStalled,
                               "the data channels stopped moving: 20 data packets"});
         h.executor.runPending();
       },
       "session.failed", kMediaFailed, "media-failed",
       "Vorlan session session.failed (media-failed): the data channels stopped moving: 20 data packets"},
      {"the video encoder does not open", nullptr,
       [](SessionHarness& h) {
         h.answer();
         h.peer().fireIceConnectionState(rtc::IceConnectionState::connected);
         // An encoder failure ends even a connected session, under the negotiation code and with
         // "video encoder: " put before the detail.
         h.peer().fireFailure({rtc::ConnectionFailure::Kind::videoEncoder, "x264 did not open (-1)"});
         h.executor.runPending();
       },
       "session.failed", kNegotiation, "negotiation-failed",
       "Vorlan session session.failed (negotiation-failed): video encoder: x264 did not open (-1)"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.cause);
    // Declared before the harness and so destroyed after it, which keeps the sink in place while
    // the session is torn down.
    CapturingLogSink logs;
    SessionHarness h;
    // make() builds the session without starting it, so the before step can still change the fakes
    // that start() will use.
    h.make();
    if (row.before) row.before(h);
    h.start();
    if (row.after) row.after(h);
    h.executor.runPending();
    ASSERT_EQ(h.ends.size(), 1u);
    EXPECT_EQ(h.ends[0], std::make_tuple(row.event, row.message, row.code));
    EXPECT_TRUE(h.session->isStopped());
    ASSERT_FALSE(h.states.empty());
    EXPECT_EQ(h.states.back(), (std::pair<bool, std::optional<std::string>>{false, std::nullopt}));
    std::vector<std::string> endLines;
    // Other log lines are allowed; the prefix picks out those that report an end, such as the ones
    // with session.failed.
    for (auto& line : logs.lines())
      if (line.rfind("Vorlan session session.", 0) == 0) endLines.push_back(line);
    if (row.logLine) {
      EXPECT_THAT(endLines, ElementsAre(*row.logLine));
    } else {
      EXPECT_TRUE(endLines.empty());
    }
    // Nothing more happens, however long the agent runs on.
    h.executor.advance(36'000s);
    EXPECT_EQ(h.ends.size(), 1u);
  }
}

TEST(SessionEnds, TheDeadlineIsTenHoursFromStart) {
  SessionHarness h;
  h.running();
  // 35,999 + 1 = 36,000 seconds, or 10 × 3600. The end is expected exactly there, so running()
  // must not move the fake clock by a second or more.
  h.executor.advance(35'999s);
  EXPECT_TRUE(h.ends.empty());
  h.executor.advance(1s);
  EXPECT_EQ(h.ends.size(), 1u);
}

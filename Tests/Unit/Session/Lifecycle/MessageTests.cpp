/*
 * Pushes text and binary messages through a session's fake data channels and watches where they
 * end up: in the input handler, in a reply on the control channel, in a reply on the files
 * channel, or nowhere. Most tests first bring the harness to a running session; a few stop earlier
 * or hold a capture step to catch the session in between. Messages are handled on the fake
 * executor, so a test that bypasses the receive helper must run pending work itself. The pointer
 * tests depend on order, because the session remembers the latest move it accepted.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "SessionFakes.h"

// The data-channel dispatcher: lenient reading, the drop rules, routing, the capabilities
// exchange, the pointer sequence gate with its acknowledgements, and the bounds on what a
// viewer can make the agent hold.

using namespace vorlan;
using namespace vorlan::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

namespace {

// Keeps the order of sending, which the acknowledgement checks rely on.
std::vector<json::Value> replies(SessionHarness& h, const std::string& type) {
  std::vector<json::Value> out;
  for (auto& m : h.sentOn("kv.control.v1"))
    if (m["type"] == type) out.push_back(m);
  return out;
}

std::vector<std::int64_t> ackedSeqs(SessionHarness& h) {
  std::vector<std::int64_t> out;
  for (auto& m : replies(h, "input-ack")) out.push_back(m["seq"]);
  return out;
}

}  // namespace

TEST(Dispatcher, RoutesEachMessageByTypeAndChannel) {
  // Apart from the files channel, the type decides the route: capabilities, quality and clipboard
  // messages are answered from the pointer channel too. Types the session does not know still go
  // to the input handler, and so does a file message on the control channel. A frame sent as
  // binary is read as JSON on the control channel, so its release-all arrives.
  struct Row {
    const char* name;
    const char* channel;
    std::string text;
    bool binary;
    // True means exactly one message reaches the input handler, false means none does.
    bool reachesInput;
    std::vector<std::string> replies;  // the control-channel replies' types, in order
    // Null means the files channel must stay silent.
    const char* fileReply = nullptr;   // a files-channel reply type
  } rows[] = {
      {"no type", "kv.control.v1", R"({"kind":"move"})", false, true, {}},
      {"type not a string", "kv.control.v1", R"({"type":7})", false, true, {}},
      {"pointer without seq", "kv.pointer.v1", R"({"type":"pointer","x":0.5,"y":0.5})", false, true, {}},
      {"pointer with seq text",
       "kv.pointer.v1",
       R"({"type":"pointer","x":0.5,"y":0.5,"seq":"30"})",
       false,
       true,
       {}},
      {"scroll", "kv.pointer.v1", R"({"type":"scroll","deltaY":3})", false, true, {"quality.status"}},
      {"key down",
       "kv.control.v1",
       R"({"type":"key","code":"KeyA","down":true})",
       false,
       true,
       {"quality.status"}},
      {"key up", "kv.control.v1", R"({"type":"key","code":"KeyA","down":false})", false, true, {}},
      {"key down as a number", "kv.control.v1", R"({"type":"key","code":"KeyA","down":1})", false, true, {}},
      {"clipboard text", "kv.control.v1", R"({"type":"clipboard","text":"hi"})", false, true, {}},
      {"release-all", "kv.control.v1", R"({"type":"release-all"})", false, true, {}},
      {"unknown type", "kv.control.v1", R"({"type":"teleport"})", false, true, {}},
      {"file message on the wrong channel", "kv.control.v1", R"({"type":"file-pick"})", false, true, {}},
      {"pointer on the files channel",
       "kv.files.v1",
       R"({"type":"pointer","x":0.5,"y":0.5})",
       false,
       false,
       {}},
      {"binary on the files channel", "kv.files.v1", "KVF1....", true, false, {}},
      {"file offer on the files channel",
       "kv.files.v1",
       R"({"type":"file-offer","id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","name":"a.txt","size":1})",
       false,
       false,
       {},
       "file-ready"},
      {"an empty file offer", "kv.files.v1", R"({"type":"file-offer"})", false, false, {}, "file-error"},
      {"file offer on the control channel",
       "kv.control.v1",
       R"({"type":"file-offer","id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","name":"a.txt","size":1})",
       false,
       true,
       {}},
      {"binary JSON on the control channel", "kv.control.v1", R"({"type":"release-all"})", true, true, {}},
      {"binary garbage on the control channel", "kv.control.v1", "\x01\x02", true, false, {}},
      {"capabilities", "kv.control.v1", R"({"type":"capabilities"})", false, false, {"capabilities"}},
      {"capabilities on the pointer channel",
       "kv.pointer.v1",
       R"({"type":"capabilities"})",
       false,
       false,
       {"capabilities"}},
      {"measurement request",
       "kv.control.v1",
       R"({"type":"measurement.request"})",
       false,
       false,
       {"capture.status", "measurement.status"}},
      {"quality", "kv.control.v1", R"({"type":"quality","mode":"text"})", false, false, {"quality.status"}},
      {"quality.set on the pointer channel",
       "kv.pointer.v1",
       R"({"type":"quality.set"})",
       false,
       false,
       {"quality.status"}},
      {"viewer state",
       "kv.control.v1",
       R"({"type":"viewer.state","visible":false})",
       false,
       false,
       {"quality.status"}},
      {"viewer state without a boolean",
       "kv.control.v1",
       R"({"type":"viewer.state","visible":0})",
       false,
       false,
       {}},
      {"clipboard request",
       "kv.control.v1",
       R"({"type":"clipboard-request"})",
       false,
       false,
       {"clipboard-response"}},
      {"clipboard shortcut",
       "kv.pointer.v1",
       R"({"type":"clipboard-shortcut"})",
       false,
       false,
       {"clipboard-response"}},
      {"input status request",
       "kv.control.v1",
       R"({"type":"input-status-request"})",
       false,
       false,
       {"input-status"}},
      {"not JSON", "kv.control.v1", "{type:", false, false, {}},
      {"an array", "kv.control.v1", R"([{"type":"release-all"}])", false, false, {}},
      {"a string", "kv.control.v1", R"("release-all")", false, false, {}},
      {"nested too deep",
       "kv.control.v1",
       R"({"type":"pointer","clientTime":)" + std::string(100, '[') + std::string(100, ']') + "}",
       false,
       false,
       {}},
      {"invalid UTF-8", "kv.control.v1", "{\"type\":\"key\",\"code\":\"\xff\xfe\"}", false, false, {}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new harness for each row keeps sequence numbers, throttles and quality state from leaking
    // into the next one.
    SessionHarness h;
    h.running();
    // Start-up messages are removed so that the reply types can be compared as a complete list.
    h.channel("kv.control.v1").clearSent();
    h.open("kv.files.v1");
    h.receive(r.channel, r.text, r.binary);
    EXPECT_EQ(h.input->handled.size(), r.reachesInput ? 1u : 0u);
    auto files = h.waitForFiles(r.fileReply ? 1 : 0);
    if (r.fileReply) {
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(files[0]["type"], r.fileReply);
    } else {
      // The streamed text is evaluated only when the expectation fails, so front() is never called
      // on an empty list.
      EXPECT_TRUE(files.empty()) << files.front().dump();
    }
    std::vector<std::string> types;
    for (auto& m : h.sentOn("kv.control.v1")) types.push_back(m["type"]);
    // Comparing the whole list also catches extra replies and wrong order, such as
    // measurement.status before capture.status.
    EXPECT_EQ(types, r.replies);
    // Malformed input, too, is only dropped; it must not end the session.
    EXPECT_TRUE(h.ends.empty());
  }
}

TEST(Dispatcher, AMessageThatFindsTheDisplayChangedIsDroppedWhileCaptureFollowsTheDisplay) {
  SessionHarness h;
  h.running();
  h.capture->calls.clear();
  // Prepare is held so that both messages below arrive while capture is still moving to the new
  // display.
  h.capture->holdPrepare = true;
  h.displayCurrent = false;
  h.receive("kv.pointer.v1", R"({"type":"pointer","x":0.1,"y":0.1,"seq":1})");
  h.receive("kv.control.v1", R"({"type":"key","code":"KeyA","down":true})");
  EXPECT_TRUE(h.input->handled.empty());
  EXPECT_TRUE(h.ends.empty());
  // One suspend and one prepare for two messages: the first starts the switch and the second does
  // not start another.
  EXPECT_THAT(h.capture->calls, ElementsAre("suspend", "prepare:mac"));
  // The display must count as current before prepare is released, or the next message would find
  // it changed again and be dropped.
  h.displayCurrent = true;
  FakeCapture::release(h.capture->heldPrepare);
  h.executor.runPending();
  h.receive("kv.pointer.v1", R"({"type":"pointer","x":0.1,"y":0.1,"seq":2})");
  EXPECT_EQ(h.input->handled.size(), 1u);
}

TEST(Dispatcher, BeforeCaptureStartsAMessageThatFindsTheDisplayChangedEndsTheSession) {
  SessionHarness h;
  h.start();
  // The control channel is open but no answer has been given, so capture has not started and there
  // is nothing to move to the new display.
  h.openControl();
  h.displayCurrent = false;
  h.receive("kv.pointer.v1", R"({"type":"pointer","x":0.1,"y":0.1,"seq":1})");
  EXPECT_TRUE(h.input->handled.empty());
  ASSERT_EQ(h.ends.size(), 1u);
  // The third element of a recorded end is its code.
  EXPECT_EQ(std::get<2>(h.ends[0]), "display-changed");
  h.receive("kv.control.v1", R"({"type":"capabilities"})");
  EXPECT_TRUE(h.input->handled.empty()) << "a stopped session drops everything";
}

TEST(Dispatcher, DuringADisplaySwitchInputIsDroppedAndTheRestAnswered) {
  SessionHarness h;
  // The matched display needs a helper path; without one the capabilities reply reports
  // matchedDisplay as false.
  h.helper = "/opt/vorlan/VorlanDisplayHost";
  h.start();
  h.openControl();
  h.matched->wish = {true, MatchedDisplayGeometry{1920, 1200, false}};
  // Suspend never completes in this test, so each message below arrives in the middle of the
  // switch.
  h.capture->holdSuspend = true;
  h.answer();  // the switch waits for the old capture to suspend
  h.channel("kv.control.v1").clearSent();
  h.displayCurrent = false;  // not even checked while switching
  h.receive("kv.pointer.v1", R"({"type":"pointer","x":0.1,"y":0.1,"seq":1})");
  h.receive("kv.control.v1", R"({"type":"key","code":"KeyA","down":true})");
  h.receive("kv.control.v1", R"({"type":"capabilities"})");
  h.receive("kv.control.v1", R"({"type":"release-all"})");
  // The pointer and key messages are dropped, but release-all still gets through, so held input
  // can be let go during a switch.
  ASSERT_EQ(h.input->handled.size(), 1u);
  EXPECT_EQ(h.input->handled[0]["type"], "release-all");
  EXPECT_EQ(replies(h, "capabilities").size(), 1u);
  EXPECT_TRUE(h.ends.empty());
}

TEST(Capabilities, TheReplyIsFixedAndTheCursorChannelIsMadeOnce) {
  SessionHarness h;
  h.helper = "/opt/vorlan/VorlanDisplayHost";
  h.running();
  h.receive("kv.control.v1", R"({"type":"capabilities","binaryFiles":true})");
  // Asking for binaryFiles alone adds no channel to the three that already exist.
  EXPECT_EQ(h.peer().dataChannels().size(), 3u);
  for (auto* request :
       {R"({"type":"capabilities","cursorChannel":1})", R"({"type":"capabilities","cursorChannel":true})"})
    h.receive("kv.control.v1", request);
  // The text "true" is not accepted as a boolean, while 1 and true both were. Whichever way it is
  // asked for, there is one cursor channel.
  h.receive("kv.control.v1", R"({"type":"capabilities","cursorChannel":"true"})");
  ASSERT_EQ(h.peer().dataChannels().size(), 4u);
  auto& cursor = *h.peer().dataChannels()[3];
  EXPECT_EQ(cursor.label(), "kv.cursor.v1");
  // Unordered with no retransmission: a lost message is not sent again and cannot hold back a
  // newer one.
  EXPECT_FALSE(cursor.init().ordered);
  EXPECT_EQ(cursor.init().maxRetransmits, 0);
  auto sent = replies(h, "capabilities");
  ASSERT_EQ(sent.size(), 4u);
  // The reply says what the agent can do and does not depend on what the viewer asked for, so all
  // four are identical.
  for (auto& reply : sent)
    EXPECT_EQ(reply, (json::Value{{"type", "capabilities"},
                                  {"binaryFile", true},
                                  {"cursorChannel", true},
                                  {"adaptiveQuality", true},
                                  {"viewport", true},
                                  {"matchedDisplay", true},
                                  {"cursorShapes", true}}));

  SessionHarness noHost;
  noHost.running();
  noHost.receive("kv.control.v1", R"({"type":"capabilities"})");
  EXPECT_EQ(replies(noHost, "capabilities")[0]["matchedDisplay"], false);
}

TEST(Capabilities, RepliesAreDroppedWhileTheControlChannelIsNotOpen) {
  SessionHarness h;
  // The session is started and answered but its control channel is never opened. The request comes
  // in on the pointer channel, while its reply could only go out on the control channel.
  h.start();
  h.answer();
  h.receive("kv.pointer.v1", R"({"type":"capabilities"})");
  EXPECT_TRUE(h.channel("kv.control.v1").sent().empty());
}

TEST(PointerGate, OlderMovesAreDroppedOtherKindsAlwaysPass) {
  SessionHarness h;
  h.running();
  auto pointer = [&](const char* kind, json::Value seq) {
    json::Value m{{"type", "pointer"}, {"x", 0.5}, {"y", 0.5}, {"kind", kind}, {"seq", seq}};
    h.receive("kv.pointer.v1", m.dump());
  };
  // Moves must be strictly newer than the latest accepted one: 5 passes, 3 is older, 6 passes, the
  // repeated 6 is dropped and 7 passes. Had the down with 2 lowered the latest value, the repeated
  // 6 would have passed.
  pointer("move", 5);
  pointer("move", 3);
  pointer("move", 6);
  pointer("down", 2);
  pointer("move", 6);
  pointer("move", 7);
  std::vector<std::int64_t> delivered;
  for (auto& m : h.input->handled) delivered.push_back(m["seq"]);
  EXPECT_THAT(delivered, ElementsAre(5, 6, 2, 7)) << "the down raises nothing: latest stays 6";
  // None of the accepted moves 5, 6 and 7 is a multiple of 30, so only the down is acknowledged.
  EXPECT_THAT(ackedSeqs(h), ElementsAre(2));
}

TEST(PointerGate, MovesAreAcknowledgedEveryThirtiethOthersAlways) {
  SessionHarness h;
  h.running();
  // Messages without a kind count as moves: 0, 30 and 60 are multiples of 30 and are acknowledged,
  // 29 and 31 are not.
  for (auto seq : {0, 29, 30, 31, 60})
    h.receive("kv.pointer.v1", json::Value{{"type", "pointer"}, {"x", 0.1}, {"y", 0.1}, {"seq", seq}}.dump());
  // 61 and 62 are not multiples of 30; they are acknowledged because they are not moves.
  h.receive("kv.pointer.v1", R"({"type":"pointer","x":0.1,"y":0.1,"kind":"down","seq":61})");
  h.receive("kv.pointer.v1", R"({"type":"pointer","x":0.1,"y":0.1,"kind":"up","seq":62})");
  EXPECT_THAT(ackedSeqs(h), ElementsAre(0, 30, 60, 61, 62));
}

TEST(PointerGate, SequenceNumbersAndClientTimeAreReadLeniently) {
  struct Row {
    const char* name;
    // Raw JSON text for the number, spliced into the message below so that the parser sees it
    // exactly as written.
    std::string seq;
    // Empty when no acknowledgement is expected. The rows send moves, so a value shows up only if
    // the converted number is a multiple of 30: 90.9 becomes 90 and is acknowledged.
    std::optional<std::int64_t> acked;
  } rows[] = {
      {"fraction truncated toward zero", "90.9", 90},
      {"negative fraction", "-0.5", 0},
      {"integral double", "120.0", 120},
      {"beyond 64 bits: no sequence", "1e30", std::nullopt},
      {"largest integer", "9223372036854775807", std::nullopt},  // a move not on a multiple of 30
      {"a boolean is no number", "true", std::nullopt},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    SessionHarness h;
    h.running();
    h.receive("kv.pointer.v1", R"({"type":"pointer","x":0.1,"y":0.1,"seq":)" + r.seq + "}");
    // An unusable sequence number costs the message its acknowledgement, not its delivery.
    EXPECT_EQ(h.input->handled.size(), 1u);
    auto acks = ackedSeqs(h);
    if (r.acked) {
      EXPECT_THAT(acks, ElementsAre(*r.acked));
    } else {
      EXPECT_TRUE(acks.empty());
    }
  }

  SessionHarness h;
  h.running();
  // Down and up are used because they are acknowledged whatever their number, which leaves
  // clientTime as the only thing that varies.
  h.receive("kv.pointer.v1", R"({"type":"pointer","x":0,"y":0,"kind":"down","seq":1,"clientTime":null})");
  h.receive("kv.pointer.v1",
            R"({"type":"pointer","x":0,"y":0,"kind":"up","seq":2,"clientTime":{"t":[1,2]}})");
  h.receive("kv.pointer.v1", R"({"type":"pointer","x":0,"y":0,"kind":"up","seq":3})");
  auto acks = replies(h, "input-ack");
  ASSERT_EQ(acks.size(), 3u);
  // clientTime is echoed as it came: null stays null, an object comes back whole, and a missing
  // one is left out and not turned into null.
  EXPECT_EQ(acks[0], (json::Value{{"type", "input-ack"}, {"seq", 1}, {"clientTime", nullptr}}));
  EXPECT_EQ(acks[1]["clientTime"], (json::Value{{"t", {1, 2}}}));
  EXPECT_FALSE(acks[2].contains("clientTime"));
}

TEST(Bounds, AFloodOfMessagesCannotPileUpOnTheMainThread) {
  SessionHarness h;
  h.running();
  auto& pointer = h.channel("kv.pointer.v1");
  const std::string text = R"({"type":"release-all"})";
  // receiveText is called directly, without running the executor in between, so the messages pile
  // up as they would behind a busy main thread.
  for (size_t i = 0; i < WebRTCSession::kMaxQueuedMessages + 500; ++i) pointer.receiveText(text);
  h.executor.runPending();
  // The 500 messages over the limit are dropped for good, not delayed.
  EXPECT_EQ(h.input->handled.size(), WebRTCSession::kMaxQueuedMessages);
  // Once drained, messages are taken again.
  h.receive("kv.pointer.v1", text);
  EXPECT_EQ(h.input->handled.size(), WebRTCSession::kMaxQueuedMessages + 1);
}

TEST(Bounds, OversizedMessagesAreDroppedUnread) {
  SessionHarness h;
  h.running();
  // The filler alone is as long as the limit, so the JSON around it pushes the message over.
  std::string big =
      R"({"type":"clipboard","text":")" + std::string(WebRTCSession::kMaxMessageBytes, 'a') + "\"}";
  h.receive("kv.control.v1", big);
  EXPECT_TRUE(h.input->handled.empty());
  // 1,048,576 characters plus the JSON around them still fit, so the limit must stay above 1 MiB
  // for large clipboard texts to get through.
  std::string fits = R"({"type":"clipboard","text":")" + std::string(1 << 20, 'a') + "\"}";
  h.receive("kv.control.v1", fits);
  EXPECT_EQ(h.input->handled.size(), 1u);
}

TEST(Readers, LenientBooleans) {
  struct Row {
    json::Value value;
    // Empty means the value is no boolean, which a caller can tell apart from false. Only numbers
    // equal to 0 or 1 convert, so 1.0 is true but 2 and 0.5 are not. Not each message is read this
    // way: in the routing table, a viewer.state whose visible is 0 gets no reply.
    std::optional<bool> expected;
  } rows[] = {{true, true},
              {false, false},
              {1, true},
              {0, false},
              {1.0, true},
              {0.0, false},
              {2, std::nullopt},
              {0.5, std::nullopt},
              {"true", std::nullopt},
              {nullptr, std::nullopt}};
  for (auto& r : rows) {
    SCOPED_TRACE(r.value.dump());
    EXPECT_EQ(WebRTCSession::lenientBoolean(json::Value{{"k", r.value}}, "k"), r.expected);
  }
  // A missing member reads the same as one of the wrong type.
  EXPECT_EQ(WebRTCSession::lenientBoolean(json::Value::object(), "k"), std::nullopt);
}

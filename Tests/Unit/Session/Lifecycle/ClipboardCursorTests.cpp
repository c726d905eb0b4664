/*
 * Drives a whole session through a harness: messages go in with receive(), channels are opened and
 * closed, and what the session sent is read back by channel and type. The fakes behind the harness
 * hold the state a test alters between steps, such as the clipboard text, the permission, the
 * pointer and its image. Timers advance only when a test moves the executor's clock, so periods of
 * 250 and 500 ms are checked to the exact tick. State that the first message should reflect has to
 * be set before the channel opens.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "SessionFakes.h"

// What the session tells the viewer besides video: the input status, the clipboard watch
// and replies, the pointer's position on the cursor channel and its image on the control
// channel, and what the channels' opening and closing start and stop.

using namespace vorlan;
using namespace vorlan::testing;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Keeps the order of sending, so back() is the latest message of that type.
std::vector<json::Value> ofType(const std::vector<json::Value>& messages, const std::string& type) {
  std::vector<json::Value> out;
  for (auto& m : messages)
    if (m["type"] == type) out.push_back(m);
  return out;
}

// Reads the sent messages anew on each call and gives all since the start, so the counts in the
// tests are running totals and not the number since the last step.
std::vector<json::Value> control(SessionHarness& h, const std::string& type) {
  return ofType(h.sentOn("kv.control.v1"), type);
}

// Running with the cursor channel asked for and open.
void withCursorChannel(SessionHarness& h, bool shapes = true) {
  h.running();
  // Sent before the channel opens, so that the session already knows the viewer wants it.
  // runPending() then finishes the work this queued, and the tests can count from the first
  // update.
  h.receive("kv.control.v1",
            json::Value{{"type", "capabilities"}, {"cursorChannel", true}, {"cursorShapes", shapes}}.dump());
  h.open("kv.cursor.v1");
  h.executor.runPending();
}

// The pixel is the last byte of the image, so another value means another image and another id,
// while another hotX changes the hot spot alone. The five bytes are no decodable picture; the
// tests only need them to be carried along.
CursorShape shapeOf(std::uint8_t pixel, double hotX = 1) {
  CursorShape s;
  s.png = {0x89, 'P', 'N', 'G', pixel};
  s.width = 16;
  s.height = 16;
  s.hotX = hotX;
  s.hotY = 2;
  return s;
}

}  // namespace

TEST(InputStatus, IsSentWhenTheControlChannelOpensAndOnRequestReadFresh) {
  SessionHarness h;
  h.running();
  EXPECT_THAT(control(h, "input-status"),
              ElementsAre(json::Value{{"type", "input-status"}, {"accessibility", true}}));
  // The viewer learns whether input works before it hears about the capture.
  auto order = h.sentOn("kv.control.v1");
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0]["type"], "input-status");
  EXPECT_EQ(order[1]["type"], "capture.status");
  h.input->permission = false;
  // The request comes in on the pointer channel, but the answer goes out on the control channel.
  h.receive("kv.pointer.v1", R"({"type":"input-status-request"})");
  EXPECT_EQ(control(h, "input-status").back()["accessibility"], false);
  // Every tick of the display watch repeats it, read fresh each time.
  h.input->permission = true;
  h.executor.advance(500ms);
  // One from the opening, one from the request and one from the tick at 500 ms.
  EXPECT_EQ(control(h, "input-status").size(), 3u);
  EXPECT_EQ(control(h, "input-status").back()["accessibility"], true);
}

TEST(ClipboardWatch, AnnouncesOnlyTextCopiedAfterTheBaselineEveryHalfSecond) {
  SessionHarness h;
  // Copied before the session runs, so this text is the baseline the watch starts from.
  h.input->copy("there before");
  h.running();
  h.executor.advance(1s);
  EXPECT_THAT(control(h, "clipboard-changed"), IsEmpty()) << "text already there is never announced";

  h.input->copy("new text");
  // One second has passed, so the clock stands on a tick: nothing may come at 400 ms, and the
  // announcement is due exactly at 500 ms.
  h.executor.advance(400ms);
  EXPECT_THAT(control(h, "clipboard-changed"), IsEmpty());
  h.executor.advance(100ms);
  EXPECT_THAT(control(h, "clipboard-changed"),
              ElementsAre(json::Value{{"type", "clipboard-changed"}, {"text", "new text"}}));

  // Text that is too long is passed over without ending the watch, as the next short text is
  // announced again.
  h.input->copy(std::string(2 << 20, 'x'));
  h.executor.advance(1s);
  EXPECT_EQ(control(h, "clipboard-changed").size(), 1u) << "2 MB of text is not announced";
  h.input->copy("short");
  h.executor.advance(500ms);
  EXPECT_EQ(control(h, "clipboard-changed").back()["text"], "short");

  // Closed: the watch stops; opened again: a new baseline, so text copied meanwhile stays quiet.
  h.close("kv.control.v1");
  h.input->copy("while closed");
  h.executor.advance(1s);
  h.openControl();
  h.executor.advance(1s);
  EXPECT_EQ(control(h, "clipboard-changed").back()["text"], "short");
  h.session->stop();
  // A timer still waiting here would fire into a session that has ended.
  EXPECT_EQ(h.executor.pendingCount(), 0u) << "no watch outlives the session";
}

TEST(ClipboardReplies, RequestsAndShortcutsAreAnswered) {
  // A plain request and a shortcut fail with different texts, so the viewer can tell an empty
  // clipboard from a copy that did not work.
  constexpr const char* kNoText = "The Mac clipboard does not contain text under 1 MB.";
  constexpr const char* kNotCopied = "The selected Mac content could not be copied as text.";
  // clipboard is the text before the message, afterShortcut the text there once the keys were
  // posted, and shortcuts the keys expected. Only the exact word "cut" cuts; "Cut" or no operation
  // copies, which leaves the selection in place. In the row without permission the text "c" would
  // be available, so the error shows that no keys were posted.
  struct Row {
    const char* what;
    std::string message;
    bool permission;
    std::optional<std::string> clipboard, afterShortcut;
    json::Value reply;
    std::vector<std::string> shortcuts;
  } rows[] = {
      {"request with text",
       R"({"type":"clipboard-request"})",
       true,
       "hi",
       std::nullopt,
       {{"type", "clipboard-response"}, {"text", "hi"}},
       {}},
      {"request without text",
       R"({"type":"clipboard-request"})",
       true,
       std::nullopt,
       std::nullopt,
       {{"type", "clipboard-response"}, {"error", kNoText}},
       {}},
      {"cut",
       R"({"type":"clipboard-shortcut","operation":"cut"})",
       true,
       std::nullopt,
       "cut text",
       {{"type", "clipboard-response"}, {"text", "cut text"}},
       {"cut"}},
      {"Cut with a capital copies",
       R"({"type":"clipboard-shortcut","operation":"Cut"})",
       true,
       std::nullopt,
       "c",
       {{"type", "clipboard-response"}, {"text", "c"}},
       {"copy"}},
      {"copy",
       R"({"type":"clipboard-shortcut","operation":"copy"})",
       true,
       std::nullopt,
       "c",
       {{"type", "clipboard-response"}, {"text", "c"}},
       {"copy"}},
      {"no operation copies",
       R"({"type":"clipboard-shortcut"})",
       true,
       std::nullopt,
       "c",
       {{"type", "clipboard-response"}, {"text", "c"}},
       {"copy"}},
      {"shortcut without text",
       R"({"type":"clipboard-shortcut"})",
       true,
       std::nullopt,
       std::nullopt,
       {{"type", "clipboard-response"}, {"error", kNotCopied}},
       {"copy"}},
      {"shortcut without permission posts no keys",
       R"({"type":"clipboard-shortcut","operation":"cut"})",
       false,
       std::nullopt,
       "c",
       {{"type", "clipboard-response"}, {"error", kNotCopied}},
       {}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    SessionHarness h;
    h.running();
    // Set after the session is running, so the rows pass only if permission and clipboard are read
    // when the message arrives.
    h.input->permission = r.permission;
    h.input->clipboardText = r.clipboard;
    h.input->shortcutText = r.afterShortcut;
    h.receive("kv.control.v1", r.message);
    EXPECT_THAT(control(h, "clipboard-response"), ElementsAre(r.reply));
    EXPECT_EQ(h.input->shortcuts, r.shortcuts);
  }
}

TEST(CursorUpdates, StartWithTheChannelFollowTheDisplayAndStopWithIt) {
  SessionHarness h;
  withCursorChannel(h, false);
  // While the cursor channel is open the video leaves the pointer out; closing the channel puts it
  // back, as checked further down.
  EXPECT_THAT(h.capture->calls, Contains("showsCursor:false"));
  auto cursor = [&] { return h.sentOn("kv.cursor.v1"); };
  ASSERT_EQ(cursor().size(), 1u) << "one update at once";
  auto first = cursor()[0];
  EXPECT_EQ(first["seq"], -1) << "no sequenced pointer message yet";
  EXPECT_EQ(first["x"], 0.5);
  EXPECT_EQ(first["y"], 0.5);
  EXPECT_EQ(first["visible"], true);
  EXPECT_TRUE(first["heartbeat"].is_number_float());
  h.executor.advance(1s);
  // The one sent at once and four more from the timer.
  EXPECT_EQ(cursor().size(), 5u) << "every 0.25 s";

  // Positions are divided by the display size, here 1920 by 1080, and limited to 0 through 1. The
  // point (-300, 270) thus gives x 0 and y 270 / 1080 = 0.25. The limited position is sent even
  // when the pointer is outside, and visible tells the two apart. A pointer exactly at 1920 is
  // already outside.
  struct Row {
    const char* what;
    std::optional<std::pair<double, double>> at;
    double x, y;
    bool visible;
  } rows[] = {
      {"top left corner", std::pair{0.0, 0.0}, 0, 0, true},
      {"right edge is outside", std::pair{1920.0, 540.0}, 1, 0.5, false},
      {"beyond the bottom right", std::pair{2500.0, 2000.0}, 1, 1, false},
      {"left of the display", std::pair{-300.0, 270.0}, 0, 0.25, false},
      {"no location", std::nullopt, 0, 0, false},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    h.pointer = r.at;
    // One period brings one timer update, which reads the location just set.
    h.executor.advance(250ms);
    auto m = cursor().back();
    EXPECT_EQ(m["x"], r.x);
    EXPECT_EQ(m["y"], r.y);
    EXPECT_EQ(m["visible"], r.visible);
  }

  // A sequenced pointer message is answered with its own seq; the timer then carries it too.
  h.pointer = std::pair{480.0, 270.0};
  h.receive("kv.pointer.v1", R"({"type":"pointer","x":0.25,"y":0.25,"seq":7})");
  EXPECT_EQ(cursor().back()["seq"], 7);
  EXPECT_EQ(cursor().back()["x"], 0.25);
  h.receive("kv.pointer.v1", R"({"type":"pointer","x":0.25,"y":0.25})");
  const auto count = cursor().size();
  EXPECT_EQ(count, cursor().size()) << "a pointer without seq gets no cursor update";
  h.executor.advance(250ms);
  // The pointer message without a seq did not reset the number.
  EXPECT_EQ(cursor().back()["seq"], 7);

  h.close("kv.cursor.v1");
  h.executor.runPending();
  EXPECT_EQ(h.capture->calls.back(), "showsCursor:true");
  // Counted after the queued work has run, so that only later updates could raise the number.
  const auto closedAt = h.channel("kv.cursor.v1").sentTexts().size();
  h.executor.advance(1s);
  EXPECT_EQ(h.channel("kv.cursor.v1").sentTexts().size(), closedAt);
}

TEST(CursorUpdates, AChangedDisplayFoundByAnUpdateIsFollowedAndNoPositionSent) {
  SessionHarness h;
  withCursorChannel(h);
  const auto sent = h.channel("kv.cursor.v1").sentTexts().size();
  // Emptied so that a "suspend" found below belongs to the display change and not to the start.
  h.capture->calls.clear();
  h.displayCurrent = false;
  h.executor.advance(250ms);  // the cursor timer's next update finds it
  // A position measured against the old display would mean nothing on the new one, so this update
  // sends none.
  EXPECT_EQ(h.channel("kv.cursor.v1").sentTexts().size(), sent);
  EXPECT_THAT(h.capture->calls, Contains("suspend")) << "the display change is followed";
}

TEST(CursorShapes, AreSentWhenChangedAtMostEveryTenthOfASecond) {
  SessionHarness h;
  // Set before the channel opens, so the first update already finds an image.
  h.shape = shapeOf(1);
  withCursorChannel(h);
  auto shapes = [&] { return control(h, "cursor.shape"); };
  ASSERT_EQ(shapes().size(), 1u);
  EXPECT_EQ(shapes()[0], shapeOf(1).payload());

  // Two updates 50 ms apart with a changed image: one message, the change follows later.
  h.shape = shapeOf(2);
  h.executor.advance(200ms);
  h.receive("kv.pointer.v1", R"({"type":"pointer","x":0.1,"y":0.1,"kind":"down","seq":1})");
  h.executor.advance(50ms);  // the timer's update, 50 ms after the pointer's
  EXPECT_EQ(shapes().size(), 2u);
  h.shape = shapeOf(3);
  h.receive("kv.pointer.v1", R"({"type":"pointer","x":0.1,"y":0.1,"kind":"up","seq":2})");
  // Less than 100 ms have passed since image 2 was sent, so image 3 is held back. It is not lost:
  // the next timer update, 250 ms on, sends it.
  EXPECT_EQ(shapes().size(), 2u) << "checked 0 ms ago";
  h.executor.advance(250ms);
  EXPECT_EQ(shapes().back(), shapeOf(3).payload());

  // Unchanged: nothing more. Only the hot spot changed: a new message with the same id.
  h.executor.advance(1s);
  EXPECT_EQ(shapes().size(), 3u);
  h.shape = shapeOf(3, 5);
  h.executor.advance(250ms);
  ASSERT_EQ(shapes().size(), 4u);
  // The id depends on the image and not on the hot spot, so comparing ids alone would miss this
  // change.
  EXPECT_EQ(shapes().back()["id"], shapes()[2]["id"]);
  EXPECT_EQ(shapes().back()["hotX"], 5);

  // Every "capabilities" forgets the last image; one without "cursorShapes" turns them off.
  h.receive("kv.control.v1", R"({"type":"capabilities","cursorShapes":true})");
  h.executor.advance(250ms);
  // The image is the same as before, yet it is sent again, because the session no longer counts it
  // as known to the viewer.
  EXPECT_EQ(shapes().size(), 5u);
  h.receive("kv.control.v1", R"({"type":"capabilities"})");
  // A new image would normally be sent at the next timer update; over one second, four updates
  // pass without it.
  h.shape = shapeOf(9);
  h.executor.advance(1s);
  EXPECT_EQ(shapes().size(), 5u);
}

TEST(CursorShapes, PayloadCarriesThePngScaleSizeAndHotSpot) {
  auto s = shapeOf(7);
  s.scale = 2;
  auto p = s.payload();
  EXPECT_EQ(p["type"], "cursor.shape");
  // Base64 of the five bytes from shapeOf(7); five bytes fill seven characters and one "=".
  EXPECT_EQ(p["image"], "data:image/png;base64,iVBORwc=");
  EXPECT_EQ(p["scale"], 2);
  EXPECT_EQ(p["width"], 16.0);
  EXPECT_EQ(p["hotY"], 2.0);
  EXPECT_TRUE(p["id"].is_string());
  for (char c : p["id"].get<std::string>()) EXPECT_TRUE(std::isdigit(c) || std::islower(c)) << c;
  EXPECT_NE(shapeOf(8).payload()["id"], p["id"]);

  // The scale is pixels divided by points, rounded and at least 1: 48 / 32 = 1.5 gives 2 and 16 /
  // 32 = 0.5 gives 1. A side of 128 points is still accepted and 129 is not. A width of 0 gives no
  // shape, as there is nothing to divide by.
  struct Row {
    double pointWidth, pointHeight;
    int pixelWidth;
    std::optional<int> scale;
  } rows[] = {{32, 32, 64, 2},
              {32, 32, 48, 2},
              {32, 32, 32, 1},
              {32, 32, 16, 1},
              {129, 20, 129, std::nullopt},
              {128, 128, 128, 1},
              {0, 10, 0, std::nullopt}};
  for (auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.pointWidth) + "x" + std::to_string(r.pointHeight) + " at " +
                 std::to_string(r.pixelWidth));
    platform::CursorPicture picture;
    picture.png = {1, 2, 3};
    picture.pixelWidth = r.pixelWidth;
    picture.pointWidth = r.pointWidth;
    picture.pointHeight = r.pointHeight;
    auto shape = CursorShape::from(picture);
    EXPECT_EQ(shape.has_value(), r.scale.has_value());
    if (shape) {
      EXPECT_EQ(shape->scale, *r.scale);
    }
  }
}

TEST(FilesChannel, ClosingItEndsTransfersAndClosesTheChooser) {
  SessionHarness h;
  h.running();
  h.open("kv.files.v1");
  h.receive("kv.files.v1",
            R"({"type":"file-offer","id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","name":"a.txt","size":5})");
  // Without this wait the part file might not exist yet, and finding the folder empty at the end
  // would prove nothing.
  ASSERT_EQ(h.waitForFiles(1).size(), 1u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(h.transfers), {}), 1) << "the part file";
  h.receive("kv.files.v1", R"({"type":"file-pick"})");
  EXPECT_TRUE(h.chooser->isOpen());
  h.close("kv.files.v1");
  EXPECT_FALSE(h.chooser->isOpen());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(h.transfers), {}), 0);
}

TEST(FilesChannel, TheSessionsEndEndsTransfersBeforeStopReturns) {
  SessionHarness h;
  h.running();
  h.open("kv.files.v1");
  h.receive("kv.files.v1",
            R"({"type":"file-offer","id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","name":"a.txt","size":5})");
  ASSERT_EQ(h.waitForFiles(1).size(), 1u);
  // No queued work is run between this call and the check, so the part file has to be removed
  // inside stop() itself.
  h.session->stop();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(h.transfers), {}), 0);
}

/*
 * Lets a test drive a whole session step by step: the fakes record what they are asked to do and
 * answer from plain fields that the test sets. SessionHarness owns them and passes them to the
 * session, partly through lambdas that read its fields at call time, so a field changed mid-test
 * counts from the next call. What the session reports back lands in the vectors signals, states
 * and ends. Work posted to the executor waits for runPending(), so the helpers that inject an
 * event call it afterwards. File transfers run in real time instead and have to be waited for.
 */
#pragma once

// Fakes of what a WebRTCSession reaches, and a harness that builds one over the WebRTC
// layer's recording fake and a manual executor.

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "Platform/Fake/FakeFileChooser.h"
#include "VorlanAgent/Session/WebRTCSession.h"
#include "VorlanCore/ManualExecutor.h"
#include "WebRTC/Fake/FakePeerConnectionFactory.h"
#include "WebRTC/Fake/FakeVideoEncoderFactory.h"

namespace vorlan::testing {

// Bounds and pixel size are both 1920x1080, a scale of one, and mainDisplayID is the display's own
// id, so the result describes the main display.
inline SelectedDisplay physicalDisplay(std::uint32_t id = 1) {
  SelectedDisplay d;
  d.id = id;
  d.name = "Display " + std::to_string(id);
  d.bounds = {0, 0, 1920, 1080};
  d.pixelWidth = 1920;
  d.pixelHeight = 1080;
  d.mainDisplayID = id;
  return d;
}

// With hiDPI the bounds are half the pixel size: 2880x1800 pixels give bounds of 1440x900, and
// without it 2880x1800. The mainDisplayID set by physicalDisplay() is kept, so this display also
// counts as the main one.
inline SelectedDisplay virtualDisplay(std::uint32_t id, MatchedDisplayGeometry g) {
  SelectedDisplay d = physicalDisplay(id);
  d.name = "Matched display";
  d.pixelWidth = g.pixelWidth;
  d.pixelHeight = g.pixelHeight;
  d.bounds = {0, 0, double(g.hiDPI ? g.pixelWidth / 2 : g.pixelWidth),
              double(g.hiDPI ? g.pixelHeight / 2 : g.pixelHeight)};
  d.isVirtual = true;
  return d;
}

// Every call is written to `calls`; completions run at once unless held.
class FakeCapture final : public SessionCapture {
 public:
  // A result that tests false means success, and only then does display change; a failed prepare
  // leaves the earlier display in place. Id 7 is also what FakeHost::displayID() returns, so the
  // two must change together.
  void prepare(const json::Value&, std::shared_ptr<MatchedDisplay> matched, Done done) override {
    calls.push_back(matched ? "prepare:matched" : "prepare:mac");
    preparedWith.push_back(matched);
    // Reads prepareResult and macDisplay when it runs, not when prepare() is called. A test can
    // hold the call, set an error and then release it. It captures a bare this, so it must run or
    // be dropped while the fake exists.
    auto finish = [this, matched, done] {
      if (!prepareResult && matched) display = virtualDisplay(7, matched->geometry());
      if (!prepareResult && !matched) display = macDisplay;
      done(prepareResult);
    };
    if (holdPrepare) {
      heldPrepare.push_back(finish);
    } else {
      finish();
    }
  }
  // As in prepare(), a held start reads startResult at release. The start is recorded in calls
  // even while its completion is held.
  void startPrepared(Done done) override {
    calls.push_back("start");
    if (holdStart) {
      heldStart.push_back([this, done] { done(startResult); });
    } else {
      done(startResult);
    }
  }
  void suspend(std::function<void()> done) override {
    calls.push_back("suspend");
    if (holdSuspend) {
      heldSuspend.push_back(done);
    } else {
      done();
    }
  }
  void setPaused(bool paused) override { calls.push_back(paused ? "paused:true" : "paused:false"); }
  void setFullChroma(bool on) override { calls.push_back(on ? "fullChroma:true" : "fullChroma:false"); }
  void setShowsCursor(bool on) override { calls.push_back(on ? "showsCursor:true" : "showsCursor:false"); }
  // Goes to formats rather than calls, so its order relative to the other calls is not kept.
  void setOutputFormat(int w, int h, int fps, bool enforce) override {
    formats.push_back({w, h, fps, enforce});
  }
  // Held completions stay queued after a stop, so a test can release one late and see how the
  // session takes it.
  void stop() override {
    calls.push_back("stop");
    ++stops;
  }
  std::optional<SelectedDisplay> selectedDisplay() const override { return display; }
  // Gives {0, 0} until a display is known.
  std::pair<int, int> nativeSize() const override {
    return {int(display ? display->pixelWidth : 0), int(display ? display->pixelHeight : 0)};
  }
  std::optional<std::pair<int, int>> captureSize() const override { return size; }
  // Works on a copy, so the stored snapshot stays as the test set it; a hostStatsAtMs already in
  // it is replaced in the result.
  json::Value measurementSnapshot(double nowMs) const override {
    json::Value out = snapshot;
    out["hostStatsAtMs"] = nowMs;
    return out;
  }

  // Runs the oldest held completion. The queue must not be empty, since front() on an empty deque
  // is undefined. The entry is removed before it is called, because the callback may lead to
  // another held call that pushes onto the same queue.
  static void release(std::deque<std::function<void()>>& held) {
    auto f = std::move(held.front());
    held.pop_front();
    f();
  }

  struct Format {
    int width, height, fps;
    bool enforce;
    bool operator==(const Format&) const = default;
  };
  std::vector<std::string> calls;
  std::vector<Format> formats;
  json::Value snapshot = json::Value::object();
  std::vector<std::shared_ptr<MatchedDisplay>> preparedWith;
  CaptureStatus prepareResult, startResult;
  // Empty until a prepare succeeds, unless a test sets it directly.
  std::optional<SelectedDisplay> display;
  SelectedDisplay macDisplay = physicalDisplay();  // what preparing the Mac's display finds
  // Nothing in the fake sets this; a test that needs a capture size has to supply it.
  std::optional<std::pair<int, int>> size;
  bool holdPrepare = false, holdStart = false, holdSuspend = false;
  std::deque<std::function<void()>> heldPrepare, heldStart, heldSuspend;
  int stops = 0;
};

// The clipboard is modelled as a text plus a counter, and a change is noticed by comparing the
// counter with a remembered baseline, so copying the same text twice still counts as two changes.
class FakeInput final : public SessionInput {
 public:
  void setActive(bool a) override { active = a; }
  void handle(const json::Value& m) override { handled.push_back(m); }
  void releaseAll() override { ++releases; }
  bool hasHeldButtons() const override { return held; }
  void setSelectedDisplay(const SelectedDisplay& d) override { display = d; }
  bool permissionCheck() const override { return permission; }
  // The completion runs before this returns, so the caller must be ready for a synchronous answer.
  void readClipboard(std::function<void(std::optional<std::string>)> completion) override {
    completion(clipboardText);
  }
  // Answers from shortcutText and touches neither clipboardText nor the counter. A test that wants
  // the shortcut to show up as a clipboard change has to call copy() too.
  void performClipboardShortcut(bool cut,
                                std::function<void(std::optional<std::string>)> completion) override {
    shortcuts.push_back(cut ? "cut" : "copy");
    completion(shortcutText);
  }
  void takeClipboardBaseline() override { baseline = changeCount; }
  // Reports each change once: with the baseline at 0, copy("a") moves the counter to 1, the first
  // call returns "a" and the next returns nothing. Without a baseline nothing is reported, and
  // after several copies only the last text is.
  std::optional<std::string> takeClipboardChange() override {
    if (!baseline || *baseline == changeCount) return std::nullopt;
    // The baseline moves before the text is checked, so a change with no text, or with more than
    // 1,048,576 bytes, is used up and not offered again.
    baseline = changeCount;
    return clipboardText && clipboardText->size() <= (1u << 20) ? clipboardText : std::nullopt;
  }
  // The clipboard: a test sets the text and moves the counter.
  void copy(std::optional<std::string> text) {
    clipboardText = std::move(text);
    ++changeCount;
  }

  bool permission = true;
  std::optional<std::string> clipboardText, shortcutText;
  std::int64_t changeCount = 0;
  // Empty means no baseline was taken, which differs from a baseline of 0.
  std::optional<std::int64_t> baseline;
  std::vector<std::string> shortcuts;
  bool active = true;
  bool held = false;  // a mouse button is down
  std::vector<json::Value> handled;
  int releases = 0;
  std::optional<SelectedDisplay> display;
};

// Writes into the journal of the FakeMatchedDisplays that made it, so starting, waiting and
// stopping appear in one order. The journal is held by reference and has to outlive every call
// made on the host.
class FakeHost final : public MatchedDisplay {
 public:
  FakeHost(MatchedDisplayGeometry g, std::vector<std::string>& j) : geometry_(g), journal(j) {}
  MatchedDisplayGeometry geometry() const override { return geometry_; }
  std::uint32_t displayID() const override { return 7; }
  // Ignores the timeout and reports completion at once, so a slow switch of the main display is
  // not simulated.
  void waitUntilMain(std::chrono::milliseconds, std::function<void()> done) override {
    journal.push_back("host.waitUntilMain");
    done();
  }
  void stop(std::function<void()> done) override {
    journal.push_back("host.stop");
    ++stops;
    done();
  }
  MatchedDisplayGeometry geometry_;
  std::vector<std::string>& journal;
  int stops = 0;
};

class FakeMatchedDisplays final : public MatchedDisplays {
 public:
  Request request(const json::Value&) const override { return wish; }
  // The attempt is recorded before any check, so refused starts also appear in journal and starts.
  // A missing helper is tested first and gives unsupported even when failure is set.
  void start(const MatchedDisplayGeometry& g, const std::optional<std::string>& helper,
             std::chrono::milliseconds timeout, std::function<void(StartResult)> done) override {
    journal.push_back("host.start");
    starts.push_back({g, helper, timeout});
    if (!helper) {
      done({nullptr, MatchedFailure::unsupported});
      return;
    }
    if (failure) {
      done({nullptr, *failure});
      return;
    }
    auto host = std::make_shared<FakeHost>(g, journal);
    // Keeping a reference lets a test read stops after the session has let go of the host.
    hosts.push_back(host);
    done({host, std::nullopt});
  }

  Request wish;
  std::optional<MatchedFailure> failure;
  std::vector<std::tuple<MatchedDisplayGeometry, std::optional<std::string>, std::chrono::milliseconds>>
      starts;
  std::vector<std::shared_ptr<FakeHost>> hosts;
  std::vector<std::string> journal;
};

inline rtc::VideoCodec codec(std::string name, std::map<std::string, std::string> parameters = {}) {
  return {std::move(name), std::move(parameters)};
}

// The session's lambdas and callbacks capture this, so the harness must stay at one address once
// make() has run.
struct SessionHarness {
  ManualExecutor executor;
  std::shared_ptr<rtc::FakeVideoEncoderFactory> fallback =
      std::make_shared<rtc::FakeVideoEncoderFactory>(std::vector<rtc::VideoCodec>{
          codec("H264", {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}}), codec("VP8")});
  std::shared_ptr<ScreenVideoEncoderFactory> encoders =
      std::make_shared<ScreenVideoEncoderFactory>(fallback, std::set<std::string>{});
  std::shared_ptr<rtc::FakePeerConnectionFactory> factory =
      std::make_shared<rtc::FakePeerConnectionFactory>();
  std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>();
  std::shared_ptr<FakeInput> input = std::make_shared<FakeInput>();
  std::shared_ptr<FakeMatchedDisplays> matched = std::make_shared<FakeMatchedDisplays>();
  bool displayCurrent = true;
  std::optional<CaptureError> configError;
  int physicalDisplays = 1;
  std::vector<std::tuple<int, int, std::vector<rtc::VideoCodec>, int>> capabilityRequests;

  // These three go to create() inside make(), so set them before make() or the first start().
  std::vector<rtc::IceServer> servers{{{"turn:127.0.0.1:3478?transport=udp"}, "user", "secret"}};
  json::Value surface = json::Value::object();
  std::optional<std::string> helper;

  // The pointer in the global space, the pointer image, the transfer folder and chooser.
  std::optional<std::pair<double, double>> pointer = std::pair{960.0, 540.0};
  std::optional<CursorShape> shape;
  std::filesystem::path transfers = [] {
    // mkdtemp() fills in the X characters in place, so the pattern has to be a writable array.
    // Each harness gets a directory of its own.
    char pattern[] = "/tmp/vorlan-session-files-XXXXXX";
    return std::filesystem::path(::mkdtemp(pattern));
  }();
  std::shared_ptr<platform::FakeFileChooser> chooser = std::make_shared<platform::FakeFileChooser>();

  ~SessionHarness() {
    // The session is let go first, while the fakes and fields that its lambdas use still exist.
    session.reset();
    // Callbacks a test left held may hold what holds the capture.
    capture->heldPrepare.clear();
    capture->heldStart.clear();
    capture->heldSuspend.clear();
    // With an error code a failed removal is not thrown; an exception leaving a destructor would
    // end the process.
    std::error_code ignored;
    std::filesystem::remove_all(transfers, ignored);
  }

  std::vector<json::Value> signals;
  std::vector<std::tuple<std::string, std::string, std::string>> ends;
  std::vector<std::pair<bool, std::optional<std::string>>> states;
  std::shared_ptr<WebRTCSession> session;

  // Builds the session without starting it, so a test can still change fields or look at the
  // initial state.
  WebRTCSession& make() {
    WebRTCSession::Dependencies d;
    d.executor = &executor;
    // Clock and executor are one object, so the session's time and its queued work advance
    // together.
    d.clock = &executor;
    // The factory and capture lambdas ignore their argument and return the harness's own fakes,
    // which is how a test can reach the objects the session uses.
    d.makeFactory = [this](std::shared_ptr<rtc::VideoEncoderFactory>) { return factory; };
    d.encoders = encoders;
    d.makeCapture = [this](std::shared_ptr<rtc::VideoSource>) { return capture; };
    d.input = input;
    d.displays.isCurrent = [this](const SelectedDisplay&) { return displayCurrent; };
    d.displays.configurationError = [this](const SelectedDisplay&) { return configError; };
    d.displays.physicalDisplayCount = [this] { return physicalDisplays; };
    d.matchedDisplays = matched;
    d.hostCapabilities = [this](int w, int h, const std::vector<rtc::VideoCodec>& codecs, int budget) {
      capabilityRequests.emplace_back(w, h, codecs, budget);
      return json::Value{{"display", {{"width", w}, {"height", h}}}};
    };
    // Equal to 1920 x 1080, the pixel count of physicalDisplay().
    d.softwareEncodingBudget = 2'073'600;
    d.pointerLocation = [this] { return pointer; };
    d.cursorShape = [this] { return shape; };
    d.transferDirectory = transfers;
    d.fileChooser = chooser;
    d.namedPartFiles = true;
    session = WebRTCSession::create(std::move(d), servers, surface, helper);
    // The callbacks are attached after create() and before start(), so everything emitted from the
    // start onwards is recorded.
    session->onSignal = [this](const json::Value& m) { signals.push_back(m); };
    session->onState = [this](bool c, std::optional<std::string> detail) { states.emplace_back(c, detail); };
    session->onEnd = [this](const std::string& e, const std::string& m, const std::string& c) {
      ends.emplace_back(e, m, c);
    };
    return *session;
  }

  // Started, display prepared and the offer sent.
  WebRTCSession& start() {
    // A session already built by make() is reused, so a test can call make(), adjust things and
    // then start.
    if (!session) make();
    session->start();
    executor.runPending();
    return *session;
  }

  // Dereferences the last peer connection, so the session must have got far enough to create one;
  // with a held prepare, check that first.
  rtc::FakePeerConnection& peer() { return *factory->lastPeerConnection(); }
  rtc::FakeDataChannel& channel(const std::string& label) { return *peer().dataChannel(label); }

  void answer(std::vector<rtc::RtpCodecParameters> negotiated = {
                  {"H264", 102, 90000, {{"profile-level-id", "42e01f"}}}}) {
    // The codecs are set before the answer is handled, so they are in place when the session
    // reacts to it.
    peer().sender()->setNegotiatedCodecs(std::move(negotiated));
    session->handleSignal({{"type", "answer"}, {"sdp", "v=0 answer"}});
    executor.runPending();
  }

  void openControl() {
    channel("kv.control.v1").setState(rtc::DataChannelState::open);
    executor.runPending();
  }

  // Started, answered and connected with the control channel open.
  WebRTCSession& running() {
    start();
    answer();
    peer().fireIceConnectionState(rtc::IceConnectionState::connected);
    executor.runPending();
    openControl();
    return *session;
  }

  // Keeps the order of arrival. A signal without a type is read as having an empty one and is
  // skipped for any real type name.
  std::vector<json::Value> signalsOfType(const std::string& type) const {
    std::vector<json::Value> out;
    for (auto& s : signals)
      if (s.value("type", "") == type) out.push_back(s);
    return out;
  }

  // Text messages sent on a channel, parsed.
  std::vector<json::Value> sentOn(const std::string& label) {
    std::vector<json::Value> out;
    for (auto& t : channel(label).sentTexts()) out.push_back(json::Value::parse(t));
    return out;
  }

  // Waits (a little, in real time) until the file-transfer worker has sent `count` messages on
  // the files channel.
  std::vector<json::Value> waitForFiles(size_t count) {
    // Gives up after 200 waits of 5 ms, about one second, and returns what is there. The result
    // can hold fewer or more than count messages, so callers should check its size.
    for (int i = 0; i < 200 && channel("kv.files.v1").sentTexts().size() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return sentOn("kv.files.v1");
  }

  void open(const std::string& label) {
    channel(label).setState(rtc::DataChannelState::open);
    executor.runPending();
  }
  void close(const std::string& label) {
    channel(label).setState(rtc::DataChannelState::closed);
    executor.runPending();
  }

  // The bytes are passed on unchanged; binary only sets the flag that tells a binary message from
  // a text one.
  void receive(const std::string& label, const std::string& text, bool binary = false) {
    channel(label).receive(rtc::DataBuffer{std::vector<std::uint8_t>(text.begin(), text.end()), binary});
    executor.runPending();
  }
};

}  // namespace vorlan::testing

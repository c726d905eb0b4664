#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/FileChooser.h"
#include "VorlanAgent/Media/CursorShape.h"
#include "VorlanAgent/Media/ScreenVideoEncoderFactory.h"
#include "VorlanAgent/Session/FileTransferController.h"
#include "VorlanAgent/Session/AutoActivity.h"
#include "VorlanAgent/Session/InputController.h"
#include "VorlanAgent/Session/QualityProfile.h"
#include "VorlanAgent/Session/SessionSeams.h"
#include "VorlanAgent/Session/WebRTCSessionPort.h"
#include "VorlanCore/Clock.h"
#include "VorlanCore/Executor.h"
#include "VorlanCore/Json.h"
#include "WebRTC/PeerConnectionFactory.h"

namespace vorlan {

// One remote session with one browser viewer: the peer connection with its video track and
// data channels, the offer and answer, ICE candidates and recovery, the captured display and
// the viewer's messages. Created with create() and owned by shared_ptr (callbacks from other
// threads hold it weakly and do nothing once it is gone or stopped). Every method runs on
// the main thread, the thread of `Dependencies::executor`. Failures end the session through
// onEnd, followed by stop(); nothing throws.
class WebRTCSession final : public WebRTCSessionPort, public std::enable_shared_from_this<WebRTCSession> {
 public:
  struct Dependencies {
    Executor* executor = nullptr;
    Clock* clock = nullptr;
    // Makes the WebRTC layer's factory over the session's encoder factory (once, on first use).
    std::function<std::shared_ptr<rtc::PeerConnectionFactory>(std::shared_ptr<rtc::VideoEncoderFactory>)>
        makeFactory;
    // The session's encoder factory; the session sets its onEncoderSelected.
    std::shared_ptr<ScreenVideoEncoderFactory> encoders;
    std::function<std::shared_ptr<SessionCapture>(std::shared_ptr<rtc::VideoSource>)> makeCapture;
    std::shared_ptr<SessionInput> input;
    DisplayChecks displays;
    std::shared_ptr<MatchedDisplays> matchedDisplays;
    // The "hostCapabilities" object of the offer: display size, offered codecs, budget.
    std::function<json::Value(int width, int height, const std::vector<rtc::VideoCodec>& codecs,
                              int softwareBudget)>
        hostCapabilities;
    int softwareEncodingBudget = 0;  // already validated; 0 = none
    // The pointer in the global space (origin at the top left of the screen, y down);
    // absent when it cannot be read. Main thread.
    std::function<std::optional<std::pair<double, double>>()> pointerLocation;
    // The pointer's current image, or absent. Main thread.
    std::function<std::optional<CursorShape>()> cursorShape;
    // File transfers: the folder override, the user's downloads folder, the chooser of
    // downloads and what brings the agent to the front for it.
    std::optional<std::filesystem::path> transferDirectory;
    std::function<std::optional<std::filesystem::path>()> downloadsFolder;
    std::shared_ptr<platform::FileChooser> fileChooser;
    std::function<void()> bringToFront;
    bool namedPartFiles = false;  // see FileTransferController
    // What "measurement.status" says of this host: system and version, processor
    // architecture, and this agent's version.
    std::string hostOS = "unknown";
    std::string hostArchitecture = "unknown";
    std::string agentVersion = "unknown";
  };

  static std::shared_ptr<WebRTCSession> create(Dependencies deps, std::vector<rtc::IceServer> iceServers,
                                               json::Value initialSurface,
                                               std::optional<std::string> matchedDisplayHelper);
  ~WebRTCSession() override;
  WebRTCSession(const WebRTCSession&) = delete;
  WebRTCSession& operator=(const WebRTCSession&) = delete;

  void start() override;
  void stop() override;
  void handleSignal(const json::Value& message) override;

  // Ends the session because the captured display changed.
  void displayChanged();
  // Ends the session after a capture failure; `fallbackCode` is used for failures that are
  // not one of the four capture kinds.
  void failCapture(const CaptureFailure& failure, const std::string& fallbackCode);

  // Forgets the last cursor image sent, so the next cursor update sends the current one
  // again (after a display switch).
  void resetCursorShape();

  bool isStopped() const { return stopped_; }
  const std::string& qualityMode() const { return qualityMode_; }
  const std::string& autoState() const { return autoState_; }
  const std::optional<rtc::VideoCodec>& selectedEncoder() const { return selectedEncoder_; }

  // Bounds on what a viewer can make the agent hold: the largest message read, and what may
  // wait for the main thread at once. Above them messages are dropped unread.
  static constexpr std::size_t kMaxMessageBytes = 8u << 20;
  static constexpr std::size_t kMaxQueuedBytes = 32u << 20;
  static constexpr std::size_t kMaxQueuedMessages = 4096;
  // A binary file frame is not queued while the files channel holds this much unsent.
  static constexpr std::uint64_t kMaxFileBufferedBytes = 1'048'576;
  // Remote candidates kept while no remote description is ready.
  static constexpr std::size_t kMaxPendingCandidates = 256;
  // From the offer to the first connected state. Over the relay ICE connects well within a
  // second once the answer is in; this leaves room for a slow viewer, TURN over TCP and a
  // relay that answers late, and still ends a session whose ICE can never start instead of
  // leaving the viewer at "negotiating".
  static constexpr std::chrono::seconds kConnectLimit{30};
  // JSON nesting accepted in a viewer message.
  static constexpr int kMaxJsonDepth = 64;

  // Viewer-message readers: a JSON boolean, or the number 0 or 1; and "seq": an integral
  // number as is, another number truncated toward zero, absent outside the 64-bit range.
  static std::optional<bool> lenientBoolean(const json::Value& message, const char* key);
  static std::optional<std::int64_t> integer(const json::Value* value);
  // Parses one viewer message: an object, nested at most kMaxJsonDepth deep.
  static std::optional<json::Value> parseViewerMessage(const std::vector<std::uint8_t>& bytes);

 private:
  WebRTCSession(Dependencies deps, std::vector<rtc::IceServer> iceServers, json::Value initialSurface,
                std::optional<std::string> matchedDisplayHelper);

  // Messages queued for the main thread, shared with the channels' handlers.
  struct InboundQueue {
    std::atomic<std::size_t> messages{0};
    std::atomic<std::size_t> bytes{0};
  };

  void wire();
  // Wraps a completion that may come on any thread: it runs `body` on the main thread later,
  // while the session exists.
  template <class Arg>
  std::function<void(Arg)> onMain(std::function<void(WebRTCSession&, Arg)> body) {
    return [weak = weak_from_this(), executor = deps_.executor, body = std::move(body)](Arg arg) {
      executor->post([weak, body, arg = std::move(arg)]() mutable {
        if (auto self = weak.lock()) body(*self, std::move(arg));
      });
    };
  }
  std::function<void()> onMain(std::function<void(WebRTCSession&)> body);
  TaskHandle after(std::chrono::milliseconds delay, std::function<void(WebRTCSession&)> body);
  // True while the session runs and `generation` names its current peer connection.
  bool samePeer(std::uint64_t generation) const;
  void endWith(const std::string& event, const std::string& message, const std::string& code,
               const std::optional<std::string>& logDetail);
  void negotiationFailed(const std::string& detail);
  void setSelectedEncoder(const rtc::VideoCodec& codec);
  void initialCaptureTask();
  void installCaptureCallbacks();
  std::shared_ptr<rtc::DataChannel> openChannel(const std::string& label, bool ordered,
                                                std::optional<int> maxRetransmits);

  // Negotiation and ICE (WebRTCSession+Negotiation.cpp).
  // Creates an offer and sets it as the local description, then calls `sent`; a failure of
  // either step ends the session as a failed negotiation.
  void offer(bool iceRestart, std::function<void(WebRTCSession&, const rtc::SessionDescription&)> sent);
  void createOffer();
  void restartIce();
  void handleAnswer(const json::Value& message);
  void handleRemoteCandidate(const json::Value& message);
  void answerApplied(std::uint64_t generation);
  void addPendingCandidates();
  // `restartExplains`: the candidate came while an ICE restart was under way, so the layer
  // may refuse it as one of the old generation; such a refusal does not end the session.
  void addRemoteCandidate(const rtc::IceCandidate& candidate, bool restartExplains = false);
  void localCandidate(std::uint64_t generation, const rtc::IceCandidate& candidate);
  void iceConnectionStateChanged(std::uint64_t generation, rtc::IceConnectionState state);
  void connectionFailed(std::uint64_t generation, const rtc::ConnectionFailure& failure);
  void armConnectDeadline();
  void startCaptureOnce();

  // Displays (WebRTCSession+Displays.cpp).
  void prepareInitialCapture(std::shared_ptr<SessionCapture> capture, SessionCapture::Done done);
  void prepareMacDisplay(std::shared_ptr<SessionCapture> capture, SessionCapture::Done done);
  void startDisplayMonitoring();
  void displayTick();
  void followDisplayChange();
  // Ends the session with what a fresh look at the captured display finds.
  void endForDisplayChange();
  void scheduleDisplayReconcile();
  void reconcileDisplay();
  void startSwitch(std::optional<MatchedDisplayGeometry> target);
  void switchDisplay(std::optional<MatchedDisplayGeometry> target, std::function<void()> done);
  void switchToHost(std::shared_ptr<SessionCapture> capture, std::shared_ptr<MatchedDisplay> host,
                    std::function<void()> done);
  void finishSwitch(std::shared_ptr<SessionCapture> capture, std::function<void()> done);
  void sendCaptureStatus();
  void stopHost(std::shared_ptr<MatchedDisplay> host, std::function<void()> done);

  // Quality modes, the automatic state and viewer visibility (WebRTCSession+Quality.cpp).
  QualityProfile qualityProfile(const std::optional<std::string>& reasonOverride) const;
  StreamDimensions targetDimensions(const QualityProfile& profile) const;
  void applyQuality(const std::optional<std::string>& reasonOverride = std::nullopt);
  void sendQualityStatus(const QualityProfile& profile, int width, int height);
  void captureActivity(double dirtyRatio);
  void noteTextActivity(const std::string& reason);
  void noteMotionActivity(const std::string& reason);
  void updateAutoState(const std::string& reason);
  void setViewerVisible(bool visible);
  void handleQualityRequest(const json::Value& message);

  // Session measurement (WebRTCSession+Measurement.cpp).
  void sendMeasurement();

  // Data channels and viewer messages (WebRTCSession+Messages.cpp).
  void installChannelHandlers(const std::shared_ptr<rtc::DataChannel>& channel);
  void receiveData(const std::shared_ptr<rtc::DataChannel>& channel, const rtc::DataBuffer& buffer);
  void dispatch(const json::Value& message);
  void handleCapabilities(const json::Value& message);
  void handleSequencedPointer(const json::Value& message, std::int64_t seq);
  void channelStateChanged(const std::shared_ptr<rtc::DataChannel>& channel);
  void enableCursorChannel();
  bool sendJSON(const std::shared_ptr<rtc::DataChannel>& channel, const json::Value& message);
  // The file-transfer controller, made on first use.
  FileTransferController& fileTransfers();

  // Clipboard and input status (WebRTCSession+Clipboard.cpp).
  void sendInputStatus();
  void startClipboardSync();
  void stopClipboardSync();
  void handleClipboardRequest();
  void handleClipboardShortcut(const json::Value& message);
  void sendClipboardResponse(const std::optional<std::string>& text, const char* error);

  // Cursor position and image (WebRTCSession+Cursor.cpp).
  void startCursorUpdates();
  void stopCursorUpdates(bool useBakedCursor);
  void sendCursorUpdate(std::int64_t sequence);
  void sendCursorShapeIfChanged();
  void sendSignal(const json::Value& message);

  Dependencies deps_;
  std::shared_ptr<InboundQueue> inbound_ = std::make_shared<InboundQueue>();

  bool stopped_ = false;
  TaskHandle recoveryDeadline_;
  std::shared_ptr<rtc::PeerConnectionFactory> factory_;
  std::vector<rtc::IceServer> iceServers_;
  std::shared_ptr<SessionInput> input_;
  std::shared_ptr<rtc::PeerConnection> peer_;
  std::uint64_t peerGeneration_ = 0;
  std::shared_ptr<SessionCapture> capture_;
  std::shared_ptr<rtc::RtpSender> videoSender_;
  std::shared_ptr<rtc::VideoTrack> videoTrack_;
  std::optional<rtc::VideoCodec> selectedEncoder_;
  int softwareEncodingBudget_ = 0;
  bool captureStarted_ = false;
  std::shared_ptr<rtc::DataChannel> controlChannel_;
  std::shared_ptr<rtc::DataChannel> pointerChannel_;
  std::shared_ptr<rtc::DataChannel> fileChannel_;
  std::shared_ptr<rtc::DataChannel> cursorChannel_;
  std::vector<rtc::IceCandidate> pendingRemoteCandidates_;
  bool remoteDescriptionReady_ = false;
  bool answerAccepted_ = false;
  TaskHandle sessionDeadline_;
  TaskHandle iceRestartWork_;
  bool restartPending_ = false;
  bool iceRestarted_ = false;  // a restart's candidates are still being added
  std::uint64_t iceRestarts_ = 0;
  bool everConnected_ = false;
  TaskHandle connectDeadline_;
  std::optional<std::vector<json::Value>> heldCandidates_;
  TaskHandle displayTimer_;
  std::optional<SelectedDisplay> selectedDisplay_;
  std::string captureHealth_ = "starting";
  bool viewerVisible_ = true;
  json::Value viewport_;
  MonotonicSequenceGate pointerSequenceGate_;
  std::shared_ptr<MatchedDisplay> matchedDisplay_;
  std::optional<MatchedFailure> matchedUnavailable_;
  bool macScreenUnavailable_ = false;
  bool displayReconfiguring_ = false;
  bool displayWork_ = false;  // a display switch is running
  bool displayReconcilePending_ = false;
  TaskHandle displayDebounce_;
  bool cursorShapesEnabled_ = false;
  std::optional<CursorShape> lastCursorShape_;
  double lastCursorShapeCheck_ = -std::numeric_limits<double>::infinity();
  TaskHandle clipboardTimer_;
  TaskHandle cursorTimer_;
  std::shared_ptr<FileTransferController> fileTransfers_;
  std::optional<std::string> matchedDisplayHelper_;

  std::string qualityMode_ = "auto";
  std::string autoState_ = "idle";
  AutoActivity autoActivity_;
  TaskHandle autoDemotion_;
  std::optional<std::string> captureConstraint_;

  double lastMeasurementRequestAt_ = AutoActivity::kNever;  // ms of uptime
  bool measurementRequestPending_ = false;
};

}  // namespace vorlan

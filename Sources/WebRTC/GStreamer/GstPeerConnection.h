#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "WebRTC/GStreamer/ChannelStallWatch.h"
#include "WebRTC/GStreamer/FieldTrials.h"
#include "WebRTC/GStreamer/GstDataChannel.h"
#include "WebRTC/GStreamer/GstRtpSender.h"
#include "WebRTC/GStreamer/RateController.h"
#include "WebRTC/GStreamer/SctpFragmentGate.h"
#include "WebRTC/GStreamer/SctpWindowClamp.h"
#include "WebRTC/GStreamer/VideoSendStream.h"
#include "WebRTC/GStreamer/WorkQueue.h"
#include "WebRTC/PeerConnection.h"
#include "WebRTC/VideoEncoderFactory.h"

typedef struct _GstElement GstElement;
typedef struct _GstPad GstPad;
typedef struct _GstPromise GstPromise;
typedef struct _GstStructure GstStructure;
typedef struct _NiceAgent NiceAgent;

namespace vorlan::rtc {

// The PeerConnection contract on webrtcbin 1.22, relay only and max-bundle, offerer only.
// What webrtcbin lacks is done here: codec choice from the answer's order, a real ICE
// restart on the NiceAgent behind webrtcbin, disconnected on silence, remote-candidate
// validation, media ids on local candidates, rate control from receiver reports,
// retransmission for every codec, the maximum message size, and teardown that cannot stall
// the caller. All notifications and completions run on the connection's work queue.
class GstPeerConnection final : public PeerConnection,
                                public std::enable_shared_from_this<GstPeerConnection> {
 public:
  // The largest data-channel message announced to the browser. webrtcbin 1.22 hands a
  // message above 64 KiB to us in pieces once its SCTP stack starts partial delivery (from
  // Chromium at the first 1160-byte chunk boundary past 65536, i.e. above 66120 bytes), so we
  // announce what provably arrives whole: a full upload frame of 24 + 65536 bytes.
  static constexpr std::uint64_t kMaxMessageSize = 65560;

  static std::shared_ptr<GstPeerConnection> create(const PeerConnectionConfiguration& configuration,
                                                   PeerConnectionObserver observer,
                                                   std::shared_ptr<VideoEncoderFactory> encoderFactory);
  ~GstPeerConnection() override;

  std::shared_ptr<RtpSender> addTransceiver(std::shared_ptr<VideoTrack> track,
                                            const RtpTransceiverInit& init) override;
  MaybeError setBitrate(const BitrateSettings& settings) override;
  std::shared_ptr<DataChannel> createDataChannel(const std::string& label,
                                                 const DataChannelInit& init) override;
  void createOffer(const OfferOptions& options, DescriptionCompletion completion) override;
  void setLocalDescription(const SessionDescription& description, Completion completion) override;
  void setRemoteDescription(const SessionDescription& description, Completion completion) override;
  void addIceCandidate(const IceCandidate& candidate, Completion completion) override;
  void getStats(StatsCompletion completion) override;
  IceConnectionState iceConnectionState() const override;
  void clearObserver() override;
  void close() override;

  // For tests and diagnostics: the codec the video stream sends, once chosen.
  std::optional<VideoCodec> sendingCodec() const;

 private:
  struct PayloadCodec {
    int payloadType;
    VideoCodec codec;
  };
  // A completion that runs once: by its operation, or with an error at close().
  struct PendingOperation {
    std::function<void(std::optional<RtcError>)> fail;
  };

  GstPeerConnection(PeerConnectionConfiguration configuration, PeerConnectionObserver observer,
                    std::shared_ptr<VideoEncoderFactory> encoderFactory);
  bool start();
  void connectSignals();

  // Registers a completion; answers its id, or 0 when already closed (failed at once).
  std::uint64_t addPending(std::function<void(std::optional<RtcError>)> fail);
  bool takePending(std::uint64_t id);
  void emitPromise(const char* signal, void* argument, std::function<void(GstPromise*)> onReply);

  // Negotiation
  void finishOffer(GstPromise* promise, bool iceRestart, std::uint64_t id, DescriptionCompletion completion);
  std::string mungeOffer(const std::string& sdp) const;
  // An error when the answer cannot be carried out (the video branch does not start).
  std::optional<RtcError> applyAnswer(const std::string& sdp);
  std::optional<RtcError> startVideo(const std::string& answer);
  void configureRetransmission(const std::string& answer);
  std::vector<std::string> currentMids() const;

  // ICE
  void onIceCandidate(unsigned mline, const std::string& candidate);
  void onWebrtcIceState();
  void onGatheringState(int state);
  void reportFailure(ConnectionFailure failure);
  void reportIceState();
  void watchdogTick();
  void watchDataChannels(std::int64_t now);
  void updateGatedStreams();
  void attachReceiveProbes();
  void probeSctpInput(GstElement* sctpdec);
  bool restartIce(std::string& ufrag, std::string& pwd);
  void resendLocalCandidates();
  void raiseIceReceiveBuffers();
  // Releases the TURN allocations of webrtcbin's ICE agent and waits (bounded) for the relay
  // to answer; without it libnice leaves its refresh timers, and what they hold, behind.
  // Answers the agent (a reference the caller gives to finishRelays()), or null.
  static NiceAgent* releaseRelays(GstElement* webrtc);
  // Once webrtcbin is gone, runs the agent's own context on this thread until nothing is due
  // in it for a while (bounded), so that the relay releases libnice started finish, then lets
  // the agent go.
  static void finishRelays(NiceAgent* agent);
  // True once the process waits for its teardowns to end: they stop waiting on relays.
  static bool teardownsHurried();
  void notify(const std::function<void(const PeerConnectionObserver&)>& call);

  // Statistics and rate
  void onSenderParameters(const RtpParameters& parameters);
  void applyRateBounds();
  void rateTick();
  void convertStats(const GstStructure* reply, StatsReport& report) const;

  const PeerConnectionConfiguration configuration_;
  const std::shared_ptr<VideoEncoderFactory> encoderFactory_;
  std::shared_ptr<WorkQueue> queue_;

  std::recursive_mutex observerMutex_;
  PeerConnectionObserver observer_;
  bool observerCleared_ = false;

  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  GstPad* sinkPad_ = nullptr;
  std::vector<unsigned long> signalIds_;

  mutable std::mutex mutex_;
  bool closed_ = false;
  std::uint64_t nextPending_ = 1;
  std::map<std::uint64_t, PendingOperation> pending_;
  std::vector<PayloadCodec> offeredCodecs_;
  std::string localSdp_;
  std::string remoteSdp_;
  std::shared_ptr<GstRtpSender> sender_;
  std::shared_ptr<VideoTrack> track_;
  std::shared_ptr<VideoSendStream> video_;
  std::vector<std::shared_ptr<GstDataChannel>> channels_;
  std::uint64_t remoteMaxMessageSize_ = 65536;
  std::optional<int> playoutExtensionId_;
  std::optional<PlayoutDelay> playoutDelay_;
  bool restartInProgress_ = false;
  // The video's SSRCs and identity, announced in every offer and used by the sending branch.
  unsigned ssrc_ = 0;
  unsigned rtxSsrc_ = 0;
  std::string streamId_ = "vorlan";
  std::string trackId_ = "video";
  std::string cname_;

  // Rate: session bounds, sender encodings, controller (work queue only).
  BitrateSettings bitrate_;
  std::optional<int> encodingMaxBps_;
  std::optional<int> encodingMinBps_;
  std::optional<int> encodingMaxFramerate_;
  double encodingScale_ = 1.0;
  RateController rate_;
  std::atomic<int> targetBpsSnapshot_{8'000'000};
  std::optional<long long> lastBytesSent_;
  std::optional<std::int64_t> lastRateTickNs_;
  // The figures of the latest receiver report acted on: loss fraction, round trip,
  // cumulative loss, jitter.
  using ReceiverReportKey = std::array<std::optional<double>, 4>;
  ReceiverReportKey lastReceiverReport_;

  // ICE state (work queue only, but read by iceConnectionState()).
  std::atomic<int> webrtcIceState_{0};
  std::atomic<int> reportedIceState_{0};
  bool silent_ = false;
  bool everConnected_ = false;
  bool relayCandidateSeen_ = false;
  bool receiveBuffersLogged_ = false;
  std::set<ConnectionFailure::Kind> failuresReported_;
  std::shared_ptr<std::atomic<std::int64_t>> lastReceiveNs_ = std::make_shared<std::atomic<std::int64_t>>(0);
  std::set<GstElement*> probedSources_;
  // Data-channel stall watch (work queue only, counters written on streaming threads).
  std::shared_ptr<std::atomic<std::uint64_t>> messagesDelivered_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> sctpDataIn_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<bool> sctpProbed_{false};
  bool sctpOutProbed_ = false;
  // Holds unordered fragments back from usrsctp until their message is complete.
  std::shared_ptr<SctpFragmentGate> fragmentGate_ = std::make_shared<SctpFragmentGate>();
  std::shared_ptr<SctpWindowClamp> windowClamp_ = std::make_shared<SctpWindowClamp>();
  std::shared_ptr<SctpMessageBoundaries> messageBoundaries_ = std::make_shared<SctpMessageBoundaries>();
  ChannelStallWatch stallWatch_;
};

// Waits up to `timeoutMs` for pipelines still shutting down on their helper threads;
// answers true when none is left (tests and process exit).
bool waitForTeardowns(int timeoutMs);
// From now on teardowns skip what only matters to a process that lives on (letting the ICE
// agent finish releasing relay allocations): for the process's exit.
void hurryTeardowns();

}  // namespace vorlan::rtc

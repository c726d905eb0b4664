#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "WebRTC/GStreamer/RtpPacer.h"
#include "WebRTC/VideoEncoder.h"
#include "WebRTC/VideoSource.h"
#include "WebRTC/VideoTrack.h"

typedef struct _GstElement GstElement;
typedef struct _GstPad GstPad;

namespace vorlan::rtc {

// The sending branch of the video transceiver, built once the answer names the codec:
//   track's VideoSource → encoder thread (latest frame only) → appsrc → RTP payloader →
//   appsink → pacer (adds the playout-delay extension) → appsrc → webrtcbin's sink pad.
// Key-frame requests (force-key-unit events from PLI/FIR) reach the encoder. Created and
// stopped by the peer connection; setRates() and the statistics are thread-safe.
class VideoSendStream : public VideoSink, public std::enable_shared_from_this<VideoSendStream> {
 public:
  struct Config {
    VideoCodec codec;  // as offered
    int payloadType = 96;
    std::optional<unsigned> ssrc;  // the SSRC the offer announced
    std::optional<int> playoutDelayExtensionId;
    int playoutDelayMinMs = 0;
    int playoutDelayMaxMs = 0;
    int startBitrateBps = 8'000'000;
    int maxFramerate = 30;
  };
  struct Stats {
    std::uint64_t framesEncoded = 0;
    std::uint64_t keyFramesEncoded = 0;
    double totalEncodeTimeSeconds = 0;
    std::uint64_t bytesEncoded = 0;
    int frameWidth = 0;
    int frameHeight = 0;
    std::uint64_t keyFrameRequests = 0;
    // Frames that reached the stream, and what became of those that were never encoded:
    // replaced by a newer frame while the encoder was busy, or too soon after the last one
    // for the frame-rate cap.
    std::uint64_t framesReceived = 0;
    std::uint64_t framesReplaced = 0;
    std::uint64_t framesOverFrameRate = 0;
    // Frames the encoder took without putting anything out: the full-chroma encoder leaves
    // out frames that would push the rate past its limit under its quantiser ceiling. (With
    // an encoder that answers after encode() returns, frames still inside it count here
    // until they come out.)
    std::uint64_t framesSkippedByEncoder = 0;
    std::uint64_t framesFailed = 0;  // the encoder answered with an error
    // Encoded frames not sent because the queue towards the network was full, or that the
    // payloader did not take (each one asks for a key frame, so the picture recovers as soon
    // as there is room).
    std::uint64_t framesDropped = 0;
    // RTP packets not handed to webrtcbin because its queue was full.
    std::uint64_t packetsDropped = 0;
    // Retransmissions not sent again because one for the same packet was still on its way.
    std::uint64_t retransmissionsSuppressed = 0;
    std::string implementationName;
  };

  VideoSendStream(Config config, std::unique_ptr<VideoEncoder> encoder, std::shared_ptr<VideoTrack> track);
  ~VideoSendStream() override;

  // Every queue between the encoder and webrtcbin is bounded: encoded frames waiting for the
  // payloader (the newest frame is dropped and a key frame asked for, so no frame that a
  // later one depends on is lost), RTP packets waiting for webrtcbin (before DTLS is up
  // nothing leaves: further packets are dropped and a key frame asked for), and the pacer.
  static constexpr unsigned kMaxQueuedFrames = 3;
  // A frame of at most this size is payloaded on the thread that encoded it when none waits
  // (a small change: no thread to wake for it); a larger one on the payload thread, while
  // the next one is encoded.
  static constexpr std::size_t kInlinePayloadBytes = 32 * 1024;
  static constexpr std::uint64_t kMaxQueuedRtpBytes = 2u << 20;
  // Packets are paced at this multiple of the target: a frame of average size leaves in two
  // fifths of its frame interval (what waits in the pacer is latency the viewer sees), and a
  // large one reaches a link at no more than this multiple of the rate the path was found to
  // carry. Retransmissions share the budget.
  static constexpr double kPacingFactor = 2.5;
  static constexpr std::chrono::milliseconds kMaxRetransmissionWait{50};
  static constexpr double kMaxRetransmissionShare = 0.25;

  // Adds the elements to `pipeline` and links them to `sinkPad`. False on failure (the
  // stream is then unusable and must be stopped).
  bool attach(GstElement* pipeline, GstPad* sinkPad);
  // Called once, on the encoder thread, when the encoder cannot be opened; the stream then
  // sends nothing. Set before start().
  void setFailureHandler(std::function<void(const std::string&)> handler);
  void start();  // registers with the track's source
  // Idempotent, from any thread but the stream's own; no encoder call, no frame and no
  // packet callback into the stream after it returns. Joins the encoder and pacer threads.
  void stop();

  void setRates(int targetBps, int maxFramerate);
  // Encodes at the frame size divided by `scale` (values below 1 count as 1).
  void setScale(double scale);
  void requestKeyFrame();
  // The path's round trip as last reported, which spaces retransmissions of one packet.
  void setRoundTrip(double seconds);
  Stats stats() const;
  const Config& config() const { return config_; }

  void onFrame(const VideoFrame& frame) override;

 private:
  void encodeLoop();
  void pushEncoded(const EncodedImage& image);
  void payloadLoop();
  void payload(GstBuffer* frame);  // into the payloader; a frame it does not take is a drop
  void frameDropped();             // under the lock: counted, and the next frame sent is a key frame
  GstBuffer* withPlayoutDelay(GstBuffer* packet) const;  // takes the buffer, returns it marked
  void paceRetransmissions(GstElement* pipeline);
  bool admitRetransmission(GstBuffer* buffer);  // false: drop it
  int encoderTarget(std::int64_t nowNs);        // the target less recent retransmissions; under the lock

  void logSummary() const;

  Config config_;
  std::unique_ptr<VideoEncoder> encoder_;
  std::shared_ptr<VideoTrack> track_;
  GstElement* pipeline_ = nullptr;
  GstPad* encodedPad_ = nullptr;  // feeds the payloader; of no element
  GstElement* payloader_ = nullptr;
  GstElement* rtpSink_ = nullptr;
  GstElement* rtpSrc_ = nullptr;
  GstElement* rtpSession_ = nullptr;  // the peer connection's RTP session, for its report interval
  std::unique_ptr<RtpPacer> pacer_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<VideoFrame> pending_;
  bool stopping_ = false;
  bool started_ = false;
  int targetBps_;
  int maxFramerate_;
  bool ratesChanged_ = false;
  bool awaitingKeyFrame_ = false;
  double scale_ = 1.0;
  std::atomic<bool> keyFrameRequested_{false};
  std::atomic<int> roundTripMs_{100};
  std::deque<std::pair<std::uint16_t, std::int64_t>> recentRetransmissions_;  // (original seq, ns)
  double retransmissionBudget_ = 0;                                           // bytes
  std::int64_t retransmissionRefilledNs_ = 0;
  double retransmittedBytes_ = 0;
  double retransmissionBps_ = 0;
  std::int64_t retransmissionRateSinceNs_ = 0;
  std::function<void(const std::string&)> onFailure_;
  Stats stats_;
  std::uint64_t framesTaken_ = 0;  // accepted by encode(); under mutex_
  std::uint64_t framesOut_ = 0;    // encoded frames the encoder handed back; under mutex_
  // How long frames take from capture to encoded and to their last packet handed to the
  // peer connection (past the pacer), logged when the stream ends. Under mutex_.
  struct DelayCounts {
    static constexpr int kBinsPerMs = 2;
    static constexpr int kBins = 250 * kBinsPerMs;  // the last bin: 250 ms or more
    std::array<std::uint32_t, kBins> bins{};
    std::uint64_t count = 0;
    void add(std::int64_t ns);
    double quantileMs(double q) const;
  };
  DelayCounts captureToEncoded_;
  DelayCounts captureToSent_;
  std::deque<std::pair<std::uint64_t, std::int64_t>> inFlight_;  // (PTS, capture ns) of frames pushed
  std::uint64_t lastSentPts_ = ~std::uint64_t{0};                // pacer thread only
  std::int64_t lastSentCaptureNs_ = -1;                          // pacer thread only
  std::int64_t lastSentDelayNs_ = 0;                             // pacer thread only
  void noteSent(GstBuffer* packet);                              // pacer thread
  std::thread thread_;
  // Encoded frames for the payload thread, in order; none is payloaded elsewhere while one
  // waits or is being payloaded there.
  std::mutex payloadMutex_;
  std::condition_variable payloadWake_;
  std::deque<GstBuffer*> payloadQueue_;
  bool payloading_ = false;
  bool payloadStopping_ = false;
  std::thread payloadThread_;
};

}  // namespace vorlan::rtc

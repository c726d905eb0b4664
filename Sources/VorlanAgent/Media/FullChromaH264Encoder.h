#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "VorlanAgent/Media/ColorConversion.h"
#include "WebRTC/VideoEncoder.h"

namespace vorlan {

// The encoder of the full-chroma H.264 codec ("f4001f"): BGRA frames are converted to 4:4:4
// (BT.709) and encoded in the High 4:4:4 Predictive profile without frame reordering; each
// access unit goes to the callback in Annex B form with the parameter sets ahead of every key
// frame. A frame that says what changed since the one before it (and follows it) is converted
// only there, into the picture kept from that frame, and the session is told the rest is
// unchanged; the libx264 session sends a small change as a picture it writes itself (raw
// macroblocks over x264's last picture) and a frame that changed nothing not at all.
// Owned by the WebRTC layer and driven on its encoder thread, one call at a time; encoded
// frames reach the callback on the session's output thread (here, inside encode()). Failures
// come back as the VideoEncoder return codes and force the next frame to be a key frame.
class FullChromaH264Encoder final : public rtc::VideoEncoder {
 public:
  // The session status for a session that stopped being usable; the encoder rebuilds it.
  static constexpr int kInvalidSessionStatus = -12903;
  static constexpr const char* kProfileLevel = "H264_High444Predictive_AutoLevel";
  // The finest quantiser the libx264 session uses, however much rate there is to spend.
  static constexpr int kQuantiserFloor = 16;

  // A picture as the session takes it: three full-size planes of 4:4:4, BT.709 video range,
  // and where it differs from the picture submitted before it (null: anywhere).
  struct Picture {
    const std::uint8_t* planes[3];
    int strides[3];
    int width;
    int height;
    const std::vector<rtc::VideoRect>* changedRects = nullptr;
  };

  // Parameter sets and framing of a session's output.
  struct FormatDescription {
    std::optional<int> nalLengthSize;  // bytes of each NAL unit's length header; none: query failed
    int parameterSetCount = 0;
    std::vector<std::vector<std::uint8_t>> parameterSets;  // SPS, then PPS in index order, without headers
  };

  // One encoded access unit: NAL units each behind a big-endian length header.
  struct EncodedSample {
    std::optional<std::span<const std::uint8_t>> data;  // none: the sample has no data buffer
    std::optional<FormatDescription> format;
    std::optional<bool> notSync;  // absent counts as a sync (key) frame
  };

  struct SessionConfiguration {
    bool realTime = false;
    bool allowFrameReordering = false;
    int maxKeyFrameInterval = 7200;            // frames
    double maxKeyFrameIntervalDuration = 240;  // seconds
    bool bt709 = true;                         // primaries, transfer function and matrix
  };

  // A compression session for one picture size. Called on the encoder thread only. The
  // output handler runs once per encoded frame (status 0 with a sample, or a non-zero
  // status or no sample for a frame lost in encoding), on any thread, possibly after
  // encodeFrame(). A frame skipped before encoding to keep the rate under a quantiser
  // ceiling, or one that changed nothing, gets no call: the stream's reference chain is whole
  // without it.
  class CompressionSession {
   public:
    using OutputHandler = std::function<void(int status, const EncodedSample* sample)>;
    virtual ~CompressionSession() = default;
    virtual bool setProfileLevel(const std::string& profileLevel) = 0;  // false: not served
    virtual void configure(const SessionConfiguration& configuration) = 0;
    virtual void setMaxAllowedFrameQP(int qp) = 0;
    // Average rate in bit/s, a hard limit of `limitBytes` per `limitSeconds`, frames per second.
    virtual void setRate(std::int64_t averageBitRate, std::int64_t limitBytes, double limitSeconds,
                         int expectedFrameRate) = 0;
    virtual bool prepareToEncodeFrames() = 0;  // false: the session cannot encode
    virtual int encodeFrame(const Picture& picture, std::int64_t presentationTimeNs, bool forceKeyFrame,
                            OutputHandler handler) = 0;
    virtual void invalidate() = 0;
  };

  // Makes a session for width x height, nullptr when it cannot.
  using SessionFactory = std::function<std::unique_ptr<CompressionSession>(int width, int height)>;

  // Ceiling of the quantiser and a proposed change that waits to be stable for 3 s.
  struct QualityFloor {
    std::optional<int> ceiling;
    std::optional<std::optional<int>> pending;
    double pendingSince = 0;
  };

  FullChromaH264Encoder();  // libx264 sessions, system uptime
  FullChromaH264Encoder(SessionFactory makeSession, std::function<double()> uptimeSeconds);
  ~FullChromaH264Encoder() override;

  int setCallback(EncodedImageCallback callback) override;
  int startEncode(const rtc::VideoEncoderSettings& settings, int numberOfCores) override;
  int encode(const rtc::VideoFrame& frame, const std::vector<rtc::VideoFrameType>& frameTypes) override;
  int setBitrate(std::uint32_t bitrateKbps, std::uint32_t framerate) override;
  int release() override;
  std::string implementationName() const override;

  const QualityFloor& floor() const { return floor_; }

  // Largest quantiser allowed for the bits available per pixel; none = no ceiling.
  static std::optional<int> ceilingFor(std::int64_t bitrate, int width, int height);
  // Length-prefixed NAL units to Annex B, parameter sets first; none when malformed.
  static std::optional<std::vector<std::uint8_t>> annexB(
      std::span<const std::uint8_t> data, int nalLengthSize,
      const std::vector<std::vector<std::uint8_t>>& parameterSets);
  // A session's sample to Annex B bytes and whether it is a key frame; none when unusable.
  static std::optional<std::pair<std::vector<std::uint8_t>, bool>> encodedImage(const EncodedSample& sample);

  // The libx264 session: High 4:4:4 Predictive, sliced threads (4 up to 1080p, 8 above).
  static std::unique_ptr<CompressionSession> makeX264Session(int width, int height);

 private:
  struct Shared {
    std::mutex lock;
    EncodedImageCallback callback;
    bool needsKeyFrame = true;
  };

  bool resetSession();
  void applyRate();
  void setNeedsKeyFrame();
  std::optional<Picture> scaledIfNeeded(const rtc::VideoFrame& frame);
  int submit(const Picture& picture, const rtc::VideoFrame& frame);

  SessionFactory makeSession_;
  std::function<double()> uptime_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<CompressionSession> session_;
  bool started_ = false;
  int width_ = 0;
  int height_ = 0;
  std::int64_t bitrate_ = 0;
  int framerate_ = 30;
  // Reused input buffers: the 4:4:4 picture the session reads, and a source-size 4:4:4
  // scratch for input that must be scaled.
  std::shared_ptr<rtc::VideoFrameBuffer> scalePool_;
  std::shared_ptr<rtc::VideoFrameBuffer> scaleScratch_;
  std::shared_ptr<const rtc::VideoFrameBuffer> input_;  // keeps the submitted picture alive
  bool poolCurrent_ = false;  // scalePool_ holds the last frame, converted at its own size
  std::uint64_t lastChangeSerial_ = 0;
  std::vector<rtc::VideoRect> changed_;  // of the picture being submitted, when known
  std::unique_ptr<ColorConversion> conversion_;
  QualityFloor floor_;
  // Where the time of encode() goes, for the log line at release().
  struct Timing {
    std::uint64_t frames = 0;
    double convertSeconds = 0;
    double encodeSeconds = 0;
  } timing_;
};

}  // namespace vorlan

// The libx264 compression session behind the full-chroma encoder.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "VorlanAgent/Media/FullChromaH264Encoder.h"
#include "VorlanAgent/Media/H264StreamRewriter.h"

extern "C" {
#include <x264.h>
}

namespace vorlan {

namespace {

// An encode call x264 refused (distinct from the invalid-session status, which x264 never has).
constexpr int kEncodeFailedStatus = -12902;

// ultrafast keeps 1080p 4:4:4 well inside a frame time on two cores and 4K near 30 fps on
// eight sliced threads; the next preset up costs 1.3 to 2 times as much for screen content.
constexpr const char* kPreset = "ultrafast";

// See holdQp().
constexpr int kStillHoldQp = 26;
// A change of at most 1/64 of the macroblocks counts as small.
constexpr std::size_t kSmallChangeShare = 64;
// Small changes x264 takes over a picture coarser than the hold before that picture counts as
// held all the same. x264 refines an unchanged area only at a finer quantiser than it was last
// coded with, which its rate control need not choose: a 3840x2160 picture left coarse by motion
// stayed so through every frame of a pulsing dot, each one a whole encode (27 ms here).
constexpr int kRefineAttempts = 8;

class X264CompressionSession final : public FullChromaH264Encoder::CompressionSession {
 public:
  X264CompressionSession(int width, int height) : width_(width), height_(height) {}
  ~X264CompressionSession() override { invalidate(); }

  bool create() {
    if (x264_param_default_preset(&params_, kPreset, "zerolatency") < 0) return false;
    params_.i_width = width_;
    params_.i_height = height_;
    params_.i_log_level = X264_LOG_ERROR;
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    int threads = static_cast<std::int64_t>(width_) * height_ > 1920 * 1088 ? 8 : 4;
    params_.i_threads = std::min<int>(threads, static_cast<int>(cores));
    params_.b_sliced_threads = 1;
    // Length-prefixed NAL units and parameter sets kept apart, as a hardware session hands
    // them out; the encoder writes Annex B itself.
    params_.b_annexb = 0;
    params_.b_repeat_headers = 0;
    // Screen content often needs far less than the rate allows, and x264's average-rate mode
    // then lowers the quantiser towards 0: a nearly lossless picture that costs several times
    // the bytes and much of the encode and decode time for no visible gain. 4:4:4 text at this
    // quantiser is already sharp.
    params_.rc.i_qp_min = FullChromaH264Encoder::kQuantiserFloor;
    // Key frames come only on request or at the interval limits, never on scene changes.
    params_.i_scenecut_threshold = 0;
    params_.i_fps_num = 30;
    params_.i_fps_den = 1;
    // Macroblocks known to be unchanged are skipped without analysis.
    params_.analyse.b_mb_info = 1;
    return true;
  }

  bool setProfileLevel(const std::string& profileLevel) override {
    if (profileLevel != FullChromaH264Encoder::kProfileLevel) return false;
    x264_param_t probe = params_;
    probe.i_csp = X264_CSP_I444;
    if (x264_param_apply_profile(&probe, "high444") < 0) return false;
    params_.i_csp = X264_CSP_I444;
    params_.i_level_idc = -1;  // chosen by x264 from size and rate
    profile_ = "high444";
    return true;
  }

  // realTime off lets a hardware encoder spend more time per frame on quality; on a CPU
  // there is no such headroom at these sizes, so the preset stays the same either way.
  void configure(const FullChromaH264Encoder::SessionConfiguration& c) override {
    if (!c.allowFrameReordering) params_.i_bframe = 0;
    params_.i_keyint_max = c.maxKeyFrameInterval;
    params_.i_keyint_min = std::max(1, c.maxKeyFrameInterval / 10);
    maxKeyIntervalNs_ = static_cast<std::int64_t>(c.maxKeyFrameIntervalDuration * 1e9);
    if (c.bt709) {
      params_.vui.i_colorprim = 1;
      params_.vui.i_transfer = 1;
      params_.vui.i_colmatrix = 1;
      params_.vui.b_fullrange = 0;
    }
  }

  // x264 holds this even where its rate control would need a coarser picture; encodeFrame
  // then keeps the rate by dropping frames.
  void setMaxAllowedFrameQP(int qp) override {
    params_.rc.i_qp_max = std::clamp(qp, 0, 51);
    params_.rc.i_qp_min = std::min(FullChromaH264Encoder::kQuantiserFloor, params_.rc.i_qp_max);
    hasCeiling_ = true;
    reconfigure();
  }

  // The limit "at most L bytes in any S seconds" becomes a leaky bucket draining at the
  // average rate R with room for L - R*S: no window of S seconds then carries more than L.
  // With the drain rate equal to the average, x264 runs its constant-rate mode, the only one
  // in which it takes a new bitrate in place.
  void setRate(std::int64_t averageBitRate, std::int64_t limitBytes, double limitSeconds,
               int expectedFrameRate) override {
    if (expectedFrameRate > 0 && !encoder_) {
      params_.i_fps_num = static_cast<std::uint32_t>(expectedFrameRate);
      params_.i_fps_den = 1;
    }
    // x264 keeps the frame rate it was opened with and budgets rate / frame rate per frame;
    // a new expected rate is applied by scaling the rate it sees.
    double scale = 1.0;
    if (encoder_ && expectedFrameRate > 0) scale = static_cast<double>(params_.i_fps_num) / expectedFrameRate;
    double averageKbit = std::max(1.0, averageBitRate / 1000.0);
    double roomKbit = limitBytes * 8 / 1000.0 - averageKbit * limitSeconds;
    double frameKbit = averageKbit / std::max(1, expectedFrameRate);
    frameBudgetBytes_ = frameKbit * 1000 / 8;
    bucketDrainBytesPerSecond_ = averageKbit * 1000 / 8;
    bucketRoomBytes_ = std::max(roomKbit, frameKbit) * 1000 / 8;
    params_.rc.i_rc_method = X264_RC_ABR;
    params_.rc.i_bitrate = static_cast<int>(std::max(1.0, std::round(averageKbit * scale)));
    params_.rc.i_vbv_max_bitrate = params_.rc.i_bitrate;
    params_.rc.i_vbv_buffer_size = static_cast<int>(std::max(1.0, std::round(std::max(roomKbit, frameKbit))));
    if (encoder_ && !opened_with_vbv_) {
      // The rate can only be put under a limit when the encoder opens.
      reopen_ = true;
    } else {
      reconfigure();
    }
  }

  bool prepareToEncodeFrames() override { return open(); }

  int encodeFrame(const FullChromaH264Encoder::Picture& picture, std::int64_t presentationTimeNs,
                  bool forceKeyFrame, OutputHandler handler) override {
    if (reopen_) {
      close();
      if (!open()) return FullChromaH264Encoder::kInvalidSessionStatus;
      forceKeyFrame = true;
    }
    if (!encoder_) return FullChromaH264Encoder::kInvalidSessionStatus;
    if (picture.width != width_ || picture.height != height_) {
      staleAll_ = true;
      return kEncodeFailedStatus;
    }
    noteChanges(picture.changedRects);

    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I444;
    in.img.i_plane = 3;
    for (int p = 0; p < 3; ++p) {
      in.img.plane[p] = const_cast<std::uint8_t*>(picture.planes[p]);
      in.img.i_stride[p] = picture.strides[p];
    }
    in.i_pts = pts_++;
    bool intervalDue = lastKeyNs_ && presentationTimeNs - *lastKeyNs_ >= maxKeyIntervalNs_;
    in.i_type = forceKeyFrame || intervalDue ? X264_TYPE_IDR : X264_TYPE_AUTO;

    // Under a quantiser ceiling the output is held to the rate by a leaky bucket that drains
    // at the average rate: a frame that would overfill it (judged by the size of the last
    // one) is dropped before x264 sees it, so the reference chain stays whole and no key
    // frame is needed. Key frames always go, and so does a frame that finds it empty.
    drainBucket(presentationTimeNs);
    // Only over a picture x264 has refined to the hold quantiser: a coarser one (what a burst
    // of motion leaves) is still x264's to refine on the frames that follow, changed or not,
    // for kRefineAttempts of them.
    if (in.i_type != X264_TYPE_IDR && !staleAll_ && picture.changedRects && held()) {
      // Nothing changed since the last picture that went out: the viewer shows it already.
      if (!unsentChange_) return 0;
      if (auto status = writeSmallChange(picture, handler)) return *status;
    }
    if (hasCeiling_ && in.i_type != X264_TYPE_IDR && bucketBytes_ > 0 &&
        bucketBytes_ + lastFrameBytes_ > bucketRoomBytes_)
      return 0;

    if (in.i_type != X264_TYPE_IDR && !staleAll_) {
      // Freed by x264 once it is done with the frame.
      auto* info = static_cast<std::uint8_t*>(std::malloc(stale_.size()));
      std::size_t changed = 0;
      if (info) {
        for (std::size_t i = 0; i < stale_.size(); ++i) {
          info[i] = stale_[i] ? 0 : X264_MBINFO_CONSTANT;
          changed += stale_[i];
        }
        in.prop.mb_info = info;
        in.prop.mb_info_free = std::free;
      }
      // x264 skips an unchanged macroblock only when the frame's quantiser is no finer than
      // the one it was last coded with; left alone, its rate control refines a still picture
      // frame after frame, re-encoding all of it each time. A small change (a cursor, a clock,
      // a few typed characters) therefore keeps the last quantiser once the picture is at
      // least as fine as the hold; larger changes are left to the rate control.
      const bool small = changed * kSmallChangeShare <= stale_.size();
      if (info && held() && small) in.i_qpplus1 = *lastQp_ + 1;
      refineAttempts_ = small ? refineAttempts_ + 1 : 0;
    } else {
      refineAttempts_ = 0;
    }
    std::fill(stale_.begin(), stale_.end(), 0);
    staleAll_ = false;

    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    int size = x264_encoder_encode(encoder_, &nals, &count, &in, &out);
    if (size < 0) {
      staleAll_ = true;
      return kEncodeFailedStatus;
    }
    if (size == 0 || count == 0) {
      handler(0, nullptr);
      return 0;
    }
    if (out.b_keyframe) lastKeyNs_ = presentationTimeNs;
    if (out.i_qpplus1 > 0) lastQp_ = out.i_qpplus1 - 1;
    unsentChange_ = false;

    // x264 lays the payloads of one frame out back to back.
    auto data = std::span<const std::uint8_t>(nals[0].p_payload, static_cast<std::size_t>(size));
    if (rewriter_) {
      bool idr = false;
      for (int i = 0; i < count; ++i) idr = idr || nals[i].i_type == NAL_SLICE_IDR;
      rewriter_->beginEncoderPicture(idr);
      output_.clear();
      for (int i = 0; i < count; ++i) {
        if (nals[i].i_payload <= 4) continue;
        auto nal =
            rewriter_->rewrite({nals[i].p_payload + 4, static_cast<std::size_t>(nals[i].i_payload - 4)});
        if (!nal) {
          // The picture cannot go out as the parameter sets describe it: start again.
          staleAll_ = true;
          handler(kEncodeFailedStatus, nullptr);
          return 0;
        }
        appendWithLength(*nal);
      }
      data = output_;
    }
    bucketBytes_ += static_cast<double>(data.size());
    if (!out.b_keyframe) lastFrameBytes_ = static_cast<double>(data.size());

    FullChromaH264Encoder::EncodedSample sample;
    sample.data = data;
    sample.format = format_;
    sample.notSync = !out.b_keyframe;
    handler(0, &sample);
    return 0;
  }

  void invalidate() override { close(); }

 private:
  bool open() {
    x264_param_t p = params_;
    if (x264_param_apply_profile(&p, profile_.c_str()) < 0) return false;
    encoder_ = x264_encoder_open(&p);
    if (!encoder_) return false;
    opened_with_vbv_ = p.rc.i_vbv_max_bitrate > 0;
    reopen_ = false;

    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(encoder_, &nals, &count) < 0) {
      close();
      return false;
    }
    format_ = FullChromaH264Encoder::FormatDescription{4, 0, {}};
    for (int i = 0; i < count; ++i) {
      if (nals[i].i_type != NAL_SPS && nals[i].i_type != NAL_PPS) continue;
      if (nals[i].i_payload <= 4) continue;
      format_.parameterSets.emplace_back(nals[i].p_payload + 4, nals[i].p_payload + nals[i].i_payload);
    }
    // With the stream rewritten, the receiver needs the rewritten SPS and the PPS of the
    // small-change pictures from the first key frame on.
    rewriter_.reset();
    if (format_.parameterSets.size() == 2) {
      rewriter_ = H264StreamRewriter::make(format_.parameterSets[0], format_.parameterSets[1]);
      if (rewriter_) {
        format_.parameterSets[0] = rewriter_->sequenceParameterSet();
        format_.parameterSets.push_back(rewriter_->ownPictureParameterSet());
      }
    }
    format_.parameterSetCount = static_cast<int>(format_.parameterSets.size());
    return true;
  }

  // A frame whose change (accumulated since x264's last picture) is small enough to go as raw
  // macroblocks over x264's last picture, written without x264: a few microseconds instead of
  // the milliseconds x264 spends on even an unchanged picture. None: x264 takes the frame.
  // x264's next picture is still told those macroblocks changed, so it codes them against its
  // own reference.
  std::optional<int> writeSmallChange(const FullChromaH264Encoder::Picture& picture, OutputHandler& handler) {
    if (!rewriter_ || !rewriter_->canWriteOwnPicture()) return std::nullopt;
    const std::size_t changed = static_cast<std::size_t>(
        std::count_if(stale_.begin(), stale_.end(), [](std::uint8_t s) { return s != 0; }));
    const std::size_t bytes = H264StreamRewriter::ownPictureBytes(changed);
    if (changed * kSmallChangeShare > stale_.size() || static_cast<double>(bytes) > frameBudgetBytes_)
      return std::nullopt;
    // Held to the rate by the bucket, with or without a ceiling (x264's own limit does not see
    // these bytes): one that would overfill it is dropped, and its change waits for the next
    // frame.
    if (bucketBytes_ > 0 && bucketBytes_ + static_cast<double>(bytes) > bucketRoomBytes_) return 0;
    H264StreamRewriter::Planes planes{{picture.planes[0], picture.planes[1], picture.planes[2]},
                                      {picture.strides[0], picture.strides[1], picture.strides[2]},
                                      width_,
                                      height_};
    output_.clear();
    appendWithLength(rewriter_->writeOwnPicture(planes, stale_));
    bucketBytes_ += static_cast<double>(output_.size());
    unsentChange_ = false;
    FullChromaH264Encoder::EncodedSample sample;
    sample.data = std::span<const std::uint8_t>(output_);
    sample.format = format_;
    sample.notSync = true;
    handler(0, &sample);
    return 0;
  }

  void appendWithLength(const std::vector<std::uint8_t>& nal) {
    const auto n = static_cast<std::uint32_t>(nal.size());
    const std::uint8_t length[4] = {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8),
                                    std::uint8_t(n)};
    output_.insert(output_.end(), std::begin(length), std::end(length));
    output_.insert(output_.end(), nal.begin(), nal.end());
  }

  // Macroblocks changed since the last picture x264 encoded: those of this picture and of any
  // dropped since.
  void noteChanges(const std::vector<rtc::VideoRect>* rects) {
    const int columns = (width_ + 15) / 16, rows = (height_ + 15) / 16;
    stale_.resize(static_cast<std::size_t>(columns) * rows);
    if (!rects) staleAll_ = true;
    if (staleAll_) return;
    for (const auto& r : *rects) {
      const int left = std::max(r.x, 0), top = std::max(r.y, 0);
      const int right = std::min(r.x + r.width, width_), bottom = std::min(r.y + r.height, height_);
      if (right <= left || bottom <= top) continue;
      unsentChange_ = true;
      for (int y = top / 16; y <= (bottom - 1) / 16; ++y)
        std::fill_n(stale_.begin() + static_cast<std::ptrdiff_t>(y) * columns + left / 16,
                    (right - 1) / 16 - left / 16 + 1, std::uint8_t(1));
    }
  }

  // The quantiser a still picture is refined to before small changes stop refining it: the
  // ceiling where there is one, else a quality at which text reads cleanly.
  int holdQp() const { return hasCeiling_ ? params_.rc.i_qp_max : kStillHoldQp; }

  // x264's last picture is as fine as small changes are to keep, or x264 gave up refining it.
  bool held() const { return lastQp_ && (*lastQp_ <= holdQp() || refineAttempts_ >= kRefineAttempts); }

  void drainBucket(std::int64_t presentationTimeNs) {
    if (bucketAtNs_) {
      double seconds = std::max<std::int64_t>(0, presentationTimeNs - *bucketAtNs_) / 1e9;
      bucketBytes_ = std::max(0.0, bucketBytes_ - seconds * bucketDrainBytesPerSecond_);
    }
    bucketAtNs_ = presentationTimeNs;
  }

  void close() {
    if (encoder_) x264_encoder_close(encoder_);
    encoder_ = nullptr;
    staleAll_ = true;
  }

  void reconfigure() {
    if (!encoder_) return;
    x264_param_t p = params_;
    x264_param_apply_profile(&p, profile_.c_str());
    x264_encoder_reconfig(encoder_, &p);
  }

  const int width_;
  const int height_;
  x264_param_t params_{};
  std::string profile_ = "high444";
  x264_t* encoder_ = nullptr;
  bool opened_with_vbv_ = false;
  bool reopen_ = false;
  std::int64_t pts_ = 0;
  std::int64_t maxKeyIntervalNs_ = 240'000'000'000;
  std::optional<std::int64_t> lastKeyNs_;
  bool hasCeiling_ = false;
  double bucketBytes_ = 0;
  double bucketDrainBytesPerSecond_ = 0;
  double bucketRoomBytes_ = 0;
  double lastFrameBytes_ = 0;
  std::optional<std::int64_t> bucketAtNs_;
  std::vector<std::uint8_t> stale_;  // one per macroblock, row by row: changed since the last encode
  bool staleAll_ = true;
  std::optional<int> lastQp_;    // of the last frame encoded
  int refineAttempts_ = 0;       // frames of small changes x264 took since its last larger one
  double frameBudgetBytes_ = 0;  // the average rate's share of one frame
  bool unsentChange_ = false;    // a change that no picture sent so far shows
  FullChromaH264Encoder::FormatDescription format_;
  std::optional<H264StreamRewriter> rewriter_;  // none: x264's stream goes out as it is
  std::vector<std::uint8_t> output_;            // the access unit handed out last
};

}  // namespace

std::unique_ptr<FullChromaH264Encoder::CompressionSession> FullChromaH264Encoder::makeX264Session(
    int width, int height) {
  auto session = std::make_unique<X264CompressionSession>(width, height);
  if (!session->create()) return nullptr;
  return session;
}

}  // namespace vorlan

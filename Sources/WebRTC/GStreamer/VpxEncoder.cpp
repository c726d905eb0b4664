/*
 * Compresses captured frames to VP8 or VP9 with libvpx. startEncode() builds a codec context for
 * one frame size; encode() converts a frame to I420 at that size, compresses it and hands the
 * result to the callback before returning. encode() needs both startEncode() and setCallback()
 * first. needsKeyFrame_ holds a key-frame request until libvpx accepts a frame. Nothing here takes
 * a lock, so callers have to serialise the calls.
 */
#include "WebRTC/GStreamer/VpxEncoder.h"

#include <algorithm>
#include <chrono>

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

namespace vorlan::rtc {

namespace {
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// config stays beside the context because vpx_codec_enc_config_set() takes a complete
// configuration; setBitrate() edits one field of this copy. open tells close() whether there is a
// context to destroy.
struct VpxEncoder::State {
  vpx_codec_ctx_t context{};
  vpx_codec_enc_cfg_t config{};
  bool open = false;
};

VpxEncoder::VpxEncoder(Codec codec) : codec_(codec) {}

VpxEncoder::~VpxEncoder() { close(); }

int VpxEncoder::setCallback(EncodedImageCallback callback) {
  callback_ = std::move(callback);
  return VideoCodecStatus::ok;
}

void VpxEncoder::close() {
  if (state_ && state_->open) vpx_codec_destroy(&state_->context);
  state_.reset();
}

int VpxEncoder::startEncode(const VideoEncoderSettings& settings, int numberOfCores) {
  // The upper bound also keeps the pixel count below within an int: 8192 x 8192 is 67,108,864.
  if (settings.width < 2 || settings.height < 2 || settings.width > 8192 || settings.height > 8192)
    return VideoCodecStatus::errParameter;
  close();
  settings_ = settings;
  auto state = std::make_unique<State>();
  vpx_codec_iface_t* iface = codec_ == Codec::vp8 ? vpx_codec_vp8_cx() : vpx_codec_vp9_cx();
  if (vpx_codec_enc_config_default(iface, &state->config, 0) != VPX_CODEC_OK) return VideoCodecStatus::error;
  vpx_codec_enc_cfg_t& c = state->config;
  int pixels = settings.width * settings.height;
  // More than four threads at 1080p burns cores without gaining speed.
  int threads = pixels > 1920 * 1088 ? 8 : pixels > 1280 * 720 ? 4 : 2;
  // 1920x1080 is 2,073,600 pixels, under the 1920 x 1088 limit, so it wants 4 threads; with 2
  // cores it gets 2. A core count of zero or less gives 1.
  threads = std::clamp(std::min(threads, numberOfCores > 0 ? numberOfCores : 1), 1, 8);
  c.g_w = static_cast<unsigned>(settings.width);
  c.g_h = static_cast<unsigned>(settings.height);
  c.g_timebase = {1, 1000};
  c.g_threads = static_cast<unsigned>(threads);
  // Without lookahead a frame's output can be collected right after vpx_codec_encode(); encode()
  // relies on this when it stamps the output with that frame's timestamp and rotation.
  c.g_lag_in_frames = 0;
  c.g_pass = VPX_RC_ONE_PASS;
  c.g_error_resilient = codec_ == Codec::vp8 ? VPX_ERROR_RESILIENT_DEFAULT : 0;
  c.rc_end_usage = VPX_CBR;
  c.rc_target_bitrate = settings.startBitrateKbps ? settings.startBitrateKbps : 2000;
  c.rc_min_quantizer = 2;
  c.rc_max_quantizer = codec_ == Codec::vp8 ? 56 : 52;
  c.rc_undershoot_pct = 100;
  c.rc_overshoot_pct = 15;
  // Buffer sizes are in milliseconds at the target rate: at 2000 kbps the 1000 ms buffer holds
  // 2000 kbit.
  c.rc_buf_initial_sz = 500;
  c.rc_buf_optimal_sz = 600;
  c.rc_buf_sz = 1000;
  c.rc_dropframe_thresh = 0;
  c.kf_mode = VPX_KF_DISABLED;
  if (vpx_codec_enc_init(&state->context, iface, &c, 0) != VPX_CODEC_OK) return VideoCodecStatus::error;
  // On the earlier error returns the local state is freed without vpx_codec_destroy(), and state_
  // stays empty, so encode() answers uninitialized.
  state->open = true;
  vpx_codec_ctx_t* ctx = &state->context;
  // Key frames at most three times an average frame, so one cannot flood the path.
  vpx_codec_control(ctx, VP8E_SET_MAX_INTRA_BITRATE_PCT, 300);
  vpx_codec_control(ctx, VP8E_SET_NOISE_SENSITIVITY, 0);
  vpx_codec_control(ctx, VP8E_SET_STATIC_THRESHOLD, 1);
  if (codec_ == Codec::vp8) {
    vpx_codec_control(ctx, VP8E_SET_CPUUSED, -12);
    vpx_codec_control(ctx, VP8E_SET_SCREEN_CONTENT_MODE, 1);
    vpx_codec_control(ctx, VP8E_SET_TOKEN_PARTITIONS,
                      threads >= 4 ? VP8_FOUR_TOKENPARTITION : VP8_TWO_TOKENPARTITION);
  } else {
    vpx_codec_control(ctx, VP8E_SET_CPUUSED, 8);
    vpx_codec_control(ctx, VP9E_SET_TUNE_CONTENT, VP9E_CONTENT_SCREEN);
    vpx_codec_control(ctx, VP9E_SET_ROW_MT, 1);
    // The value is a base-2 logarithm: 3 asks for 8 tile columns, 2 for 4, 1 for 2.
    vpx_codec_control(ctx, VP9E_SET_TILE_COLUMNS, threads >= 8 ? 3 : threads >= 4 ? 2 : 1);
    vpx_codec_control(ctx, VP9E_SET_AQ_MODE, 3);
    vpx_codec_control(ctx, VP9E_SET_FRAME_PARALLEL_DECODING, 0);
  }
  state_ = std::move(state);
  // A new context has no reference frame to predict from.
  needsKeyFrame_ = true;
  return VideoCodecStatus::ok;
}

int VpxEncoder::encode(const VideoFrame& frame, const std::vector<VideoFrameType>& frameTypes) {
  if (!state_ || !callback_) return VideoCodecStatus::uninitialized;
  I420Converter::Picture picture;
  if (!converter_.convert(frame, settings_.width, settings_.height, picture))
    return VideoCodecStatus::errParameter;
  if (std::find(frameTypes.begin(), frameTypes.end(), VideoFrameType::key) != frameTypes.end())
    needsKeyFrame_ = true;

  vpx_image_t image;
  vpx_img_wrap(&image, VPX_IMG_FMT_I420, static_cast<unsigned>(settings_.width),
               static_cast<unsigned>(settings_.height), 1, const_cast<std::uint8_t*>(picture.y));
  // vpx_img_wrap() derives the chroma pointers and strides as if the planes were contiguous; the
  // converter's own values replace them here.
  image.planes[VPX_PLANE_Y] = const_cast<std::uint8_t*>(picture.y);
  image.planes[VPX_PLANE_U] = const_cast<std::uint8_t*>(picture.u);
  image.planes[VPX_PLANE_V] = const_cast<std::uint8_t*>(picture.v);
  image.stride[VPX_PLANE_Y] = picture.strideY;
  image.stride[VPX_PLANE_U] = picture.strideU;
  image.stride[VPX_PLANE_V] = picture.strideV;

  std::int64_t start = nowMs();
  vpx_enc_frame_flags_t flags = needsKeyFrame_ ? VPX_EFLAG_FORCE_KF : 0;
  // Remembered so that a failed encode puts the request back and the next frame tries again.
  bool askedKey = needsKeyFrame_;
  needsKeyFrame_ = false;
  std::int64_t pts = pts_;
  // Timestamps advance by the nominal frame interval in milliseconds, not by capture time: 33 at
  // 30 fps. The outer max keeps them strictly increasing above 1000 fps, where the division gives
  // 0.
  pts_ += std::max<std::int64_t>(1000 / std::max<std::uint32_t>(settings_.maxFramerate, 1), 1);
  if (vpx_codec_encode(&state_->context, &image, pts, 1, flags, VPX_DL_REALTIME) != VPX_CODEC_OK) {
    needsKeyFrame_ = askedKey;
    return VideoCodecStatus::error;
  }
  EncodedImage out;
  bool key = false;
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&state_->context, &iter)) {
    if (packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    auto* bytes = static_cast<const std::uint8_t*>(packet->data.frame.buf);
    // The packet memory belongs to libvpx and lasts until the next call on the context, hence the
    // copy.
    out.data.insert(out.data.end(), bytes, bytes + packet->data.frame.sz);
    if (packet->data.frame.flags & VPX_FRAME_IS_KEY) key = true;
  }
  // A frame that yields no data is not an error; the callback is simply not called.
  if (out.data.empty()) return VideoCodecStatus::ok;
  int qp = -1;
  // qp stays -1 if the query fails; otherwise it is on the 0 to 63 scale for both codecs.
  vpx_codec_control(&state_->context, VP8E_GET_LAST_QUANTIZER_64, &qp);
  out.frameType = key ? VideoFrameType::key : VideoFrameType::delta;
  out.encodedWidth = settings_.width;
  out.encodedHeight = settings_.height;
  out.timestampNs = frame.timestampNs;
  out.rotation = frame.rotation;
  out.qp = qp;
  out.encodeStartMs = start;
  out.encodeFinishMs = nowMs();
  callback_(out);
  return VideoCodecStatus::ok;
}

// Zero leaves the respective value as it is. The frame rate affects just the timestamp step in
// encode(); a new bitrate is applied to the running context, without a restart or a key frame.
int VpxEncoder::setBitrate(std::uint32_t bitrateKbps, std::uint32_t framerate) {
  if (framerate != 0) settings_.maxFramerate = framerate;
  if (bitrateKbps == 0 || !state_) return VideoCodecStatus::ok;
  if (state_->config.rc_target_bitrate != bitrateKbps) {
    state_->config.rc_target_bitrate = bitrateKbps;
    vpx_codec_enc_config_set(&state_->context, &state_->config);
  }
  return VideoCodecStatus::ok;
}

int VpxEncoder::release() {
  close();
  callback_ = {};
  return VideoCodecStatus::ok;
}

std::string VpxEncoder::implementationName() const {
  return codec_ == Codec::vp8 ? "libvpx VP8" : "libvpx VP9";
}

}  // namespace vorlan::rtc

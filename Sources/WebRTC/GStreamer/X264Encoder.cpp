/*
 * Compresses captured frames to H.264 with libx264 and delivers them with start codes in front of
 * the NAL units. startEncode() fixes size, rate and thread count and opens the encoder; encode()
 * converts, compresses and calls the callback before returning. setBitrate() retunes the open
 * encoder in place. needsKeyFrame_ carries a key-frame request until x264 accepts a frame. There
 * is no locking, so calls must not overlap.
 */
#include "WebRTC/GStreamer/X264Encoder.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

extern "C" {
#include <x264.h>
}

namespace vorlan::rtc {

namespace {

// Steady clock, so a wall-clock change cannot make an encode seem to end before it began.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The VBV buffer bounds how far the stream runs ahead of its rate over any stretch of time,
// and so the queue it builds on a link that carries little more than the target: a tenth of
// a second (three frames at 30 fps) fits the queue of a typical slow link.
int vbvBufferKbit(int bitrateKbps) { return std::max(bitrateKbps / 10, 20); }

// Order matters: the preset call overwrites the whole structure, so it comes first, and the
// profile comes last to restrict whatever was set in between.
void fillParameters(x264_param_t& p, bool high, const VideoEncoderSettings& s, std::uint32_t kbps,
                    std::uint32_t fps, int threads) {
  x264_param_default_preset(&p, "ultrafast", "zerolatency");
  p.i_log_level = X264_LOG_NONE;
  p.i_csp = X264_CSP_I420;
  p.i_width = s.width;
  p.i_height = s.height;
  p.i_fps_num = std::max<std::uint32_t>(fps, 1);
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = 1000;
  // Rate control takes frame durations from the frame rate, not from timestamps, so encode() can
  // pass a plain counter as i_pts.
  p.b_vfr_input = 0;
  p.i_threads = threads;
  // Threads share the slices of one frame instead of working on successive frames, so more threads
  // add no frame of delay.
  p.b_sliced_threads = 1;
  p.i_bframe = 0;
  // In frames: with no key frame requested, one comes after 7200, which is four minutes at 30 fps.
  p.i_keyint_max = 7200;
  p.i_keyint_min = 1;
  p.b_repeat_headers = 1;  // SPS and PPS in front of every IDR
  p.b_annexb = 0;          // 4-byte lengths, rewritten to 4-byte start codes
  p.b_aud = 0;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = static_cast<int>(std::max<std::uint32_t>(kbps, 50));
  // A peak rate equal to the average makes ABR behave close to constant bitrate.
  p.rc.i_vbv_max_bitrate = p.rc.i_bitrate;
  // At 8000 kbps this is 800 kbit; at 100 kbps the tenth would be 10, so the floor of 20 applies.
  p.rc.i_vbv_buffer_size = vbvBufferKbit(p.rc.i_bitrate);
  // A fraction of the buffer: of 800 kbit, 720 are available to the opening key frame.
  p.rc.f_vbv_buffer_init = 0.9f;
  p.rc.i_qp_min = 10;
  p.rc.i_qp_max = 51;
  // Baseline permits neither tool and the ultrafast preset turns both off, so High has to enable
  // them again.
  if (high) {
    p.b_cabac = 1;
    p.analyse.b_transform_8x8 = 1;
  }
  x264_param_apply_profile(&p, high ? "high" : "baseline");
}

}  // namespace

X264Encoder::X264Encoder(bool high) : high_(high) {}

X264Encoder::~X264Encoder() { close(); }

int X264Encoder::setCallback(EncodedImageCallback callback) {
  callback_ = std::move(callback);
  return VideoCodecStatus::ok;
}

int X264Encoder::startEncode(const VideoEncoderSettings& settings, int numberOfCores) {
  if (settings.width < 2 || settings.height < 2 || settings.width > 8192 || settings.height > 8192)
    return VideoCodecStatus::errParameter;
  close();
  settings_ = settings;
  // Zero means unspecified: 2000 kbps here and 30 fps below.
  bitrateKbps_ = settings.startBitrateKbps ? settings.startBitrateKbps : 2000;
  framerate_ = settings.maxFramerate ? settings.maxFramerate : 30;
  // Four slices suit 1080p, eight suit 4K; more threads than that are slower.
  int wanted = settings.width * settings.height > 1920 * 1088 ? 8 : 4;
  // 3840x2160 wants 8 threads but gets 6 on 6 cores; a core count of zero or less gives 1.
  threads_ = std::clamp(std::min(wanted, numberOfCores > 0 ? numberOfCores : 1), 1, 8);
  return open() ? VideoCodecStatus::ok : VideoCodecStatus::error;
}

// On failure encoder_ is null, and encode() answers uninitialized until a later startEncode()
// succeeds.
bool X264Encoder::open() {
  x264_param_t p;
  fillParameters(p, high_, settings_, bitrateKbps_, framerate_, threads_);
  encoder_ = x264_encoder_open(&p);
  needsKeyFrame_ = true;
  return encoder_ != nullptr;
}

void X264Encoder::close() {
  if (encoder_) x264_encoder_close(encoder_);
  encoder_ = nullptr;
}

int X264Encoder::encode(const VideoFrame& frame, const std::vector<VideoFrameType>& frameTypes) {
  if (!encoder_ || !callback_) return VideoCodecStatus::uninitialized;
  I420Converter::Picture picture;
  if (!converter_.convert(frame, settings_.width, settings_.height, picture))
    return VideoCodecStatus::errParameter;
  if (std::find(frameTypes.begin(), frameTypes.end(), VideoFrameType::key) != frameTypes.end())
    needsKeyFrame_ = true;

  std::int64_t start = nowMs();
  // The picture borrows the converter's planes, so it must not be passed to x264_picture_clean(),
  // which would free them.
  x264_picture_t in;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_I420;
  in.img.i_plane = 3;
  in.img.plane[0] = const_cast<std::uint8_t*>(picture.y);
  in.img.plane[1] = const_cast<std::uint8_t*>(picture.u);
  in.img.plane[2] = const_cast<std::uint8_t*>(picture.v);
  in.img.i_stride[0] = picture.strideY;
  in.img.i_stride[1] = picture.strideU;
  in.img.i_stride[2] = picture.strideV;
  in.i_pts = pts_++;
  in.i_type = needsKeyFrame_ ? X264_TYPE_IDR : X264_TYPE_AUTO;
  // Kept so that a failed encode restores the request for the next frame.
  bool askedKey = needsKeyFrame_;
  needsKeyFrame_ = false;

  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_picture_t out;
  int size = x264_encoder_encode(encoder_, &nals, &count, &in, &out);
  if (size < 0) {
    needsKeyFrame_ = askedKey;
    return VideoCodecStatus::error;
  }
  if (size == 0) return VideoCodecStatus::ok;  // nothing out for this frame

  EncodedImage image;
  // Start codes are as long as the length fields they replace, so the output does not outgrow
  // size.
  image.data.reserve(static_cast<size_t>(size) + 16);
  for (int i = 0; i < count; ++i) {
    // Each payload begins with a 4-byte big-endian length; replace it with a start code.
    if (nals[i].i_payload < 5) continue;
    static const std::uint8_t startCode[4] = {0, 0, 0, 1};
    image.data.insert(image.data.end(), startCode, startCode + 4);
    // A payload of 104 bytes contributes its last 100 after the start code. The bytes are copied
    // because x264 reuses its buffer on the next call.
    image.data.insert(image.data.end(), nals[i].p_payload + 4, nals[i].p_payload + nals[i].i_payload);
  }
  // Taken from what x264 produced, since a key frame can also come from the interval limit without
  // a request.
  image.frameType = out.b_keyframe ? VideoFrameType::key : VideoFrameType::delta;
  image.encodedWidth = settings_.width;
  image.encodedHeight = settings_.height;
  image.timestampNs = frame.timestampNs;
  image.rotation = frame.rotation;
  image.qp = out.i_qpplus1 - 1;
  image.encodeStartMs = start;
  image.encodeFinishMs = nowMs();
  callback_(image);
  return VideoCodecStatus::ok;
}

// A bitrate of zero ignores the whole call, frame rate included; a frame rate of zero keeps the
// current one.
int X264Encoder::setBitrate(std::uint32_t bitrateKbps, std::uint32_t framerate) {
  if (bitrateKbps == 0) return VideoCodecStatus::ok;
  bool changed = bitrateKbps != bitrateKbps_ || (framerate != 0 && framerate != framerate_);
  bitrateKbps_ = bitrateKbps;
  if (framerate != 0) framerate_ = framerate;
  if (encoder_ && changed) {
    x264_param_t p;
    // Starting from the encoder's current parameters leaves the other settings untouched. The VBV
    // buffer has to follow the bitrate: going from 2000 to 4000 kbps takes it from 200 to 400
    // kbit.
    x264_encoder_parameters(encoder_, &p);
    p.rc.i_bitrate = static_cast<int>(std::max<std::uint32_t>(bitrateKbps_, 50));
    p.rc.i_vbv_max_bitrate = p.rc.i_bitrate;
    p.rc.i_vbv_buffer_size = vbvBufferKbit(p.rc.i_bitrate);
    p.i_fps_num = framerate_;
    x264_encoder_reconfig(encoder_, &p);
  }
  return VideoCodecStatus::ok;
}

// Afterwards both setCallback() and startEncode() are needed before encode() works again.
int X264Encoder::release() {
  close();
  callback_ = {};
  return VideoCodecStatus::ok;
}

std::string X264Encoder::implementationName() const {
  return high_ ? "libx264 High" : "libx264 Constrained Baseline";
}

}  // namespace vorlan::rtc

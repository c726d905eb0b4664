// An H.264 decoder for the encoder tests: libavcodec, one thread, its complaints collected.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/video_enc_params.h>
}

namespace vorlan::libav {

struct Decoded {
  int width = 0, height = 0;
  AVPixelFormat format = AV_PIX_FMT_NONE;
  std::vector<std::uint8_t> planes[3];
  AVColorSpace colorspace = AVCOL_SPC_UNSPECIFIED;
  AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
  AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
  AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
  int maxQP = -1;
};

// What libavcodec logged at information level or worse, in every decoder of the process.
class LibavLog {
 public:
  static LibavLog& shared() {
    static LibavLog log;
    return log;
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  LibavLog() { av_log_set_callback(&LibavLog::callback); }
  static void callback(void*, int level, const char* format, va_list args) {
    if (level > AV_LOG_INFO) return;
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    std::lock_guard lock(shared().mutex_);
    shared().lines_.emplace_back(line);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class Decoder {
 public:
  // lowDelay: output every picture at once whatever the stream says about reordering; off,
  // the decoder holds pictures back unless the stream lets it output them at once.
  explicit Decoder(bool lowDelay = true) {
    LibavLog::shared();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    context_ = avcodec_alloc_context3(codec);
    context_->thread_count = 1;
    if (lowDelay) context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context_->export_side_data |= AV_CODEC_EXPORT_DATA_VIDEO_ENC_PARAMS;
    ok_ = avcodec_open2(context_, codec, nullptr) == 0;
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~Decoder() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes one access unit; none when the decoder refuses it or gives no picture.
  std::optional<Decoded> decode(const std::vector<std::uint8_t>& accessUnit) {
    if (!ok_) return std::nullopt;
    std::vector<std::uint8_t> padded(accessUnit);
    padded.resize(accessUnit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet_->data = padded.data();
    packet_->size = static_cast<int>(accessUnit.size());
    if (avcodec_send_packet(context_, packet_) < 0) return std::nullopt;
    if (avcodec_receive_frame(context_, frame_) < 0) return std::nullopt;
    Decoded d;
    d.width = frame_->width;
    d.height = frame_->height;
    d.format = static_cast<AVPixelFormat>(frame_->format);
    d.colorspace = frame_->colorspace;
    d.primaries = frame_->color_primaries;
    d.transfer = frame_->color_trc;
    d.range = frame_->color_range;
    for (int p = 0; p < 3; ++p) {
      for (int y = 0; y < d.height; ++y) {
        const std::uint8_t* row = frame_->data[p] + y * frame_->linesize[p];
        d.planes[p].insert(d.planes[p].end(), row, row + d.width);
      }
    }
    if (auto* side = av_frame_get_side_data(frame_, AV_FRAME_DATA_VIDEO_ENC_PARAMS)) {
      auto* params = reinterpret_cast<AVVideoEncParams*>(side->data);
      // The base is the picture's initial quantiser; each block's own is base + delta.
      int worst = params->nb_blocks == 0 ? params->qp : -1;
      for (unsigned i = 0; i < params->nb_blocks; ++i) {
        worst = std::max(worst, params->qp + av_video_enc_params_block(params, i)->delta_qp);
      }
      d.maxQP = worst;
    }
    av_frame_unref(frame_);
    return d;
  }

 private:
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  bool ok_ = false;
};

}  // namespace vorlan::libav

/*
 * Turns a frame into three I420 planes in up to two steps: a colour conversion at the source size,
 * then a bilinear scale. Steps that are not needed are skipped, and the result is a set of
 * pointers, either into the frame or into the converter's own buffer. Such a picture is therefore
 * good only while the frame's buffer lives and until the next `convert`. `out` is written only on
 * success.
 */
#include "WebRTC/GStreamer/I420Converter.h"

#include <libyuv.h>

namespace vorlan::rtc {

bool I420Converter::convert(const VideoFrame& frame, int width, int height, Picture& out) {
  const VideoFrameBuffer* b = frame.buffer.get();
  if (!b || width < 2 || height < 2) return false;
  // Chroma is halved rounding up, so odd sizes keep their last column and row: a width of 5 gives
  // 3.
  const int cw = (width + 1) / 2;
  const int ch = (height + 1) / 2;
  if (b->format() == PixelFormat::i420 && b->width() == width && b->height() == height) {
    out = {b->data(0), b->data(1), b->data(2), b->stride(0), b->stride(1), b->stride(2)};
    return true;
  }
  // One block holds Y, then U, then V, without row padding: 1280x720 takes 921,600 + 2 * 230,400 =
  // 1,382,400 bytes.
  storage_.resize(static_cast<size_t>(width) * height + 2 * static_cast<size_t>(cw) * ch);
  std::uint8_t* y = storage_.data();
  std::uint8_t* u = y + static_cast<size_t>(width) * height;
  std::uint8_t* v = u + static_cast<size_t>(cw) * ch;

  // Convert at the source size first (into scratch when a scale follows).
  const bool scale = b->width() != width || b->height() != height;
  int sw = b->width(), sh = b->height();
  int scw = (sw + 1) / 2, sch = (sh + 1) / 2;
  // Without a scale the conversion writes straight into the final planes.
  std::uint8_t *ty = y, *tu = u, *tv = v;
  int tys = width, tcs = cw;
  if (scale) {
    scratch_.resize(static_cast<size_t>(sw) * sh + 2 * static_cast<size_t>(scw) * sch);
    ty = scratch_.data();
    tu = ty + static_cast<size_t>(sw) * sh;
    tv = tu + static_cast<size_t>(scw) * sch;
    tys = sw;
    tcs = scw;
  }
  int rc = 0;
  const std::uint8_t *sy = nullptr, *su = nullptr, *sv = nullptr;
  int ssy = 0, ssu = 0, ssv = 0;
  switch (b->format()) {
    case PixelFormat::bgra:
      // BGRA bytes in memory are libyuv's ARGB word order.
      rc = libyuv::ARGBToI420(b->data(0), b->stride(0), ty, tys, tu, tcs, tv, tcs, sw, sh);
      sy = ty, su = tu, sv = tv, ssy = tys, ssu = tcs, ssv = tcs;
      break;
    case PixelFormat::i444:
      rc = libyuv::I444ToI420(b->data(0), b->stride(0), b->data(1), b->stride(1), b->data(2), b->stride(2),
                              ty, tys, tu, tcs, tv, tcs, sw, sh);
      sy = ty, su = tu, sv = tv, ssy = tys, ssu = tcs, ssv = tcs;
      break;
    case PixelFormat::i420:
      // Only reached when the sizes differ, since a matching I420 frame returned above; the scaler
      // reads the frame's own planes, leaving scratch unused.
      sy = b->data(0), su = b->data(1), sv = b->data(2), ssy = b->stride(0), ssu = b->stride(1),
      ssv = b->stride(2);
      break;
  }
  if (rc != 0) return false;
  if (scale) {
    rc = libyuv::I420Scale(sy, ssy, su, ssu, sv, ssv, sw, sh, y, width, u, cw, v, cw, width, height,
                           libyuv::kFilterBilinear);
    if (rc != 0) return false;
    out = {y, u, v, width, cw, cw};
    return true;
  }
  out = {sy, su, sv, ssy, ssu, ssv};
  return true;
}

}  // namespace vorlan::rtc

/*
 * Paints BGRA pictures of a made-up desktop, each fully determined by its size and the frame
 * number, so a run can be repeated pixel for pixel. next() draws back to front, desktop, document,
 * then window, and advances the counter that decides what has moved. Nothing here locks, so one
 * thread should own an object.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "WebRTC/VideoFrame.h"

namespace vorlan::rtc::testing {

// Desktop-like pictures: a grey desktop, a white document with rows of text-like dashes that
// change a little every frame (typing), and a window that moves across the screen. BGRA.
class SyntheticDesktop {
 public:
  SyntheticDesktop(int width, int height) : width_(width), height_(height) {}

  std::shared_ptr<VideoFrameBuffer> next() {
    auto buffer = VideoFrameBuffer::allocate(PixelFormat::bgra, width_, height_);
    std::uint8_t* base = buffer->mutableData(0);
    int stride = buffer->stride(0);
    fill(base, stride, 0, 0, width_, height_, 0x50, 0x58, 0x60);
    // The document and its text.
    int dx = width_ / 10, dy = height_ / 10, dw = width_ * 6 / 10, dh = height_ * 8 / 10;
    fill(base, stride, dx, dy, dw, dh, 0xff, 0xff, 0xff);
    // The seed starts over for each picture, so the rows above the typed one keep their dashes
    // from frame to frame.
    std::uint32_t seed = 12345;
    int rows = dh / 18;
    int typedRow = static_cast<int>(frame_ / 4) % std::max(rows, 1);
    for (int r = 0; r < rows; ++r) {
      int x = dx + 12;
      int y = dy + 10 + r * 18;
      // The typed row grows through 2, 5, 8 and 11 words, then the next row takes over: frame 6
      // types in row 6 / 4 = 1, with 2 * 3 + 2 = 8 words.
      int words = r == typedRow ? static_cast<int>(frame_ % 4) * 3 + 2 : 14;
      for (int w = 0; w < words && x < dx + dw - 40; ++w) {
        seed = seed * 1103515245u + 12345u;
        int len = 12 + static_cast<int>((seed >> 16) % 50);
        fill(base, stride, x, y, std::min(len, dx + dw - 12 - x), 9, 0x20, 0x20, 0x20);
        x += len + 8;
      }
    }
    // A window moving diagonally, with a title bar.
    int ww = width_ / 4, wh = height_ / 4;
    // At least 1, since it is a divisor below.
    int span = std::max(width_ - ww, 1);
    int wx = static_cast<int>((frame_ * 7) % static_cast<std::uint64_t>(span));
    int wy = static_cast<int>((frame_ * 3) % static_cast<std::uint64_t>(std::max(height_ - wh, 1)));
    fill(base, stride, wx, wy, ww, wh, 0xe0, 0xc0, 0x90);
    fill(base, stride, wx, wy, ww, 20, 0x80, 0x30, 0x20);
    ++frame_;
    return buffer;
  }

  // Read after next(), this is the number of the picture just returned, counting from 1.
  std::uint64_t frameCount() const { return frame_; }

 private:
  // Does no clipping: the caller keeps the rectangle inside the buffer.
  static void fill(std::uint8_t* base, int stride, int x, int y, int w, int h, std::uint8_t b, std::uint8_t g,
                   std::uint8_t r) {
    for (int j = y; j < y + h; ++j) {
      std::uint8_t* p = base + static_cast<size_t>(j) * stride + static_cast<size_t>(x) * 4;
      for (int i = 0; i < w; ++i, p += 4) {
        p[0] = b;
        p[1] = g;
        p[2] = r;
        p[3] = 0xff;
      }
    }
  }

  int width_;
  int height_;
  std::uint64_t frame_ = 0;
};

}  // namespace vorlan::rtc::testing

/*
 * Creates picture buffers over either their own storage or the caller's memory. Both factories set
 * format and size first, because the plane count and plane dimensions are computed from them. The
 * destructor runs the release function, if there is one.
 */
#include "WebRTC/VideoFrame.h"

#include <stdexcept>

namespace vorlan::rtc {

namespace {
// Rounds up so an odd last column keeps its chroma sample: width 5 gives 3.
int chromaWidth(PixelFormat f, int width) { return f == PixelFormat::i420 ? (width + 1) / 2 : width; }
int chromaHeight(PixelFormat f, int height) { return f == PixelFormat::i420 ? (height + 1) / 2 : height; }
}  // namespace

int VideoFrameBuffer::planeWidth(int plane) const {
  if (format_ == PixelFormat::bgra || plane == 0) return width_;
  return chromaWidth(format_, width_);
}

int VideoFrameBuffer::planeHeight(int plane) const {
  if (format_ == PixelFormat::bgra || plane == 0) return height_;
  return chromaHeight(format_, height_);
}

std::shared_ptr<VideoFrameBuffer> VideoFrameBuffer::allocate(PixelFormat format, int width, int height) {
  // The upper bound also keeps the stride arithmetic within int: 16384 BGRA pixels take 65536
  // bytes a row.
  if (width < 1 || height < 1 || width > 16384 || height > 16384) return nullptr;
  std::shared_ptr<VideoFrameBuffer> b(new VideoFrameBuffer());
  b->format_ = format;
  b->width_ = width;
  b->height_ = height;
  size_t total = 0;
  std::array<size_t, 3> offsets{};
  for (int p = 0; p < b->planeCount(); ++p) {
    // Rows aligned to 32 bytes suit the SIMD converters and encoders.
    int bytesPerSample = format == PixelFormat::bgra ? 4 : 1;
    // An I420 picture 101 wide gets strides 128, 64 and 64, so readers must step by stride, not
    // width.
    int stride = (b->planeWidth(p) * bytesPerSample + 31) & ~31;
    b->strides_[p] = stride;
    offsets[p] = total;
    total += static_cast<size_t>(stride) * b->planeHeight(p);
  }
  // The trailing parentheses zero the storage, padding included.
  b->storage_.reset(new std::uint8_t[total]());
  for (int p = 0; p < b->planeCount(); ++p) b->planes_[p] = b->storage_.get() + offsets[p];
  return b;
}

std::shared_ptr<VideoFrameBuffer> VideoFrameBuffer::wrap(PixelFormat format, int width, int height,
                                                         std::array<std::uint8_t*, 3> planes,
                                                         std::array<int, 3> strides,
                                                         std::function<void()> release) {
  std::shared_ptr<VideoFrameBuffer> b(new VideoFrameBuffer());
  b->format_ = format;
  b->width_ = width;
  b->height_ = height;
  // Stored before the checks, so a rejected wrap also runs release and the caller must not free
  // the memory again.
  b->release_ = std::move(release);
  if (width < 1 || height < 1) return nullptr;  // release runs in the destructor
  for (int p = 0; p < b->planeCount(); ++p) {
    int bytesPerSample = format == PixelFormat::bgra ? 4 : 1;
    // Strides are in bytes: BGRA 10 pixels wide needs at least 40. Negative strides are refused.
    if (!planes[p] || strides[p] < b->planeWidth(p) * bytesPerSample) return nullptr;
    b->planes_[p] = planes[p];
    b->strides_[p] = strides[p];
  }
  return b;
}

VideoFrameBuffer::~VideoFrameBuffer() {
  if (release_) release_();
}

}  // namespace vorlan::rtc

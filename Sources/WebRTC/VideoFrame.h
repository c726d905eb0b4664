#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vorlan::rtc {

enum class PixelFormat {
  bgra,  // one plane, 4 bytes per pixel, B G R A in memory
  i420,  // three planes: Y full size, U and V at half width and height (rounded up)
  i444,  // three planes, all full size
};

enum class VideoRotation : int { r0 = 0, r90 = 90, r180 = 180, r270 = 270 };

// An immutable picture shared between the capturer and the encoders. Either owns its
// storage (allocate) or wraps memory with a release function called once when the last
// reference goes (wrap). Readers on any thread; a writer fills it before sharing it.
class VideoFrameBuffer {
 public:
  static std::shared_ptr<VideoFrameBuffer> allocate(PixelFormat format, int width, int height);
  static std::shared_ptr<VideoFrameBuffer> wrap(PixelFormat format, int width, int height,
                                                std::array<std::uint8_t*, 3> planes,
                                                std::array<int, 3> strides, std::function<void()> release);
  ~VideoFrameBuffer();
  VideoFrameBuffer(const VideoFrameBuffer&) = delete;
  VideoFrameBuffer& operator=(const VideoFrameBuffer&) = delete;

  PixelFormat format() const { return format_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int planeCount() const { return format_ == PixelFormat::bgra ? 1 : 3; }
  const std::uint8_t* data(int plane) const { return planes_[plane]; }
  std::uint8_t* mutableData(int plane) { return planes_[plane]; }
  int stride(int plane) const { return strides_[plane]; }
  int planeWidth(int plane) const;   // in samples (pixels for BGRA)
  int planeHeight(int plane) const;  // in rows

 private:
  VideoFrameBuffer() = default;
  PixelFormat format_ = PixelFormat::bgra;
  int width_ = 0;
  int height_ = 0;
  std::array<std::uint8_t*, 3> planes_{};
  std::array<int, 3> strides_{};
  std::unique_ptr<std::uint8_t[]> storage_;
  std::function<void()> release_;
};

// A rectangle of a picture's pixels.
struct VideoRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const VideoRect&) const = default;
};

struct VideoFrame {
  std::shared_ptr<const VideoFrameBuffer> buffer;
  VideoRotation rotation = VideoRotation::r0;
  std::int64_t timestampNs = 0;  // capture (presentation) time, monotonic nanoseconds
  // What changed: `changeSerial` numbers a source's frames one after another (0: not
  // numbered) and `changedRects` lists the pixels that differ from the source's frame
  // changeSerial - 1. A consumer that did not see that frame, or gets no list, takes the
  // whole picture as changed.
  std::uint64_t changeSerial = 0;
  std::optional<std::vector<VideoRect>> changedRects = std::nullopt;

  int width() const { return buffer ? buffer->width() : 0; }
  int height() const { return buffer ? buffer->height() : 0; }
};

}  // namespace vorlan::rtc

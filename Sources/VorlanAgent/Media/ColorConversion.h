#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vorlan {

// BGRA (8 bits per channel, full range) to planar 4:4:4 YCbCr in BT.709 video range, the
// form the full-chroma encoder takes. A picture is cut into horizontal bands converted in
// parallel: band 0 on the calling thread, the others on worker threads that this object
// owns and joins when destroyed. One conversion at a time (not thread-safe); cannot fail.
class ColorConversion {
 public:
  struct Planes {
    std::uint8_t* y;
    int yStride;
    std::uint8_t* u;
    int uStride;
    std::uint8_t* v;
    int vStride;
  };

  explicit ColorConversion(int bands = 1);
  ~ColorConversion();
  ColorConversion(const ColorConversion&) = delete;
  ColorConversion& operator=(const ColorConversion&) = delete;

  int bands() const { return static_cast<int>(workers_.size()) + 1; }

  void bgraToI444(const std::uint8_t* bgra, int bgraStride, int width, int height, const Planes& out);

  // A part of a picture, in pixels.
  struct Area {
    int x = 0, y = 0, width = 0, height = 0;
  };
  // Converts only `areas` (each clipped to the width × height picture) and leaves the other
  // pixels of `out` as they are: the same values a whole-picture conversion gives there.
  // Returns the pixels converted.
  std::int64_t bgraToI444(const std::uint8_t* bgra, int bgraStride, int width, int height,
                          const std::vector<Area>& areas, const Planes& out);

  // The single-threaded kernel the bands run.
  static void bgraToI444Rows(const std::uint8_t* bgra, int bgraStride, int width, int rows,
                             const Planes& out);

  // Bands worth using for a picture of this many pixels.
  static int bandsFor(std::int64_t pixels);

 private:
  void work(int band);

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::function<void(int band)> task_;
  std::uint64_t generation_ = 0;
  int remaining_ = 0;
  bool stopping_ = false;
};

}  // namespace vorlan

/*
 * Converts BGRA pictures to three full-size planes, sharing the rows among the caller and a set of
 * long-lived worker threads. A whole-picture call publishes a task under the mutex, raises the
 * generation to wake the workers, converts band 0 itself and waits until every worker has reported
 * back. The area overload clips each area and sends it through the same path or straight to the
 * row kernel, depending on its size. The single task slot and counter are why conversions must not
 * overlap.
 */
#include "VorlanAgent/Media/ColorConversion.h"

#include <algorithm>

namespace vorlan {

namespace {

// BT.709 luma and colour-difference weights for 8-bit video range (Y 16–235, Cb and Cr
// 16–240) in 15-bit fixed point. Each chroma row sums to zero so grey stays exactly at 128,
// and the offsets carry the rounding half, so no result needs clamping.
constexpr int kShift = 15;
// The luma weights sum to 28142, so white gives (28142 × 255 + kYOffset) >> 15 = 235 and black
// gives 16.
constexpr int kYR = 5983, kYG = 20127, kYB = 2032;
// Blue's weight equals the other two combined, so pure blue reaches 240 and pure yellow 16, the
// two ends of the range.
constexpr int kUR = -3298, kUG = -11094, kUB = 14392;
constexpr int kVR = 14392, kVG = -13073, kVB = -1319;
constexpr int kYOffset = (16 << kShift) + (1 << (kShift - 1));
constexpr int kCOffset = (128 << kShift) + (1 << (kShift - 1));

// Not under ThreadSanitizer: the clones' resolver runs while the program is being loaded, before
// the sanitizer's runtime is there to receive its instrumented calls.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define VORLAN_ROW_CLONES __attribute__((target_clones("avx2", "default"), optimize("tree-vectorize")))
#else
#define VORLAN_ROW_CLONES
#endif

// __restrict promises that the source and the planes do not overlap, which lets the loop be
// vectorised. The fourth byte of each pixel is not read.
VORLAN_ROW_CLONES
void convertRow(const std::uint8_t* __restrict src, int width, std::uint8_t* __restrict y,
                std::uint8_t* __restrict u, std::uint8_t* __restrict v) {
  for (int x = 0; x < width; ++x) {
    int b = src[4 * x];
    int g = src[4 * x + 1];
    int r = src[4 * x + 2];
    y[x] = static_cast<std::uint8_t>((kYR * r + kYG * g + kYB * b + kYOffset) >> kShift);
    u[x] = static_cast<std::uint8_t>((kUR * r + kUG * g + kUB * b + kCOffset) >> kShift);
    v[x] = static_cast<std::uint8_t>((kVR * r + kVG * g + kVB * b + kCOffset) >> kShift);
  }
}

}  // namespace

// Band 0 belongs to the caller, so workers are numbered from 1, and a count of 1 or less starts no
// thread. The threads start in the body, once all members are initialised, because work() uses the
// mutex at once.
ColorConversion::ColorConversion(int bands) {
  for (int band = 1; band < std::max(bands, 1); ++band) {
    workers_.emplace_back([this, band] { work(band); });
  }
}

ColorConversion::~ColorConversion() {
  {
    // Set under the lock so that a worker cannot test the flag, miss the notification and then
    // sleep forever, which would hang the joins below.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

int ColorConversion::bandsFor(std::int64_t pixels) {
  // A band below about a megapixel costs more in hand-over than it saves.
  if (pixels >= 4'000'000) return 4;
  // 1920 × 1080 is 2,073,600 pixels and gets 2 bands; 3840 × 2160 is 8,294,400 and gets 4.
  if (pixels >= 1'000'000) return 2;
  return 1;
}

void ColorConversion::bgraToI444Rows(const std::uint8_t* bgra, int bgraStride, int width, int rows,
                                     const Planes& out) {
  for (int row = 0; row < rows; ++row) {
    convertRow(bgra + static_cast<std::ptrdiff_t>(row) * bgraStride, width,
               out.y + static_cast<std::ptrdiff_t>(row) * out.yStride,
               out.u + static_cast<std::ptrdiff_t>(row) * out.uStride,
               out.v + static_cast<std::ptrdiff_t>(row) * out.vStride);
  }
}

void ColorConversion::bgraToI444(const std::uint8_t* bgra, int bgraStride, int width, int height,
                                 const Planes& out) {
  // Never more bands than rows. A height of zero or less ends up with one band, whose row loop
  // does nothing.
  int count = std::min(bands(), std::max(height, 1));
  if (count <= 1) {
    bgraToI444Rows(bgra, bgraStride, width, height, out);
    return;
  }
  auto runBand = [&, count](int band) {
    // Each band ends where the next begins, so no row is lost or done twice: 10 rows in 4 bands
    // split at 0, 2, 5, 7 and 10. The product is taken in 64 bits to avoid overflow.
    int first = static_cast<int>(static_cast<std::int64_t>(height) * band / count);
    int last = static_cast<int>(static_cast<std::int64_t>(height) * (band + 1) / count);
    auto at = [](auto* base, int stride, int row) {
      return base + static_cast<std::ptrdiff_t>(row) * stride;
    };
    Planes part{at(out.y, out.yStride, first), out.yStride, at(out.u, out.uStride, first), out.uStride,
                at(out.v, out.vStride, first), out.vStride};
    bgraToI444Rows(at(bgra, bgraStride, first), bgraStride, width, last - first, part);
  };
  {
    std::lock_guard lock(mutex_);
    // Holding runBand by reference is sound only because this function does not return before all
    // workers have finished.
    task_ = [&runBand, count](int band) {
      if (band < count) runBand(band);
    };
    // Counts all workers, not just the bands in use: those with band >= count wake too, do nothing
    // and still count down.
    remaining_ = static_cast<int>(workers_.size());
    ++generation_;
  }
  wake_.notify_all();
  runBand(0);
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return remaining_ == 0; });
  // The task refers to locals of this call, so it must not outlive it.
  task_ = nullptr;
}

std::int64_t ColorConversion::bgraToI444(const std::uint8_t* bgra, int bgraStride, int width, int height,
                                         const std::vector<Area>& areas, const Planes& out) {
  std::int64_t converted = 0;
  for (const Area& a : areas) {
    const int left = std::max(a.x, 0), top = std::max(a.y, 0);
    const int right = std::min(a.x + a.width, width), bottom = std::min(a.y + a.height, height);
    if (right <= left || bottom <= top) continue;
    auto at = [](auto* base, int stride, int row, int column, int bytesPerPixel) {
      return base + static_cast<std::ptrdiff_t>(row) * stride +
             static_cast<std::ptrdiff_t>(column) * bytesPerPixel;
    };
    const Planes part{at(out.y, out.yStride, top, left, 1), out.yStride,
                      at(out.u, out.uStride, top, left, 1), out.uStride,
                      at(out.v, out.vStride, top, left, 1), out.vStride};
    const std::uint8_t* source = at(bgra, bgraStride, top, left, 4);
    const std::int64_t pixels = static_cast<std::int64_t>(right - left) * (bottom - top);
    // Large areas take the bands; small ones are cheaper on this thread alone.
    if (bandsFor(pixels) > 1)
      bgraToI444(source, bgraStride, right - left, bottom - top, part);
    else
      bgraToI444Rows(source, bgraStride, right - left, bottom - top, part);
    // Pixels shared by overlapping areas are converted and counted once for each area.
    converted += pixels;
  }
  return converted;
}

void ColorConversion::work(int band) {
  std::uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    // Comparing generations covers spurious wake-ups and also a worker that first gets here after
    // a task was posted: it sees 1 against its 0 and runs the task without needing the
    // notification.
    wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    // Copied under the lock and run without it, so that the bands really run in parallel.
    auto task = task_;
    lock.unlock();
    task(band);
    lock.lock();
    if (--remaining_ == 0) done_.notify_one();
  }
}

}  // namespace vorlan

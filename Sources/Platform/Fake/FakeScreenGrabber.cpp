/*
 * Emulates a screen as an array of 32-bit pixels with a list of damaged rectangles. A test paints,
 * the code under test takes the damage and grabs those areas into a buffer from allocateBuffer,
 * and the counters show how much was copied. One mutex guards the screen's state, so the two sides
 * may run on different threads; the methods lock it themselves, so none may call another locking
 * method while holding it.
 */
#include "Platform/Fake/FakeScreenGrabber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <utility>

namespace vorlan::platform {

namespace {
// Pixels that end exactly where an unmapped page begins, as a shared-memory screen copy does,
// so a reader that runs past the end crashes in tests instead of reading stray memory.
class MemoryBuffer final : public GrabBuffer {
 public:
  MemoryBuffer(int w, int h) : w_(w), h_(h) {
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    const size_t bytes = size_t(w) * size_t(h) * 4;
    // Rounds up to whole pages. With 4096-byte pages a 10 × 10 image needs 400 bytes, so used is
    // 4096, mapped_ is 8192 with the guard page, and pixels_ starts 3696 bytes in, ending exactly
    // at the guard.
    const size_t used = (bytes + page - 1) / page * page;
    mapped_ = used + page;
    base_ = static_cast<std::uint8_t*>(
        ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base_ == MAP_FAILED) throw std::bad_alloc();
    ::mprotect(base_ + used, page, PROT_NONE);
    pixels_ = base_ + (used - bytes);
  }
  ~MemoryBuffer() override { ::munmap(base_, mapped_); }
  MemoryBuffer(const MemoryBuffer&) = delete;
  MemoryBuffer& operator=(const MemoryBuffer&) = delete;
  std::uint8_t* data() override { return pixels_; }
  int stride() const override { return w_ * 4; }
  int width() const override { return w_; }
  int height() const override { return h_; }

 private:
  int w_, h_;
  std::uint8_t* base_ = nullptr;
  std::uint8_t* pixels_ = nullptr;
  size_t mapped_ = 0;
};
}  // namespace

FakeScreenGrabber::FakeScreenGrabber(int width, int height, std::uint32_t fill)
    : width_(width), height_(height), pixels_(size_t(width) * size_t(height), fill) {}

PixelRect FakeScreenGrabber::screenBounds() {
  std::lock_guard lock(mutex_);
  return {0, 0, width_, height_};
}

std::unique_ptr<GrabBuffer> FakeScreenGrabber::allocateBuffer(int width, int height) {
  // Refusing these sizes here keeps zero and negative values out of MemoryBuffer's size_t
  // arithmetic.
  if (width < 1 || height < 1) return nullptr;
  return std::make_unique<MemoryBuffer>(width, height);
}

bool FakeScreenGrabber::grab(GrabBuffer& into, const PixelRect& area, int intoX, int intoY) {
  std::lock_guard lock(mutex_);
  // Counts failed attempts too, while grabbedPixels_ grows only after a successful copy.
  ++grabCalls_;
  if (area.empty() || area.x < 0 || area.y < 0 || area.right() > width_ || area.bottom() > height_)
    return false;
  if (intoX < 0 || intoY < 0 || intoX + area.width > into.width() || intoY + area.height > into.height())
    return false;
  // Rows are copied one at a time because the screen and the buffer can differ in width; the
  // buffer offset is in bytes, the screen offset in pixels.
  for (int row = 0; row < area.height; ++row)
    std::memcpy(into.data() + size_t(intoY + row) * into.stride() + size_t(intoX) * 4,
                pixels_.data() + size_t(area.y + row) * width_ + area.x, size_t(area.width) * 4);
  grabbedPixels_ += std::uint64_t(area.area());
  return true;
}

std::vector<PixelRect> FakeScreenGrabber::takeDamage() {
  std::lock_guard lock(mutex_);
  if (first_) {
    first_ = false;
    // The whole-screen rectangle already covers whatever was painted before the first call.
    damage_.clear();
    return {{0, 0, width_, height_}};
  }
  return std::exchange(damage_, {});
}

std::optional<std::pair<int, int>> FakeScreenGrabber::pointerPosition() {
  std::lock_guard lock(mutex_);
  return pointer_;
}

std::shared_ptr<const CursorImage> FakeScreenGrabber::cursorImage() {
  std::lock_guard lock(mutex_);
  return cursor_;
}

std::vector<WindowInfo> FakeScreenGrabber::windows() {
  std::lock_guard lock(mutex_);
  ++windowQueries_;
  return windows_;
}

ScreenPowerState FakeScreenGrabber::powerState() {
  std::lock_guard lock(mutex_);
  return power_;
}

void FakeScreenGrabber::paintSilently(const PixelRect& rect, std::uint32_t argb) {
  std::lock_guard lock(mutex_);
  // Clipping to the screen keeps the indexes below inside pixels_.
  PixelRect r = rect.intersected({0, 0, width_, height_});
  for (int y = r.y; y < r.bottom(); ++y)
    for (int x = r.x; x < r.right(); ++x) pixels_[size_t(y) * width_ + x] = argb;
}

void FakeScreenGrabber::paint(const PixelRect& rect, std::uint32_t argb) {
  // Runs before the lock because paintSilently takes the same non-recursive mutex. Pixels change
  // before the damage is queued, so whoever takes that damage finds the new pixels when grabbing.
  paintSilently(rect, argb);
  std::lock_guard lock(mutex_);
  PixelRect r = rect.intersected({0, 0, width_, height_});
  if (!r.empty()) damage_.push_back(r);
}

std::uint32_t FakeScreenGrabber::pixel(int x, int y) const {
  std::lock_guard lock(mutex_);
  return pixels_[size_t(y) * width_ + x];
}

void FakeScreenGrabber::setPointer(std::optional<std::pair<int, int>> position) {
  std::lock_guard lock(mutex_);
  pointer_ = position;
}

void FakeScreenGrabber::setCursor(std::shared_ptr<const CursorImage> image) {
  std::lock_guard lock(mutex_);
  cursor_ = std::move(image);
}

void FakeScreenGrabber::setWindows(std::vector<WindowInfo> windows) {
  std::lock_guard lock(mutex_);
  windows_ = std::move(windows);
}

void FakeScreenGrabber::setPowerState(ScreenPowerState state) {
  std::lock_guard lock(mutex_);
  power_ = state;
}

void FakeScreenGrabber::resize(int width, int height) {
  std::lock_guard lock(mutex_);
  // Keeps the overlapping top-left part and fills any added area with opaque black; no damage is
  // queued for the change.
  std::vector<std::uint32_t> next(size_t(width) * size_t(height), 0xff000000);
  for (int y = 0; y < std::min(height, height_); ++y)
    for (int x = 0; x < std::min(width, width_); ++x)
      next[size_t(y) * width + x] = pixels_[size_t(y) * width_ + x];
  pixels_.swap(next);
  width_ = width, height_ = height;
}

std::uint64_t FakeScreenGrabber::grabbedPixels() const {
  std::lock_guard lock(mutex_);
  return grabbedPixels_;
}

int FakeScreenGrabber::grabCalls() const {
  std::lock_guard lock(mutex_);
  return grabCalls_;
}

int FakeScreenGrabber::windowQueries() const {
  std::lock_guard lock(mutex_);
  return windowQueries_;
}

}  // namespace vorlan::platform

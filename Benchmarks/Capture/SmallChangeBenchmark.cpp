// bench_small_change: what one frame of a small change costs the full-chroma encoder at
// 1920x1080 (conversion and libx264, all threads' CPU), for a text cursor (9x18) and a status
// dot (18x18) changing on a still desktop: each frame whole, and each frame naming what changed
// since the one before it; and a frame that names no change at all, which is what x264 costs
// for a picture of skipped macroblocks (copying the input, predicting each macroblock from
// the reference, interpolating the new reference). Small changes the encoder writes itself
// (raw macroblocks over x264's last picture) cost bytes instead: the table gives the frames
// that went out and their mean size. Prints a table; asserts nothing.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "VorlanAgent/Media/FullChromaH264Encoder.h"

namespace {

using namespace vorlan;
using Clock = std::chrono::steady_clock;

double processCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A still desktop: text-like strokes on a light page.
std::shared_ptr<rtc::VideoFrameBuffer> desktop(int width, int height) {
  auto b = rtc::VideoFrameBuffer::allocate(rtc::PixelFormat::bgra, width, height);
  std::mt19937 random(5);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::uint8_t* px = b->mutableData(0) + y * b->stride(0) + 4 * x;
      const bool ink = (y % 14) > 3 && (y % 14) < 11 && (x % 8) < 6 && ((random() & 3) == 0);
      const std::uint8_t v = ink ? 30 : 245;
      px[0] = v, px[1] = v, px[2] = std::uint8_t(ink ? 30 : 240), px[3] = 255;
    }
  return b;
}

struct Row {
  const char* what;
  double cpuMs, wallMs;
  int sent;
  double bytes;
};

Row run(const char* what, const rtc::VideoRect& area, bool named, int frames) {
  const int width = 1920, height = 1080;
  FullChromaH264Encoder encoder;
  int sent = 0;
  std::size_t bytes = 0;
  bool counting = false;
  encoder.setCallback([&](const rtc::EncodedImage& image) {
    if (counting) ++sent, bytes += image.data.size();
    return true;
  });
  rtc::VideoEncoderSettings s;
  s.codec = {"H264", {{"profile-level-id", "f4001f"}}};
  s.width = width;
  s.height = height;
  s.startBitrateKbps = 8000;
  s.maxFramerate = 30;
  encoder.startEncode(s, 4);
  auto base = desktop(width, height);
  std::vector<std::shared_ptr<rtc::VideoFrameBuffer>> pictures;
  for (int i = 0; i < 2; ++i) {
    auto p = rtc::VideoFrameBuffer::allocate(rtc::PixelFormat::bgra, width, height);
    std::copy_n(base->data(0), std::size_t(base->stride(0)) * height, p->mutableData(0));
    if (i == 1)
      for (int y = area.y; y < area.y + area.height; ++y)
        for (int x = area.x; x < area.x + area.width; ++x) {
          std::uint8_t* px = p->mutableData(0) + y * p->stride(0) + 4 * x;
          px[0] = 200, px[1] = 120, px[2] = 20;
        }
    pictures.push_back(p);
  }
  auto encode = [&](int i) {
    rtc::VideoFrame f{pictures[std::size_t(i % 2)], rtc::VideoRotation::r0, std::int64_t(i) * 500'000'000};
    f.changeSerial = std::uint64_t(i + 1);
    if (named && i > 0)
      f.changedRects = area.width > 0 ? std::vector<rtc::VideoRect>{area} : std::vector<rtc::VideoRect>{};
    encoder.encode(f, {rtc::VideoFrameType::delta});
  };
  encode(0);  // the key frame is not counted
  counting = true;
  const double cpu0 = processCpuSeconds();
  const auto t0 = Clock::now();
  for (int i = 1; i <= frames; ++i) encode(i);
  const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const double cpu = (processCpuSeconds() - cpu0) * 1000;
  encoder.release();
  return {what, cpu / frames, wall / frames, sent, sent ? double(bytes) / sent : 0.0};
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  const rtc::VideoRect cursor{960, 540, 9, 18}, dot{1300, 30, 18, 18}, nothing{0, 0, 0, 0};
  // "named": only the frames that name their change (for a profiler).
  const bool namedOnly = argc > 2 && std::string(argv[2]) == "named";
  std::vector<Row> rows;
  if (!namedOnly) rows.push_back(run("cursor, whole frames", cursor, false, frames));
  rows.push_back(run("cursor, changed area named", cursor, true, frames));
  if (!namedOnly) rows.push_back(run("status dot, whole frames", dot, false, frames));
  rows.push_back(run("status dot, changed area named", dot, true, frames));
  rows.push_back(run("nothing changed, named", nothing, true, frames));
  std::printf("1920x1080 4:4:4, %d frames each, per frame (CPU: all threads of this process)\n", frames);
  std::printf("%-34s %10s %10s %8s %10s\n", "", "CPU ms", "wall ms", "sent", "bytes");
  for (const Row& r : rows)
    std::printf("%-34s %10.2f %10.2f %8d %10.0f\n", r.what, r.cpuMs, r.wallMs, r.sent, r.bytes);
  return 0;
}

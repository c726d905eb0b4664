// Conversion and encoding figures of the full-chroma path on desktop-like content, at
// 1920x1080 and 3840x2160: BGRA to 4:4:4 conversion, libx264 per frame in 4:4:4 and 4:2:0,
// and the frame rate sustained when conversion and encoding run one after the other or
// overlapped on two threads. Prints tables; asserts nothing.
#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <libyuv/convert_from_argb.h>

#include "VorlanAgent/Media/ColorConversion.h"
#include "VorlanAgent/Media/FullChromaH264Encoder.h"

extern "C" {
#include <x264.h>
}

namespace {

using vorlan::ColorConversion;
using vorlan::FullChromaH264Encoder;
using Buffer = std::shared_ptr<vorlan::rtc::VideoFrameBuffer>;
using vorlan::rtc::PixelFormat;

// Milliseconds on the steady clock. Its zero point is arbitrary, so just the difference of two
// readings means anything.
double wallMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// CPU time of the whole process, summed over its threads, so the encoder's workers and the
// conversion bands count too and the figure can grow faster than wallMs().
double cpuMs() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Elapsed milliseconds of one measured stretch; cpu divided by wall is the average number of cores
// kept busy, for example 30 / 20 = 1.5.
struct Span {
  double wall, cpu;
};

// Runs f once between two readings of both clocks. What f returns is dropped, so callers collect
// results through captured references.
template <typename F>
Span timed(F&& f) {
  double w = wallMs(), c = cpuMs();
  f();
  return {wallMs() - w, cpuMs() - c};
}

// A desktop: a dark wallpaper, an editor window of text that scrolls a few lines a frame,
// a terminal with a line typed per frame, a coloured chart and a window that moves.
class Desktop {
 public:
  Desktop(int width, int height) : width_(width), height_(height) {
    // The fixed seed gives the same glyphs in each run, which keeps figures comparable from one
    // run to the next.
    std::mt19937 random(42);
    glyphs_.resize(1 << 14);
    for (auto& g : glyphs_) g = static_cast<std::uint8_t>(random());
  }

  // The picture depends on index alone and nothing is carried over from an earlier call, so the
  // same index gives the same pixels. The parts are painted back to front: the moving window comes
  // last and covers what lies under it.
  Buffer frame(int index) const {
    auto buffer = vorlan::rtc::VideoFrameBuffer::allocate(PixelFormat::bgra, width_, height_);
    for (int y = 0; y < height_; ++y) {
      std::uint8_t* row = buffer->mutableData(0) + y * buffer->stride(0);
      // The wallpaper is a slow gradient: red goes from 40 at the top to 69 at the bottom, green
      // from 48 at the left to 67 at the right, and blue stays at 60.
      for (int x = 0; x < width_; ++x) put(row + 4 * x, 40 + y * 30 / height_, 48 + x * 20 / width_, 60);
    }
    // text() divides by this scale, so the width must be at least 1920.
    int s = width_ / 1920;  // 1 at 1080p, 2 at 4K
    // The scroll is in screen rows and text() divides it by s, so the page moves 3 unscaled rows
    // per frame at either size; a line is 14 rows high and takes between 4 and 5 frames to pass.
    text(*buffer, rect(0.02, 0.05, 0.55, 0.85), index * 3 * s, {250, 250, 250}, {30, 30, 30}, s);
    text(*buffer, rect(0.60, 0.05, 0.38, 0.40), 0, {20, 20, 24}, {120, 230, 120}, s, index);
    chart(*buffer, rect(0.60, 0.50, 0.38, 0.40), index);
    // The window starts at a tenth of the width and moves right by 0.5% of it per frame (9.6
    // pixels at 1920), jumping back after 60 frames.
    int left = static_cast<int>((0.10 + 0.3 * ((index % 60) / 60.0)) * width_);
    fill(*buffer, left, height_ / 3, width_ / 6, height_ / 6, {200, 120, 40});
    return buffer;
  }

 private:
  struct Rgb {
    int r, g, b;
  };
  struct Rect {
    int x, y, w, h;
  };
  // Turns fractions of the picture into pixels, truncating, so 0.38 of 1920 is 729.
  Rect rect(double x, double y, double w, double h) const {
    return {static_cast<int>(x * width_), static_cast<int>(y * height_), static_cast<int>(w * width_),
            static_cast<int>(h * height_)};
  }
  // Writes one pixel in BGRA byte order, opaque. Components must lie in 0 to 255, since the casts
  // keep just the low eight bits.
  static void put(std::uint8_t* px, int r, int g, int b) {
    px[0] = static_cast<std::uint8_t>(b), px[1] = static_cast<std::uint8_t>(g),
    px[2] = static_cast<std::uint8_t>(r), px[3] = 255;
  }
  // Clips at the right and bottom edges but not at the left and top, so left and top must not be
  // negative. A width or height of zero or less paints nothing.
  void fill(vorlan::rtc::VideoFrameBuffer& b, int left, int top, int w, int h, Rgb c) const {
    for (int y = top; y < std::min(top + h, height_); ++y)
      for (int x = left; x < std::min(left + w, width_); ++x)
        put(b.mutableData(0) + y * b.stride(0) + 4 * x, c.r, c.g, c.b);
  }
  // Lines of 7x12 glyph cells (scaled by s); `typed` limits the last line's length.
  void text(vorlan::rtc::VideoFrameBuffer& b, Rect r, int scroll, Rgb paper, Rgb ink, int s,
            int typed = -1) const {
    // Unlike fill(), this loop does not clip: the rectangle must lie inside the picture.
    for (int y = r.y; y < r.y + r.h; ++y) {
      int v = (y - r.y + scroll) / s;
      int line = v / 14, inLine = v % 14;
      for (int x = r.x; x < r.x + r.w; ++x) {
        int u = (x - r.x) / s;
        int cell = u / 8, inCell = u % 8;
        bool visible = typed < 0 || line * 90 + cell < typed * 3 + 40;
        // The glyph is picked by its place in the text, not on the screen, so a letter keeps its
        // shape while it scrolls and the encoder sees true motion instead of new noise.
        std::uint8_t glyph = glyphs_[(line * 211 + cell * 7) % glyphs_.size()];
        // Ink falls in rows 2 to 11 and columns 0 to 5 of a 14 by 8 cell, and each ninth cell is
        // blank like a space between words. The eight glyph bits repeat across the cell: row 4,
        // column 3 reads bit (12 + 3) % 8 = 7.
        bool on = visible && inLine >= 2 && inLine < 12 && inCell < 6 && cell % 9 != 8 &&
                  ((glyph >> ((inLine * 3 + inCell) % 8)) & 1);
        // One line in six is red, which puts fine detail into the chroma planes, where 4:4:4 and
        // 4:2:0 differ.
        Rgb c = on ? (line % 6 == 2 ? Rgb{200, 40, 40} : ink) : paper;
        put(b.mutableData(0) + y * b.stride(0) + 4 * x, c.r, c.g, c.b);
      }
    }
  }
  void chart(vorlan::rtc::VideoFrameBuffer& b, Rect r, int index) const {
    fill(b, r.x, r.y, r.w, r.h, {245, 245, 245});
    int bars = 24;
    for (int i = 0; i < bars; ++i) {
      // Bars stand between 0.2 and 0.9 of the chart's height; index shifts the phase of the sine,
      // so they rise and fall from frame to frame. Bar 0 of frame 0 has sine 0 and stands at 0.55.
      int h = static_cast<int>(r.h * (0.2 + 0.7 * (0.5 + 0.5 * std::sin(i * 0.7 + index * 0.1))));
      Rgb c = i % 3 == 0 ? Rgb{40, 90, 200} : i % 3 == 1 ? Rgb{220, 120, 30} : Rgb{60, 170, 80};
      // Multiplying by r.w before dividing spreads the rounding remainder over the bars. With r.w
      // = 729, bars start about 30 pixels apart and are 26 wide, leaving a gap of 4.
      fill(b, r.x + i * r.w / bars + 2, r.y + r.h - h, r.w / bars - 4, h, c);
    }
  }

  int width_, height_;
  std::vector<std::uint8_t> glyphs_;
};

// The same pictures in three formats, matched by index, made ahead of time so that neither drawing
// nor preparing the encoder's input falls inside a measurement.
struct Frames {
  int width, height;
  std::vector<Buffer> bgra;
  std::vector<Buffer> i444;
  std::vector<Buffer> i420;
};

// The runs take pictures by index modulo count, so after the last one the content jumps back to
// the first: with 12 pictures, one frame in twelve is a larger change than a plain scroll step.
Frames makeFrames(int width, int height, int count) {
  Frames f{width, height, {}, {}, {}};
  Desktop desktop(width, height);
  for (int i = 0; i < count; ++i) {
    auto b = desktop.frame(i);
    auto y444 = vorlan::rtc::VideoFrameBuffer::allocate(PixelFormat::i444, width, height);
    ColorConversion::bgraToI444Rows(b->data(0), b->stride(0), width, height,
                                    {y444->mutableData(0), y444->stride(0), y444->mutableData(1),
                                     y444->stride(1), y444->mutableData(2), y444->stride(2)});
    auto y420 = vorlan::rtc::VideoFrameBuffer::allocate(PixelFormat::i420, width, height);
    // libyuv names ARGB by the 32-bit word; in little-endian memory the bytes run B, G, R, A,
    // which is the order put() writes.
    libyuv::ARGBToI420(b->data(0), b->stride(0), y420->mutableData(0), y420->stride(0), y420->mutableData(1),
                       y420->stride(1), y420->mutableData(2), y420->stride(2), width, height);
    f.bgra.push_back(b);
    f.i444.push_back(y444);
    f.i420.push_back(y420);
  }
  return f;
}

// Sorts its own copy, leaving the caller's order alone. The list must not be empty; with an even
// count the upper of the two middle values is taken, the 21st of 40.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Median milliseconds of one call over `rounds` calls.
template <typename F>
double medianMs(int rounds, F&& f) {
  // f receives the round number so that it can move through the source pictures; the median keeps
  // a few slow calls, such as the first, from shifting the result.
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) times.push_back(timed([&] { f(i); }).wall);
  return median(times);
}

// Averages over the frames submitted, not over those put out: 10 images of 50 kB from 20 submitted
// frames give 25 kB in bytes and 0.5 in sentShare.
struct EncodeFigures {
  double wallMsPerFrame;
  double cpuMsPerFrame;
  std::size_t bytes;
  double sentShare =
      1.0;  // of the frames submitted, those the encoder put out (the rest gave way to the rate)
};

// The full-chroma encoder as the WebRTC layer drives it; `input` picks BGRA (conversion
// inside) or 4:4:4 (passed through).
EncodeFigures runFullChroma(const Frames& f, const std::vector<Buffer>& input, int frames, std::uint32_t kbps,
                            std::uint32_t fps) {
  FullChromaH264Encoder encoder;
  std::size_t bytes = 0;
  int sent = 0;
  encoder.setCallback([&](const vorlan::rtc::EncodedImage& image) {
    bytes += image.data.size();
    ++sent;
    return true;
  });
  vorlan::rtc::VideoEncoderSettings s;
  s.width = f.width;
  s.height = f.height;
  s.startBitrateKbps = kbps;
  s.maxFramerate = fps;
  encoder.startEncode(s, 8);
  // Timestamps are in nanoseconds and the step is rounded down before multiplying: at 60 fps
  // frames lie 16,666,666 apart.
  auto warm = [&](int i) {
    encoder.encode({input[i % input.size()], vorlan::rtc::VideoRotation::r0, i * (1'000'000'000LL / fps)},
                   {});
  };
  // Five frames go in unmeasured, so start-up and the first picture, which has no reference, stay
  // out of the averages. The measured loop goes on from 5, keeping timestamps and pictures in
  // sequence.
  for (int i = 0; i < 5; ++i) warm(i);
  bytes = 0;
  sent = 0;
  Span span = timed([&] {
    for (int i = 5; i < frames + 5; ++i) warm(i);
  });
  encoder.release();
  return {span.wall / frames, span.cpu / frames, bytes / frames, static_cast<double>(sent) / frames};
}

// libx264 in 4:2:0 with the same real-time settings, for comparison.
EncodeFigures runX264I420(const Frames& f, int frames, std::uint32_t kbps, std::uint32_t fps) {
  x264_param_t p;
  x264_param_default_preset(&p, "ultrafast", "zerolatency");
  p.i_width = f.width;
  p.i_height = f.height;
  p.i_csp = X264_CSP_I420;
  p.i_threads = static_cast<std::int64_t>(f.width) * f.height > 1920 * 1088 ? 8 : 4;
  p.b_sliced_threads = 1;
  p.i_fps_num = fps;
  p.i_fps_den = 1;
  // Together with scene-cut detection turned off below, this keeps key frames out of the measured
  // part of a default run: 7200 frames are two minutes at 60 fps, and the opening key frame falls
  // in the warm-up.
  p.i_keyint_max = 7200;
  p.i_scenecut_threshold = 0;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = static_cast<int>(kbps);
  // Peak rate and buffer are both 1.5 times the average: 12000 kbit/s gives a peak of 18000 kbit/s
  // and a buffer of 18000 kbit, one second at the peak.
  p.rc.i_vbv_max_bitrate = static_cast<int>(kbps * 3 / 2);
  p.rc.i_vbv_buffer_size = static_cast<int>(kbps * 3 / 2);
  p.i_log_level = X264_LOG_ERROR;
  // The profile goes last because it restricts the parameters set before it.
  x264_param_apply_profile(&p, "high");
  x264_t* encoder = x264_encoder_open(&p);
  std::size_t bytes = 0;
  auto one = [&](int i) {
    const auto& b = f.i420[i % f.i420.size()];
    x264_picture_t in, out;
    // The picture is initialised, not allocated: its planes point into the shared buffer, which
    // keeps ownership, so x264_picture_clean must not be called on it.
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    for (int k = 0; k < 3; ++k) {
      in.img.plane[k] = b->mutableData(k);
      in.img.i_stride[k] = b->stride(k);
    }
    in.i_pts = i;
    x264_nal_t* nals;
    int count;
    int size = x264_encoder_encode(encoder, &nals, &count, &in, &out);
    // Zero means that no frame came out and a negative value is an error; neither adds to the
    // total.
    if (size > 0) bytes += static_cast<std::size_t>(size);
  };
  for (int i = 0; i < 5; ++i) one(i);
  bytes = 0;
  Span span = timed([&] {
    for (int i = 5; i < frames + 5; ++i) one(i);
  });
  x264_encoder_close(encoder);
  // sentShare is left at its default of 1, as this run does not count output frames.
  return {span.wall / frames, span.cpu / frames, bytes / frames};
}

// Conversion on one thread and encoding on another, one frame apart, two 4:4:4 buffers in
// turn: the frame rate the two stages sustain together.
EncodeFigures runOverlapped(const Frames& f, int frames, std::uint32_t kbps, std::uint32_t fps) {
  FullChromaH264Encoder encoder;
  std::size_t bytes = 0;
  int sent = 0;
  encoder.setCallback([&](const vorlan::rtc::EncodedImage& image) {
    bytes += image.data.size();
    ++sent;
    return true;
  });
  vorlan::rtc::VideoEncoderSettings s;
  s.width = f.width;
  s.height = f.height;
  s.startBitrateKbps = kbps;
  s.maxFramerate = fps;
  encoder.startEncode(s, 8);

  ColorConversion conversion(ColorConversion::bandsFor(static_cast<std::int64_t>(f.width) * f.height));
  Buffer slots[2] = {vorlan::rtc::VideoFrameBuffer::allocate(PixelFormat::i444, f.width, f.height),
                     vorlan::rtc::VideoFrameBuffer::allocate(PixelFormat::i444, f.width, f.height)};
  std::mutex m;
  std::condition_variable cv;
  // Both counters are guarded by m. The converter thread writes converted, this thread writes
  // encoded, and encoded <= converted <= encoded + 2 holds throughout.
  int converted = 0;  // frames converted so far
  int encoded = 0;    // frames encoded so far
  const int total = frames + 5;
  double start = 0, startCpu = 0;

  std::thread converter([&] {
    for (int i = 0; i < total; ++i) {
      {
        std::unique_lock lock(m);
        // Frame 2 needs slot 0, so it waits until encoded is at least 1, when the encode() of
        // frame 0 has returned. The encoder must be done reading the slot by then, because it is
        // overwritten next.
        cv.wait(lock, [&] { return i - encoded < 2; });  // slot i % 2 is free again
      }
      const auto& src = f.bgra[i % f.bgra.size()];
      auto& dst = *slots[i % 2];
      // Converted without the lock; holding it here would make the two stages take turns instead
      // of overlapping.
      conversion.bgraToI444(src->data(0), src->stride(0), f.width, f.height,
                            {dst.mutableData(0), dst.stride(0), dst.mutableData(1), dst.stride(1),
                             dst.mutableData(2), dst.stride(2)});
      {
        std::lock_guard lock(m);
        // Raising the count under the mutex also makes the finished pixels visible to the encoding
        // thread, so it has to come after the conversion.
        converted = i + 1;
      }
      cv.notify_all();
    }
  });
  for (int i = 0; i < total; ++i) {
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return converted > i; });
    }
    // The clocks start after five warm-up frames. Frame 5 is already converted at this point, and
    // frame 6 may be too, as the converter runs ahead by up to two slots.
    if (i == 5) {
      start = wallMs();
      startCpu = cpuMs();
      bytes = 0;
      sent = 0;
    }
    encoder.encode({slots[i % 2], vorlan::rtc::VideoRotation::r0, i * (1'000'000'000LL / fps)}, {});
    {
      std::lock_guard lock(m);
      encoded = i + 1;
    }
    cv.notify_all();
  }
  converter.join();
  double wall = wallMs() - start, cpu = cpuMs() - startCpu;
  encoder.release();
  return {wall / frames, cpu / frames, bytes / frames, static_cast<double>(sent) / frames};
}

// Prints the tables for one picture size. targetCores of 0 means that there is no core budget, and
// the lines about it are left out.
void report(int width, int height, std::uint32_t kbps, int frames, double targetFps, double targetCores) {
  const auto fps = static_cast<std::uint32_t>(targetFps);
  std::printf("\n== %dx%d at %u fps, desktop content, %u kbit/s, %d frames per run ==\n", width, height, fps,
              kbps, frames);
  Frames f = makeFrames(width, height, 12);
  auto out = vorlan::rtc::VideoFrameBuffer::allocate(PixelFormat::i444, width, height);
  auto out420 = vorlan::rtc::VideoFrameBuffer::allocate(PixelFormat::i420, width, height);
  // These planes point into out, which the 4:4:4 conversions below overwrite in turn; its contents
  // are not used afterwards.
  ColorConversion::Planes planes{out->mutableData(0), out->stride(0),      out->mutableData(1),
                                 out->stride(1),      out->mutableData(2), out->stride(2)};
  auto src = [&](int i) { return f.bgra[i % f.bgra.size()]; };

  std::printf("\n%-44s %10s\n", "conversion, per frame", "ms");
  double one = medianMs(40, [&](int i) {
    ColorConversion::bgraToI444Rows(src(i)->data(0), src(i)->stride(0), width, height, planes);
  });
  std::printf("%-44s %10.2f\n", "BGRA -> I444 BT.709, 1 thread", one);
  int bands = ColorConversion::bandsFor(static_cast<std::int64_t>(width) * height);
  ColorConversion conversion(bands);
  double banded = medianMs(
      40, [&](int i) { conversion.bgraToI444(src(i)->data(0), src(i)->stride(0), width, height, planes); });
  char label[64];
  std::snprintf(label, sizeof label, "BGRA -> I444 BT.709, %d bands", bands);
  std::printf("%-44s %10.2f\n", label, banded);
  double yuv601 = medianMs(40, [&](int i) {
    libyuv::ARGBToI444(src(i)->data(0), src(i)->stride(0), out->mutableData(0), out->stride(0),
                       out->mutableData(1), out->stride(1), out->mutableData(2), out->stride(2), width,
                       height);
  });
  std::printf("%-44s %10.2f\n", "libyuv ARGBToI444 (BT.601), for reference", yuv601);
  double yuv420 = medianMs(40, [&](int i) {
    libyuv::ARGBToI420(src(i)->data(0), src(i)->stride(0), out420->mutableData(0), out420->stride(0),
                       out420->mutableData(1), out420->stride(1), out420->mutableData(2), out420->stride(2),
                       width, height);
  });
  std::printf("%-44s %10.2f\n", "libyuv ARGBToI420 (4:2:0 path)", yuv420);

  // Under a quantiser ceiling the full-chroma session drops frames to keep the rate; a dropped
  // frame costs nothing to encode, so "sent" says how many of the figures are real encodes.
  std::printf("\n%-44s %10s %10s %10s %10s %8s\n", "encoding, per frame", "wall ms", "cpu ms", "fps",
              "kB/frame", "sent");
  // Prints a line and hands the figures back, so that the summary at the end can use them.
  auto row = [&](const char* name, EncodeFigures e) {
    std::printf("%-44s %10.2f %10.2f %10.1f %10.1f %7.0f%%\n", name, e.wallMsPerFrame, e.cpuMsPerFrame,
                1000 / e.wallMsPerFrame, e.bytes / 1000.0, 100 * e.sentShare);
    return e;
  };
  auto enc444 = row("x264 4:4:4 (input already 4:4:4)", runFullChroma(f, f.i444, frames, kbps, fps));
  // Just under 1.5 bits per pixel no ceiling holds, so every frame is encoded.
  const auto uncapped = static_cast<std::uint32_t>(1.4 * width * height / 1000);
  char uncappedLabel[64];
  // The rate comes to 2903 kbit/s at 1920x1080 and 11612 at 3840x2160, well under what the other
  // runs are given.
  std::snprintf(uncappedLabel, sizeof uncappedLabel, "x264 4:4:4 at %u kbit/s (no ceiling)", uncapped);
  row(uncappedLabel, runFullChroma(f, f.i444, frames, uncapped, fps));
  row("x264 4:2:0 (input already 4:2:0)", runX264I420(f, frames, kbps, fps));

  std::printf("\n%-44s %10s %10s %10s %10s %8s\n", "4:4:4 pipeline: conversion + encoding", "wall ms",
              "cpu ms", "fps", "cores", "sent");
  auto pipe = [&](const char* name, EncodeFigures e) {
    std::printf("%-44s %10.2f %10.2f %10.1f %10.2f %7.0f%%\n", name, e.wallMsPerFrame, e.cpuMsPerFrame,
                1000 / e.wallMsPerFrame, e.cpuMsPerFrame / e.wallMsPerFrame, 100 * e.sentShare);
    return e;
  };
  auto sequential =
      pipe("one after the other (encoder given BGRA)", runFullChroma(f, f.bgra, frames, kbps, fps));
  auto overlapped = pipe("overlapped on two threads", runOverlapped(f, frames, kbps, fps));

  // The faster of the two arrangements counts, and its frame rate is the inverse of its wall time:
  // 12.5 ms gives 80 fps.
  double best = 1000 / std::min(sequential.wallMsPerFrame, overlapped.wallMsPerFrame);
  // CPU milliseconds per frame times frames per second gives CPU milliseconds per second: 25 ms at
  // 60 fps is 1500, or 1.5 cores.
  double coresAtTarget = sequential.cpuMsPerFrame * targetFps / 1000;
  std::printf("\ntarget %.0f fps", targetFps);
  if (targetCores > 0) std::printf(" on <= %.0f cores", targetCores);
  // The percentage is the distance from the target in either direction: 72 fps against 60 prints
  // "met by 20%", 48 prints "MISSED by 20%".
  std::printf(": best %.1f fps (%s by %.0f%%)", best, best >= targetFps ? "met" : "MISSED",
              std::abs(best / targetFps - 1) * 100);
  std::printf("; cores at %.0f fps, encoder given BGRA: %.2f", targetFps, coresAtTarget);
  if (targetCores > 0) std::printf(" (%s)", coresAtTarget <= targetCores ? "met" : "MISSED");
  std::printf(
      "\n  encode alone %.1f ms, conversion %.1f ms of %.1f ms per frame at the target; overlapped, the %s "
      "bounds the rate\n",
      enc444.wallMsPerFrame, banded, 1000 / targetFps,
      enc444.wallMsPerFrame >= banded ? "encoder" : "conversion");
  if (sequential.sentShare < 1 || overlapped.sentShare < 1)
    std::printf(
        "  only %.0f%% of the frames were encoded (the rest gave way to the rate under the quantiser "
        "ceiling): "
        "the rate above is not an encoding speed\n",
        100 * std::min(sequential.sentShare, overlapped.sentShare));
  // The rate is turned into kB per frame: 12000 / 8 / 60 is 25, and 30000 / 8 / 30 is 125. The
  // temporary string behind c_str() lives until the end of this statement, so it must stay inside
  // the call.
  std::printf("  the rate asks for %.1f kB per frame at %.0f fps; 4:4:4 spent %.1f (quantiser ceiling %s)\n",
              kbps / 8.0 / targetFps, targetFps, enc444.bytes / 1000.0,
              FullChromaH264Encoder::ceilingFor(kbps * 1000LL, width, height)
                  ? std::to_string(*FullChromaH264Encoder::ceilingFor(kbps * 1000LL, width, height)).c_str()
                  : "none");
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 10, which keeps the divisions by the
  // frame count valid.
  int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 120;
  std::printf("bench_encoder: %u hardware threads\n", std::thread::hardware_concurrency());
  report(1920, 1080, 12000, frames, 60, 2);
  // The larger size runs half as many frames, at least 5, and has a frame rate target but no core
  // budget.
  report(3840, 2160, 30000, frames / 2, 30, 0);
  return 0;
}

// bench_codecs: encode time per frame and output bitrate of each default codec on
// desktop-like content (text being typed, a moving window), at 1280x720 and 1920x1080,
// 30 frames per second, with the layer's start bitrate of 8 Mbit/s. Prints a table.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "../../Tests/Integration/WebRTC/SyntheticDesktop.h"
#include "WebRTC/GStreamer/DefaultVideoEncoderFactory.h"

using namespace vorlan::rtc;

int main(int argc, char** argv) {
  int frames = argc > 1 ? std::max(30, std::atoi(argv[1])) : 300;
  const int fps = 30;
  const std::uint32_t kbps = 8000;
  int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  DefaultVideoEncoderFactory factory;
  std::printf("bench_codecs: %d frames per run, %d fps, target %u kbit/s, %d cores\n", frames, fps, kbps,
              cores);
  std::printf("%-36s %-10s %10s %10s %10s %12s %10s\n", "codec", "size", "mean ms", "median ms", "p95 ms",
              "kbit/s out", "key KB");
  for (auto [w, h] : std::vector<std::pair<int, int>>{{1280, 720}, {1920, 1080}}) {
    // Pictures made before timing, so only the encoder is measured (BGRA in, as captured).
    testing::SyntheticDesktop desktop(w, h);
    std::vector<std::shared_ptr<VideoFrameBuffer>> pictures;
    for (int i = 0; i < 90; ++i) pictures.push_back(desktop.next());
    for (auto& codec : factory.supportedCodecs()) {
      auto encoder = factory.createEncoder(codec);
      std::size_t bytes = 0, keyBytes = 0;
      encoder->setCallback([&](const EncodedImage& image) {
        bytes += image.data.size();
        if (image.isKeyFrame() && keyBytes == 0) keyBytes = image.data.size();
        return true;
      });
      if (encoder->startEncode({codec, w, h, kbps, 0, 0, fps}, cores) != VideoCodecStatus::ok) {
        std::printf("%-36s failed to start\n", encoder->implementationName().c_str());
        continue;
      }
      std::vector<double> ms;
      for (int i = 0; i < frames; ++i) {
        VideoFrame frame{pictures[i % pictures.size()], VideoRotation::r0,
                         static_cast<std::int64_t>(i) * 1'000'000'000 / fps};
        auto start = std::chrono::steady_clock::now();
        encoder->encode(frame, {VideoFrameType::delta});
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      }
      encoder->release();
      double mean = 0;
      for (double v : ms) mean += v;
      mean /= static_cast<double>(ms.size());
      std::sort(ms.begin(), ms.end());
      double median = ms[ms.size() / 2];
      double p95 = ms[ms.size() * 95 / 100];
      double outKbps = static_cast<double>(bytes) * 8.0 * fps / frames / 1000.0;
      std::string name = encoder->implementationName();
      std::string label = name + (codec.name == "H264" ? " " + codec.parameter("profile-level-id") : "");
      std::printf("%-36s %4dx%-5d %10.2f %10.2f %10.2f %12.0f %10.1f\n", label.c_str(), w, h, mean, median,
                  p95, outKbps, static_cast<double>(keyBytes) / 1024.0);
    }
  }
  return 0;
}

// bench_update: what the updater's blocking steps cost: hashing a large archive (read in
// 1 MiB chunks, so memory stays flat whatever its size) and checking a bundle's signature.
// Prints throughput and the growth of the process's peak resident memory.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "CodeSignature/Base64.h"
#include "CodeSignature/BundleSignature.h"
#include "CodeSignature/Ed25519.h"
#include "CodeSignature/Sha256.h"

namespace fs = std::filesystem;
using namespace vorlan::codesign;

namespace {
long peakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void writeBytes(const fs::path& file, size_t size) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  std::string chunk(1 << 20, '\0');
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131);
  for (size_t written = 0; written < size; written += chunk.size())
    out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), size - written)));
}

template <typename F>
double seconds(F&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("vorlan-bench-update-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  constexpr size_t kArchive = size_t(512) << 20;
  writeBytes(dir / "archive.zip", kArchive);
  const long before = peakKiB();
  FileDigest digest;
  const double hashTime = seconds([&] { digest = sha256OfFile(dir / "archive.zip"); });
  std::printf("sha256 of a %zu MiB archive: %.0f MiB/s, peak memory grew by %ld KiB\n", kArchive >> 20,
              static_cast<double>(kArchive >> 20) / hashTime, peakKiB() - before);

  // A bundle of 200 files, 64 MiB in all, signed and then checked.
  const fs::path bundle = dir / "Vorlan.app";
  for (int i = 0; i < 200; ++i)
    writeBytes(bundle / ("Resources/f" + std::to_string(i)), (size_t(64) << 20) / 200);
  const auto key = Ed25519PrivateKey::generate();
  const double signTime =
      seconds([&] { signBundle(bundle, encodeBase64(key.raw()), "com.vorlan.app", "BENCH"); });
  Verification result;
  const double verifyTime = seconds([&] { result = verifyBundle(bundle, encodeBase64(key.publicRaw())); });
  std::printf("bundle of 200 files, 64 MiB: signed in %.3f s, verified in %.3f s (%s)\n", signTime,
              verifyTime, result ? "valid" : result.error.c_str());
  fs::remove_all(dir);
  return result ? 0 : 1;
}

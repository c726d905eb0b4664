// What waking up costs on this machine: one thread sleeping 10 ms at a time for three seconds,
// the CPU it used as a % of one core. The scale for the benchmark's figures of a still screen,
// where most of what a session costs is threads waking with little to do.
#include <time.h>

#include <chrono>
#include <cstdio>

namespace {

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

}  // namespace

int main() {
  constexpr int kWakes = 300;
  const double cpu0 = threadCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kWakes; ++i) {
    timespec tenMs{0, 10'000'000};
    nanosleep(&tenMs, nullptr);
  }
  const double cpu = threadCpuSeconds() - cpu0;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%.3f %.1f\n", 100.0 * cpu / seconds, 1e6 * cpu / kWakes);
  return 0;
}

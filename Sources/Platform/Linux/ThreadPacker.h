#pragma once

#include <sched.h>

#include <chrono>

#include "VorlanCore/Executor.h"

namespace vorlan::platform {

// While the process does little, all its threads run on one CPU; once it gets busy they have
// the CPUs they had again. A quiet remote session is mostly threads handing small pieces of
// work to one another (a repaint to the capture, a frame to the encoder, packets through the
// WebRTC stack's threads). On one CPU such a hand-over is a plain switch; across CPUs it wakes
// an idle CPU with an interrupt, which on a virtual machine costs far more than the work, and
// the data moves between caches. A moving screen needs its encoder's threads spread out again.
//
// Main thread only. start() samples the CPU time of the process once a second on the
// executor; stop() and the destructor give every thread its CPUs back. With a single CPU
// allowed, nothing is packed; a thread whose CPUs cannot be set keeps its own, and the first
// such failure is logged.
class ThreadPacker {
 public:
  // The decision alone: fed the share of one core the process used over each second, it says
  // when to pack and when to spread. The busy bound is well below what moving video needs:
  // packed, the process may share its CPU with the processes it wakes (the X server, the
  // browser), and gets only part of it.
  struct Policy {
    static constexpr double kQuietBelow = 0.05;  // packs after kQuietSeconds in a row below it
    static constexpr int kQuietSeconds = 2;
    static constexpr double kBusyAbove = 0.12;  // spreads after one second above it
    enum class Step { none, pack, spread };

    Step sample(double coreShare);

    bool packed = false;
    int quietSeconds = 0;
  };

  explicit ThreadPacker(Executor& executor);
  ~ThreadPacker();
  ThreadPacker(const ThreadPacker&) = delete;
  ThreadPacker& operator=(const ThreadPacker&) = delete;

  void start();
  void stop();
  bool packed() const { return policy_.packed; }

  // Sets the CPUs of every thread of this process, threads started meanwhile included; false
  // when one that still runs could not be set.
  static bool setAllThreads(const cpu_set_t& cpus);

 private:
  void tick();
  void apply(Policy::Step step);

  Executor& executor_;
  Policy policy_;
  TaskHandle timer_;
  cpu_set_t allowed_{};  // the CPUs the process had at start()
  double lastCpuSeconds_ = 0;
  std::chrono::steady_clock::time_point lastAt_;
  bool loggedFailure_ = false;
};

}  // namespace vorlan::platform

/*
 * Measures once a second how much CPU the process uses and moves its threads onto one CPU or back.
 * start() records the allowed CPUs and a baseline, tick() turns the differences into a share of
 * one core, Policy::sample() decides and apply() acts through setAllThreads(). The policy sets its
 * packed flag before the move is made, so apply() takes it back when it finds no CPU to pack onto.
 */
#include "Platform/Linux/ThreadPacker.h"

#include <dirent.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "VorlanCore/Log.h"

namespace vorlan::platform {

namespace {

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

std::set<pid_t> threadIds() {
  std::set<pid_t> ids;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return ids;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long id = std::strtol(entry->d_name, &end, 10);
    // Accepts only names that are entirely a positive number, which leaves out "." and "..".
    if (end != entry->d_name && *end == '\0' && id > 0) ids.insert(pid_t(id));
  }
  closedir(dir);
  return ids;
}

}  // namespace

// Shares between the two bounds keep the current state, so small swings do not move threads. For
// example, 0.03 twice packs, 0.08 then stays packed and 0.13 spreads; while spread, 0.08 restarts
// the quiet count.
ThreadPacker::Policy::Step ThreadPacker::Policy::sample(double coreShare) {
  if (packed) {
    if (coreShare <= kBusyAbove) return Step::none;
    packed = false;
    quietSeconds = 0;
    return Step::spread;
  }
  quietSeconds = coreShare < kQuietBelow ? quietSeconds + 1 : 0;
  if (quietSeconds < kQuietSeconds) return Step::none;
  packed = true;
  return Step::pack;
}

ThreadPacker::ThreadPacker(Executor& executor) : executor_(executor) {}

ThreadPacker::~ThreadPacker() { stop(); }

void ThreadPacker::start() {
  if (timer_) return;
  // With no timer started here, stop() has nothing to undo.
  if (sched_getaffinity(0, sizeof allowed_, &allowed_) != 0 || CPU_COUNT(&allowed_) < 2) return;
  policy_ = {};
  lastCpuSeconds_ = processCpuSeconds();
  lastAt_ = std::chrono::steady_clock::now();
  timer_ = executor_.repeat(std::chrono::seconds(1), [this] { tick(); });
}

void ThreadPacker::stop() {
  if (!timer_) return;
  timer_.cancel();
  timer_ = {};
  // Must come before the reset below, which clears the flag that says the threads are still
  // confined.
  if (policy_.packed) apply(Policy::Step::spread);
  policy_ = {};
}

void ThreadPacker::tick() {
  const double cpu = processCpuSeconds();
  const auto now = std::chrono::steady_clock::now();
  const double wall = std::chrono::duration<double>(now - lastAt_).count();
  // Divides by the measured time because a tick can come late: 0.09 CPU seconds over 1.5 seconds
  // is 0.06. Busy threads add up, so the share can exceed 1.
  const double share = wall > 0 ? (cpu - lastCpuSeconds_) / wall : 0;
  lastCpuSeconds_ = cpu;
  lastAt_ = now;
  apply(policy_.sample(share));
}

void ThreadPacker::apply(Policy::Step step) {
  if (step == Policy::Step::none) return;
  cpu_set_t cpus = allowed_;
  if (step == Policy::Step::pack) {
    const int here = sched_getcpu();
    if (here < 0 || !CPU_ISSET(here, &allowed_)) {
      // The quiet count is kept, so the next quiet second tries again.
      policy_.packed = false;
      return;
    }
    CPU_ZERO(&cpus);
    CPU_SET(here, &cpus);
  }
  if (!setAllThreads(cpus) && !loggedFailure_) {
    loggedFailure_ = true;
    log(std::string("Vorlan: could not move every thread ") +
        (step == Policy::Step::pack ? "onto one CPU" : "back to its CPUs"));
  }
}

bool ThreadPacker::setAllThreads(const cpu_set_t& cpus) {
  // A thread started while the list is walked inherits its starter's CPUs, which may be the
  // old ones: walk again until a pass meets no thread it has not set.
  std::set<pid_t> done;
  bool ok = true;
  // The limit ends the walk even if new threads keep appearing.
  for (int pass = 0; pass < 4; ++pass) {
    bool fresh = false;
    for (pid_t id : threadIds()) {
      if (!done.insert(id).second) continue;
      fresh = true;
      // ESRCH means the thread ended after it was listed, which is no failure.
      if (sched_setaffinity(id, sizeof cpus, &cpus) != 0 && errno != ESRCH) ok = false;
    }
    if (!fresh) break;
  }
  return ok;
}

}  // namespace vorlan::platform

/*
 * Tests the packer that confines a quiet process's threads to one CPU and gives them their CPUs
 * back when it gets busy. The policy is tested first as a pure function of CPU shares, then the
 * call that sets the affinity of every thread, then both together under a ManualExecutor. The last
 * two change the real affinity of the test process, so they read it back from the kernel and need
 * at least two allowed CPUs. Waiters supplies idle threads that add next to no load of their own.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Linux/ThreadPacker.h"
#include "VorlanCore/ManualExecutor.h"

using namespace vorlan;
using namespace vorlan::platform;
using Step = ThreadPacker::Policy::Step;

namespace {

cpu_set_t cpusOf(pid_t thread) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // A thread id of 0 means the calling thread. The set is zeroed first, so a failed call yields an
  // empty set and not garbage.
  sched_getaffinity(thread, sizeof cpus, &cpus);
  return cpus;
}

cpu_set_t ownCpus() { return cpusOf(0); }

double threadCpuSeconds() {
  timespec t{};
  // This clock counts the calling thread's CPU time alone, so sleeping and other threads do not
  // advance it.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Uses 0.1 s of CPU time, however long that takes on a shared CPU.
void burn() {
  const double until = threadCpuSeconds() + 0.1;
  volatile unsigned spin = 0;
  while (threadCpuSeconds() < until) spin = spin + 1;
}

// Threads that sleep until released (using no CPU meanwhile), each telling its id.
struct Waiters {
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  size_t started = 0;
  std::vector<pid_t> ids = std::vector<pid_t>(3, 0);
  std::vector<std::thread> threads;
  Waiters() {
    for (size_t i = 0; i < ids.size(); ++i) {
      threads.emplace_back([this, i] {
        // The id and the count are written under the mutex, and the constructor returns only when
        // all three are in. Tests can therefore read ids without locking.
        std::unique_lock lock(mutex);
        ids[i] = pid_t(syscall(SYS_gettid));
        ++started;
        // Starting and releasing share one condition variable, so waking a single waiter could
        // pick one whose condition is still false.
        changed.notify_all();
        changed.wait(lock, [this] { return release; });
      });
    }
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return started == ids.size(); });
  }
  ~Waiters() {
    {
      // Setting the flag under the mutex keeps a thread from checking it, missing the notification
      // and then sleeping forever. The joins must finish before the members the threads use are
      // destroyed.
      std::lock_guard lock(mutex);
      release = true;
    }
    changed.notify_all();
    for (auto& t : threads) t.join();
  }
};

}  // namespace

TEST(ThreadPackerPolicy, PacksAfterQuietSecondsAndSpreadsOnceBusy) {
  struct Row {
    const char* what;
    std::vector<double> shares;
    std::vector<Step> steps;
    bool packedAfter;
  };
  // Packing takes two shares in a row below 0.05, and a share of 0.05 itself breaks the run. Once
  // packed, 0.12 is still tolerated and 0.2 spreads. The gap between the bounds stops a load of
  // around 0.1 from flipping the state back and forth.
  const Row rows[] = {
      {"two quiet seconds pack", {0.01, 0.02}, {Step::none, Step::pack}, true},
      {"one quiet second does not", {0.01}, {Step::none}, false},
      {"a busier second restarts the count",
       {0.01, 0.10, 0.01, 0.01},
       {Step::none, Step::none, Step::none, Step::pack},
       true},
      {"the quiet bound itself is not quiet", {0.05, 0.05}, {Step::none, Step::none}, false},
      {"packed stays packed up to the busy bound",
       {0.0, 0.0, 0.12, 0.08},
       {Step::none, Step::pack, Step::none, Step::none},
       true},
      {"one busy second spreads", {0.0, 0.0, 0.2}, {Step::none, Step::pack, Step::spread}, false},
      {"after spreading, two quiet seconds again",
       {0.0, 0.0, 0.9, 0.0, 0.0},
       {Step::none, Step::pack, Step::spread, Step::none, Step::pack},
       true},
      {"busy while spread changes nothing", {0.9, 0.9}, {Step::none, Step::none}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ThreadPacker::Policy policy;
    std::vector<Step> steps;
    for (double share : row.shares) steps.push_back(policy.sample(share));
    EXPECT_EQ(steps, row.steps);
    EXPECT_EQ(policy.packed, row.packedAfter);
  }
}

TEST(ThreadPacker, SetsEveryThreadOfTheProcess) {
  const cpu_set_t all = ownCpus();
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one CPU allowed: nothing to pack";
  // The first allowed CPU need not be number 0, for example when the process runs under a
  // restricted set.
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);

  Waiters waiters;
  ASSERT_TRUE(ThreadPacker::setAllThreads(one));
  for (pid_t id : waiters.ids) {
    auto cpus = cpusOf(id);
    EXPECT_TRUE(CPU_EQUAL(&cpus, &one)) << "thread " << id;
  }
  auto mine = ownCpus();
  EXPECT_TRUE(CPU_EQUAL(&mine, &one));

  // Affinity outlasts the test and is inherited by new threads, so the full set has to be restored
  // for whatever runs next.
  ASSERT_TRUE(ThreadPacker::setAllThreads(all));
  for (pid_t id : waiters.ids) {
    auto cpus = cpusOf(id);
    EXPECT_TRUE(CPU_EQUAL(&cpus, &all)) << "thread " << id;
  }
}

TEST(ThreadPacker, QuietProcessSharesOneCpuUntilBusyOrStopped) {
  const cpu_set_t all = ownCpus();
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one CPU allowed: nothing to pack";
  ManualExecutor executor;
  Waiters waiters;
  // The executor's second is simulated and only brings the next sample due; the real sleep lets
  // actual time pass with hardly any CPU used.
  auto quietSecond = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    executor.advance(std::chrono::seconds(1));
  };
  auto busySecond = [&] {
    burn();
    executor.advance(std::chrono::seconds(1));
  };
  // Only the number of CPUs is compared, for the three waiters and the calling thread.
  auto expectPacked = [&](bool packed) {
    for (pid_t id : waiters.ids) {
      auto cpus = cpusOf(id);
      EXPECT_EQ(CPU_COUNT(&cpus), packed ? 1 : CPU_COUNT(&all)) << "thread " << id;
    }
    auto mine = ownCpus();
    EXPECT_EQ(CPU_COUNT(&mine), packed ? 1 : CPU_COUNT(&all));
  };

  {
    // The inner block destroys the packer while the waiters are still alive, so their affinity can
    // be checked afterwards.
    ThreadPacker packer(executor);
    packer.start();
    quietSecond();
    EXPECT_FALSE(packer.packed());
    quietSecond();
    EXPECT_TRUE(packer.packed());
    expectPacked(true);

    busySecond();
    EXPECT_FALSE(packer.packed());
    expectPacked(false);

    quietSecond();
    quietSecond();
    EXPECT_TRUE(packer.packed());
    // Stopping while packed must both restore the CPUs and leave no sampling task queued in the
    // executor.
    packer.stop();
    EXPECT_FALSE(packer.packed());
    expectPacked(false);
    EXPECT_EQ(executor.pendingCount(), 0u);

    packer.start();
    quietSecond();
    quietSecond();
    EXPECT_TRUE(packer.packed());
  }
  // Gone while packed: every thread has its CPUs back.
  expectPacked(false);
}

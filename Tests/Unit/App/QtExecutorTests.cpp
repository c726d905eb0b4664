#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "VorlanAgent/App/QtExecutor.h"

namespace vorlan {
namespace {

// Runs the loop until `done` or five seconds have passed.
template <class Done>
void spin(Done done) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Each test runs the loop of an application of its own.
class QtExecutorTest : public ::testing::Test {
 protected:
  int argc = 1;
  char name[9] = "test_app";
  char* argv[2] = {name, nullptr};
  QCoreApplication app{argc, argv};
};

TEST_F(QtExecutorTest, WorkPostedFromOtherThreadsRunsOnTheLoopInEachThreadsOrder) {
  QtExecutor executor;
  constexpr int kThreads = 4, kPerThread = 500;
  std::vector<std::vector<int>> seen(kThreads);
  int ran = 0;
  bool offLoop = false;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        executor.post([&, t, i] {
          offLoop = offLoop || !executor.isCurrent();
          seen[t].push_back(i);
          ++ran;
        });
    });
  for (auto& p : posters) p.join();
  spin([&] { return ran == kThreads * kPerThread; });
  ASSERT_EQ(ran, kThreads * kPerThread);
  EXPECT_FALSE(offLoop);
  for (auto& s : seen) {
    ASSERT_EQ(s.size(), static_cast<size_t>(kPerThread));
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
  }
}

TEST_F(QtExecutorTest, PostedWorkKeepsItsPlaceAmongTheLoopsOtherEvents) {
  QtExecutor executor;
  std::vector<std::string> order;
  executor.post([&] { order.push_back("first"); });
  QMetaObject::invokeMethod(
      &executor, [&] { order.push_back("between"); }, Qt::QueuedConnection);
  executor.post([&] { order.push_back("second"); });
  spin([&] { return order.size() == 3; });
  EXPECT_THAT(order, ::testing::ElementsAre("first", "between", "second"));
}

// Repeats of different intervals, started at different times, come due on the same steps and
// run back to back in one turn of the loop; none runs before its interval has passed; a
// cancelled one (from its own work, too) runs no more, and one of an interval off the steps
// repeats as well.
TEST_F(QtExecutorTest, RepeatsOnTheStepsRunTogetherAndNoneEarly) {
  QtExecutor executor;
  using Clock = std::chrono::steady_clock;
  const auto began = Clock::now();
  std::vector<Clock::time_point> quarter, half, second, odd;
  auto a = executor.repeat(std::chrono::milliseconds(250), [&] { quarter.push_back(Clock::now()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(90));
  const auto halfAsked = Clock::now();
  auto b = executor.repeat(std::chrono::milliseconds(500), [&] { half.push_back(Clock::now()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(70));
  const auto secondAsked = Clock::now();
  TaskHandle c;
  c = executor.repeat(std::chrono::milliseconds(1000), [&] {
    second.push_back(Clock::now());
    c.cancel();
  });
  auto d = executor.repeat(std::chrono::milliseconds(30), [&] { odd.push_back(Clock::now()); });
  spin([&] { return half.size() >= 4; });
  a.cancel(), b.cancel(), d.cancel();
  ASSERT_GE(half.size(), 4u);
  ASSERT_FALSE(quarter.empty());
  EXPECT_GE(quarter.front() - began, std::chrono::milliseconds(250));
  EXPECT_GE(half.front() - halfAsked, std::chrono::milliseconds(500));
  ASSERT_EQ(second.size(), 1u) << "cancelled by its own first run";
  EXPECT_GE(second.front() - secondAsked, std::chrono::milliseconds(1000));
  auto nearestQuarter = [&](Clock::time_point t) {
    auto best = Clock::duration::max();
    for (auto q : quarter) best = std::min(best, q > t ? q - t : t - q);
    return best;
  };
  for (auto t : half) EXPECT_LT(nearestQuarter(t), std::chrono::milliseconds(5)) << "a half-second run alone";
  EXPECT_LT(nearestQuarter(second.front()), std::chrono::milliseconds(5)) << "the one-second run alone";
  EXPECT_GE(odd.size(), 10u);
}

}  // namespace
}  // namespace vorlan

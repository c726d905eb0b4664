#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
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

TEST(QtExecutor, WorkPostedFromOtherThreadsRunsOnTheLoopInEachThreadsOrder) {
  int argc = 1;
  char name[] = "test_app";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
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

TEST(QtExecutor, PostedWorkKeepsItsPlaceAmongTheLoopsOtherEvents) {
  int argc = 1;
  char name[] = "test_app";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  QtExecutor executor;
  std::vector<std::string> order;
  executor.post([&] { order.push_back("first"); });
  QMetaObject::invokeMethod(
      &executor, [&] { order.push_back("between"); }, Qt::QueuedConnection);
  executor.post([&] { order.push_back("second"); });
  spin([&] { return order.size() == 3; });
  EXPECT_THAT(order, ::testing::ElementsAre("first", "between", "second"));
}

}  // namespace
}  // namespace vorlan

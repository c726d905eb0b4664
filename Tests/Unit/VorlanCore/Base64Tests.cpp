/*
 * Covers Base64 conversion and the worker queue. The Base64 rows run in both directions, and near
 * misses must then be refused. The queue tests post work from the test thread, then wait with sync
 * or by polling a flag before they look at the results.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "VorlanCore/Base64.h"
#include "VorlanCore/WorkerQueue.h"

using namespace vorlan;

TEST(Base64, EncodesWithPaddingAndDecodesOnlyTheStrictForm) {
  struct Row {
    std::string plain, encoded;
  } rows[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
              {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (auto& r : rows) {
    SCOPED_TRACE(r.encoded);
    std::vector<std::uint8_t> bytes(r.plain.begin(), r.plain.end());
    EXPECT_EQ(base64::encode(bytes), r.encoded);
    EXPECT_EQ(base64::decode(r.encoded), bytes);
  }
  // Missing or misplaced padding, white space and the URL-safe alphabet ("-" and "_") are all
  // refused, not repaired.
  for (const char* refused : {"Zg", "Zg=", "Zm9", "Z===", "Zg==Zg==", "Zm 9v", "Zm9v\n", "Zm-_", "=Zm9"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(base64::decode(refused));
  }
}

TEST(WorkerQueue, RunsWorkInOrderOnItsOwnThreadAndSyncWaits) {
  WorkerQueue queue("test.worker");
  std::vector<int> order;
  std::thread::id worker;
  // The vector needs no lock: only the worker touches it until sync returns.
  for (int i = 0; i < 100; ++i) queue.post([&, i] { order.push_back(i); });
  queue.sync([&] {
    worker = std::this_thread::get_id();
    EXPECT_TRUE(queue.isCurrent());
    queue.sync([&] { order.push_back(100); });  // on the worker itself: runs at once
  });
  EXPECT_EQ(order.size(), 101u);
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_FALSE(queue.isCurrent());
}

TEST(WorkerQueue, MayBeReleasedFromItsOwnWork) {
  auto queue = std::make_shared<WorkerQueue>("test.release");
  std::atomic<bool> ran{false};
  queue->post([holder = queue, &ran]() mutable {
    holder.reset();  // the last reference goes on the worker
    ran = true;
  });
  queue.reset();
  // Polls for at most 200 * 5 ms = 1 s, as no queue is left to sync on.
  for (int i = 0; i < 200 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(ran);
}

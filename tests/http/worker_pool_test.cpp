// The worker pool on its own: tasks queued behind busy threads all run before close() returns,
// and a lone task goes to the thread that went idle last.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "http/worker_pool.hpp"

namespace {

TEST(WorkerPool, TasksQueuedBehindBusyThreadsAllRunBeforeCloseReturns) {
  http::WorkerPool pool(2, 16);
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> started{0};
  std::atomic<int> ran{0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.try_submit([&, gate] {
      ++started;
      (void)gate.wait_for(std::chrono::seconds(10));
      ++ran;
    }));
  }
  while (started.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool.try_submit([&] { ++ran; }));
  EXPECT_EQ(pool.queued(), 10u);
  open.set_value();
  pool.close();
  EXPECT_EQ(ran.load(), 12);
  EXPECT_FALSE(pool.try_submit([] {}));
}

TEST(WorkerPool, ALoneTaskGoesToTheThreadThatWentIdleLast) {
  http::WorkerPool pool(4, 16);
  // Time for the four threads to start and wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::set<std::thread::id> threads;
  for (int i = 0; i < 10; ++i) {
    std::promise<std::thread::id> ran_on;
    auto done = ran_on.get_future();
    ASSERT_TRUE(pool.try_submit([&ran_on] { ran_on.set_value(std::this_thread::get_id()); }));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    threads.insert(done.get());
    // Time for the thread to go back to waiting, so that it is the one that went idle last.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Woken in turn, each of the four threads would have taken some of the ten.
  EXPECT_EQ(threads.size(), 1u);
}

}  // namespace

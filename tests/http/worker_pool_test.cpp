// The worker pool on its own: tasks queued behind busy threads all run before close() returns,
// a lone task goes to the thread that went idle last, tasks that come while a thread is still
// awake after its last task each get a thread, a task that comes while the threads go to sleep is
// run, close() returns while a thread is awake, and a request's task waits behind a full queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "http/worker_pool.hpp"
#include "support/eventually.hpp"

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
      (void)gate.wait_for(testing_support::kWaitMost);
      ++ran;
    }));
  }
  ASSERT_TRUE(testing_support::eventually([&] { return started.load() == 2; }));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool.try_submit([&] { ++ran; }));
  EXPECT_EQ(pool.queued(), 10u);
  open.set_value();
  pool.close();
  EXPECT_EQ(ran.load(), 12);
  EXPECT_FALSE(pool.try_submit([] {}));
}

// Past a full queue, a request's task waits behind it, up to the number that may wait, and runs
// in its turn; one beyond those is refused, and try_submit never waits.
TEST(WorkerPool, ARequestsTaskWaitsBehindAFullQueueUpToItsBound) {
  http::WorkerPool pool(1, 2, 3);
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<bool> started{false};
  std::vector<int> order;
  ASSERT_TRUE(pool.try_submit([&, gate] {
    started = true;
    (void)gate.wait_for(testing_support::kWaitMost);
  }));
  ASSERT_TRUE(testing_support::eventually([&] { return started.load(); }));
  using Submitted = http::WorkerPool::Submitted;
  std::vector<Submitted> answers;
  for (int i = 0; i < 6; ++i) answers.push_back(pool.submit([&order, i] { order.push_back(i); }));
  EXPECT_EQ(answers, (std::vector<Submitted>{Submitted::Queued, Submitted::Queued, Submitted::Waits, Submitted::Waits,
                                             Submitted::Waits, Submitted::Refused}));
  EXPECT_FALSE(pool.try_submit([] {}));
  EXPECT_EQ(pool.queued(), 5u);
  open.set_value();
  pool.close();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(WorkerPool, ALoneTaskGoesToTheThreadThatWentIdleLast) {
  http::WorkerPool pool(4, 16);
  std::set<std::thread::id> threads;
  for (int i = 0; i < 10; ++i) {
    // Each task once all four threads wait: the last one's thread is the one that went idle last.
    ASSERT_TRUE(testing_support::eventually([&] { return pool.waiting() == 4; })) << i;
    std::promise<std::thread::id> ran_on;
    auto done = ran_on.get_future();
    ASSERT_TRUE(pool.try_submit([&ran_on] { ran_on.set_value(std::this_thread::get_id()); }));
    ASSERT_EQ(done.wait_for(testing_support::kWaitMost), std::future_status::ready);
    threads.insert(done.get());
  }
  // Woken in turn, each of the four threads would have taken some of the ten.
  EXPECT_EQ(threads.size(), 1u);
}

// Right after a task, its thread stays awake for the next one; tasks that come then (at once or a
// little later) must still wake sleeping threads for every task beyond the first: these three only
// finish when all three run at the same time.
TEST(WorkerPool, TasksThatComeWhileAThreadIsAwakeEachGetAThread) {
  http::WorkerPool pool(3, 16);
  for (const auto pause : {std::chrono::microseconds(0), std::chrono::microseconds(50),
                           std::chrono::microseconds(200), std::chrono::microseconds(2000)}) {
    std::promise<void> first;
    ASSERT_TRUE(pool.try_submit([&first] { first.set_value(); }));
    first.get_future().wait();
    std::this_thread::sleep_for(pause);
    std::atomic<int> started{0};
    std::atomic<int> together{0};
    std::vector<std::future<void>> done;
    for (int i = 0; i < 3; ++i) {
      auto finished = std::make_shared<std::promise<void>>();
      done.push_back(finished->get_future());
      ASSERT_TRUE(pool.try_submit([&, finished] {
        ++started;
        const auto deadline = std::chrono::steady_clock::now() + testing_support::kWaitMost;
        while (started.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        if (started.load() == 3) ++together;
        finished->set_value();
      }));
    }
    for (auto& one : done) ASSERT_EQ(one.wait_for(testing_support::kWaitMost), std::future_status::ready);
    EXPECT_EQ(together.load(), 3) << "after a pause of " << pause.count() << " us";
  }
}

// A task may come at any moment of a thread's way from its last task to its sleep (still awake,
// about to sleep, asleep): it must always be run. One client submits one task at a time, after
// pauses that fall before, across and after the awake thread's wait, so that no later task can
// wake a thread for one left behind; a task that is never run fails instead of hanging the test.
TEST(WorkerPool, ATaskThatComesWhileTheThreadsGoToSleepIsRun) {
  http::WorkerPool pool(3, 16);
  const std::chrono::microseconds pauses[] = {std::chrono::microseconds(0),    std::chrono::microseconds(1),
                                              std::chrono::microseconds(5),    std::chrono::microseconds(20),
                                              std::chrono::microseconds(60),   std::chrono::microseconds(95),
                                              std::chrono::microseconds(150),  std::chrono::microseconds(400),
                                              std::chrono::microseconds(3000)};
  for (int round = 0; round < 1500; ++round) {
    std::this_thread::sleep_for(pauses[round % std::size(pauses)]);
    std::promise<void> ran;
    auto done = ran.get_future();
    ASSERT_TRUE(pool.try_submit([&ran] { ran.set_value(); })) << "round " << round;
    ASSERT_EQ(done.wait_for(testing_support::kWaitMost), std::future_status::ready) << "round " << round;
  }
}

TEST(WorkerPool, CloseReturnsWhileAThreadIsAwakeAfterItsTask) {
  for (int round = 0; round < 20; ++round) {
    // Left to leak if close() hangs, so that the test fails instead of hanging.
    auto* pool = new http::WorkerPool(2, 16);
    std::promise<void> ran;
    ASSERT_TRUE(pool->try_submit([&ran] { ran.set_value(); }));
    ran.get_future().wait();
    std::promise<void> closed;
    auto close_done = closed.get_future();
    std::thread([pool, &closed] {
      pool->close();
      closed.set_value();
    }).detach();
    ASSERT_EQ(close_done.wait_for(testing_support::kWaitMost), std::future_status::ready) << "round " << round;
    delete pool;
  }
}

}  // namespace

// A fixed set of threads that run blocking work (request handlers, background passes) from one
// bounded queue. When the queue is full, try_submit is refused at once, while a request's task
// (submit) waits behind it among a bounded number of others, in the order they came: the server
// bounds those by its connections (each has at most one request at a worker), so that a burst of
// honest clients waits for a worker instead of being refused. A task wakes the thread that went idle
// last: at a trickle of requests one thread takes them all, with its caches, its stack and its
// share of the heap still warm, instead of the thread that has slept longest.
//
// While the machine has a processor to spare, one thread at a time stays awake for a short while
// after its task before it goes to sleep: a client on one connection sends its next request a
// moment after its reply, and a thread that is still awake takes it at once, where waking a
// sleeping one costs tens of microseconds on a virtual machine (the idle processor has to be woken
// first). When every processor has work, the threads go to sleep at once: a waiting thread would
// only take its processor's time from that work, and a task handed to it would wait until the
// scheduler gave it a turn again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace http {

class WorkerPool {
 public:
  // `waiting_max`: how many tasks of submit() may wait beyond a full queue.
  WorkerPool(std::size_t thread_count, std::size_t queue_capacity, std::size_t waiting_max = 0);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the task; false when the queue is full or the pool is closed (the task is dropped).
  bool try_submit(std::function<void()> task);
  // Queues the task, or lets it wait behind a full queue while fewer than `waiting_max` others
  // wait there; Refused when those wait too or the pool is closed (the task is dropped).
  enum class Submitted { Queued, Waits, Refused };
  Submitted submit(std::function<void()> task);

  // Stops taking tasks, lets the threads finish every task already queued, and joins them.
  // Idempotent. Must not be called from one of the pool's own threads.
  void close();

  // The tasks not yet taken by a thread, those waiting behind a full queue included.
  std::size_t queued() const;
  // The threads waiting for a task, asleep or awake.
  std::size_t waiting() const;
  std::size_t thread_count() const { return threads_.size(); }
  std::size_t queue_capacity() const { return queue_capacity_; }

 private:
  // What one thread waits on while it is idle; the pool owns it, so it outlives the thread.
  struct Sleeper {
    std::condition_variable wake;
    bool woken = false;
  };

  void run(Sleeper& me);
  // Called with `lock` held and the queue empty: stays awake for a task for a while, when no other
  // thread does and the machine has a processor to spare. True when the queue holds a task on
  // return (with `lock` held again).
  bool wait_awake(std::unique_lock<std::mutex>& lock);
  // Whether fewer threads are runnable on the whole machine than there are processors this process
  // may use; asked of the system at most once a millisecond. Called without the lock.
  bool processor_to_spare();

  // Queues a task with `lock` held and wakes a thread for it; false when `bound` tasks are queued.
  bool push(std::function<void()>& task, std::size_t bound);

  const std::size_t queue_capacity_;
  const std::size_t waiting_max_;
  std::mutex close_mutex_;
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  // The idle threads, the one that went idle last at the back.
  std::vector<Sleeper*> idle_;
  bool closed_ = false;
  // A thread is awake waiting for a task (at most one is); a submission then wakes no sleeper.
  bool awake_waiting_ = false;
  // The queue's length, read by the awake thread without the lock.
  std::atomic<std::size_t> queued_{0};
  // What processor_to_spare last found, and until when (steady clock, ns) it stands.
  std::atomic<bool> spare_processor_{false};
  std::atomic<std::int64_t> spare_checked_until_{0};
  std::vector<std::unique_ptr<Sleeper>> sleepers_;
  std::vector<std::thread> threads_;
};

}  // namespace http

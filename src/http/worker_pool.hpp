// A fixed set of threads that run blocking work (request handlers, background passes) from one
// bounded queue. When the queue is full a submission is refused at once, so a burst turns into
// quick 503 replies instead of an ever-growing backlog.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace http {

class WorkerPool {
 public:
  WorkerPool(std::size_t thread_count, std::size_t queue_capacity);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the task; false when the queue is full or the pool is closed (the task is dropped).
  bool try_submit(std::function<void()> task);

  // Stops taking tasks, lets the threads finish every task already queued, and joins them.
  // Idempotent. Must not be called from one of the pool's own threads.
  void close();

  std::size_t queued() const;
  std::size_t thread_count() const { return threads_.size(); }
  std::size_t queue_capacity() const { return queue_capacity_; }

 private:
  void run();

  const std::size_t queue_capacity_;
  std::mutex close_mutex_;
  mutable std::mutex mutex_;
  std::condition_variable wanted_;
  std::deque<std::function<void()>> queue_;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace http

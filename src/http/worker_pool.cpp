#include "http/worker_pool.hpp"

#include <chrono>
#include <exception>
#include <thread>

#include "core/log.hpp"
#include "core/thread_slice.hpp"

namespace http {

namespace {

// How long the awake thread waits for the next task before it sleeps: longer than a client on
// loopback takes to read a reply and send its next request.
constexpr auto kAwakeWait = std::chrono::microseconds(300);

}  // namespace

WorkerPool::WorkerPool(std::size_t thread_count, std::size_t queue_capacity)
    : queue_capacity_(queue_capacity == 0 ? 1 : queue_capacity) {
  if (thread_count == 0) thread_count = 1;
  sleepers_.reserve(thread_count);
  idle_.reserve(thread_count);
  threads_.reserve(thread_count);
  for (std::size_t i = 0; i < thread_count; ++i) {
    Sleeper& sleeper = *sleepers_.emplace_back(std::make_unique<Sleeper>());
    threads_.emplace_back([this, &sleeper] { run(sleeper); });
  }
}

WorkerPool::~WorkerPool() { close(); }

bool WorkerPool::try_submit(std::function<void()> task) {
  Sleeper* woken = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || queue_.size() >= queue_capacity_) return false;
    queue_.push_back(std::move(task));
    queued_.store(queue_.size(), std::memory_order_release);
    // The awake thread takes the first task; a sleeper is woken for any beyond it.
    if (!idle_.empty() && queue_.size() > (awake_waiting_ ? 1U : 0U)) {
      woken = idle_.back();
      idle_.pop_back();
      woken->woken = true;
    }
  }
  if (woken != nullptr) woken->wake.notify_one();
  return true;
}

void WorkerPool::close() {
  // A second caller waits here until the first has joined every thread.
  std::lock_guard closing(close_mutex_);
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (Sleeper* sleeper : idle_) sleeper->woken = true;
    idle_.clear();
  }
  for (auto& sleeper : sleepers_) sleeper->wake.notify_one();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

std::size_t WorkerPool::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void WorkerPool::run(Sleeper& me) {
  core::ask_short_slices();
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      // A thread woken for a task that another thread took first goes back to the idle stack.
      while (queue_.empty() && !closed_) {
        if (wait_awake(lock) || closed_) break;
        me.woken = false;
        idle_.push_back(&me);
        me.wake.wait(lock, [&me] { return me.woken; });
      }
      if (queue_.empty()) return;  // closed and drained
      task = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_release);
    }
    // A task that throws must not take the thread (and with it the pool's capacity) down.
    try {
      task();
    } catch (const std::exception& e) {
      core::log::error("Worker task failed: {}", e.what());
    } catch (...) {
      core::log::error("Worker task failed with an unknown exception");
    }
  }
}

bool WorkerPool::wait_awake(std::unique_lock<std::mutex>& lock) {
  if (awake_waiting_) return false;
  awake_waiting_ = true;
  lock.unlock();
  const auto until = std::chrono::steady_clock::now() + kAwakeWait;
  while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  lock.lock();
  awake_waiting_ = false;
  return !queue_.empty();
}

}  // namespace http

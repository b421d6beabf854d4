#include "http/worker_pool.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "core/log.hpp"
#include "core/thread_slice.hpp"

namespace http {

namespace {

// How long the awake thread waits for the next task before it sleeps: longer than a client on
// loopback takes to read a reply and send its next request.
constexpr auto kAwakeWait = std::chrono::microseconds(100);
// How long a look at the machine's runnable threads stands.
constexpr auto kSpareCheckEvery = std::chrono::milliseconds(1);

// Tells the processor that this is a busy-wait loop: it yields the core's resources to its sibling
// and saves power, without giving the thread's time slice away.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The threads runnable on the whole machine right now (the reader included): the first number of
// the fourth field of /proc/loadavg ("0.52 0.58 0.59 3/812 41235"); -1 when it cannot be read.
// The file stays open: each look is one pread.
long runnable_threads() {
  static const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[128];
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return -1;
  text[n] = '\0';
  const char* field = text;
  for (int skip = 0; skip < 3; ++skip) {
    field = std::strchr(field, ' ');
    if (field == nullptr) return -1;
    ++field;
  }
  char* end = nullptr;
  const long runnable = std::strtol(field, &end, 10);
  return end != field && *end == '/' ? runnable : -1;
}

// The processors this process may run on, looked at again once a second (taskset may change them).
long usable_processors() {
  static std::atomic<long> count{0};
  static std::atomic<std::int64_t> looked_until{0};
  const std::int64_t now = steady_ns();
  if (now < looked_until.load(std::memory_order_relaxed)) return count.load(std::memory_order_relaxed);
  cpu_set_t set;
  CPU_ZERO(&set);
  const long seen = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  count.store(seen, std::memory_order_relaxed);
  looked_until.store(now + std::chrono::nanoseconds(std::chrono::seconds(1)).count(), std::memory_order_relaxed);
  return seen;
}

}  // namespace

WorkerPool::WorkerPool(std::size_t thread_count, std::size_t queue_capacity, std::size_t waiting_max)
    : queue_capacity_(queue_capacity == 0 ? 1 : queue_capacity), waiting_max_(waiting_max) {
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

bool WorkerPool::push(std::function<void()>& task, std::size_t bound) {
  Sleeper* woken = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || queue_.size() >= bound) return false;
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

bool WorkerPool::try_submit(std::function<void()> task) { return push(task, queue_capacity_); }

WorkerPool::Submitted WorkerPool::submit(std::function<void()> task) {
  // The queue and the tasks waiting behind it are one list in the order they came: a task that
  // waits is one queued past the queue's bound, taken as the threads work their way to it.
  if (push(task, queue_capacity_)) return Submitted::Queued;
  if (push(task, queue_capacity_ + waiting_max_)) return Submitted::Waits;
  return Submitted::Refused;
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

std::size_t WorkerPool::waiting() const {
  std::lock_guard lock(mutex_);
  return idle_.size() + (awake_waiting_ ? 1U : 0U);
}

void WorkerPool::run(Sleeper& me) {
  core::ask_short_slices();
  for (;;) {
    std::function<void()> task;
    // Looked at only by a thread that finds nothing to do.
    const bool may_stay_awake = queued_.load(std::memory_order_acquire) == 0 && processor_to_spare();
    {
      std::unique_lock lock(mutex_);
      // A thread woken for a task that another thread took first goes back to the idle stack.
      while (queue_.empty() && !closed_) {
        if ((may_stay_awake && wait_awake(lock)) || closed_) break;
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
  while (queued_.load(std::memory_order_acquire) == 0) {
    for (int i = 0; i < 8; ++i) cpu_relax();
    if (std::chrono::steady_clock::now() >= until) break;
  }
  lock.lock();
  awake_waiting_ = false;
  return !queue_.empty();
}

bool WorkerPool::processor_to_spare() {
  const std::int64_t now = steady_ns();
  std::int64_t until = spare_checked_until_.load(std::memory_order_relaxed);
  // One thread looks while the others go by what was last seen.
  if (now < until || !spare_checked_until_.compare_exchange_strong(
                         until, now + std::chrono::nanoseconds(kSpareCheckEvery).count(), std::memory_order_relaxed)) {
    return spare_processor_.load(std::memory_order_relaxed);
  }
  const long runnable = runnable_threads();
  const bool spare = runnable > 0 && runnable < usable_processors();
  spare_processor_.store(spare, std::memory_order_relaxed);
  return spare;
}

}  // namespace http

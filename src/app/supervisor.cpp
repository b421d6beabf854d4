#include "app/supervisor.hpp"

#include <exception>

#include "core/log.hpp"

namespace app {

bool StopSignal::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

bool StopSignal::wait_for(std::chrono::milliseconds duration) const {
  std::unique_lock lock(mutex_);
  if (duration <= std::chrono::milliseconds::zero()) return !stopping_;
  // wait_until on the steady clock; durations are clamped by the loops well below overflow.
  const auto deadline = std::chrono::steady_clock::now() + duration;
  return !changed_.wait_until(lock, deadline, [this] { return stopping_; });
}

void StopSignal::request_stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
}

LoopInstance periodic_loop(std::chrono::milliseconds first_wait, std::function<std::chrono::milliseconds()> cycle) {
  return [first_wait, cycle = std::move(cycle)](const StopSignal& stop) {
    if (!stop.wait_for(first_wait)) return;
    while (!stop.stopping()) {
      const auto next = cycle();
      if (!stop.wait_for(next)) return;
    }
  };
}

Supervisor::Supervisor(std::chrono::milliseconds restart_pause) : restart_pause_(restart_pause) {}

Supervisor::~Supervisor() { stop(); }

void Supervisor::spawn_supervised(std::string name, LoopFactory factory) {
  std::lock_guard lock(threads_mutex_);
  if (stop_.stopping()) return;
  threads_.emplace_back([this, name = std::move(name), factory = std::move(factory)] { supervise(name, factory); });
}

void Supervisor::supervise(const std::string& name, const LoopFactory& factory) {
  while (!stop_.stopping()) {
    try {
      LoopInstance loop = factory();
      loop(stop_);
      if (stop_.stopping()) return;
      core::log::info("background-task '{}' returned normally — restart in {}s", name,
                      std::chrono::duration_cast<std::chrono::seconds>(restart_pause_).count());
    } catch (const std::exception& e) {
      core::log::error("background-task '{}' panicked: {} — restart in {}s", name, e.what(),
                       std::chrono::duration_cast<std::chrono::seconds>(restart_pause_).count());
    } catch (...) {
      core::log::error("background-task '{}' panicked: unknown failure — restart in {}s", name,
                       std::chrono::duration_cast<std::chrono::seconds>(restart_pause_).count());
    }
    if (!stop_.wait_for(restart_pause_)) return;
  }
}

void Supervisor::stop() {
  stop_.request_stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    threads.swap(threads_);
  }
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace app

// Supervised background loops. Each loop runs on a thread of its own and mostly waits; when an
// instance ends (it returned, or a failure escaped it) the supervisor logs how, pauses, and starts
// a fresh instance from the loop's factory, first wait included. A stop ends every wait at once
// and lets a pass that is running finish.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace app {

// The stop request shared by the supervisor and its loops.
class StopSignal {
 public:
  bool stopping() const;
  // Waits the duration; true when it passed in full, false when a stop came first.
  bool wait_for(std::chrono::milliseconds duration) const;
  void request_stop();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
};

// One instance of a loop: runs until the stop signal (returning earlier counts as ending).
using LoopInstance = std::function<void(const StopSignal&)>;
// Builds a new, not yet started instance from the loop's inputs.
using LoopFactory = std::function<LoopInstance()>;

// The outer form of most loops: wait `first_wait`, run a cycle, wait what the cycle returns, and
// again, until stopped.
LoopInstance periodic_loop(std::chrono::milliseconds first_wait, std::function<std::chrono::milliseconds()> cycle);

class Supervisor {
 public:
  explicit Supervisor(std::chrono::milliseconds restart_pause = std::chrono::seconds(60));
  ~Supervisor();  // stop()
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Starts supervising the loop and returns at once.
  void spawn_supervised(std::string name, LoopFactory factory);

  // Ends every wait, lets running passes finish and joins the loop threads. Idempotent.
  void stop();

  const StopSignal& stop_signal() const { return stop_; }

 private:
  void supervise(const std::string& name, const LoopFactory& factory);

  std::chrono::milliseconds restart_pause_;
  StopSignal stop_;
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
};

}  // namespace app

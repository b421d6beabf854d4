// Waiting in a test for something another thread or process does: look again every few
// milliseconds until it holds. The wait is far longer than what it waits for takes, even in a
// Debug build on a machine busy with other work, and ends as soon as it holds, so the margin
// costs a passing test nothing; only a test that fails waits it out.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

inline constexpr std::chrono::milliseconds kWaitMost{60'000};

// True as soon as `done()` holds; false when it still does not after `most`.
template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds most = kWaitMost,
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + most;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace testing_support

#include "core/thread_slice.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace {

// The calling thread's slice in nanoseconds as the kernel reports it, where it does.
std::optional<long long> own_slice() {
  std::ifstream sched("/proc/thread-self/sched");
  for (std::string line; std::getline(sched, line);) {
    if (line.rfind("se.slice", 0) == 0) return std::stoll(line.substr(line.find(':') + 1));
  }
  return std::nullopt;
}

// Whether the running kernel takes a thread's own slice (Linux 6.12 on).
bool kernel_takes_slices() {
  utsname name{};
  if (uname(&name) != 0) return false;
  int major = 0;
  int minor = 0;
  if (std::sscanf(name.release, "%d.%d", &major, &minor) != 2) return false;
  return major > 6 || (major == 6 && minor >= 12);
}

// A thread that runs at lower priority keeps it: asking for short slices must never raise a
// thread's priority, nor turn batch work into interactive work.
TEST(ThreadSlice, ShortSlicesKeepTheThreadsPriorityAndPolicy) {
  struct Seen {
    int nice_after = 0;
    int policy_after = -1;
    std::optional<long long> slice_after;
    int batch_policy_after = -1;
  } seen;
  std::thread([&] {
    ASSERT_EQ(setpriority(PRIO_PROCESS, 0, 7), 0);  // this thread only
    core::ask_short_slices();
    errno = 0;
    seen.nice_after = getpriority(PRIO_PROCESS, 0);
    seen.policy_after = sched_getscheduler(0);
    seen.slice_after = own_slice();

    sched_param none{};
    ASSERT_EQ(sched_setscheduler(0, SCHED_BATCH, &none), 0);
    core::ask_short_slices();
    seen.batch_policy_after = sched_getscheduler(0);
  }).join();
  EXPECT_EQ(seen.nice_after, 7);
  EXPECT_EQ(seen.policy_after, SCHED_OTHER);
  EXPECT_EQ(seen.batch_policy_after, SCHED_BATCH);
  // Where the kernel takes slices it reports the one asked for.
  if (kernel_takes_slices() && seen.slice_after) {
    EXPECT_EQ(*seen.slice_after, 100'000);
  }
}

}  // namespace

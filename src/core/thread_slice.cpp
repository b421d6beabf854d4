#include "core/thread_slice.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace core {

namespace {

// The kernel's struct sched_attr (sched_setattr(2)); glibc has no wrapper before 2.41.
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime;
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
};

constexpr std::uint64_t kSliceNanoseconds = 100'000;

}  // namespace

void ask_short_slices() {
#ifdef SYS_sched_setattr
  // A thread set to run as batch or idle work stays so.
  if (sched_getscheduler(0) != SCHED_OTHER) return;
  errno = 0;
  const int niceness = getpriority(PRIO_PROCESS, 0);  // the calling thread's
  if (errno != 0) return;
  SchedAttr attr{};
  attr.size = sizeof attr;
  attr.sched_policy = SCHED_OTHER;
  attr.sched_nice = niceness;
  // For SCHED_OTHER the kernel reads sched_runtime as the thread's slice.
  attr.sched_runtime = kSliceNanoseconds;
  (void)syscall(SYS_sched_setattr, 0, &attr, 0U);
#endif
}

}  // namespace core

#include "core/allocator.hpp"

#include <malloc.h>

#include <mutex>

namespace core {

namespace {

// Request bodies and document rows of tens of MiB (a restore upload up to a GiB) always get
// memory of their own from the system, given back when they are freed. glibc's default raises
// its threshold after the first such block is freed and serves the next ones from the heap,
// which then stays resident long after the request is gone.
constexpr int kMmapThreshold = 1 << 20;

// SQLite opens a page cache for every temporary b-tree a statement needs (an IN list on an
// index, a sort) and frees it when the statement ends. With glibc's default trim threshold each
// such free hands the top of the thread's heap back to the kernel and the next statement faults
// it in again; every hand-back is an madvise that flushes the TLB of every thread of the
// process, so concurrent requests end up waiting for each other. Keeping a few megabytes at the
// top of each heap makes those statements cost only their own work.
constexpr int kTrimThreshold = 8 * 1024 * 1024;

}  // namespace

void set_allocator_policy() {
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  });
}

}  // namespace core

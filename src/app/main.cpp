#include <malloc.h>

#include "app/startup.hpp"

int main() {
  // Request bodies and document rows of tens of MiB (a restore upload up to a GiB) always get
  // memory of their own from the system, given back when they are freed. glibc's default raises
  // its threshold after the first such block is freed and serves the next ones from the heap,
  // which then stays resident long after the request is gone.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  return app::run();
}

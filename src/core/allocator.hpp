// How this process asks glibc's allocator to hold memory. Set once, before the first request.
#pragma once

namespace core {

// Safe to call more than once and from any thread; only the first call acts.
void set_allocator_policy();

}  // namespace core

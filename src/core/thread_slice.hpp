// How the kernel schedules the threads that answer requests.
#pragma once

namespace core {

// Asks the kernel to run the calling thread in short time slices (0.1 ms). A thread that works a
// little between waits (a request, a commit) is then woken ahead of threads that stay busy,
// instead of waiting for their slice to end; it gets no larger share of the processor. Kernels
// without such slices (before Linux 6.12) ignore the request, and a refusal changes nothing.
void ask_short_slices();

}  // namespace core

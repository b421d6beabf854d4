// Restarting the server in place: a detached helper waits until this process has gone, then
// starts the same executable again in the same folder with the same environment; this process
// then stops the ordinary way (SIGTERM: in-flight requests answered, queued audit rows written)
// and exits 0.
#pragma once

namespace admin {

// Starts the helper (no shell, no script, no inherited descriptors; its own session) and, half
// a second later, sends this process SIGTERM. Returns at once.
void schedule_restart();

}  // namespace admin

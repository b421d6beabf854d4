// Restarting the server in place: a detached helper waits until this process has gone, then
// starts the same executable again in the same folder with the same environment; this process
// then stops the ordinary way (SIGTERM: in-flight requests answered, queued audit rows written)
// and exits 0.
#pragma once

#include <string_view>

namespace admin {

// The argument the successor is started with: it may wait for this process to let go of the
// database, where any other start on a database in use stops at once.
inline constexpr std::string_view kAfterRestartArgument = "--after-restart";

// Starts the helper (no shell, no script, no inherited descriptors; its own session) and, half
// a second later, sends this process SIGTERM. Returns at once. One restart per process: a call
// while one is under way starts no second helper (two successors would race for the database)
// and gives false.
bool schedule_restart();

}  // namespace admin

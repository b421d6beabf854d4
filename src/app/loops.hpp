// The eight background loops of the server, their timing and their inputs.
//
// | loop                 | first wait | period after each cycle                    |
// | backup_loop          | none       | backup_interval_hours (at least 1) hours   |
// | recurring_loop       | 10 s       | 1 h                                        |
// | session_cleanup_loop | 1 h        | 1 h                                        |
// | notification_loop    | 300 s      | 6 h                                        |
// | mailbox_loop         | 60 s       | max(1, minutes the pass returns) minutes   |
// | integrity_loop       | 300 s      | 24 h                                       |
// | weekly_summary_loop  | 300 s      | 1 h                                        |
// | integrations_loop    | 60 s       | 300 s                                      |
//
// Periods count from the end of a cycle, so a loop never overlaps itself. Tests shrink the
// durations through LoopTiming instead of waiting hours.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "app/supervisor.hpp"
#include "core/time.hpp"
#include "storage/backup.hpp"
#include "storage/db.hpp"

namespace app {

using std::chrono::milliseconds;

struct LoopTiming {
  milliseconds restart_pause{60'000};

  milliseconds backup_first{0};
  milliseconds backup_hour{3'600'000};  // the unit of backup_interval_hours
  milliseconds recurring_first{10'000};
  milliseconds recurring_period{3'600'000};
  milliseconds session_first{3'600'000};
  milliseconds session_period{3'600'000};
  milliseconds notification_first{300'000};
  milliseconds notification_period{21'600'000};
  milliseconds mailbox_first{60'000};
  milliseconds mailbox_minute{60'000};  // the unit of the minutes the mailbox pass returns
  milliseconds integrity_first{300'000};
  milliseconds integrity_period{86'400'000};
  milliseconds weekly_first{300'000};
  milliseconds weekly_period{3'600'000};
  milliseconds integrations_first{60'000};
  milliseconds integrations_period{300'000};
};

struct LoopInputs {
  std::shared_ptr<storage::Pool> pool;
  std::filesystem::path database_file;  // empty for an in-memory database: no backups then
  const core::Clock* clock = &core::default_clock();
  // Seal encrypted backups in the backup format; the file form streams and is preferred.
  storage::BackupEncryptor backup_encryptor;
  storage::BackupFileEncryptor backup_file_encryptor;
};

// Starts the eight loops in their fixed order under the supervisor.
void start_background_loops(Supervisor& supervisor, const LoopInputs& inputs, const LoopTiming& timing);

// One pass of session_cleanup_loop: deletes the sessions whose expires_at text sorts before the
// clock's now (RFC 3339, the form the login writes) and logs the count when it is above 0.
// The number of sessions removed; a failing statement counts as 0.
std::int64_t clean_up_expired_sessions(storage::Pool& pool, const core::Clock& clock);

// The wait after a mailbox pass that returned `minutes`: at least one minute.
milliseconds mailbox_wait(std::int64_t minutes, milliseconds minute);

}  // namespace app

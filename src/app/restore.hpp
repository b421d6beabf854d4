// A restore staged as pending_restore.db beside the live database becomes the live database at
// the next start, before any connection is opened.
#pragma once

#include "core/time.hpp"
#include "storage/database_url.hpp"

namespace app {

// When pending_restore.db lies in the database's folder:
// 1. the staged file is checked (integrity_check and this system's core tables); a file that
//    fails stays where it is and nothing else changes;
// 2. the live file, with its -wal and -shm files, is set aside as pre_restore_<local time>.db
//    (a name already taken gets a counter, so no earlier copy is ever replaced); when that fails
//    the live file stays live and the staged file waits for the next start;
// 3. the staged file takes the live name.
// Every outcome is logged; nothing here stops the start-up.
void activate_pending_restore(const storage::DatabaseUrl& url, const core::Clock& clock);

}  // namespace app

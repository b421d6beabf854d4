// One cycle of backup_loop: read the backup settings of company "default", write and rotate a
// backup when scheduled backups are on, record the statistics and mail the outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/time.hpp"
#include "storage/backup.hpp"
#include "storage/db.hpp"

namespace app {

// backup_interval_hours: "+"? digits, else 24. Below 1 it counts as 1 (a loop without a pause
// would write backups back to back), above ten years as ten years.
std::uint64_t backup_interval_hours(std::string_view setting);

// Runs one cycle and gives the wait before the next: the interval in hours times `hour`.
std::chrono::milliseconds run_backup_cycle(storage::Pool& pool, const std::filesystem::path& database_file,
                                           const core::Clock& clock, std::chrono::milliseconds hour,
                                           const storage::BackupEncryptor& encryptor,
                                           const storage::BackupFileEncryptor& file_encryptor = {});

}  // namespace app

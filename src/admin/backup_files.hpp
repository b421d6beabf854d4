// Where backups live and how a requested name becomes a file, shared by the backup, restore,
// preview and scenario routes and handed to the background loop.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "storage/backup.hpp"
#include "storage/db.hpp"
#include "storage/settings.hpp"

namespace admin {

// The live database file of the pool; Storage for an in-memory database.
core::Result<std::filesystem::path> database_file_path(const storage::Pool& pool);

// The setting backup_path of company "default" when not empty, else "backups" beside the
// database file. Not created here.
std::filesystem::path resolve_backup_dir(storage::Pool& pool);

// The path of an existing backup file named by a request: a name with "/", "\\" or "..", or one
// that is no backup file name, is Validation "error.backup.invalid_filename"; a name with no such
// file is NotFound "Backup" (the reply names the file, never the folder).
core::Result<std::filesystem::path> backup_file_path(storage::Pool& pool, std::string_view name);

// backup_encryption_password of company "default" ("" when unset), marked unreadable when it is
// set but sealed under a key this server does not hold: a backup written then would be in the
// clear although the administrator asked for it to be encrypted, so it is refused with this key.
storage::SecretSetting backup_password(storage::Pool& pool);
inline constexpr std::string_view kBackupPasswordUnreadable = "error.backup.password_unreadable";

// The encrypted backup format as the backup writer's streaming encryptor.
storage::BackupFileEncryptor backup_file_encryptor();

}  // namespace admin

// Backup files of the live database: the writer, the rotation of old files, the check of a file
// before it may become the live database, and the monitor statistics of the last backup.
//
// A backup is never a byte copy of the live file: with the write-ahead log, recent commits live
// beside the file and a copy taken during a write is torn. The writer takes SQLite's online
// backup of a pooled connection (one read snapshot, writers keep working) into a temporary name
// in the backup folder and renames it when it is complete, so a backup file under its real name
// is always whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/time.hpp"
#include "storage/db.hpp"

namespace storage {

// The file name is valid UTF-8, longer than 8 bytes, begins with "quorvane_" and ends with ".db"
// or ".db.enc". Only the name is looked at.
bool is_backup_file_name(const std::filesystem::path& path);

// `backup_path` when it is not empty; otherwise "backups" in the database file's folder.
std::filesystem::path backup_folder(const std::filesystem::path& database_file, std::string_view backup_path);

// One optional "+" and decimal digits that fit in 64 bits; nullopt for anything else (blanks,
// signs, fractions, the empty text).
std::optional<std::uint64_t> parse_backup_number(std::string_view text);

// Turns a database image into the bytes of an encrypted backup file, with a text for the
// failure. The encrypted format belongs to the backup routes; the loop is given it.
using BackupEncryptor = std::function<std::expected<std::vector<std::uint8_t>, std::string>(
    std::span<const std::uint8_t> image, std::string_view password)>;

// A consistent image of the database, read a piece at a time: its size, and a reader that fills
// the next `count` bytes (false on a read failure). Whatever keeps the image still (a paused
// writer, an open read transaction, a scratch copy) is held until the last copy of `read_exact`
// is gone.
struct DatabaseImage {
  std::uint64_t size_bytes = 0;
  std::function<bool(std::uint8_t* out, std::size_t count)> read_exact;
};

// Writes an encrypted backup file: creates `output` (mode 0600) and streams the encrypted image
// into it, so memory stays flat whatever the database's size. `take_image` is called once, after
// the key derivation, so that the writer is held only while the bytes are read. The number of
// bytes written, or a text for the failure.
using BackupFileEncryptor = std::function<std::expected<std::uint64_t, std::string>(
    const std::function<core::Result<DatabaseImage>()>& take_image, const std::filesystem::path& output,
    std::string_view password)>;

struct BackupOptions {
  std::filesystem::path folder;
  std::uint64_t keep_count = 7;
  std::optional<std::string> password;  // set: write "quorvane_<stamp>.db.enc" with an encryptor
  BackupEncryptor encryptor;
  core::Timestamp at;  // its local time names the file ("%Y-%m-%d_%H-%M-%S", "_2" ... when taken)
  BackupFileEncryptor file_encryptor;  // preferred over `encryptor` when set
};

struct BackupWritten {
  std::string file_name;  // without the folder
  std::filesystem::path path;
  std::uint64_t size_bytes = 0;
};

// Writes one backup and rotates the folder. The error's text() is the line the backup loop
// records and mails: "Failed to create backup directory: {}", "Backup failed: {}",
// "Failed to read db: {}", "Failed to encrypt backup: {}" or "Failed to write encrypted backup: {}".
// A password without an encryptor fails with "Failed to encrypt backup: ..." rather than write
// the image unencrypted. Backups run one at a time in the process (the loop and the backup-now
// route share this writer), and a backup never replaces a file: a second backup within the same
// second takes the stamp with "_2" (then "_3" ...) before the ending.
// Backup files are created with mode 0600. An encrypted backup is encrypted straight from the
// database file in one pass; only when that image cannot be taken does a clear copy lie, for
// the time of the encryption, in a private temporary folder (0700).
core::Result<BackupWritten> write_backup(Pool& pool, const BackupOptions& options);

// Removes the oldest backup files (by file name) until `keep_count` remain. The file `newest`
// (the one just written) is never removed, so a keep count of 0 keeps it alone.
void rotate_backups(const std::filesystem::path& folder, std::uint64_t keep_count,
                    const std::filesystem::path& newest);

// A consistent copy of the database that `pool` serves, written to `target` (created; any file
// there is replaced). The size of the copy in bytes.
core::Result<std::uint64_t> copy_database(Pool& pool, const std::filesystem::path& target);

// A consistent image of the database that `pool` serves, read straight from the database file:
// the writer is paused, the write-ahead log folded into the file, and a read transaction keeps
// the file as it is until the image is dropped. When the log cannot be folded at once (a reader
// still holds an older state), the image is an online-backup copy in a private scratch folder.
core::Result<DatabaseImage> take_database_image(Pool& pool);

// Opens the file on its own and checks that it is a sound database of this system:
// PRAGMA integrity_check answers "ok", the core tables exist, and its recorded schema level is
// not above this build's. Closing it folds a write-ahead
// log that lies beside it into the file.
core::Result<void> check_database_file(const std::filesystem::path& file);

// The five monitor.last_backup_* settings of company "default"; each write is tried on its own
// and a failing one is passed over.
void record_backup_stats(Pool& pool, std::uint64_t size_bytes, std::uint64_t duration_ms, bool encrypted,
                         bool succeeded, const core::Timestamp& at);

}  // namespace storage

#include "storage/backup.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <climits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/file_bytes.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "storage/migrations.hpp"

namespace storage {

namespace fs = std::filesystem;

namespace {

// Tables every database of this system has; a file without them is not one of ours.
constexpr std::array<std::string_view, 6> kCoreTables = {"companies", "settings", "users", "transactions",
                                                         "transaction_lines", "ledger_accounts"};
// More than this many entries in a backup folder are not looked at by one rotation.
constexpr std::size_t kRotationEntriesMax = 100'000;
// Backups one second may take before the writer gives up finding a free name.
constexpr int kSameSecondNamesMax = 1'000;
// Encrypted backups hold the image in memory; a database beyond this is refused there.
constexpr std::uintmax_t kEncryptedImageBytesMax = std::uintmax_t{4} << 30;

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Makes a completed rename durable: the folder's entry is written to disk as well.
void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string temporary_name(std::string_view final_name) {
  auto random = core::random_bytes(6);
  std::string suffix = random ? core::hex_encode(*random) : std::to_string(::getpid());
  // The leading dot and the ending keep the partial file out of is_backup_file_name.
  return fmt::format(".{}.partial-{}", final_name, suffix);
}

core::Result<std::vector<std::uint8_t>> read_whole_file(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return core::fail(core::DomainError::storage(ec.message()));
  if (size > kEncryptedImageBytesMax) {
    return core::fail(core::DomainError::storage(fmt::format("the database ({} bytes) is too large to encrypt in memory", size)));
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  std::ifstream in(path, std::ios::binary);
  if (!in || !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
    return core::fail(core::DomainError::storage(errno_text(errno)));
  }
  return bytes;
}

// Writes the bytes to a new file, flushed to disk before it returns.
core::Result<void> write_file_synced(const fs::path& path, std::span<const std::uint8_t> bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return core::fail(core::DomainError::storage(errno_text(errno)));
  std::size_t written = 0;
  while (written < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return core::fail(core::DomainError::storage(errno_text(error)));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return core::fail(core::DomainError::storage(errno_text(error)));
  }
  if (::close(fd) != 0) return core::fail(core::DomainError::storage(errno_text(errno)));
  return {};
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
  fs::remove(fs::path(path.string() + "-journal"), ignored);
}

// A folder of mode 0700 under the system's temporary folder for a clear image; removed by its
// owner.
struct ScratchFolder {
  fs::path path;
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

core::Result<void> make_scratch(ScratchFolder& scratch) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "quorvane_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return core::fail(core::DomainError::storage(errno_text(errno)));
  scratch.path = pattern;
  return {};
}

std::mutex& backup_writer_lock() {
  static std::mutex lock;
  return lock;
}

// The name of the n-th backup taken within one second: the first carries the stamp alone, later
// ones "_2", "_3" ... before the ending, so every name still sorts after the earlier ones of its
// second and before those of the next.
std::string backup_name(std::string_view stamp, int n, std::string_view ending) {
  if (n == 1) return fmt::format("quorvane_{}{}", stamp, ending);
  return fmt::format("quorvane_{}_{}{}", stamp, n, ending);
}

// Moves the finished temporary file to the first free name of its second. A name already taken
// is never replaced: two backups in one second are two files, not one that overwrote the other.
core::Result<BackupWritten> finish(const fs::path& folder, std::string_view stamp, std::string_view ending,
                                   const fs::path& temporary) {
  // A backup holds every company's books: readable by the server's own user alone.
  ::chmod(temporary.c_str(), 0600);
  for (int n = 1; n <= kSameSecondNamesMax; ++n) {
    const std::string name = backup_name(stamp, n, ending);
    const fs::path target = folder / name;
    const std::error_code moved = core::rename_no_replace(temporary, target);
    if (moved == std::errc::file_exists) continue;
    if (moved) {
      remove_quietly(temporary);
      return core::fail(core::DomainError::storage(moved.message()));
    }
    sync_folder(folder);
    BackupWritten written;
    written.file_name = name;
    written.path = target;
    std::error_code ec;
    written.size_bytes = fs::file_size(target, ec);
    return written;
  }
  remove_quietly(temporary);
  return core::fail(core::DomainError::storage(
      fmt::format("every name of the second {} is taken ({} backups)", stamp, kSameSecondNamesMax)));
}

}  // namespace

bool is_backup_file_name(const fs::path& path) {
  const std::string name = path.filename().string();
  if (!core::is_valid_utf8(name) || name.size() <= 8) return false;
  return name.starts_with("quorvane_") && (name.ends_with(".db") || name.ends_with(".db.enc"));
}

fs::path backup_folder(const fs::path& database_file, std::string_view backup_path) {
  if (!backup_path.empty()) return fs::path(backup_path);
  const fs::path parent = database_file.parent_path();
  if (parent.empty()) return fs::path("backups");
  return parent / "backups";
}

std::optional<std::uint64_t> parse_backup_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

core::Result<std::uint64_t> copy_database(Pool& pool, const fs::path& target) {
  remove_quietly(target);
  // The writer waits while the pages are copied: the copy is one read transaction, and a backup
  // taken during a burst of bookings should not grow the write-ahead log without bound.
  auto paused = TRY(pool.pause_writer());
  return pool.with_connection([&](Connection& source) -> core::Result<std::uint64_t> {
    sqlite3* destination = nullptr;
    int rc = sqlite3_open_v2(target.c_str(), &destination, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
      std::string text = destination ? sqlite3_errmsg(destination) : sqlite3_errstr(rc);
      sqlite3_close(destination);
      return core::fail(core::DomainError::storage(text));
    }
    // One step copies every page inside one read transaction of the source: a consistent
    // snapshot, while other connections go on writing to the write-ahead log.
    sqlite3_backup* backup = sqlite3_backup_init(destination, "main", source.handle(), "main");
    if (backup == nullptr) {
      std::string text = sqlite3_errmsg(destination);
      sqlite3_close(destination);
      return core::fail(core::DomainError::storage(text));
    }
    rc = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    std::string text = rc == SQLITE_DONE ? std::string() : std::string(sqlite3_errstr(rc));
    if (rc == SQLITE_DONE) rc = sqlite3_close(destination);
    else sqlite3_close(destination);
    if (!text.empty() || rc != SQLITE_OK) {
      remove_quietly(target);
      return core::fail(core::DomainError::storage(text.empty() ? sqlite3_errstr(rc) : text));
    }
    std::error_code ec;
    const auto size = fs::file_size(target, ec);
    if (ec) return core::fail(core::DomainError::storage(ec.message()));
    return static_cast<std::uint64_t>(size);
  });
}

namespace {

// What keeps an image still while it is read; dropped with the last reader.
struct HeldImage {
  std::optional<Pool::WriterPause> pause;
  std::optional<Pool::Lease> lease;
  sqlite3_file* file = nullptr;  // the leased connection's own handle of the database file
  bool in_read_transaction = false;
  std::uint64_t offset = 0;
  ScratchFolder scratch;
  int fd = -1;  // the scratch copy, when the live file could not be used
  ~HeldImage() {
    if (in_read_transaction) (void)(*lease)->exec("ROLLBACK");
    if (fd >= 0) ::close(fd);
  }
};

bool read_held(HeldImage& held, std::uint8_t* out, std::size_t count) {
  if (held.fd >= 0) {
    while (count > 0) {
      const auto n = ::read(held.fd, out, count);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      out += n;
      count -= static_cast<std::size_t>(n);
    }
    return true;
  }
  // Through SQLite's own descriptor: a descriptor of our own on the database file would, when
  // closed, drop the POSIX locks that SQLite holds on it.
  if (count > static_cast<std::size_t>(INT_MAX)) return false;
  const int rc = held.file->pMethods->xRead(held.file, out, static_cast<int>(count),
                                            static_cast<sqlite3_int64>(held.offset));
  if (rc != SQLITE_OK) return false;
  held.offset += count;
  return true;
}

DatabaseImage image_of(std::shared_ptr<HeldImage> held, std::uint64_t size) {
  return DatabaseImage{size, [held = std::move(held)](std::uint8_t* out, std::size_t count) {
                         return read_held(*held, out, count);
                       }};
}

// The live file itself, when every committed page is in it. Nullopt when the log could not be
// folded completely.
core::Result<std::optional<DatabaseImage>> live_file_image(Pool& pool) {
  auto held = std::make_shared<HeldImage>();
  held->pause.emplace(TRY(pool.pause_writer()));
  held->lease.emplace(TRY(pool.acquire()));
  Connection& connection = **held->lease;
  // With the writer paused nothing commits, so a log folded completely now stays folded: the
  // file holds the newest state. The read transaction then keeps any later checkpoint (by
  // another process) from changing the file under the reader.
  int log_frames = 0;
  int folded_frames = 0;
  const int rc = sqlite3_wal_checkpoint_v2(connection.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, &log_frames,
                                           &folded_frames);
  if (rc == SQLITE_BUSY || (rc == SQLITE_OK && log_frames != folded_frames)) return std::optional<DatabaseImage>{};
  if (rc != SQLITE_OK) return core::fail(connection.error());
  TRY(connection.exec("BEGIN"));
  held->in_read_transaction = true;
  const auto page_size = TRY(connection.query_int("PRAGMA main.page_size"));
  const auto page_count = TRY(connection.query_int("PRAGMA main.page_count"));
  if (!page_size || !page_count || *page_size <= 0 || *page_count < 0) {
    return core::fail(core::DomainError::storage("the database reports no size"));
  }
  if (sqlite3_file_control(connection.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &held->file) != SQLITE_OK ||
      held->file == nullptr || held->file->pMethods == nullptr) {
    return std::optional<DatabaseImage>{};
  }
  const auto size = static_cast<std::uint64_t>(*page_size) * static_cast<std::uint64_t>(*page_count);
  sqlite3_int64 file_size = 0;
  if (held->file->pMethods->xFileSize(held->file, &file_size) != SQLITE_OK ||
      static_cast<std::uint64_t>(file_size) < size) {
    return std::optional<DatabaseImage>{};
  }
  return std::optional<DatabaseImage>{image_of(std::move(held), size)};
}

}  // namespace

core::Result<DatabaseImage> take_database_image(Pool& pool) {
  // A reader of an older state keeps the checkpoint from folding the newest pages; such
  // readers are short, so a few tries usually find the log folded.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (auto live = TRY(live_file_image(pool))) return std::move(*live);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  core::log::info("A reader holds an older state of the database; the encrypted backup is taken from a copy");
  auto held = std::make_shared<HeldImage>();
  TRY(make_scratch(held->scratch));
  const fs::path copy = held->scratch.path / "image.db";
  const auto size = TRY(copy_database(pool, copy));
  held->fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
  if (held->fd < 0) return core::fail(core::DomainError::storage(errno_text(errno)));
  return image_of(std::move(held), size);
}

core::Result<BackupWritten> write_backup(Pool& pool, const BackupOptions& options) {
  std::lock_guard serial(backup_writer_lock());
  std::error_code ec;
  fs::create_directories(options.folder, ec);
  if (ec) {
    const std::string line = fmt::format("Failed to create backup directory: {}", ec.message());
    core::log::error("{}", line);
    return core::fail(core::DomainError::storage(line));
  }
  const std::string stamp = core::format_local(options.at, "%Y-%m-%d_%H-%M-%S");
  const bool encrypted = options.password.has_value() && !options.password->empty();
  const std::string_view ending = encrypted ? ".db.enc" : ".db";
  const std::string name = backup_name(stamp, 1, ending);
  const fs::path image = options.folder / temporary_name(name);

  BackupWritten written;
  if (!encrypted) {
    if (auto copied = copy_database(pool, image); !copied) {
      const std::string line = fmt::format("Backup failed: {}", copied.error().text());
      core::log::error("{}", line);
      return core::fail(core::DomainError::storage(line));
    }
    auto done = finish(options.folder, stamp, ending, image);
    if (!done) {
      const std::string line = fmt::format("Backup failed: {}", done.error().text());
      core::log::error("{}", line);
      return core::fail(core::DomainError::storage(line));
    }
    written = std::move(*done);
    core::log::info("Backup created: {}", written.path.string());
  } else if (options.file_encryptor) {
    const fs::path temporary = options.folder / temporary_name(name);
    std::optional<core::DomainError> unread;
    auto take = [&pool, &unread]() -> core::Result<DatabaseImage> {
      auto image = take_database_image(pool);
      if (!image) unread = image.error();
      return image;
    };
    auto sealed = options.file_encryptor(take, temporary, *options.password);
    if (!sealed) {
      remove_quietly(temporary);
      if (unread) return core::fail(core::DomainError::storage(fmt::format("Failed to read db: {}", unread->text())));
      return core::fail(core::DomainError::storage(fmt::format("Failed to encrypt backup: {}", sealed.error())));
    }
    auto done = finish(options.folder, stamp, ending, temporary);
    if (!done) {
      remove_quietly(temporary);
      return core::fail(core::DomainError::storage(fmt::format("Failed to write encrypted backup: {}", done.error().text())));
    }
    written = std::move(*done);
    core::log::info("Encrypted backup created: {}", written.path.string());
  } else {
    auto copied = copy_database(pool, image);
    auto bytes = copied ? read_whole_file(image) : core::Result<std::vector<std::uint8_t>>(core::fail(copied.error()));
    remove_quietly(image);
    if (!bytes) return core::fail(core::DomainError::storage(fmt::format("Failed to read db: {}", bytes.error().text())));
    if (!options.encryptor) {
      return core::fail(core::DomainError::storage(
          "Failed to encrypt backup: encrypted backups are not available in this build"));
    }
    auto sealed = options.encryptor(*bytes, *options.password);
    if (!sealed) return core::fail(core::DomainError::storage(fmt::format("Failed to encrypt backup: {}", sealed.error())));
    const fs::path temporary = options.folder / temporary_name(name);
    auto stored = write_file_synced(temporary, *sealed);
    auto done = stored ? finish(options.folder, stamp, ending, temporary) : core::Result<BackupWritten>(core::fail(stored.error()));
    if (!done) {
      remove_quietly(temporary);
      return core::fail(core::DomainError::storage(fmt::format("Failed to write encrypted backup: {}", done.error().text())));
    }
    written = std::move(*done);
    core::log::info("Encrypted backup created: {}", written.path.string());
  }
  rotate_backups(options.folder, options.keep_count, written.path);
  return written;
}

void rotate_backups(const fs::path& folder, std::uint64_t keep_count, const fs::path& newest) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<std::pair<std::string, fs::path>> older;
  std::size_t total = 0;
  std::size_t seen = 0;
  for (; it != fs::directory_iterator() && seen < kRotationEntriesMax; it.increment(ec), ++seen) {
    if (ec) break;
    const fs::path& path = it->path();
    if (!is_backup_file_name(path)) continue;
    ++total;
    if (path.filename() == newest.filename()) continue;
    older.emplace_back(path.filename().string(), path);
  }
  // The file just written always stays, whatever the keep count says.
  const std::uint64_t keep = std::max<std::uint64_t>(keep_count, 1);
  if (total <= keep) return;
  std::sort(older.begin(), older.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::size_t remove_count = std::min<std::size_t>(static_cast<std::size_t>(total - keep), older.size());
  for (std::size_t i = 0; i < remove_count; ++i) {
    const fs::path& path = older[i].second;
    std::error_code removed;
    if (fs::remove(path, removed) && !removed) {
      core::log::info("Removed old backup: {}", path.string());
    } else {
      core::log::warn("Failed to remove old backup {}: {}", path.string(),
                      removed ? removed.message() : std::string("no such file"));
    }
  }
}

core::Result<void> check_database_file(const fs::path& file) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  auto fail_with = [&](std::string text) -> core::Result<void> {
    sqlite3_close(db);
    return core::fail(core::DomainError::storage(std::move(text)));
  };
  if (rc != SQLITE_OK) return fail_with(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));

  sqlite3_stmt* statement = nullptr;
  rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check(1)", -1, &statement, nullptr);
  if (rc != SQLITE_OK) return fail_with(sqlite3_errmsg(db));
  rc = sqlite3_step(statement);
  std::string verdict;
  if (rc == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(statement, 0);
    verdict = text ? reinterpret_cast<const char*>(text) : "";
  } else {
    verdict = sqlite3_errmsg(db);
  }
  sqlite3_finalize(statement);
  if (verdict != "ok") return fail_with(fmt::format("integrity check failed: {}", verdict));

  rc = sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", -1, &statement, nullptr);
  if (rc != SQLITE_OK) return fail_with(sqlite3_errmsg(db));
  for (auto table : kCoreTables) {
    sqlite3_bind_text(statement, 1, table.data(), static_cast<int>(table.size()), SQLITE_STATIC);
    const bool present = sqlite3_step(statement) == SQLITE_ROW;
    sqlite3_reset(statement);
    if (!present) {
      sqlite3_finalize(statement);
      return fail_with(fmt::format("not a Quorvane database: table '{}' is missing", table));
    }
  }
  sqlite3_finalize(statement);
  // A database that a newer build has migrated may hold what this build cannot read correctly.
  if (sqlite3_prepare_v2(db, "SELECT level FROM schema_level WHERE id = 1", -1, &statement, nullptr) == SQLITE_OK) {
    const std::int64_t level = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : 0;
    sqlite3_finalize(statement);
    if (level > schema_level_of_build()) {
      return fail_with(fmt::format("the database comes from a newer version (schema {} above {})", level,
                                   schema_level_of_build()));
    }
  }
  if (sqlite3_close(db) != SQLITE_OK) return core::fail(core::DomainError::storage("the file could not be closed"));
  return {};
}

void record_backup_stats(Pool& pool, std::uint64_t size_bytes, std::uint64_t duration_ms, bool encrypted,
                         bool succeeded, const core::Timestamp& at) {
  static constexpr std::string_view kDescription = "v0.80.0 monitor-stats — auto-written by backup loop";
  const std::array<std::pair<std::string_view, std::string>, 5> values = {{
      {"monitor.last_backup_at", at.to_rfc3339()},
      {"monitor.last_backup_bytes", std::to_string(size_bytes)},
      {"monitor.last_backup_duration_ms", std::to_string(duration_ms)},
      {"monitor.last_backup_status", succeeded ? "ok" : "failed"},
      {"monitor.last_backup_encrypted", encrypted ? "true" : "false"},
  }};
  for (const auto& [key, value] : values) {
    (void)pool.write([&](Connection& c) -> core::Result<void> {
      TRY(c.execute("INSERT OR REPLACE INTO settings (company_id, key, value, description) VALUES ('default', ?1, ?2, ?3)",
                    key, value, kDescription));
      return {};
    });
  }
}

}  // namespace storage

// Restore a backup at the next start (from an upload or the backup list), look into a backup,
// and bring one company of a backup back as a scenario.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "admin/backup_files.hpp"
#include "admin/backup_format.hpp"
#include "admin/file_times.hpp"
#include "admin/handlers.hpp"
#include "admin/private_folder.hpp"
#include "admin/requests.hpp"
#include "admin/spooled_upload.hpp"
#include "core/crypto.hpp"
#include "core/decimal.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/log.hpp"
#include "decode/body.hpp"
#include "decode/multipart.hpp"
#include "http/admit.hpp"
#include "http/audit.hpp"
#include "http/company.hpp"
#include "http/permissions.hpp"
#include "scenarios/copy.hpp"
#include "storage/backup.hpp"

namespace admin {

namespace fs = std::filesystem;
using core::Json;
using core::Result;
using http::Response;

namespace {

constexpr std::string_view kNotABackup = "Dit is geen geldig SQLite backup-bestand";
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};
constexpr std::string_view kPendingName = "pending_restore.db";
constexpr std::string_view kInstruction = "Sluit de applicatie en start opnieuw. Bij opstart wordt de backup geactiveerd.";

constexpr std::array<std::string_view, 10> kPreviewCountTables = {
    "transactions", "transaction_lines", "ledger_accounts", "relations",      "journals",
    "vat_codes",    "fiscal_periods",    "users",           "approval_rules", "approval_requests"};

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

core::DomainError not_a_backup() { return core::DomainError::validation(std::string(kNotABackup)); }

// The first `count` bytes of a file ("" when it cannot be read).
std::string file_head(const fs::path& path, std::size_t count) {
  std::ifstream in(path, std::ios::binary);
  std::string head(count, '\0');
  in.read(head.data(), static_cast<std::streamsize>(count));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head;
}

// A clear, checked SQLite image of a backup, in the request's private folder.
struct CheckedImage {
  fs::path path;
  std::uint64_t size_bytes = 0;
};

// Decrypts the backup when it is in the encrypted format (the request's password when given,
// else the backup password setting), or copies a plain one, into the private folder; then checks
// the image is a SQLite file. `source` is never opened for writing.
Result<CheckedImage> clear_image(storage::Pool& pool, const fs::path& source, const std::optional<std::string>& password,
                                 const PrivateFolder& scratch) {
  const std::string head = file_head(source, 8);
  if (head.size() < 8) return core::fail(not_a_backup());
  const fs::path image = scratch.file("image.db");
  if (head == kBackupMagic) {
    std::string chosen = password && !password->empty() ? *password : backup_password(pool).value;
    if (chosen.empty()) return core::fail(core::DomainError::validation("error.backup.password_required"));
    auto decrypted = decrypt_backup_file(source, image, chosen);
    core::wipe(chosen);
    if (!decrypted) return core::fail(map_backup_decrypt_error(decrypted.error()));
  } else {
    std::error_code ec;
    fs::copy_file(source, image, ec);
    if (ec) return core::fail(core::DomainError::storage(fmt::format("temp-file: {}", ec.message())));
  }
  if (file_head(image, kSqliteHeader.size()) != kSqliteHeader) return core::fail(not_a_backup());
  std::error_code ec;
  const auto size = fs::file_size(image, ec);
  return CheckedImage{image, ec ? 0 : static_cast<std::uint64_t>(size)};
}

// The activation check at the door: a sound database of this system, or "not a backup".
Result<void> check_restorable(const fs::path& image) {
  if (auto checked = storage::check_database_file(image); !checked) {
    core::log::warn("Restore refused: {}", checked.error().text());
    return core::fail(not_a_backup());
  }
  return {};
}

std::mutex& restore_lock() {
  static std::mutex lock;
  return lock;
}

// Copies the image beside the live database under a temporary name, flushes it, and renames it to
// pending_restore.db, so the start-up never finds a half-written file under that name.
Result<fs::path> stage_pending(const storage::Pool& pool, const fs::path& image) {
  const fs::path live = TRY(database_file_path(pool));
  const fs::path folder = live.has_parent_path() ? live.parent_path() : fs::path(".");
  const fs::path pending = folder / kPendingName;
  auto random = core::random_bytes(6);
  const fs::path temporary =
      folder / fmt::format(".{}.partial-{}", kPendingName, random ? core::hex_encode(*random) : std::to_string(::getpid()));

  std::lock_guard one_at_a_time(restore_lock());
  auto failed = [&](std::string cause) {
    ::unlink(temporary.c_str());
    return core::fail(core::DomainError::storage(fmt::format("kon pending_restore niet schrijven: {}", cause)));
  };
  int in = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return failed(errno_text(errno));
  int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    return failed(errno_text(error));
  }
  std::vector<char> buffer(256 * 1024);
  bool ok = true;
  int error = 0;
  for (;;) {
    const auto n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      error = errno;
      break;
    }
    if (n == 0) break;
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      const auto w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        error = errno;
        break;
      }
      done += static_cast<std::size_t>(w);
    }
    if (!ok) break;
  }
  ::close(in);
  if (ok && ::fsync(out) != 0) {
    ok = false;
    error = errno;
  }
  ::close(out);
  if (!ok) return failed(errno_text(error));
  if (::rename(temporary.c_str(), pending.c_str()) != 0) return failed(errno_text(errno));
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return pending;
}

Result<Response> stage(storage::Pool& pool, const fs::path& source, const std::string& filename,
                       const std::optional<std::string>& password, const PrivateFolder& scratch) {
  const auto image = TRY(clear_image(pool, source, password, scratch));
  TRY(check_restorable(image.path));
  const fs::path pending = TRY(stage_pending(pool, image.path));
  core::log::info("Restore staged as {} ({} bytes)", pending.string(), image.size_bytes);
  return Response::json(Json::object({{"status", "pending"},
                                      {"filename", filename},
                                      {"bytes", image.size_bytes},
                                      {"pending_path", pending.string()},
                                      {"instruction", kInstruction}}));
}

// ---- read-only look into an image ------------------------------------------------------------

// A SQLite URI path: the characters that URIs give a meaning escaped.
std::string uri_path(const fs::path& path) {
  std::string out = "file:";
  for (unsigned char ch : path.string()) {
    if (ch == '%' || ch == '?' || ch == '#' || ch < 0x20 || ch >= 0x7f) {
      out += fmt::format("%{:02X}", ch);
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out;
}

struct ReadOnlyImage {
  sqlite3* db = nullptr;
  ~ReadOnlyImage() { sqlite3_close(db); }
};

// Opened read-only and immutable (no locks, no journal), its schema untrusted: a file from
// elsewhere cannot run functions through its views or triggers.
Result<void> open_read_only(ReadOnlyImage& image, const fs::path& path) {
  const std::string uri = uri_path(path) + "?mode=ro&immutable=1";
  const int rc = sqlite3_open_v2(uri.c_str(), &image.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    return core::fail(core::DomainError::storage(
        fmt::format("backup open: {}", image.db ? sqlite3_errmsg(image.db) : sqlite3_errstr(rc))));
  }
  sqlite3_exec(image.db, "PRAGMA trusted_schema = OFF", nullptr, nullptr, nullptr);
  if (sqlite3_exec(image.db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return core::fail(core::DomainError::storage(fmt::format("backup open: {}", sqlite3_errmsg(image.db))));
  }
  return {};
}

std::int64_t count_rows(sqlite3* db, std::string_view table) {
  sqlite3_stmt* statement = nullptr;
  const std::string sql = fmt::format("SELECT COUNT(*) FROM \"{}\"", table);
  std::int64_t count = 0;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
    count = sqlite3_column_int64(statement, 0);
  }
  sqlite3_finalize(statement);
  return count;
}

constexpr std::string_view kDebitLines =
    "SELECT t.fiscal_year, tl.amount FROM transactions t JOIN transaction_lines tl ON tl.company_id = t.company_id "
    "AND tl.transaction_id = t.id WHERE tl.debit_credit = 'Debit'";

using DebitTotals = std::map<std::int64_t, core::DecimalSum>;

// An amount that is no decimal adds nothing; its year is listed all the same.
void add_debit(DebitTotals& totals, std::int64_t year, std::string_view amount) {
  auto& total = totals[year];
  if (auto parsed = core::Decimal::parse(amount)) total.add(*parsed);
}

// Each year's total as the decimal text every amount of a reply is, with at least two decimals
// ("300.00", "4672.50") and every digit it has. A total that cannot be made exactly is no figure
// to show: the preview says so instead of showing a rounded one.
Result<Json> totals_json(const DebitTotals& totals, std::string_view where) {
  Json list = Json::array();
  for (const auto& [year, sum] : totals) {
    if (sum.overflowed()) {
      return core::fail(core::DomainError::validation(
          fmt::format("The debit total of fiscal year {} in the {} leaves the decimal range", year, where)));
    }
    const core::Decimal total = TRY(sum.result());
    const auto shown = total.rescaled(std::max<std::uint32_t>(total.scale(), 2));
    list.push(Json::array({Json(year), Json::decimal(shown.value_or(total))}));
  }
  return list;
}

Result<Json> debit_totals(sqlite3* db) {
  DebitTotals totals;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, kDebitLines.data(), static_cast<int>(kDebitLines.size()), &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
      add_debit(totals, sqlite3_column_int64(statement, 0), text ? text : "");
    }
  }
  sqlite3_finalize(statement);
  return totals_json(totals, "backup");
}

Result<Json> debit_totals(storage::Pool& pool) {
  DebitTotals totals;
  (void)pool.with_connection([&](storage::Connection& c) -> Result<void> {
    auto statement = TRY(c.prepare(kDebitLines));
    while (TRY(statement.step())) add_debit(totals, statement.int64_at(0), statement.text_at(1));
    return {};
  });
  return totals_json(totals, "live database");
}

std::int64_t count_rows(storage::Pool& pool, std::string_view table) {
  auto count = pool.with_connection([&](storage::Connection& c) {
    return c.query_int(fmt::format("SELECT COUNT(*) FROM \"{}\"", table));
  });
  return count && *count ? **count : 0;
}

}  // namespace

Result<Response> restore_backup_upload(const http::AppState& state, http::Request& request) {
  const auto content_type = request.header("content-type");
  if (auto checked = decode::MultipartReader::open(content_type, {}); !checked) {
    return http::rejection_response(checked.error());
  }
  const std::string boundary = *decode::multipart_boundary(*content_type);
  auto scratch = TRY(PrivateFolder::create());
  // The server spools this route's body to a file in the data folder; a body it kept in memory
  // (a database without a folder of its own) takes the same road through a private file.
  const bool spooled = request.body_file != nullptr;
  const fs::path body = spooled ? fs::path(request.body_file->path()) : scratch->file("body.bin");
  if (!spooled) {
    std::ofstream out(body, std::ios::binary | std::ios::trunc);
    out.write(request.body.data(), static_cast<std::streamsize>(request.body.size()));
    out.close();
    if (!out) return core::fail(core::DomainError::storage(std::string(kUploadNotStored)));
  }
  const fs::path upload = scratch->file("upload.bin");
  auto split = split_spooled_upload(body, boundary, upload);
  // The body is not needed any more: its disk space goes back before the image is made.
  request.body_file.reset();
  std::error_code ignored;
  if (!spooled) fs::remove(body, ignored);
  if (!split) {
    if (split.error() == decode::kMultipartParseError) {
      return core::fail(core::DomainError::import_error(fmt::format("Upload error: {}", split.error())));
    }
    // The body could not be read back or its file written: the disk's fault (a full one), answered
    // as a booking on a full disk is.
    return core::fail(core::DomainError::storage(split.error()));
  }
  if (split->received == 0) {
    if (split->password) core::wipe(*split->password);
    return core::fail(core::DomainError::validation("Geen bestand ontvangen"));
  }
  auto reply = stage(*state.pool, upload, split->filename, split->password, *scratch);
  if (split->password) core::wipe(*split->password);
  return reply;
}

Result<Response> restore_backup_from_list(const http::AppState& state, http::Request& request) {
  auto body = decode::decode_body<BackupFileBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const fs::path path = TRY(backup_file_path(*state.pool, body->filename));
  auto scratch = TRY(PrivateFolder::create());
  return stage(*state.pool, path, body->filename, body->password, *scratch);
}

Result<Response> preview_backup(const http::AppState& state, http::Request& request) {
  auto body = decode::decode_body<BackupFileBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  storage::Pool& pool = *state.pool;
  const fs::path path = TRY(backup_file_path(pool, body->filename));
  auto scratch = TRY(PrivateFolder::create());
  const auto image = TRY(clear_image(pool, path, body->password, *scratch));

  Json tables = Json::array();
  Json backup_years;
  {
    ReadOnlyImage opened;
    TRY(open_read_only(opened, image.path));
    for (auto table : kPreviewCountTables) {
      const std::int64_t in_backup = count_rows(opened.db, table);
      const std::int64_t current = count_rows(pool, table);
      tables.push(Json::object({{"table", table}, {"backup", in_backup}, {"current", current}, {"delta", current - in_backup}}));
    }
    backup_years = TRY(debit_totals(opened.db));
  }
  Json current_years = TRY(debit_totals(pool));
  return Response::json(Json::object({{"filename", body->filename},
                                      {"bytes", image.size_bytes},
                                      {"modified", modified_rfc3339(path)},
                                      {"tables", std::move(tables)},
                                      {"fiscal_years_backup", std::move(backup_years)},
                                      {"fiscal_years_current", std::move(current_years)}}));
}

Result<Response> restore_backup_as_scenario(const http::AppState& state, http::Request& request) {
  const std::string user_id = http::session_user(request).value_or("");
  auto body = decode::decode_body<RestoreAsScenarioBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  storage::Pool& pool = *state.pool;
  // The company is read from the backup under its id as sent (a backup of an earlier version may
  // hold an id with blanks around it) and lands in the live books under its id trimmed, which is
  // how every road names a company.
  const std::string source_company = body->source_company_id;
  const std::string parent_company(core::trim_unicode(source_company));
  const fs::path path = TRY(backup_file_path(pool, body->filename));
  auto scratch = TRY(PrivateFolder::create());
  const auto image = TRY(clear_image(pool, path, body->password, *scratch));
  TRY(check_restorable(image.path));

  const core::Timestamp now = core::default_clock().now();
  const std::string scenario_id = fmt::format("{}__bak_{}", parent_company, core::format_utc(now, "%Y%m%d_%H%M%S"));
  const std::string label = fmt::format("Backup {}", body->filename);
  const std::string note = fmt::format("Geïmporteerd uit backup-bestand {}", body->filename);
  const std::string created_at = now.to_rfc3339();

  // The attached image, the transaction and the detach belong to one connection, held behind the
  // writer lock from the ATTACH to the DETACH: parent, scenario row and every copied table are
  // written together or not at all, and no pooled connection keeps the image attached.
  auto copied = pool.write([&](storage::Connection& c) -> Result<scenarios::RowsCopied> {
    auto trusted = c.query_int("PRAGMA trusted_schema");
    TRY(c.exec("PRAGMA trusted_schema = OFF"));
    auto attached = c.execute("ATTACH DATABASE ?1 AS bak", image.path.string());
    auto restore_trust = [&] {
      if (trusted && *trusted && **trusted != 0) (void)c.exec("PRAGMA trusted_schema = ON");
    };
    if (!attached) {
      restore_trust();
      return core::fail(core::DomainError::storage(fmt::format("attach backup: {}", attached.error().text())));
    }
    auto work = [&]() -> Result<scenarios::RowsCopied> {
      auto name = c.query_text("SELECT name FROM bak.companies WHERE id = ?1 LIMIT 1", source_company);
      if (!name) return core::fail(core::DomainError::storage(fmt::format("backup companies: {}", name.error().text())));
      if (!*name) {
        return core::fail(core::DomainError::validation(
            fmt::format("error.backup.source_company_not_in_backup|company={}", source_company)));
      }
      // A company whose id is blanks only has no id to live under.
      if (parent_company.empty()) return core::fail(core::DomainError::validation("error.company.id_name_required"));
      if (auto begun = c.exec("BEGIN IMMEDIATE"); !begun) {
        return core::fail(core::DomainError::storage(fmt::format("begin: {}", begun.error().text())));
      }
      auto in_transaction = [&]() -> Result<scenarios::RowsCopied> {
        auto parent = c.execute("INSERT OR IGNORE INTO companies (id, name) VALUES (?1, ?2)", parent_company, **name);
        if (!parent) {
          return core::fail(core::DomainError::storage(fmt::format("ensure parent: {}", parent.error().text())));
        }
        if (*parent == 1) {
          // A parent made here is a company like one the companies route makes, with its system
          // groups at once; the scenario gets none of its own, its rights are its parent's.
          TRY(http::seed_system_groups(c, parent_company));
        } else if (TRY(c.query_int("SELECT is_scenario FROM companies WHERE id = ?1", parent_company)).value_or(0) != 0) {
          // A scenario is never the parent of another scenario.
          return core::fail(core::DomainError::validation("error.scenario.parent_is_scenario"));
        }
        auto row = c.execute(
            "INSERT INTO companies (id, name, parent_company_id, is_scenario, scenario_label, scenario_note, "
            "scenario_created_at, scenario_created_by) VALUES (?1, ?2, ?3, 1, ?4, ?5, ?6, ?7)",
            scenario_id, fmt::format("{} — {}", **name, label), parent_company, label, note, created_at, user_id);
        if (!row && row.error().is(core::ErrorKind::AlreadyExists)) return core::fail(row.error());
        if (!row) return core::fail(core::DomainError::storage(fmt::format("scenario-company: {}", row.error().text())));
        auto rows = TRY(scenarios::copy_company_tables(c, "bak", source_company, scenario_id));
        if (auto committed = c.exec("COMMIT"); !committed) {
          return core::fail(core::DomainError::storage(fmt::format("commit: {}", committed.error().text())));
        }
        return rows;
      };
      auto result = in_transaction();
      if (!result && c.in_transaction()) (void)c.exec("ROLLBACK");
      return result;
    };
    auto result = work();
    (void)c.exec("DETACH DATABASE bak");
    restore_trust();
    return result;
  });
  if (!copied) return core::fail(copied.error());

  http::write_audit_log(pool, parent_company, "backup_restore_as_scenario", "company", scenario_id,
                        fmt::format("from={} src_company={}", body->filename, source_company));
  Json rows = Json::object();
  for (const auto& [table, count] : *copied) rows.set(table, count);
  return Response::json(Json::object({{"status", "created"},
                                      {"scenario_id", scenario_id},
                                      {"parent_company_id", parent_company},
                                      {"label", label},
                                      {"source_company_in_backup", source_company},
                                      {"rows_copied", std::move(rows)}}));
}

}  // namespace admin

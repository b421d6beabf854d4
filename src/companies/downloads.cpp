// The two downloads of the whole database: the SQLite file and an SQL text dump. Both are made
// from one consistent read snapshot while the server goes on writing, both are made on disk
// (a copy of the file, the dump spooled by the server) so that a database larger than memory can
// still be fetched and no worker waits for the client, and both are audited and share the export
// rate limit (each copies every company's books).

#include "companies/downloads.hpp"

#include <algorithm>
#include <filesystem>

#include "companies/handlers.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "http/admit.hpp"
#include "http/audit.hpp"
#include "http/rate_limiter.hpp"
#include "storage/backup.hpp"
#include "storage/sql_dump.hpp"

namespace companies {

namespace {

using core::DomainError;
using core::Result;

constexpr std::size_t kPieceBytes = 64 * 1024;

// A download's copy: the prefix, a UUID's 32 hex digits and ".db"; SQLite adds the journal.
constexpr std::string_view kCopyPrefix = ".quorvane-download-";
constexpr std::size_t kCopyIdChars = 32;
constexpr std::string_view kCopyEnding = ".db";
constexpr std::string_view kJournalEnding = "-journal";

bool is_copy_name(std::string_view name) {
  if (name.ends_with(kJournalEnding)) name.remove_suffix(kJournalEnding.size());
  if (name.size() != kCopyPrefix.size() + kCopyIdChars + kCopyEnding.size() || !name.starts_with(kCopyPrefix) ||
      !name.ends_with(kCopyEnding)) {
    return false;
  }
  const std::string_view id = name.substr(kCopyPrefix.size(), kCopyIdChars);
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The rate limit and the audit row, in that order, after the route's permission: a refused
// caller costs no allowance.
Result<std::string> admit_download(const http::AppState& state, const http::Request& request,
                                   std::string_view action, std::string_view file_name) {
  const std::string user = http::session_user(request).value_or("");
  TRY(http::enforce_rate_limit(*state.heavy_op_limiter, *state.pool, request, "audit_export",
                               "error.export.rate_limited"));
  http::write_audit_log(*state.pool, "default", action, "database", file_name, "user=" + user);
  return user;
}

std::string file_stamp() { return core::format_local(core::now(), "%Y%m%d-%H%M%S"); }

}  // namespace

Result<http::Response> download_database(const http::AppState& state, http::Request& request) {
  const std::string file_name = "quorvane-backup-" + file_stamp() + ".db";
  TRY(admit_download(state, request, "download_database", file_name));

  // SQLite's online backup into a temporary file beside the database: a consistent snapshot,
  // never a byte copy of a file that a writer may be changing.
  const auto folder = state.pool->url().folder();
  const auto temporary = folder / (std::string(kCopyPrefix) + TRY(core::new_uuid_v4_simple()) + std::string(kCopyEnding));
  auto copied = storage::copy_database(*state.pool, temporary);
  if (!copied) return core::fail(DomainError::export_error("Failed to read database: " + copied.error().text()));
  // The copy has no name once it is open, so it never outlives the download, also when the client
  // leaves; the io thread sends it from the file, and no worker waits for the client.
  auto file = http::FileBody::open(temporary.string());
  std::error_code ignored;
  std::filesystem::remove(temporary, ignored);
  if (!file) return core::fail(DomainError::export_error("Failed to read database: " + file.error().text()));
  http::Response response = http::Response::file(std::move(*file), "application/x-sqlite3", file_name);
  response.made_for_request = true;
  return response;
}

Result<http::Response> download_sql_dump(const http::AppState& state, http::Request& request) {
  const std::string file_name = "quorvane-backup-" + file_stamp() + ".sql";
  TRY(admit_download(state, request, "download_sql_dump", file_name));
  auto dump = std::make_shared<storage::SqlDump>(*state.pool,
                                                 core::format_local(core::now(), "%Y-%m-%d %H:%M:%S"));
  // The pool outlives the stream through the captured owner.
  return http::Response::stream([dump, pool = state.pool](std::string& out) { return dump->next(out, kPieceBytes); },
                                "application/sql; charset=utf-8", file_name);
}

std::size_t remove_stale_download_copies(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder.empty() ? fs::path(".") : fs::path(folder), ec);
  std::size_t removed = 0;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Other files of the data folder are not ours to remove, nor a folder or a link by that name.
    if (!is_copy_name(it->path().filename().string())) continue;
    std::error_code kind;
    if (!it->is_regular_file(kind) || it->is_symlink(kind)) continue;
    std::error_code gone;
    if (fs::remove(it->path(), gone)) {
      ++removed;
      core::log::info("Removed the copy of an unfinished database download left by an earlier run: {}",
                      it->path().string());
    }
  }
  return removed;
}

}  // namespace companies

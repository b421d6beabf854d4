// Backup now, list, download and delete.

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "admin/backup_files.hpp"
#include "admin/backup_format.hpp"
#include "admin/file_times.hpp"
#include "admin/handlers.hpp"
#include "admin/private_folder.hpp"
#include "admin/requests.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "decode/body.hpp"
#include "decode/query.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "storage/settings.hpp"

namespace admin {

namespace fs = std::filesystem;
using core::Json;
using core::Result;
using http::Response;

namespace {

// Used when the stored keep count does not parse; an unset one already reads as "7".
constexpr std::uint64_t kKeepCountFallback = 7;
// Bounds the directory entries looked at, not the backups listed: files of other kinds count too.
constexpr std::size_t kListEntriesMax = 10'000;

// An open file, sent from the file itself by the io thread. The private folder that holds it (a
// snapshot, an encrypted copy) goes away as soon as the file is open: the open descriptor keeps
// its bytes, so nothing of it outlives the download, also when the client leaves.
Result<Response> send_file(const fs::path& path, std::shared_ptr<PrivateFolder> scratch, std::string_view name) {
  auto file = http::FileBody::open(path.string());
  // Has to come after the open: dropping the folder earlier would remove the file before there is
  // a descriptor to keep its bytes.
  scratch.reset();
  if (!file) return core::fail(core::DomainError::not_found("Backup file", std::string(name)));
  Response response = Response::file(std::move(*file), "application/octet-stream", name);
  response.made_for_request = true;
  return response;
}

// The administrator asked for encrypted backups, and the password cannot be read: refused, since
// the caller can put it right (set the password again, or put the key file back) and try again.
Response password_unreadable_reply(std::string_view what) {
  core::log::warn("{} refused: the backup encryption password is set but cannot be read (sealed under another key "
                  "file)",
                  what);
  // Built by hand as a 409 with the key in error_key, rather than returned as a DomainError, so
  // callers pass it on as an ordinary response.
  return Response::json(
      Json::object({{"error", "The backup encryption password cannot be read: it was sealed with another key file. "
                              "Put that key file back, or set the password again."},
                    {"error_key", kBackupPasswordUnreadable},
                    {"error_params", Json::object()}}),
      409);
}

}  // namespace

// Writes one backup while the request waits, then records and reports it. Settings are read per
// call, so a changed folder, keep count or password applies to the next backup without a restart.
Result<Response> backup_now(const http::AppState& state, http::Request&) {
  storage::Pool& pool = *state.pool;
  const auto started = std::chrono::steady_clock::now();
  // Only the check matters, the path is dropped: a database that is not a file is refused here,
  // whereas resolve_backup_dir would carry on with its fallback path.
  TRY(database_file_path(pool));

  storage::BackupOptions options;
  options.folder = resolve_backup_dir(pool);
  options.keep_count = storage::parse_backup_number(storage::get_setting(pool, "default", "backup_keep_count", "7"))
                           .value_or(kKeepCountFallback);
  auto password = backup_password(pool);
  // Tested before the value is used, so that an unreadable password is not mistaken for an unset
  // one, which would mean a plain backup.
  if (password.unreadable) return password_unreadable_reply("Manual backup");
  // An empty password leaves the option unset, and the backup is then reported as unencrypted. The
  // value is moved away, so later code must ask options.password.
  if (!password.value.empty()) options.password = std::move(password.value);
  options.file_encryptor = backup_file_encryptor();
  options.at = core::default_clock().now();
  const bool encrypted = options.password.has_value();

  // A failed write returns from here, so the statistics below are recorded by this route for
  // successful backups only.
  auto written = TRY(storage::write_backup(pool, options));
  core::log::info("Manual backup created: {}", written.path.string());
  const auto duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  storage::record_backup_stats(pool, written.size_bytes, static_cast<std::uint64_t>(duration_ms), encrypted, true,
                               core::default_clock().now());
  return Response::json(Json::object({{"status", "ok"},
                                      {"file", written.path.string()},
                                      {"bytes", written.size_bytes},
                                      {"encrypted", encrypted},
                                      {"duration_ms", static_cast<std::int64_t>(duration_ms)}}));
}

// Lists the backup files in the folder, sorted by name in descending order. A folder that does not
// exist yet gives an empty list, not an error.
Result<Response> list_backups(const http::AppState& state, http::Request&) {
  const fs::path folder = resolve_backup_dir(*state.pool);
  std::vector<std::pair<std::string, Json>> entries;
  std::error_code ec;
  if (fs::exists(folder, ec)) {
    fs::directory_iterator it(folder, ec);
    if (ec) return core::fail(core::DomainError::storage(fmt::format("read_dir failed: {}", ec.message())));
    // The error_code form of increment does not throw; on an error the listing stops and the
    // entries gathered so far are still returned.
    for (std::size_t seen = 0; it != fs::directory_iterator() && seen < kListEntriesMax; it.increment(ec), ++seen) {
      if (ec) break;
      const fs::path& path = it->path();
      if (!storage::is_backup_file_name(path)) continue;
      std::error_code meta;
      const auto size = fs::file_size(path, meta);
      // A file may vanish between the directory read and this call, for example through a delete;
      // it is left out and the rest is still listed.
      if (meta) continue;
      const std::string name = path.filename().string();
      entries.emplace_back(name, Json::object({{"filename", name},
                                               {"path", path.string()},
                                               {"bytes", static_cast<std::uint64_t>(size)},
                                               {"modified", modified_rfc3339(path).value_or("")}}));
    }
  }
  // A directory is read in no particular order, so the sort is what makes the answer stable.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  Json items = Json::array();
  for (auto& entry : entries) items.push(std::move(entry.second));
  return Response::json(Json::object({{"backup_dir", folder.string()}, {"items", std::move(items)}}));
}

// Without a filename it sends a fresh image of the live database, with one it sends that file from
// the backup folder. Either way a plain source is encrypted first when a password is set.
// Intermediate files go into a private folder that send_file lets go.
Result<Response> download_backup(const http::AppState& state, http::Request& request) {
  auto query = decode::decode_query<BackupFileQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  storage::Pool& pool = *state.pool;
  const auto secret = backup_password(pool);
  // Refused before anything is copied, for both kinds of download: otherwise the empty value would
  // pass for "no password" and a plain database would be sent.
  if (secret.unreadable) return password_unreadable_reply("Backup download");
  const std::string& password = secret.value;
  auto scratch = TRY(PrivateFolder::create());

  fs::path source;
  std::string name;
  if (!query->filename) {
    // A consistent image of the live database through SQLite's online backup, never a copy of
    // the file under a running writer.
    source = scratch->file("snapshot.db");
    if (auto copied = storage::copy_database(pool, source); !copied) {
      return core::fail(core::DomainError::storage(fmt::format("snapshot failed: {}", copied.error().text())));
    }
    name = fmt::format("quorvane_live_{}.db", core::format_local(core::default_clock().now(), "%Y-%m-%d_%H-%M-%S"));
  } else {
    // Tested as text before it is joined to the folder, so the name cannot lead out of it.
    const std::string& wanted = *query->filename;
    if (wanted.find('/') != std::string::npos || wanted.find('\\') != std::string::npos ||
        wanted.find(':') != std::string::npos || wanted.find("..") != std::string::npos) {
      return core::fail(core::DomainError::validation("Ongeldige bestandsnaam"));
    }
    // Only backup files leave the backup folder: whatever else an administrator keeps there
    // is not the API's to hand out.
    if (!wanted.empty() && !storage::is_backup_file_name(fs::path(wanted))) {
      return core::fail(core::DomainError::validation("Ongeldige bestandsnaam"));
    }
    source = resolve_backup_dir(pool) / fs::path(wanted);
    std::error_code ec;
    // An empty name skips the file name test above and is caught here, as not found rather than
    // invalid; joined to the folder it would name the folder itself.
    if (wanted.empty() || !fs::is_regular_file(source, ec)) {
      return core::fail(core::DomainError::not_found("Backup file", wanted));
    }
    name = wanted;
  }

  // The content decides, not the extension. A file that already has the magic goes out as it is,
  // still under the password it was sealed with; encrypting it again would need two decryptions.
  // With no password set, a plain file stays plain.
  if (!password.empty() && !starts_with_backup_magic(source)) {
    // Written to the private folder, so the plain original in the backup folder stays untouched.
    const fs::path sealed = scratch->file("download.db.enc");
    auto encrypted = encrypt_backup_file(source, sealed, password);
    if (!encrypted) {
      return core::fail(core::DomainError::storage(fmt::format("backup encrypt: {}", encrypted.error().text())));
    }
    source = sealed;
    // The name follows the content: a live image ending in ".db" is offered as ".db.enc" once
    // encrypted.
    name += ".enc";
  }
  return send_file(source, std::move(scratch), name);
}

Result<Response> delete_backup(const http::AppState& state, http::Request& request) {
  auto body = decode::decode_body<BackupFileBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  // Shares the name check with the other users of backup_file_path, so only an existing file with
  // a backup file name can be deleted.
  const fs::path path = TRY(backup_file_path(*state.pool, body->filename));
  std::error_code ec;
  // Removing a file that has meanwhile gone sets no error, so two deletes at the same moment may
  // both answer "deleted".
  fs::remove(path, ec);
  if (ec) return core::fail(core::DomainError::storage(fmt::format("delete failed: {}", ec.message())));
  return Response::json(Json::object({{"status", "deleted"}, {"filename", body->filename}}));
}

}  // namespace admin

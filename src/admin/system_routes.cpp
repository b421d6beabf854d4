// Restart, test mail, version and update check, and the system monitor.
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "admin/file_times.hpp"
#include "admin/handlers.hpp"
#include "admin/requests.hpp"
#include "admin/restart.hpp"
#include "admin/update_check.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "decode/body.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "mail/send_email.hpp"
#include "storage/settings.hpp"

namespace admin {

namespace fs = std::filesystem;
using core::Json;
using core::Result;
using http::Response;

namespace {

constexpr std::string_view kDefaultManifest = "https://quorvane.nl/downloads/quorvane/release.json";

// monitor_status puts these names straight into its SQL text, since SQLite cannot bind a table
// name as a parameter, so they must stay fixed literals. The 14 has to follow the list: with fewer
// names the rest would be empty views, each counted as a table without a name.
constexpr std::array<std::string_view, 14> kMonitorTables = {
    "transactions", "transaction_lines", "ledger_accounts", "relations",      "journals",
    "vat_codes",    "documents",         "mailbox_messages", "audit_log",     "users",
    "user_invites", "approval_rules",    "approval_requests", "transaction_questions"};

// ---- system figures from /proc -----------------------------------------------------------------

std::string read_text(const fs::path& path, std::size_t bytes_max = 1 << 20) {
  // Reads by count and not by file size, because files under /proc report a size of 0. The buffer
  // is made bytes_max long and cut to what arrived, so a longer file loses its end without notice
  // and a file that cannot be opened gives an empty text.
  std::ifstream in(path, std::ios::binary);
  std::string text(bytes_max, '\0');
  in.read(text.data(), static_cast<std::streamsize>(bytes_max));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::uint64_t meminfo_bytes(const std::string& meminfo, std::string_view field) {
  // The colon keeps a longer field name that starts the same from matching. The figures are in kB:
  // "MemTotal: 16384 kB" gives 16384 * 1024 = 16777216 bytes, and a missing field gives 0.
  const auto at = meminfo.find(std::string(field) + ":");
  if (at == std::string::npos) return 0;
  std::istringstream line(meminfo.substr(at + field.size() + 1, 64));
  std::uint64_t kib = 0;
  line >> kib;
  return kib * 1024;
}

// utime + stime of this process, in clock ticks.
std::uint64_t process_ticks() {
  const std::string stat = read_text("/proc/self/stat", 4096);
  // The second field is the program name in brackets, which may itself hold spaces and brackets,
  // so the fields are counted from the last ')'. The next word is then the state, and after 11
  // words come utime and stime.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  fields >> utime >> stime;
  return utime + stime;
}

// Processor use over a short window: one reading of the counters says nothing about a rate.
double cpu_percent() {
  // Blocks the calling thread for about 100 ms. With 100 ticks a second, 5 ticks used over 0.1 s
  // is 0.05 / 0.1 = 50 percent. The ticks cover all threads of the process, so several busy ones
  // can give more than 100.
  const auto ticks_per_second = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto first = process_ticks();
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto used = static_cast<double>(process_ticks() - first) / ticks_per_second;
  const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return elapsed > 0 ? used / elapsed * 100.0 : 0.0;
}

// Counts distinct pairs of socket and core. Two hyper-threads of one core repeat the same pair and
// fall together in the set, while core 0 of a second socket stays apart: two sockets with cores 0
// to 3 give 8. Where cpuinfo has no "core id" lines the result is 0.
std::uint64_t physical_cores() {
  const std::string cpuinfo = read_text("/proc/cpuinfo", 4 << 20);
  std::set<std::pair<std::string, std::string>> cores;
  std::istringstream lines(cpuinfo);
  std::string line;
  std::string physical;
  auto value_of = [](const std::string& text) {
    const auto colon = text.find(':');
    return colon == std::string::npos ? std::string() : std::string(core::trim(std::string_view(text).substr(colon + 1)));
  };
  while (std::getline(lines, line)) {
    if (line.starts_with("physical id")) physical = value_of(line);
    else if (line.starts_with("core id")) cores.emplace(physical, value_of(line));
  }
  return cores.size();
}

std::string os_name() {
  std::istringstream lines(read_text("/etc/os-release", 64 * 1024));
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    // The 12 characters of PRETTY_NAME= go first, then the pair of quotes the value may stand in.
    // An empty name does not end the search.
    std::string value = line.substr(12);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) value = value.substr(1, value.size() - 2);
    if (!value.empty()) return value;
  }
  return "unknown";
}

std::uint64_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  // The error_code overload does not throw: a database without a -wal or -shm file at this moment
  // is normal, and the missing file counts as 0 bytes.
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

// Gives 0 for whatever is not entirely a whole number: "1500" and "+1500" give 1500, while "12ms",
// "" and a value beyond 64 bits give 0. from_chars does not accept a leading plus, so that is
// stepped over by hand.
std::int64_t parse_whole(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data() + (text.starts_with('+') ? 1 : 0), end, value);
  if (ec != std::errc() || ptr != end || text.empty() || text == "+") return 0;
  return value;
}

Json null_when_empty(std::string text) { return text.empty() ? Json() : Json(std::move(text)); }

}  // namespace

Result<Response> get_version(const http::AppState&, http::Request&) {
  return Response::json(Json::object({{"current", QUORVANE_VERSION}}));
}

Result<Response> version_check(const http::AppState& state, http::Request&) {
  const bool enabled = storage::get_setting(*state.pool, "default", "update_check_enabled", "true") != "false";
  const std::string url = storage::get_setting(*state.pool, "default", "update_check_url", kDefaultManifest);
  if (!enabled) {
    return Response::json(Json::object({{"current", QUORVANE_VERSION}, {"enabled", false}, {"update_available", false}}));
  }
  // A failed check is still an ordinary JSON answer, with check_failed and the reason in it, and
  // not a core::fail error.
  auto failed = [&](std::string reason) {
    return Response::json(Json::object({{"current", QUORVANE_VERSION},
                                        {"enabled", true},
                                        {"update_available", false},
                                        {"check_failed", true},
                                        {"reason", std::move(reason)},
                                        {"source", url}}));
  };
  auto body = fetch_manifest(url);
  if (!body) return failed(body.error());
  auto manifest = Json::parse(*body, 64 * 1024);
  if (!manifest) return failed("parse: " + manifest.error());
  // A key that is missing or holds no string gives nullopt. For "latest" that becomes "", which
  // parse_version reads as 0.0.0, so such a manifest never announces an update.
  auto text_of = [&](std::string_view key) -> std::optional<std::string> {
    const Json* member = manifest->find(key);
    if (member == nullptr || member->as_string() == nullptr) return std::nullopt;
    return *member->as_string();
  };
  const std::string latest = text_of("latest").value_or("");
  // The versions are compared number by number from the left, so 1.10.0 is newer than 1.9.3, which
  // a comparison of the texts would get wrong.
  return Response::json(Json::object({{"current", QUORVANE_VERSION},
                                      {"latest", latest},
                                      {"released_at", text_of("released_at")},
                                      {"download_url", text_of("download_url")},
                                      {"notes", text_of("notes")},
                                      {"update_available", parse_version(latest) > parse_version(QUORVANE_VERSION)},
                                      {"enabled", true},
                                      {"source", url}}));
}

Result<Response> send_test_email(const http::AppState& state, http::Request& request) {
  auto body = decode::decode_body<TestEmailBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  if (!body->to || body->to->empty()) return core::fail(core::DomainError::validation("Email address is required"));
  auto sent = mail::send_email(*state.pool, *body->to, "Quorvane - Test Email",
                               "Dit is een test email van uw Quorvane applicatie.\n\nAls u dit bericht ontvangt, is de "
                               "SMTP configuratie correct.");
  if (!sent) {
    std::string reason = sent.error().text();
    // The message puts '|' between its key and the reason, so these characters are blanked inside
    // the mail error to keep it one piece: "a|b&c" becomes "a b c".
    for (char& c : reason) {
      if (c == '|' || c == '&') c = ' ';
    }
    return core::fail(core::DomainError::validation("error.email_send_failed|reason=" + reason));
  }
  return Response::json(Json::object({{"status", "ok"}, {"message", "Test email sent successfully"}}));
}

Result<Response> restart_app(const http::AppState&, http::Request&) {
  core::log::info("restart_app: admin requested process restart");
  // A second request while the first restart is under way gets the same answer: the restart it
  // asks for is happening.
  (void)schedule_restart();
  return Response::json(Json::object(
      {{"status", "restarting"},
       {"message",
        "Server-proces sluit af; zelf-respawn-helper is gestart. UI ververst zichzelf zodra de server weer reageert."}}));
}

Result<Response> monitor_status(const http::AppState& state, http::Request&) {
  storage::Pool& pool = *state.pool;

  const std::string statm = read_text("/proc/self/statm", 4096);
  // The first two numbers of statm are the total and the resident size in pages, hence the
  // multiplication by the page size: 5000 pages of 4096 bytes are 20480000 bytes. An unreadable
  // file leaves both at 0.
  std::istringstream pages(statm);
  std::uint64_t vsz_pages = 0;
  std::uint64_t rss_pages = 0;
  pages >> vsz_pages >> rss_pages;
  const auto page_bytes = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::string meminfo = read_text("/proc/meminfo", 64 * 1024);

  const fs::path db_path = pool.url().file().value_or(fs::path("./data/quorvane.db"));
  const std::uint64_t db_bytes = size_or_zero(db_path);
  // SQLite keeps its write-ahead log and shared memory beside the database under these suffixes.
  // Recent commits may still be only in the log, so the total adds up all three files.
  const std::uint64_t wal_bytes = size_or_zero(db_path.string() + "-wal");
  const std::uint64_t shm_bytes = size_or_zero(db_path.string() + "-shm");
  Json tables = Json::array();
  for (auto table : kMonitorTables) {
    // A count that fails shows as 0 rows and does not cost the caller the other figures. Each
    // table has its own with_connection call, so the counts are not one snapshot.
    auto count = pool.with_connection(
        [&](storage::Connection& c) { return c.query_int(fmt::format("SELECT COUNT(*) FROM \"{}\"", table)); });
    tables.push(Json::object({{"table", table}, {"rows", count && *count ? **count : 0}}));
  }
  const auto now = core::default_clock().now();
  // Kept at 0 or more because a clock can be set back after the start, and a negative number would
  // become a huge one in the unsigned cast below.
  const std::int64_t uptime = std::max<std::int64_t>(0, state.process_started_at.seconds_until(now));
  auto setting = [&](std::string_view key, std::string_view fallback) {
    return storage::get_setting(pool, "default", key, fallback);
  };

  // cpu_percent sleeps while this object is being built, so each answer takes at least 100 ms.
  return Response::json(Json::object({
      {"process", Json::object({{"pid", static_cast<std::uint64_t>(::getpid())},
                                {"rss_bytes", rss_pages * page_bytes},
                                {"vsz_bytes", vsz_pages * page_bytes},
                                {"cpu_pct", cpu_percent()}})},
      {"system", Json::object({{"total_ram_bytes", meminfo_bytes(meminfo, "MemTotal")},
                               {"available_ram_bytes", meminfo_bytes(meminfo, "MemAvailable")},
                               {"cpu_cores", physical_cores()},
                               {"os", os_name()}})},
      {"database", Json::object({{"path", db_path.string()},
                                 {"db_bytes", db_bytes},
                                 {"wal_bytes", wal_bytes},
                                 {"shm_bytes", shm_bytes},
                                 {"total_bytes", db_bytes + wal_bytes + shm_bytes},
                                 {"modified", modified_rfc3339(db_path)},
                                 {"tables", std::move(tables)}})},
      {"uptime_seconds", static_cast<std::uint64_t>(uptime)},
      {"version", QUORVANE_VERSION},
      {"backup", Json::object({{"last_at", null_when_empty(setting("monitor.last_backup_at", ""))},
                               {"last_bytes", parse_whole(setting("monitor.last_backup_bytes", "0"))},
                               {"last_duration_ms", parse_whole(setting("monitor.last_backup_duration_ms", "0"))},
                               {"last_status", null_when_empty(setting("monitor.last_backup_status", ""))},
                               {"last_encrypted", setting("monitor.last_backup_encrypted", "false") == "true"}})},
      {"timestamp", now.to_rfc3339()},
  }));
}

}  // namespace admin

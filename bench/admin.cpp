// Backups and restores on a database of booking lines, each against the plainest equivalent in
// the same run (the machine is shared, so only ratios taken side by side mean anything):
// - POST /api/v1/settings/backup-now without a password against a bare online-backup copy of the
//   same file (sqlite3_backup_step over all pages at once);
// - backup-now with a password against the plain one plus one Argon2id derivation at the
//   format's costs, measured alone;
// - the resident memory that an encrypted backup-now and a restore upload of that backup (sent
//   piece by piece from the file, spooled by the server) add on top of what the process held,
//   at two database sizes: it must not grow with the database.
//
// The peak is the process's own (server and client share it): /proc/self/clear_refs "5" resets
// VmHWM just before each operation, and VmHWM minus VmRSS at that moment is its rise.
//
// Usage: bench_admin [small lines, default 250000] [large lines, default 1000000]
#include <sqlite3.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "admin/backup_format.hpp"
#include "admin/routes.hpp"
#include "core/json.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench::fail;
using bench::seconds_since;

// `lines` / 2 balanced two-line bookings over ten companies.
void fill(storage::Pool& pool, int lines) { bench::fill_client_companies(pool, 10, lines / 2 / 10); }

double bare_copy(const fs::path& source, const fs::path& target) {
  const auto start = Clock::now();
  sqlite3* from = nullptr;
  sqlite3* to = nullptr;
  if (sqlite3_open_v2(source.c_str(), &from, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
      sqlite3_open_v2(target.c_str(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    fail("bare copy: open");
  }
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  if (backup == nullptr || sqlite3_backup_step(backup, -1) != SQLITE_DONE) fail("bare copy: step");
  sqlite3_backup_finish(backup);
  sqlite3_close(to);
  sqlite3_close(from);
  const double took = seconds_since(start);
  fs::remove(target);
  return took;
}

struct Installation {
  explicit Installation(int lines) : server(options()) {
    fill(server.pool(), lines);
    if (!server.pool().checkpoint()) fail("checkpoint");
    session = server.add_session(server.add_user({"root", {{"default", "Admin"}}, {"default"}}));
  }
  static testing_support::ApiServer::Options options() {
    testing_support::ApiServer::Options o;
    o.mount = [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
      routes.nest("/api/v1/settings", admin::settings_router(state));
    };
    return o;
  }
  fs::path database() { return server.db().dir().path() / "test.db"; }

  core::Json post(const std::string& path, const std::string& body) {
    testing_support::HttpRequest request;
    request.method = "POST";
    request.target = "/api/v1/settings" + path;
    request.headers = {{"x-session-id", session}, {"content-type", "application/json"}};
    request.body = body;
    auto reply = server.client().send(request);
    if (reply.status != 200) fail(path + ": " + std::to_string(reply.status) + " " + reply.body);
    return reply.json();
  }

  // backup-now; the file it wrote.
  fs::path backup_now(double& seconds) {
    const auto start = Clock::now();
    const auto reply = post("/backup-now", "");
    seconds = seconds_since(start);
    return fs::path(*reply["file"].as_string());
  }

  // The backup as a restore upload, read from its file and sent a piece at a time.
  double restore_upload(const fs::path& backup, const std::string& password) {
    const std::string boundary = "benchRestoreBoundary";
    const std::string prefix = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\n" +
                               password + "\r\n--" + boundary +
                               "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                               backup.filename().string() + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    const std::string suffix = "\r\n--" + boundary + "--\r\n";
    const auto size = fs::file_size(backup);
    const auto start = Clock::now();
    testing_support::HttpConnection connection("127.0.0.1", server.port(), std::chrono::milliseconds(600'000));
    const std::string head = fmt::format(
        "POST /api/v1/settings/backup/restore HTTP/1.1\r\nhost: 127.0.0.1\r\nx-session-id: {}\r\n"
        "content-type: multipart/form-data; boundary={}\r\ncontent-length: {}\r\n\r\n",
        session, boundary, prefix.size() + size + suffix.size());
    if (!connection.write_raw(head) || !connection.write_raw(prefix)) fail("restore: send");
    std::ifstream in(backup, std::ios::binary);
    std::vector<char> piece(1 << 20);
    while (in) {
      in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
      if (in.gcount() > 0 && !connection.write_raw(std::string_view(piece.data(), static_cast<std::size_t>(in.gcount())))) {
        fail("restore: send");
      }
    }
    if (!connection.write_raw(suffix)) fail("restore: send");
    auto reply = connection.read_response();
    const double took = seconds_since(start);
    if (!reply || reply->status != 200) fail("restore: " + (reply ? reply->body : std::string("no reply")));
    fs::remove(server.db().dir().path() / "pending_restore.db");
    return took;
  }

  testing_support::ApiServer server;
  std::string session;
};

struct Figures {
  double database_mib = 0;
  double bare = 0, plain = 0, encrypted = 0, argon2 = 0, restore = 0;
  double encrypted_rise_mib = 0, restore_rise_mib = 0;
};

Figures measure(int lines, int rounds) {
  Installation installation(lines);
  Figures f;
  f.database_mib = static_cast<double>(fs::file_size(installation.database())) / (1024.0 * 1024.0);
  const fs::path bare_target = installation.server.db().dir().path() / "bare-copy.db";

  // Bare copy and plain backup-now in turns, so that both meet the same load.
  std::vector<double> bare, plain;
  for (int i = 0; i < rounds; ++i) {
    bare.push_back(bare_copy(installation.database(), bare_target));
    double seconds = 0;
    fs::remove(installation.backup_now(seconds));
    plain.push_back(seconds);
  }
  f.bare = bench::median(bare);
  f.plain = bench::median(plain);

  // One derivation at the format's costs, alone.
  std::vector<double> argon2;
  const std::array<std::uint8_t, 16> salt{};
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    if (!admin::derive_backup_key("backup-wachtwoord", salt, admin::kBackupMemoryKib, admin::kBackupPasses,
                                  admin::kBackupLanes)) {
      fail("argon2");
    }
    argon2.push_back(seconds_since(start));
  }
  f.argon2 = bench::median(argon2);

  installation.post("", R"({"key":"backup_encryption_password","value":"backup-wachtwoord"})");
  std::vector<double> encrypted, restore;
  fs::path last;
  for (int i = 0; i < rounds; ++i) {
    const double before = bench::reset_peak_rss();
    double seconds = 0;
    if (!last.empty()) fs::remove(last);
    last = installation.backup_now(seconds);
    f.encrypted_rise_mib = std::max(f.encrypted_rise_mib, bench::peak_rss_mib() - before);
    encrypted.push_back(seconds);
  }
  f.encrypted = bench::median(encrypted);
  for (int i = 0; i < rounds; ++i) {
    const double before = bench::reset_peak_rss();
    restore.push_back(installation.restore_upload(last, "backup-wachtwoord"));
    f.restore_rise_mib = std::max(f.restore_rise_mib, bench::peak_rss_mib() - before);
  }
  f.restore = bench::median(restore);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int small = argc > 1 ? std::atoi(argv[1]) : 250'000;
  const int large = argc > 2 ? std::atoi(argv[2]) : 1'000'000;
  const int rounds = 3;
  std::vector<std::pair<int, Figures>> runs;
  for (int lines : {small, large}) runs.emplace_back(lines, measure(lines, rounds));
  for (const auto& [lines, f] : runs) {
    std::cout << fmt::format(
        "{} lines ({:.0f} MiB), medians of {}:\n"
        "  backup-now plain {:.2f} s; bare sqlite3_backup_step copy {:.2f} s; ratio {:.2f} (limit 1.2)\n"
        "  backup-now encrypted {:.2f} s; plain + Argon2id ({:.2f} s) + 0.5 s = {:.2f} s (limit); margin {:+.2f} s\n"
        "  restore upload of the encrypted backup {:.2f} s\n"
        "  peak resident rise: encrypted backup {:.1f} MiB, restore {:.1f} MiB\n",
        lines, f.database_mib, rounds, f.plain, f.bare, f.plain / f.bare, f.encrypted, f.argon2,
        f.plain + f.argon2 + 0.5, f.plain + f.argon2 + 0.5 - f.encrypted, f.restore, f.encrypted_rise_mib,
        f.restore_rise_mib);
  }
  const auto& [small_lines, s] = runs[0];
  const auto& [large_lines, l] = runs[1];
  std::cout << fmt::format("rise from {} to {} lines ({:.1f}x the data): encrypted backup {:+.1f} MiB, restore {:+.1f} MiB\n",
                           small_lines, large_lines, l.database_mib / s.database_mib,
                           l.encrypted_rise_mib - s.encrypted_rise_mib, l.restore_rise_mib - s.restore_rise_mib);
  return 0;
}

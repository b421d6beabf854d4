// What the request layers cost: wrk drives 64 connections against an authenticated GET that reads
// one row through every layer (security headers, logging, CORS, session authentication, audit),
// and against the same handler mounted outside the layers, on the same server in the same run.
//
// Then the frame's fair shares, on the real server with the sign-in, audit-file and bank areas,
// clients from loopback sources 127.0.x.y standing in for other machines:
//  1. a new client's sign-in, every half second for a minute, while 1 024 idle keep-alive
//     connections from eight addresses are held and renewed as soon as the server closes one:
//     every sign-in answered 200 within 1 s;
//  2. another company's audit-file export of 5 MB while eight users of one company each hold four
//     unread exports of their own company: 200, no 503;
//  3. one user's 60 uploads of a 1.9 MB MT940 statement whose replies are never read: at most the
//     user's share of large bodies answered, the rest refused before their body is sent, the
//     spooled bytes within their bound, and another company's export 200.
//
// Usage: bench_http [seconds per run, default 10] [--shares-only]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "auth/routes.hpp"
#include "bank/routes.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "http/api.hpp"
#include "http/app_state.hpp"
#include "http/auth.hpp"
#include "http/permissions.hpp"
#include "http/server.hpp"
#include "storage/repositories.hpp"
#include "support.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "xaf/routes.hpp"

namespace {

using std::chrono::milliseconds;
using testing_support::connect_from;

// ---- raw connections from a chosen source ---------------------------------------------------

using bench::read_reply;
using bench::send_all;

// Whether a reply has begun to arrive within the time-out.
bool reply_waiting(int fd, milliseconds timeout) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, static_cast<int>(timeout.count())) > 0;
}

// The bytes of the unnamed files this process holds open in `folder`: the server's spooled replies.
std::uint64_t spooled_bytes(const std::filesystem::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    if (link_ec || !target.starts_with(folder.string() + "/") || !target.ends_with(" (deleted)")) continue;
    struct stat info {};
    if (::stat(entry.path().c_str(), &info) == 0) total += static_cast<std::uint64_t>(info.st_size);
  }
  return total;
}

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

std::string get_head(const std::string& target, const std::string& session) {
  return "GET " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\nx-session-id: " + session + "\r\n\r\n";
}

// ---- the shares -----------------------------------------------------------------------------

std::string mt940_statement(std::size_t entries, std::size_t size_bytes) {
  const std::string head = ":20:BENCH\n:25:NL91ABNA0417164300EUR\n:28C:1/1\n:60F:C240301EUR1000,00\n";
  const std::string tail = ":62F:C240331EUR1000,00\n";
  return bench::fill_statement(head, tail, entries, size_bytes, [](std::size_t i, std::size_t description) {
    return fmt::format(":61:2403{:02}{}{},{:02}NTRFNONREF//R{:07}\n:86:{}\n", 1 + i % 28, i % 3 != 0 ? 'C' : 'D',
                       10 + i % 990, i % 100, i, bench::bank_words(description, i));
  });
}

struct SharesServer {
  bench::Server server{
      [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
        routes.nest("/api/v1/auth", auth::auth_router(state));
        routes.nest("/api/v1/xaf", xaf::xaf_router(state));
        routes.nest("/api/v1/bank", bank::bank_router(state));
      },
      bench::ServerSetup{.company = "xafco", .worker_threads = 8, .queue_capacity = 256,
                         .body_size_max_bytes = bank::kUploadBodyMaxBytes}};
  std::filesystem::path spool = server.pool().url().folder();

  std::string session_of(const std::string& name, const std::string& company, const std::string& group) {
    const std::string user = server.api.add_user({name, {{company, group}}, {company}});
    return bench::add_lasting_session(server.api.db(), user);
  }

  // The bookkeeper of xafco exports its year of 5 MB: status, bytes and seconds.
  void export_other_company(const char* when) {
    const int fd = connect_from("127.0.0.1", server.port());
    const auto start = bench::Clock::now();
    std::size_t bytes = 0;
    const int status = send_all(fd, get_head("/api/v1/xaf/export?company_id=xafco&year=2024", server.session))
                           ? read_reply(fd, milliseconds(60'000), &bytes)
                           : 0;
    ::close(fd);
    std::cout << fmt::format("  another company's export {}: status {}, {:.1f} MB in {:.2f} s\n", when, status,
                             static_cast<double>(bytes) / 1e6, bench::seconds_since(start));
  }
};

// 1. Sign-ins while 1 024 idle connections are held and renewed.
void sign_in_beside_idle_connections(SharesServer& shares, int seconds) {
  const std::uint16_t port = shares.server.port();
  const std::string user = shares.server.api.add_user({"klant", {{"xafco", "Klant"}}, {"xafco"}});
  const auto hash = core::hash_password("Het-Juiste-Wachtwoord-1");
  if (!hash) bench::fail(hash.error().display());
  shares.server.api.db().exec("UPDATE users SET password_hash = '" + *hash + "' WHERE id = '" + user + "'");

  const std::string probe = "GET /api/v1/auth/mode HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";
  struct Idle {
    std::string source;
    int fd = -1;
  };
  std::vector<Idle> idle;
  for (int address = 1; address <= 8; ++address) {
    for (int i = 0; i < 128; ++i) idle.push_back({"127.0.20." + std::to_string(address), -1});
  }
  std::atomic<std::int64_t> renewed{0};
  const auto open_one = [&](Idle& connection) {
    if (connection.fd >= 0) ::close(connection.fd);
    connection.fd = connect_from(connection.source, port);
    if (connection.fd < 0) return;
    if (!send_all(connection.fd, probe) || read_reply(connection.fd, milliseconds(5'000)) != 200) {
      ::close(connection.fd);
      connection.fd = -1;
    }
  };
  for (auto& connection : idle) open_one(connection);
  std::atomic<bool> stop{false};
  // Every connection the server closes (for a newcomer, or at the idle time-out) is opened again
  // at once and sent its request.
  std::thread renewer([&] {
    std::vector<pollfd> ready(idle.size());
    while (!stop.load()) {
      for (std::size_t i = 0; i < idle.size(); ++i) ready[i] = {idle[i].fd, POLLIN, 0};
      if (::poll(ready.data(), ready.size(), 50) < 0) continue;
      for (std::size_t i = 0; i < idle.size() && !stop.load(); ++i) {
        if (idle[i].fd >= 0 && (ready[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char byte = 0;
        if (idle[i].fd >= 0 && ::recv(idle[i].fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) > 0) continue;
        open_one(idle[i]);
        ++renewed;
      }
    }
  });

  const std::string body = core::Json::object({{"username", "klant"}, {"password", "Het-Juiste-Wachtwoord-1"}}).dump();
  const std::string login = "POST /api/v1/auth/login HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
                            "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<double> millis;
  std::map<int, int> statuses;
  const auto until = bench::Clock::now() + std::chrono::seconds(seconds);
  while (bench::Clock::now() < until) {
    const auto start = bench::Clock::now();
    const int fd = connect_from("127.0.13.1", port);
    const int status = fd >= 0 && send_all(fd, login) ? read_reply(fd, milliseconds(10'000)) : 0;
    millis.push_back(std::chrono::duration<double, std::milli>(bench::Clock::now() - start).count());
    ++statuses[status];
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(milliseconds(500));
  }
  stop.store(true);
  renewer.join();
  std::size_t open = 0;
  for (auto& connection : idle) {
    if (connection.fd >= 0) {
      ++open;
      ::close(connection.fd);
    }
  }
  std::cout << fmt::format("1. {} sign-ins beside 1 024 idle connections from 8 addresses ({} renewed, {} open at "
                           "the end):\n  ",
                           millis.size(), renewed.load(), open);
  for (const auto& [status, count] : statuses) std::cout << fmt::format("status {}: {}  ", status, count);
  std::cout << fmt::format("\n  reply times: median {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms; over 1 s: {}\n",
                           quantile(millis, 0.5), quantile(millis, 0.99), quantile(millis, 1.0),
                           std::count_if(millis.begin(), millis.end(), [](double ms) { return ms > 1000; }));
}

// 2. Another company's export while one company's eight users each hold four unread exports.
void export_beside_held_exports(SharesServer& shares) {
  shares.server.api.add_company("klantco");
  bench::fill_books(shares.server.pool(), bench::Books{.company = "klantco", .bookings = 7'400});
  std::vector<std::unique_ptr<testing_support::UnreadConnection>> held;
  for (int user = 0; user < 8; ++user) {
    const std::string session = shares.session_of("klant" + std::to_string(user), "klantco", "Klant");
    for (int i = 0; i < 4; ++i) {
      held.push_back(std::make_unique<testing_support::UnreadConnection>(
          shares.server.port(), get_head("/api/v1/xaf/export?company_id=klantco&year=2024", session)));
    }
  }
  // Until the held replies are made and wait in their spool files.
  std::size_t spooled = 0;
  for (int still = 0; still < 20;) {
    std::this_thread::sleep_for(milliseconds(100));
    const std::size_t now = testing_support::unnamed_files_open_in(shares.spool);
    still = now == spooled ? still + 1 : 0;
    spooled = now;
  }
  std::cout << fmt::format("2. eight users of one company ask four unread exports each; {} replies wait spooled "
                           "({:.1f} MB)\n",
                           spooled, static_cast<double>(spooled_bytes(shares.spool)) / 1e6);
  shares.export_other_company("while they are held");
  std::map<int, int> statuses;
  int whole = 0;
  for (auto& client : held) {
    const auto reply = client->read();
    ++statuses[reply.status];
    if (reply.status == 200 && reply.whole) ++whole;
  }
  std::cout << "  the 32 held exports: ";
  for (const auto& [status, count] : statuses) std::cout << fmt::format("status {}: {}  ", status, count);
  std::cout << fmt::format("({} of the 200 arrived whole)\n", whole);
}

// 3. One user's 60 unread statement uploads.
void unread_statement_uploads(SharesServer& shares) {
  shares.server.api.add_company("bankco");
  const std::string session = shares.session_of("boekhouder-bank", "bankco", "Boekhouder");
  const std::string statement = mt940_statement(43'434, 1'900'000);
  const std::string form = "--QvB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"maart.sta\"\r\n\r\n" +
                           statement + "\r\n--QvB--\r\n";
  const std::string head = "POST /api/v1/bank/parse?company_id=bankco&format=mt940 HTTP/1.1\r\nhost: 127.0.0.1\r\n"
                           "x-session-id: " + session +
                           "\r\ncontent-type: multipart/form-data; boundary=QvB\r\ncontent-length: " +
                           std::to_string(form.size()) + "\r\n\r\n";
  std::vector<int> taken;
  std::map<int, int> refused;
  for (int i = 0; i < 60; ++i) {
    const int fd = connect_from("127.0.0.1", shares.server.port(), 2048);
    if (fd < 0 || !send_all(fd, head)) bench::fail("an upload could not be sent");
    // A refusal comes before any of the body is sent; an upload that is taken gets its body.
    if (reply_waiting(fd, milliseconds(300))) {
      ++refused[read_reply(fd, milliseconds(5'000))];
      ::close(fd);
      continue;
    }
    if (!send_all(fd, form)) bench::fail("an upload's body could not be sent");
    taken.push_back(fd);
  }
  std::uint64_t spooled = 0;
  for (int still = 0; still < 20;) {
    std::this_thread::sleep_for(milliseconds(100));
    const std::uint64_t now = spooled_bytes(shares.spool);
    still = now == spooled ? still + 1 : 0;
    spooled = now;
  }
  const http::ServerOptions defaults;
  std::cout << fmt::format("3. one user's 60 uploads of a {:.1f} MB statement: {} taken, refused before their body: ",
                           static_cast<double>(form.size()) / 1e6, taken.size());
  for (const auto& [status, count] : refused) std::cout << fmt::format("status {}: {}  ", status, count);
  std::cout << fmt::format("\n  spooled replies {:.1f} MB (bound {:.0f} MB)\n", static_cast<double>(spooled) / 1e6,
                           static_cast<double>(defaults.reply_spool_bytes_max) / 1e6);
  shares.export_other_company("beside them");
  for (const int fd : taken) {
    std::size_t bytes = 0;
    const int status = read_reply(fd, milliseconds(60'000), &bytes);
    std::cout << fmt::format("  a taken upload's reply: status {}, {:.1f} MB\n", status,
                             static_cast<double>(bytes) / 1e6);
    ::close(fd);
  }
}

// The layers' cost: wrk against the bare route and the layered one.
void layers(int seconds) {
  testing_support::TestDatabase db;
  if (!http::seed_permissions(db.pool())) bench::fail("seeding the permissions failed");
  db.exec(
      "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES ('default', '1000', 'Kas', "
      "'Balance');"
      "INSERT INTO users (id, username, password_hash, display_name, role) VALUES ('u1', 'bench', 'x', 'Bench', 'Admin');"
      "INSERT INTO user_companies (user_id, company_id) VALUES ('u1', 'default');"
      "INSERT INTO user_groups (company_id, user_id, group_id) SELECT 'default', 'u1', id FROM groups "
      "WHERE company_id = 'default' AND name = 'Admin';");
  const std::string session = bench::add_lasting_session(db, "u1");

  auto state = std::make_shared<http::AppState>(http::make_app_state(db.shared_pool(), false));
  http::Router routes;
  http::Router area;
  area.get("/row", http::rights::signed_in(),
           [state](http::Request&) { return bench::read_one_account(*state->pool, "default", "1000"); });
  routes.nest("/api/v1/probe", std::move(area));
  auto api = http::build_router(state, std::move(routes));
  auto layered = http::api_application(api);
  // The same handler answered straight from the server, past every layer.
  http::Application application = [state, layered](http::Request& request) {
    if (request.path == "/bare/row") {
      auto reply = bench::read_one_account(*state->pool, "default", "1000");
      return reply ? std::move(*reply) : http::Response::empty(500);
    }
    return layered(request);
  };

  auto server = bench::start_load_server(application);
  const auto port = server->port();
  const std::vector<std::pair<std::string, std::string>> headers = {{"x-session-id", session}};
  std::cout << "=== bare route, no layers ===\n" << bench::run_wrk(port, "/bare/row", headers, seconds);
  std::cout << "=== authenticated GET through the layers ===\n"
            << bench::run_wrk(port, "/api/v1/probe/row", headers, seconds);
  server->stop();
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  if (!(argc > 2 && std::string_view(argv[2]) == "--shares-only")) layers(seconds);

  SharesServer shares;
  bench::fill_books(shares.server.pool(), bench::Books{.company = "xafco", .bookings = 7'400});
  shares.export_other_company("alone");
  sign_in_beside_idle_connections(shares, 60);
  export_beside_held_exports(shares);
  unread_statement_uploads(shares);
  return 0;
}

// A new client's sign-in beside 1 024 connections that hold the connection table, on the real
// server with the sign-in, booking and document areas; clients from loopback sources 127.0.x.y
// stand in for other machines. Three fills, each of 1 024 connections from eight addresses
// (127.0.20.1 to .8, 128 each) kept up for 90 s, every connection the server answers or closes
// opened again at once:
//   1. body: each sends the head of a sign-in with a Content-Length of 100 and "{", then one space
//      a second;
//   2. head: each sends the head of a sign-in, one byte a second;
//   3. idle: each is served GET /api/v1/auth/mode and then sends nothing.
// Beside each fill, and first with no fill at all, every second a new client signs in from
// 127.0.13.1 (its reply times asked at 5 s, 30 s and 90 s, and over the whole run) and the
// bookkeeper of another company books from 127.0.15.1 (against the median of the bookings
// without a fill); from 10 s on, a document of 25 MB is uploaded at 2 MB/s from 127.0.14.1.
//
// Usage: bench_slow_reads [seconds per fill, default 90]
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "auth/routes.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "documents/routes.hpp"
#include "http/server.hpp"
#include "journal/routes.hpp"
#include "support.hpp"
#include "support/http_client.hpp"

namespace {

using bench::Clock;
using std::chrono::milliseconds;
using testing_support::connect_from;

constexpr const char* kPassword = "Het-Juiste-Wachtwoord-1";
const std::string kSignInHead =
    "POST /api/v1/auth/login HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
    "content-length: 100\r\n\r\n";

enum class Fill { None, SlowBody, SlowHead, Idle };

const char* name_of(Fill fill) {
  switch (fill) {
    case Fill::None: return "no fill";
    case Fill::SlowBody: return "a body a byte a second";
    case Fill::SlowHead: return "a head a byte a second";
    case Fill::Idle: return "idle after one request";
  }
  return "";
}

// 1 024 sockets for the fill and as many on the server's side, in this one process.
void raise_open_files() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) bench::fail("cannot read the limit of open files");
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < 4096) {
    bench::fail(fmt::format("cannot raise the limit of open files to 4 096 (hard limit {})", limit.rlim_max));
  }
}

// The fill's connections, kept up by a thread of their own: one that the server answers (408) or
// closes is opened again at once and starts over.
class FillClients {
 public:
  FillClients(std::uint16_t port, Fill fill) : port_(port), fill_(fill) {
    if (fill == Fill::None) return;
    for (int address = 1; address <= 8; ++address) {
      for (int i = 0; i < 128; ++i) connections_.push_back({"127.0.20." + std::to_string(address)});
    }
    for (auto& connection : connections_) open_one(connection);
    thread_ = std::thread([this] { run(); });
  }
  ~FillClients() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    for (auto& connection : connections_) {
      if (connection.fd >= 0) ::close(connection.fd);
    }
  }
  FillClients(const FillClients&) = delete;
  FillClients& operator=(const FillClients&) = delete;

  std::int64_t renewed() const { return renewed_.load(); }
  std::size_t open() const { return open_.load(); }

 private:
  struct Connection {
    std::string source;
    int fd = -1;
    std::size_t sent = 0;  // of the sign-in's head and body, for a slow head
    Clock::time_point next_byte;
  };

  void open_one(Connection& connection) {
    if (connection.fd >= 0) ::close(connection.fd);
    connection.fd = connect_from(connection.source, port_);
    connection.sent = 0;
    connection.next_byte = Clock::now() + std::chrono::seconds(1);
    if (connection.fd < 0) return;
    bool sent = true;
    switch (fill_) {
      case Fill::None: break;
      case Fill::SlowBody: sent = bench::send_all(connection.fd, kSignInHead + "{"); break;
      case Fill::SlowHead:
        sent = bench::send_all(connection.fd, kSignInHead.substr(0, 1));
        connection.sent = 1;
        break;
      case Fill::Idle:
        sent = bench::send_all(connection.fd, "GET /api/v1/auth/mode HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n") &&
               bench::read_reply(connection.fd, milliseconds(5'000)) == 200;
        break;
    }
    if (!sent) {
      ::close(connection.fd);
      connection.fd = -1;
    }
  }

  // The next byte a slow connection sends: the head, then "{" and spaces.
  char next_byte_of(const Connection& connection) const {
    if (fill_ == Fill::SlowBody) return ' ';
    if (connection.sent < kSignInHead.size()) return kSignInHead[connection.sent];
    return connection.sent == kSignInHead.size() ? '{' : ' ';
  }

  void run() {
    std::vector<pollfd> ready(connections_.size());
    while (!stop_.load()) {
      for (std::size_t i = 0; i < connections_.size(); ++i) ready[i] = {connections_[i].fd, POLLIN, 0};
      if (::poll(ready.data(), ready.size(), 20) < 0) continue;
      const auto now = Clock::now();
      std::size_t open = 0;
      for (std::size_t i = 0; i < connections_.size() && !stop_.load(); ++i) {
        Connection& connection = connections_[i];
        const bool answered = connection.fd >= 0 && (ready[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        if (connection.fd < 0 || answered) {
          if (connection.fd >= 0 || now >= connection.next_byte) {
            open_one(connection);
            ++renewed_;
          }
          continue;
        }
        ++open;
        if (fill_ == Fill::Idle || now < connection.next_byte) continue;
        const char byte = next_byte_of(connection);
        connection.next_byte += std::chrono::seconds(1);
        if (::send(connection.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
          ++connection.sent;
        } else {
          open_one(connection);
          ++renewed_;
        }
      }
      open_.store(open);
    }
  }

  const std::uint16_t port_;
  const Fill fill_;
  std::vector<Connection> connections_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> renewed_{0};
  std::atomic<std::size_t> open_{0};
  std::thread thread_;
};

struct Timed {
  int status = 0;
  double ms = 0;
};

// One request over a connection of its own from `source`, its head and body in one write.
Timed ask(std::uint16_t port, const std::string& source, const std::string& request) {
  const auto start = Clock::now();
  const int fd = connect_from(source, port);
  Timed timed;
  if (fd >= 0 && bench::send_all(fd, request)) timed.status = bench::read_reply(fd, milliseconds(30'000));
  timed.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (fd >= 0) ::close(fd);
  return timed;
}

std::string post(const std::string& target, const std::string& body, const std::string& session = {}) {
  return "POST " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n" +
         (session.empty() ? std::string() : "x-session-id: " + session + "\r\n") +
         "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string sign_in_request() {
  return post("/api/v1/auth/login", core::Json::object({{"username", "klant"}, {"password", kPassword}}).dump());
}

// A two-line booking of company "boekco" with an amount of its own.
std::string booking_request(const std::string& session, int n) {
  const std::string amount = fmt::format("{}.{:02}", 10 + n % 1000, n % 100);
  return post("/api/v1/journals/book?company_id=boekco&force=true", bench::two_line_booking("boekco", amount),
              session);
}

// The upload of a document of 25 MB at 2 MB/s: 200 KB every 100 ms after its head.
Timed upload_slowly(std::uint16_t port, const std::string& session) {
  constexpr const char* kBoundary = "slowReadsBoundary";
  std::string file = "%PDF-1.4\n";
  file.resize(25'000'000, 'x');
  const std::string body = std::string("--") + kBoundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"jaarstukken.pdf\"\r\n"
                           "Content-Type: application/pdf\r\n\r\n" + file + "\r\n--" + kBoundary + "--\r\n";
  const std::string head = "POST /api/v1/documents?company_id=bench HTTP/1.1\r\nhost: 127.0.0.1\r\nx-session-id: " +
                           session + "\r\ncontent-type: multipart/form-data; boundary=" + kBoundary +
                           "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n";
  const auto start = Clock::now();
  Timed timed;
  const int fd = connect_from("127.0.14.1", port);
  bool sent = fd >= 0 && bench::send_all(fd, head);
  constexpr std::size_t kPiece = 200'000;
  for (std::size_t at = 0; sent && at < body.size(); at += kPiece) {
    std::this_thread::sleep_until(start + milliseconds(100 * (at / kPiece)));
    sent = bench::send_all(fd, std::string_view(body).substr(at, kPiece));
  }
  if (sent) timed.status = bench::read_reply(fd, milliseconds(60'000));
  timed.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (fd >= 0) ::close(fd);
  return timed;
}

std::string statuses_of(const std::vector<Timed>& timed) {
  std::map<int, int> counts;
  for (const auto& one : timed) ++counts[one.status];
  std::string text;
  for (const auto& [status, count] : counts) text += fmt::format("status {}: {}  ", status, count);
  return text;
}

std::vector<double> millis_of(const std::vector<Timed>& timed) {
  std::vector<double> millis;
  for (const auto& one : timed) millis.push_back(one.ms);
  return millis;
}

// One run of `seconds` beside the fill; the median of its bookings. `quiet_booking_ms`: that
// median without a fill (0 for the run without one).
double run_fill(bench::Server& server, Fill fill, int seconds, double quiet_booking_ms) {
  const std::uint16_t port = server.port();
  const auto opening = Clock::now();
  FillClients clients(port, fill);
  std::cout << fmt::format("{}: {} connections from 8 addresses opened in {:.1f} s\n", name_of(fill),
                           fill == Fill::None ? 0 : 1024, bench::seconds_since(opening));
  const auto start = Clock::now();
  const auto until = start + std::chrono::seconds(seconds);
  std::vector<Timed> bookings;
  std::thread booker([&] {
    for (int n = 0; Clock::now() < until; ++n) {
      std::this_thread::sleep_until(start + milliseconds(500 + 1000 * n));
      bookings.push_back(ask(port, "127.0.15.1", booking_request(server.session, 10'000 + n)));
    }
  });
  Timed upload;
  std::thread uploader([&] {
    std::this_thread::sleep_until(start + std::chrono::seconds(std::min(10, seconds / 2)));
    upload = upload_slowly(port, server.session);
  });
  std::vector<Timed> sign_ins;
  std::vector<std::size_t> open_at;
  for (int second = 1; second <= seconds; ++second) {
    std::this_thread::sleep_until(start + std::chrono::seconds(second));
    open_at.push_back(clients.open());
    sign_ins.push_back(ask(port, "127.0.13.1", sign_in_request()));
  }
  booker.join();
  uploader.join();

  if (fill != Fill::None) {
    std::cout << fmt::format("  {} renewed; fill connections open at the sign-ins: min {}, max {}\n",
                             clients.renewed(), *std::min_element(open_at.begin(), open_at.end()),
                             *std::max_element(open_at.begin(), open_at.end()));
  }
  std::cout << "  sign-ins asked at";
  for (const int at : {5, 30, seconds}) {
    if (at > seconds) continue;
    const Timed& one = sign_ins[static_cast<std::size_t>(at - 1)];
    std::cout << fmt::format(" {} s: {} in {:.0f} ms;", at, one.status, one.ms);
  }
  const auto sign_in_ms = millis_of(sign_ins);
  std::cout << fmt::format("\n  all {} sign-ins: {}median {:.0f} ms, max {:.0f} ms, over 1 s: {}\n", sign_ins.size(),
                           statuses_of(sign_ins), bench::median(sign_in_ms),
                           *std::max_element(sign_in_ms.begin(), sign_in_ms.end()),
                           std::count_if(sign_in_ms.begin(), sign_in_ms.end(), [](double ms) { return ms > 1000; }));
  const auto booking_ms = millis_of(bookings);
  std::cout << fmt::format("  {} bookings of another company: {}median {:.1f} ms, p90 {:.1f} ms, max {:.1f} ms",
                           bookings.size(), statuses_of(bookings), bench::median(booking_ms),
                           bench::quantile(booking_ms, 0.9), *std::max_element(booking_ms.begin(), booking_ms.end()));
  if (quiet_booking_ms > 0) {
    std::cout << fmt::format("; median {:.2f}x the median without a fill, over 2x that median: {}",
                             bench::median(booking_ms) / quiet_booking_ms,
                             std::count_if(booking_ms.begin(), booking_ms.end(),
                                           [&](double ms) { return ms > 2 * quiet_booking_ms; }));
  }
  std::cout << fmt::format("\n  the 25 MB upload at 2 MB/s: status {} in {:.1f} s\n", upload.status, upload.ms / 1000);
  return bench::median(booking_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 90;
  raise_open_files();
  bench::Server server(
      [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
        routes.nest("/api/v1/auth", auth::auth_router(state));
        routes.nest("/api/v1/journals", journal::journals_router(state));
        documents::mount_routes(routes, state);
      },
      bench::ServerSetup{.more_companies = {"boekco"}, .worker_threads = 8, .queue_capacity = 256});
  // A booking names accounts and a journal its company has.
  server.api.db().exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                       "('boekco', '4000', 'Kosten', 'ProfitLoss'), ('boekco', '1100', 'Bank', 'Balance')");
  server.api.db().exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES "
                       "('boekco', 'MEMO', 'Memoriaal', 'Memorial')");
  const std::string client = server.api.add_user({"klant", {{"bench", "Boekhouder"}}, {"bench"}});
  const auto hash = core::hash_password(kPassword);
  if (!hash) bench::fail(hash.error().display());
  server.api.db().exec("UPDATE users SET password_hash = '" + *hash + "' WHERE id = '" + client + "'");

  const http::ServerOptions defaults;
  std::cout << fmt::format("least pace: {} B/s over a request's age less a step of {} ms; {} slow readers per "
                           "address\n",
                           defaults.read_bytes_per_second_min, defaults.read_pace_window.count() / 5,
                           defaults.slow_readers_per_address_max);
  // A few of each first, so that nothing measured pays for the first of its kind.
  for (int n = 0; n < 5; ++n) {
    ask(server.port(), "127.0.15.1", booking_request(server.session, n));
    ask(server.port(), "127.0.13.1", sign_in_request());
  }
  const double quiet_booking_ms = run_fill(server, Fill::None, seconds, 0);
  for (const Fill fill : {Fill::SlowBody, Fill::SlowHead, Fill::Idle}) {
    // The last fill's connections are gone before the next one starts.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    run_fill(server, fill, seconds, quiet_booking_ms);
  }
  return 0;
}

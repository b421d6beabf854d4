// What the benchmarks share: books of N two-line bookings written straight into a company's
// tables (with the account totals kept as the booking road keeps them), the real server with a
// bookkeeper's session, requests timed in a benchmark loop or one by one, wrk against a route,
// and the process's own memory and CPU time.
#pragma once

#include <benchmark/benchmark.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "fixtures/api_server.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace bench {

// Ends the process with the message on standard error.
[[noreturn]] void fail(const std::string& what);

// ---- books --------------------------------------------------------------------------------------

// How the two lines of a booking are spread over the chart.
enum class Pairing {
  Spread,              // debit account id % accounts, credit account (id * 7 + 3) % accounts
  CostAgainstBalance,  // debit a profit-and-loss account, credit a balance account
};

// Two-line bookings of one company, spread evenly over `years` fiscal years from `first_year`;
// a booking of month m (1 + id % 12) lies in period m on day `day` (or 1 + id % 28 when 0).
// Accounts "1000", "1010", ... (account_id(n)), the first half balance accounts, the rest profit
// and loss. Amounts 1.00 to 5000.99, two decimals.
struct Books {
  std::string company = "bench";
  int accounts = 300;
  std::int64_t bookings = 0;
  int first_year = 2024;
  int years = 1;
  int day = 15;
  Pairing pairing = Pairing::Spread;
  // Every n-th booking (0: none) names relation "R{id % relations}" on both lines and invoice
  // reference "F-{id}" on its debit line.
  int relation_every = 0;
  int relations = 50;
  std::string journal_id = "MEMO";
  // The company's ledger accounts, its journal and the booking counter are written too.
  bool with_chart = true;
};

std::string account_id(int n);

// `companies` companies "client00", "client01", ... (two digits, or four from 100 companies on),
// each with a memorial journal and `bookings` bookings of 12.50 from 1100 to 8000 on 2026-01-15
// whose review status goes open, question, approved in turn; in one transaction, without the
// account totals (the benchmarks that use them read no year figures).
void fill_client_companies(storage::Pool& pool, int companies, int bookings);
std::string client_company(int n, int companies);

// The chart (when asked) and the bookings of `books` on an open write transaction, without the
// account totals. Most callers want fill_books.
core::Result<void> insert_books(storage::Connection& c, const Books& books);

// insert_books inside the routine that keeps the account totals (which then builds them once from
// the lines), in one transaction of its own, then ANALYZE. Exits the process when it fails.
void fill_books(storage::Pool& pool, const Books& books);

// Two-line bookings written with the bare SQLite C API into a migrated database of their own, with
// the server's durability (WAL, synchronous=FULL): the booking counter, the header and two lines
// in one BEGIN IMMEDIATE transaction per iteration. The floor of one durable booking.
// `with_kept_rows` adds what the server writes with every booking besides: the account's totals
// cells (per fiscal period and per calendar month, both lines' accounts) and one audit row.
void bare_durable_bookings(benchmark::State& state, bool with_kept_rows = false);

// The same bookings one at a time, for benchmarks that run them in turns with others: on a
// migrated database of their own, or on `file` (a copy of another database with company "bench",
// its accounts 4000 and 1100 and journal MEMO). Exits the process when a booking fails.
class BareBookings {
 public:
  explicit BareBookings(bool with_kept_rows, std::optional<std::filesystem::path> file = std::nullopt);
  ~BareBookings();
  BareBookings(const BareBookings&) = delete;
  BareBookings& operator=(const BareBookings&) = delete;
  // One durable booking; its microseconds.
  double book();

 private:
  struct Statements;
  std::unique_ptr<testing_support::TestDatabase> own_schema_;
  std::unique_ptr<Statements> s_;
};

// A page-for-page copy of the database file `from` (its committed content) at `to`, in WAL mode.
void copy_database(const std::filesystem::path& from, const std::filesystem::path& to);

// One two-line booking of 12.50 (4000 against 1100, memorial journal "MEMO", January 2026)
// committed through the storage routine the booking roads use: what "a booking arrived" costs
// the readers after it. Exits the process when it fails.
void commit_one_booking(storage::Pool& pool, const std::string& company);

// ---- bank statements ----------------------------------------------------------------------------

// Description text `length` bytes long, in words as banks write them.
std::string bank_words(std::size_t length, std::size_t seed);

// `entries` entries of about equal size, filling about `size_bytes` and no more: `entry(i,
// description_length)` writes entry i; the description makes up what the fixed fields leave.
template <class Entry>
std::string fill_statement(const std::string& head, const std::string& tail, std::size_t entries,
                           std::size_t size_bytes, Entry entry) {
  const std::size_t per_entry = (size_bytes - head.size() - tail.size()) / entries;
  const std::size_t bare = entry(0, 0).size();
  const auto too_many = [&] {
    fail(std::to_string(entries) + " entries do not fit " + std::to_string(size_bytes) + " bytes");
  };
  if (bare > per_entry) too_many();
  // The fixed fields differ a little in length from entry to entry: shorten the description until
  // the whole fits.
  for (std::size_t description = per_entry - bare;; --description) {
    std::string text;
    text.reserve(size_bytes + 4096);
    text += head;
    for (std::size_t i = 0; i < entries; ++i) text += entry(i, description);
    text += tail;
    if (text.size() <= size_bytes) return text;
    if (description == 0) too_many();
  }
}

// A camt.053.001.02 statement of `entries` entries in March 2024, filling about `size_bytes`.
std::string camt053_file(std::size_t entries, std::size_t size_bytes);

// ---- the server ---------------------------------------------------------------------------------

using Mount = std::function<void(http::Router& routes, const std::shared_ptr<const http::AppState>& state)>;

struct ServerSetup {
  std::string company = "bench";
  // Further companies made, the bookkeeper a bookkeeper there too.
  std::vector<std::string> more_companies;
  // Further companies the bookkeeper is linked to (without a group there).
  std::vector<std::string> also_linked_to;
  std::size_t worker_threads = 4;
  std::size_t queue_capacity = 64;
  std::size_t body_size_max_bytes = http::kDefaultBodySizeMaxBytes;
};

// The real server with the areas `mount` adds, the setup's companies and a bookkeeper of them whose
// session lasts a day.
struct Server {
  explicit Server(Mount mount, ServerSetup setup = {});
  // With options of the test server's own (upload caps and sinks); `setup` gives the companies.
  Server(testing_support::ApiServer::Options options, ServerSetup setup);

  testing_support::ApiServer api;
  std::string session;

  storage::Pool& pool() { return api.pool(); }
  std::uint16_t port() const { return api.port(); }
};

// The one-row read that load tests answer: ledger account `account` of `company` as
// {id, description}.
core::Result<http::Response> read_one_account(storage::Pool& pool, std::string_view company, std::string_view account);

// The server on a system-chosen port with the settings of a load test (2 io threads, 8 workers, a
// queue of 1 024), answering with `application`. Exits the process when it cannot start.
std::unique_ptr<http::Server> start_load_server(http::Application application);

// Stores a session that never expires for user `user_id`; the id the client sends.
std::string add_lasting_session(testing_support::TestDatabase& db, const std::string& user_id);

// ---- requests -----------------------------------------------------------------------------------

// The body of POST /api/v1/journals/book: a two-line booking of `amount` in `company`, 4000 against
// 1100 in the memorial journal "MEMO" on 2024-03-15.
std::string two_line_booking(const std::string& company, const std::string& amount);

// One request per iteration on one keep-alive connection; anything but `expected_status` ends the
// benchmark with the reply's status and the start of its body.
void request_each_iteration(benchmark::State& state, std::uint16_t port, const testing_support::HttpRequest& request,
                            int expected_status = 200,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(120'000));

// A GET of `target` with the session per iteration.
void get_each_iteration(benchmark::State& state, std::uint16_t port, const std::string& session,
                        const std::string& target,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(120'000));

// wrk against `target` for `seconds` with the headers on every request; its whole output.
std::string run_wrk(std::uint16_t port, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers, int seconds,
                    int connections = 64, int threads = 4);

// A GET with the session over a connection of its own that closes after the reply, the body
// (de-chunked) written to `path` as it arrives, so that a large download never sits in memory;
// the status, or -1 when the connection failed.
int download_to_file(std::uint16_t port, const std::string& session, const std::string& target,
                     const std::filesystem::path& path);

// Sends every byte on a blocking socket; false when the connection failed.
bool send_all(int fd, std::string_view bytes);

// One reply read whole (by its Content-Length) within the time-out; its status, 0 when none came.
// `body_bytes`, when given, gets the bytes of its body that arrived.
int read_reply(int fd, std::chrono::milliseconds timeout, std::size_t* body_bytes = nullptr);

// A TCP echo over loopback: a thread of its own (scheduled as the server's threads are) answers
// each 600-byte message with 400 bytes. Its round trip is the machine's floor under any HTTP
// request of that size: two wake-ups and the loopback's own cost, without a server's work.
class LoopbackEcho {
 public:
  LoopbackEcho();
  ~LoopbackEcho();
  LoopbackEcho(const LoopbackEcho&) = delete;
  LoopbackEcho& operator=(const LoopbackEcho&) = delete;
  // One round trip's microseconds.
  double round_trip();

 private:
  int client_ = -1;
  std::thread echo_;
};

// ---- timing and memory ----------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start);
double median(std::vector<double> values);
// The value at quantile q (0..1).
double quantile(std::vector<double> values, double q);

// Median seconds of a route and of its bare floor, called in turns (each call timed on its own)
// after one untimed call of each: a burst of load on a shared machine falls on both alike, and
// the medians leave the bursts out. `before_each` runs untimed before every call of either.
struct Paired {
  double route = 0;
  double bare = 0;
  double ratio() const { return bare > 0 ? route / bare : 0; }
};
Paired paired(int calls, const std::function<void()>& route, const std::function<void()>& bare,
              const std::function<void()>& before_each = {});

// The median seconds of `calls` timed calls after one untimed one.
double per_call(int calls, const std::function<void()>& call);

// CPU seconds of the whole process (client, server threads and database alike): on a shared
// machine the wall time also holds the waits for a core, this does not.
double process_cpu_seconds();

// Busy work beside the server: pins every thread of the process to the first `cores` processors
// it may run on and starts `threads` threads that spin on the same processors, so that the
// server's threads and the benchmark's own compete with them for a core; threads started later
// run there too unless they step outside. The destructor stops
// them and gives every thread of the process all its processors back.
class CpuLoad {
 public:
  CpuLoad(int threads, int cores);
  ~CpuLoad();
  CpuLoad(const CpuLoad&) = delete;
  CpuLoad& operator=(const CpuLoad&) = delete;
  // The processors pinned to, e.g. "0-3".
  const std::string& cores() const { return cores_; }
  // Moves the calling thread to the processors outside the load, where there are any: a client
  // of the server stands for one on another machine, which the server's load does not slow.
  void step_outside() const;
  // The processor time its busy threads have used so far, to take out of process_cpu_seconds.
  double cpu_seconds() const;

 private:
  std::vector<int> allowed_;
  std::vector<int> outside_;
  std::string cores_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> spinners_;
};
// The process's peak and current resident memory (VmHWM, VmRSS) in MiB; reset_peak_rss sets the
// peak back to the current size and returns that.
double peak_rss_mib();
double resident_mib();
double reset_peak_rss();

// ---- the server executable ----------------------------------------------------------------------

// A memory field of another process's /proc/<pid>/status ("VmHWM:", "VmRSS:") in MiB; -1 when
// it cannot be read.
double status_mib(pid_t pid, const char* field);
// utime + stime of the process, in seconds.
double cpu_seconds(pid_t pid);

// The server executable (build the target `quorvane` beside the benchmarks) in an empty folder
// of its own, its first administrator signed in: it works in company "default" and may create
// companies. For figures of the server alone, apart from the benchmark's own process.
class ServerExecutable {
 public:
  ServerExecutable();
  ~ServerExecutable();
  ServerExecutable(const ServerExecutable&) = delete;
  ServerExecutable& operator=(const ServerExecutable&) = delete;

  pid_t pid() const { return process_.pid(); }
  // Sets the server's peak resident memory back to its current size (/proc/<pid>/clear_refs "5").
  void reset_peak() const;

  struct Upload {
    int status = 0;
    std::size_t reply_bytes = 0;
    std::string reply_start;
  };
  // `content` as the one file of a multipart form posted to `target`, over a connection of its own.
  Upload upload(const std::string& target, const std::string& filename, const std::string& content) const;

 private:
  testing_support::TempDir folder_;
  testing_support::ServerProcess process_;
  std::uint16_t port_ = 0;
  std::string session_;
};


}  // namespace bench

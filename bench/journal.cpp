// Bookings per second through POST /api/v1/journals/book: a two-line booking over loopback HTTP on
// 1, 8, 64 and 128 keep-alive connections of one address, through the real server, its layers
// (authentication by session, company check, audit row) and the booking route (permission,
// currency step, period checks, insert, approval rules and the four booking checks) into a
// durable SQLite file, beside the bare durable insert of the same rows with the rows the server
// keeps beside them. BM_BookingInTurnsWithBareInsert runs the two in alternating turns on files of
// the same size, quiet and beside a CPU load, and gives the ratio of their medians: a booking at
// one connection at least 0.95x the bare insert quiet and 0.85x beside the load, at 8 and 64
// connections at least 2x. And the booking's median while others hold downloads they never read
// (BM_BookWhileDownloadsAreHeld): at most 2x its median without them, and no 5xx.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/routes.hpp"
#include "bank/routes.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/thread_slice.hpp"
#include "journal/routes.hpp"
#include "support.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "xaf/routes.hpp"

namespace {

std::unique_ptr<bench::Server> server;
std::atomic<std::int64_t> next_booking{0};

// A two-line booking with an amount of its own, so that no two requests look alike.
std::string booking_body() {
  const std::int64_t n = next_booking.fetch_add(1);
  return bench::two_line_booking("bench", std::to_string(100 + n % 100000) + "." + std::to_string(10 + n % 90));
}

// One booking's round trip in microseconds, or why it failed.
struct Booker {
  testing_support::HttpConnection connection{"127.0.0.1", server->port()};
  testing_support::HttpRequest request;

  Booker() {
    request.method = "POST";
    // force=true: every booking is stored, so the rate counts bookings and not duplicate warnings.
    request.target = "/api/v1/journals/book?company_id=bench&force=true";
    request.in_one_write = true;
  }

  std::expected<double, std::string> book() {
    request.headers = {{"x-session-id", server->session}, {"content-type", "application/json"}};
    request.body = booking_body();
    const auto sent = std::chrono::steady_clock::now();
    if (!connection.write_request(request)) return std::unexpected("write failed");
    auto reply = connection.read_response();
    if (!reply) return std::unexpected("no reply");
    if (reply->status != 200) return std::unexpected("status " + std::to_string(reply->status) + ": " + reply->body);
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent).count();
  }
};

void BM_BookOverHttp(benchmark::State& state) {
  Booker booker;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto took = booker.book();
    if (!took) {
      state.SkipWithError(took.error().c_str());
      break;
    }
    micros.push_back(*took);
  }
  state.SetItemsProcessed(state.iterations());
  // Each thread's own p50 and p99, averaged over the threads.
  state.counters["p50_us"] = benchmark::Counter(bench::quantile(micros, 0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(bench::quantile(micros, 0.99), benchmark::Counter::kAvgThreads);
}

// One user's bookings on one connection while eight other connections each send their next
// request as soon as the previous answer comes. The flood runs in turns of 400 ms with turns of
// quiet, and the bookings of each kind of turn give their own median (flood_p50_us,
// quiet_p50_us), so that the disk's drift over the run falls on both alike. The first 150 ms of a
// turn are left out: by then the rows a flood left to gather are written and no quiet booking
// carries them. `refused_status` is the status of a refused flood request.
void book_during_flood(benchmark::State& state, const testing_support::HttpRequest& request, int refused_status) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kTurn = std::chrono::milliseconds(400);
  constexpr auto kSettle = std::chrono::milliseconds(150);
  std::atomic<bool> running{true};
  std::atomic<bool> flooding{false};
  std::atomic<std::int64_t> refused{0};
  std::vector<std::thread> flood;
  for (int n = 0; n < 8; ++n) {
    flood.emplace_back([&] {
      testing_support::HttpConnection connection("127.0.0.1", server->port());
      while (running) {
        if (!flooding) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        if (!connection.write_request(request)) break;
        auto reply = connection.read_response();
        if (!reply) break;
        if (reply->status == refused_status) ++refused;
      }
    });
  }
  Booker booker;
  std::vector<double> quiet;
  std::vector<double> flooded;
  Clock::duration flood_time{};
  auto turn_start = Clock::now();
  for (auto _ : state) {
    const auto now = Clock::now();
    if (now - turn_start >= kTurn) {
      if (flooding) flood_time += now - turn_start;
      flooding = !flooding;
      turn_start = now;
    }
    const bool in_flood = flooding;
    const bool settled = now - turn_start >= kSettle;
    const auto took = booker.book();
    if (!took) {
      state.SkipWithError(took.error().c_str());
      break;
    }
    if (settled) (in_flood ? flooded : quiet).push_back(*took);
  }
  if (flooding) flood_time += Clock::now() - turn_start;
  running = false;
  for (auto& thread : flood) thread.join();
  state.SetItemsProcessed(state.iterations());
  const double quiet_p50 = bench::quantile(quiet, 0.50);
  const double flood_p50 = bench::quantile(flooded, 0.50);
  state.counters["quiet_p50_us"] = quiet_p50;
  state.counters["flood_p50_us"] = flood_p50;
  state.counters["flood_ratio"] = quiet_p50 > 0 ? flood_p50 / quiet_p50 : 0;
  state.counters["refused_per_flood_s"] =
      static_cast<double>(refused.load()) / std::chrono::duration<double>(flood_time).count();
}

// The flood is of wrong-password logins (after the limiter's five, all 429): refused logins change
// nothing, so they must not slow the books. flood_ratio at most 1.5.
void BM_BookDuringRefusedLogins(benchmark::State& state) {
  testing_support::HttpRequest login;
  login.method = "POST";
  login.target = "/api/v1/auth/login";
  login.headers = {{"content-type", "application/json"}};
  login.body = R"({"username":"flood","password":"wrong"})";
  book_during_flood(state, login, 429);
}

// The floor beside it: a flood of the cheapest request there is, a read without credentials that
// the authentication layer answers 401 (no row, no log line, no database), which shows what any
// flood of that rate costs the books on this machine.
void BM_BookDuringAnonymousReads(benchmark::State& state) {
  testing_support::HttpRequest read;
  read.method = "GET";
  read.target = "/api/v1/journals?company_id=bench";
  book_during_flood(state, read, 401);
}

// ---- bookings while others hold downloads they do not read ------------------------------------

constexpr int kHeldExports = 5;
constexpr int kHeldBankReplies = 8;
std::vector<std::string> export_sessions;  // five readers of company "xafco", one export each
std::vector<std::string> bank_sessions;    // four bookkeepers of company "bankco", two uploads each

// Bookings for `duration`: their round trips in microseconds, and the count answered 5xx (or
// not at all: the connection is then opened again).
std::vector<double> book_for(Booker& booker, std::chrono::milliseconds duration, std::int64_t& server_errors) {
  std::vector<double> micros;
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    const auto took = booker.book();
    if (took) {
      micros.push_back(*took);
    } else if (took.error().starts_with("status 5")) {
      ++server_errors;
    } else if (took.error() == "no reply" || took.error() == "write failed") {
      ++server_errors;
      booker.connection = testing_support::HttpConnection("127.0.0.1", server->port());
    } else {
      bench::fail("booking refused: " + took.error());
    }
  }
  return micros;
}

// Company bench's bookings on one connection, alone and while five audit-file exports (of a year
// of 40 000 bookings, five readers of another company) and eight bank-upload replies (a 19 MiB
// CAMT.053 statement, two uploads each of four bookkeepers of a third company) are held by
// clients that read nothing through a 2 KiB receive buffer. Their replies are made whole on the
// workers and wait in spool files, so the bookings should not notice them: held_ratio (the
// held median over the quiet one, quiet measured before and after) at most 2, and no 5xx for
// the bookings (bookings_5xx) nor for the held downloads (held_5xx; held_whole counts those that
// then arrive whole).
void BM_BookWhileDownloadsAreHeld(benchmark::State& state) {
  const std::string statement = bench::camt053_file(60'000, 19u << 20);
  const std::string form = "--QvB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"maart.xml\"\r\n\r\n" +
                           statement + "\r\n--QvB--\r\n";
  std::vector<std::string> uploads;
  for (int i = 0; i < kHeldBankReplies; ++i) {
    uploads.push_back("POST /api/v1/bank/parse?company_id=bankco HTTP/1.1\r\nhost: 127.0.0.1\r\nx-session-id: " +
                      bank_sessions[static_cast<std::size_t>(i) % bank_sessions.size()] +
                      "\r\ncontent-type: multipart/form-data; boundary=QvB\r\ncontent-length: " +
                      std::to_string(form.size()) + "\r\n\r\n" + form);
  }
  const std::filesystem::path spool = server->pool().url().folder();
  std::int64_t bookings_5xx = 0;
  std::int64_t held_5xx = 0;
  std::int64_t held_whole = 0;
  std::vector<double> quiet;
  std::vector<double> held;
  for (auto _ : state) {
    Booker booker;
    quiet = book_for(booker, std::chrono::milliseconds(3'000), bookings_5xx);

    std::vector<std::unique_ptr<testing_support::UnreadConnection>> clients(kHeldExports + kHeldBankReplies);
    std::vector<std::thread> senders;
    for (int i = 0; i < kHeldExports; ++i) {
      clients[static_cast<std::size_t>(i)] = std::make_unique<testing_support::UnreadConnection>(
          server->port(), "GET /api/v1/xaf/export?company_id=xafco&year=2024 HTTP/1.1\r\nhost: 127.0.0.1\r\n"
                          "x-session-id: " + export_sessions[static_cast<std::size_t>(i)] + "\r\n\r\n");
    }
    for (int i = 0; i < kHeldBankReplies; ++i) {
      senders.emplace_back([&, i] {
        clients[static_cast<std::size_t>(kHeldExports + i)] =
            std::make_unique<testing_support::UnreadConnection>(server->port(), uploads[static_cast<std::size_t>(i)]);
      });
    }
    for (auto& sender : senders) sender.join();
    // Until every held reply is made and waits in its spool file.
    const auto made_by = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (testing_support::unnamed_files_open_in(spool) < clients.size() &&
           std::chrono::steady_clock::now() < made_by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    state.counters["held_spooled"] = static_cast<double>(testing_support::unnamed_files_open_in(spool));

    held = book_for(booker, std::chrono::milliseconds(3'000), bookings_5xx);
    for (auto& client : clients) {
      const auto reply = client->read();
      if (reply.status >= 500 || reply.status == 0) ++held_5xx;
      if (reply.status == 200 && reply.whole) ++held_whole;
    }
    clients.clear();
    auto after = book_for(booker, std::chrono::milliseconds(3'000), bookings_5xx);
    quiet.insert(quiet.end(), after.begin(), after.end());
  }
  const double quiet_p50 = bench::quantile(quiet, 0.50);
  const double held_p50 = bench::quantile(held, 0.50);
  state.counters["quiet_p50_us"] = quiet_p50;
  state.counters["held_p50_us"] = held_p50;
  state.counters["held_ratio"] = quiet_p50 > 0 ? held_p50 / quiet_p50 : 0;
  state.counters["bookings_5xx"] = static_cast<double>(bookings_5xx);
  state.counters["held_5xx"] = static_cast<double>(held_5xx);
  state.counters["held_whole"] = static_cast<double>(held_whole);
}

// Bookings over HTTP and bare inserts of their rows (BareBookings with the kept rows) in
// alternating turns, each side on a file of the same size: the server's database and a page-for-
// page copy of it made at the start, which then grow by the same rows. A turn makes `turn`
// bookings of one side, over `connections` keep-alive connections for the server; the medians of
// the turns' rates (booking_per_s, bare_per_s) and their ratio leave a drift of the disk or the
// machine to both sides alike, and the bare insert's own rate shows a busy machine for what it is.
// loopback_p50_us is the machine's floor under one booking's round trip: a bare TCP echo of the
// same size between a client and a thread beside the server's.
// With the second argument 1 the server and the bare insert run beside a CPU load: pinned to four
// processors, with eight threads of busy work on the same four, while the clients run on the
// other processors, as a client on another machine would.
void BM_BookingInTurnsWithBareInsert(benchmark::State& state) {
  const auto connections = static_cast<int>(state.range(0));
  const bool loaded = state.range(1) != 0;
  constexpr int kRounds = 9;
  const int turn = std::max(300, 8 * connections);

  testing_support::TempDir dir;
  bench::copy_database(server->api.db().dir() / "test.db", dir / "bare.db");
  bench::BareBookings bare(/*with_kept_rows=*/true, dir / "bare.db");
  std::optional<bench::CpuLoad> load;
  if (loaded) load.emplace(8, 4);
  // Started beside the load, like the server's threads.
  bench::LoopbackEcho echo;
  std::vector<std::unique_ptr<Booker>> bookers;
  for (int i = 0; i < connections; ++i) bookers.push_back(std::make_unique<Booker>());

  std::vector<double> booking_rates;
  std::vector<double> bare_rates;
  std::vector<double> booking_micros;
  std::vector<double> bare_micros;
  std::vector<double> echo_micros;
  std::string failure;
  // One turn of the server's side: each connection books until the turn's count is taken.
  auto booking_turn = [&](bool timed) {
    std::atomic<int> left{turn};
    std::vector<std::vector<double>> took(static_cast<std::size_t>(connections));
    std::vector<std::string> failed(static_cast<std::size_t>(connections));
    const auto started = bench::Clock::now();
    auto run = [&](std::size_t i) {
      if (load) load->step_outside();
      while (left.fetch_sub(1) > 0) {
        const auto one = bookers[i]->book();
        if (!one) {
          failed[i] = one.error();
          return;
        }
        took[i].push_back(*one);
      }
    };
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < bookers.size(); ++i) threads.emplace_back(run, i);
    for (auto& thread : threads) thread.join();
    const double seconds = bench::seconds_since(started);
    // The floor under each booking's round trip, from where the clients run.
    std::thread([&] {
      if (load) load->step_outside();
      for (int i = 0; i < 100; ++i) {
        const double one = echo.round_trip();
        if (timed) echo_micros.push_back(one);
      }
    }).join();
    for (const auto& why : failed) {
      if (!why.empty()) failure = why;
    }
    if (!timed) return;
    booking_rates.push_back(turn / seconds);
    for (const auto& one : took) booking_micros.insert(booking_micros.end(), one.begin(), one.end());
  };
  // The bare side runs on a thread scheduled as the server's are, so that the floor is not slowed
  // by what the server asks of the kernel for its own threads.
  auto bare_turn = [&](bool timed) {
    std::vector<double> took;
    double seconds = 0;
    std::thread([&] {
      core::ask_short_slices();
      const auto started = bench::Clock::now();
      for (int i = 0; i < turn; ++i) took.push_back(bare.book());
      seconds = bench::seconds_since(started);
    }).join();
    if (!timed) return;
    bare_rates.push_back(turn / seconds);
    bare_micros.insert(bare_micros.end(), took.begin(), took.end());
  };

  for (auto _ : state) {
    // A first turn of each, untimed: connections, statements and caches warm.
    booking_turn(false);
    bare_turn(false);
    for (int round = 0; round < kRounds && failure.empty(); ++round) {
      // Which side goes first changes every round.
      if (round % 2 == 0) {
        booking_turn(true);
        bare_turn(true);
      } else {
        bare_turn(true);
        booking_turn(true);
      }
    }
  }
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  const double booking_rate = bench::median(booking_rates);
  const double bare_rate = bench::median(bare_rates);
  state.counters["booking_per_s"] = booking_rate;
  state.counters["bare_per_s"] = bare_rate;
  state.counters["ratio"] = booking_rate / bare_rate;
  state.counters["booking_p50_us"] = bench::median(booking_micros);
  state.counters["bare_p50_us"] = bench::median(bare_micros);
  state.counters["loopback_p50_us"] = bench::median(echo_micros);
  state.counters["booking_p90_us"] = bench::quantile(booking_micros, 0.9);
  state.counters["bare_p90_us"] = bench::quantile(bare_micros, 0.9);
  state.counters["booking_p99_us"] = bench::quantile(booking_micros, 0.99);
  state.counters["bare_p99_us"] = bench::quantile(bare_micros, 0.99);
  if (load) state.SetLabel("beside 8 busy threads on processors " + load->cores());
}

// The same round trip without a booking: a read of the journals (the frame's own cost).
void BM_ListJournalsOverHttp(benchmark::State& state) {
  bench::get_each_iteration(state, server->port(), server->session, "/api/v1/journals?company_id=bench");
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// The floor: the same rows written with the bare SQLite C API, one durable transaction each.
void BM_BareDurableInsert(benchmark::State& state) { bench::bare_durable_bookings(state); }
// The same with what the server keeps beside every booking: its totals cells and its audit row.
void BM_BareDurableInsertWithKeptRows(benchmark::State& state) { bench::bare_durable_bookings(state, true); }

BENCHMARK(BM_BareDurableInsert)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_BareDurableInsertWithKeptRows)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_ListJournalsOverHttp)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();
// 128: one address's whole share of connections (connections_per_peer_max), all booking at once.
BENCHMARK(BM_BookOverHttp)
    ->Threads(1)
    ->Threads(8)
    ->Threads(64)
    ->Threads(128)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(3.0)
    ->UseRealTime();
BENCHMARK(BM_BookingInTurnsWithBareInsert)
    ->ArgNames({"connections", "cpu_load"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({8, 0})
    ->Args({8, 1})
    ->Args({64, 0})
    ->Args({64, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_BookDuringRefusedLogins)->Unit(benchmark::kMicrosecond)->MinTime(8.0)->UseRealTime();
BENCHMARK(BM_BookDuringAnonymousReads)->Unit(benchmark::kMicrosecond)->MinTime(8.0)->UseRealTime();
BENCHMARK(BM_BookWhileDownloadsAreHeld)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

int main(int argc, char** argv) {
  server = std::make_unique<bench::Server>(
      [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
        routes.nest("/api/v1/journals", journal::journals_router(state));
        routes.nest("/api/v1/auth", auth::auth_router(state));
        routes.nest("/api/v1/xaf", xaf::xaf_router(state));
        routes.nest("/api/v1/bank", bank::bank_router(state));
      },
      bench::ServerSetup{.worker_threads = 8, .queue_capacity = 256});
  // The booking route refuses lines on accounts, and bookings in journals, the company does not have.
  server->api.db().exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                        "('bench', '4000', 'Kosten', 'ProfitLoss'), ('bench', '1100', 'Bank', 'Balance')");
  server->api.db().exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES "
                        "('bench', 'MEMO', 'Memoriaal', 'Memorial')");
  // The user whose password the flood guesses.
  const std::string flood_user = server->api.add_user({"flood", {{"bench", "Boekhouder"}}, {"bench"}});
  const auto hash = core::hash_password("the right one");
  if (!hash) bench::fail(hash.error().display());
  server->api.db().exec("UPDATE users SET password_hash = '" + *hash + "' WHERE id = '" + flood_user + "'");
  // The companies whose downloads are held: a year of audit file, and bank statements.
  server->api.add_company("xafco");
  bench::fill_books(server->pool(), bench::Books{.company = "xafco", .bookings = 40'000});
  for (int i = 0; i < kHeldExports; ++i) {
    const std::string reader = server->api.add_user({"lezer" + std::to_string(i), {{"xafco", "Readonly"}}, {"xafco"}});
    export_sessions.push_back(bench::add_lasting_session(server->api.db(), reader));
  }
  server->api.add_company("bankco");
  for (int i = 0; i < 4; ++i) {
    const std::string bookkeeper =
        server->api.add_user({"boekhouder" + std::to_string(i), {{"bankco", "Boekhouder"}}, {"bankco"}});
    bank_sessions.push_back(bench::add_lasting_session(server->api.db(), bookkeeper));
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  server.reset();
  return 0;
}

// The dashboard over one million lines: one company, 500,000 two-line bookings spread over five
// fiscal years (2021-2025) and 300 accounts, the VAT quarters of 2021-2024 filed, the clock in
// June 2025. GET /api/v1/action-items runs the whole anomaly detection; beside it the plain read
// of the same lines by the detector's own statements (BM_DetectorStatementRead) is the floor any
// detection pays. GET /api/v1/search for a text that matches nothing sits beside the four bare
// LIKE statements it runs. Peak memory (max RSS) and the process's CPU time per call are reported
// as counters. Run pinned to one core (taskset -c 0) for the figures of record; on a shared
// machine compare the CPU times, which leave out the waits for the core.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <iostream>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "core/time.hpp"
#include "fixtures/api_server.hpp"
#include "reports/routes.hpp"

namespace {

constexpr int kAccounts = 300;
constexpr int kBookings = 500'000;
constexpr int kFirstYear = 2021;
constexpr int kYears = 5;

std::unique_ptr<testing_support::ApiServer> server;
std::string session;

std::string account_id(int n) { return std::to_string(1000 + n * 10); }

void fill_books() {
  auto done = server->pool().transaction([](storage::Connection& c) -> core::Result<void> {
    for (int n = 0; n < kAccounts; ++n) {
      TRY(c.execute("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES ('bench', ?1, ?2, ?3)",
                    account_id(n), "Rekening " + std::to_string(n), n < kAccounts / 2 ? "Balance" : "ProfitLoss"));
    }
    for (int r = 0; r < 50; ++r) {
      TRY(c.execute("INSERT INTO relations (company_id, id, name) VALUES ('bench', ?1, ?2)", "R" + std::to_string(r),
                    "Relatie " + std::to_string(r)));
    }
    for (int year = kFirstYear; year < kFirstYear + kYears - 1; ++year) {
      for (int q = 1; q <= 4; ++q) {
        TRY(c.execute("INSERT INTO vat_return_status (company_id, fiscal_year, period_type, period_number) "
                      "VALUES ('bench', ?1, 'quarter', ?2)",
                      year, q));
      }
    }
    constexpr std::string_view booking =
        "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date, is_posted) "
        "VALUES ('bench', ?1, 'MEMO', 'Boeking', ?2, ?3, ?4, 1)";
    constexpr std::string_view line =
        "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, relation_id, invoice_ref, "
        "effective_date, description, amount, debit_credit) VALUES ('bench', ?1, ?2, ?3, ?4, ?5, ?6, 'regel', ?7, ?8)";
    for (int id = 1; id <= kBookings; ++id) {
      const int year = kFirstYear + (id - 1) / (kBookings / kYears);
      const int month = 1 + id % 12;
      const std::string date = fmt::format("{}-{:02}-15", year, month);
      const std::string amount = fmt::format("{}.{:02}", 1 + id % 5000, id % 100);
      // Every tenth booking is an invoice of a relation with its own reference.
      std::optional<std::string> relation;
      std::optional<std::string> invoice;
      if (id % 10 == 0) {
        relation = "R" + std::to_string(id % 50);
        invoice = "F-" + std::to_string(id);
      }
      TRY(c.execute(booking, id, month, year, date));
      TRY(c.execute(line, id, 1, account_id(kAccounts / 2 + id % (kAccounts / 2)), relation, invoice, date, amount,
                    "Debit"));
      TRY(c.execute(line, id, 2, account_id(id % (kAccounts / 2)), relation, std::optional<std::string>(), date, amount,
                    "Credit"));
    }
    return {};
  });
  if (!done) throw std::runtime_error(done.error().display());
  server->db().exec("ANALYZE");
}

// CPU seconds of the whole process (client, server threads and database alike). On a shared
// machine the wall time also holds the waits for a core; this does not.
double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void report_process_cpu(benchmark::State& state, double start) {
  state.counters["process_cpu_ms"] =
      benchmark::Counter((process_cpu_seconds() - start) * 1e3, benchmark::Counter::kAvgIterations);
}

void get_route(benchmark::State& state, const std::string& target) {
  // A shared machine can stretch one detection well past the default ten seconds.
  testing_support::HttpConnection connection("127.0.0.1", server->port(), std::chrono::minutes(2));
  testing_support::HttpRequest request;
  request.target = target;
  request.headers = {{"x-session-id", session}};
  const double cpu_start = process_cpu_seconds();
  for (auto _ : state) {
    auto reply = connection.write_request(request) ? connection.read_response() : std::nullopt;
    if (!reply || reply->status != 200) {
      state.SkipWithError(reply ? ("status " + std::to_string(reply->status)).c_str() : "no reply");
      break;
    }
  }
  report_process_cpu(state, cpu_start);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Reads every column of every row the statements give, and drops them.
void read_all(benchmark::State& state, std::initializer_list<std::string_view> statements) {
  for (auto _ : state) {
    auto rows = server->pool().with_connection([&](storage::Connection& c) -> core::Result<std::int64_t> {
      std::int64_t bytes = 0;
      for (auto sql : statements) {
        auto scan = TRY(c.prepare(sql));
        scan.bind_all("bench", "%zzq-nothing%");
        const int columns = scan.column_count();
        while (TRY(scan.step())) {
          for (int i = 0; i < columns; ++i) bytes += static_cast<std::int64_t>(scan.text_at(i).size());
        }
      }
      return bytes;
    });
    if (!rows) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(*rows);
  }
}

// The detector's own statements (reports/anomalies.cpp), kept in step with them: the window's
// bookings, then the lines a check can use from the window's lowest booking number on (1 here).
constexpr std::string_view kDetectorBookings =
    "SELECT id, date, fiscal_year, period_number FROM transactions "
    "WHERE company_id = ?1 AND fiscal_year >= ?2 AND reverses_id IS NULL AND id NOT IN ("
    "SELECT reverses_id FROM transactions WHERE company_id = ?1 AND reverses_id IS NOT NULL)";
constexpr std::string_view kDetectorLines =
    "SELECT transaction_id, account_id, relation_id, invoice_ref, COALESCE(base_amount, amount) AS amount "
    "FROM transaction_lines WHERE company_id = ?1 AND transaction_id >= ?2 "
    "AND (account_id IN (SELECT id FROM ledger_accounts WHERE company_id = ?1 AND account_type = 'ProfitLoss') "
    "OR account_id IN (SELECT to_pay_account_id FROM vat_codes WHERE company_id = ?1 "
    "UNION SELECT to_claim_account_id FROM vat_codes WHERE company_id = ?1) "
    "OR (relation_id IS NOT NULL AND invoice_ref IS NOT NULL))";

void print_detector_plans() {
  auto printed = server->pool().with_connection([](storage::Connection& c) -> core::Result<void> {
    for (auto [name, sql, second] : {std::tuple{"bookings", kDetectorBookings, kFirstYear},
                                     std::tuple{"lines", kDetectorLines, 1}}) {
      auto plan = TRY(c.prepare("EXPLAIN QUERY PLAN " + std::string(sql)));
      plan.bind_all("bench", second);
      std::cout << "plan of the detector's " << name << ":\n";
      while (TRY(plan.step())) std::cout << "  " << plan.text_at(3) << "\n";
    }
    return {};
  });
  if (!printed) throw std::runtime_error(printed.error().display());
}

void BM_DetectorStatementRead(benchmark::State& state) {
  const double cpu_start = process_cpu_seconds();
  for (auto _ : state) {
    auto rows = server->pool().with_connection([&](storage::Connection& c) -> core::Result<std::int64_t> {
      std::int64_t bytes = 0;
      for (auto [sql, second] : {std::pair{kDetectorBookings, kFirstYear}, std::pair{kDetectorLines, 1}}) {
        auto scan = TRY(c.prepare(sql));
        scan.bind_all("bench", second);
        const int columns = scan.column_count();
        while (TRY(scan.step())) {
          for (int i = 0; i < columns; ++i) bytes += static_cast<std::int64_t>(scan.text_at(i).size());
        }
      }
      return bytes;
    });
    if (!rows) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(*rows);
  }
  report_process_cpu(state, cpu_start);
}
void BM_ActionItems(benchmark::State& state) { get_route(state, "/api/v1/action-items?company_id=bench"); }

void BM_BareLikeStatements(benchmark::State& state) {
  read_all(state,
           {"SELECT id, name FROM relations WHERE company_id = ?1 AND (id LIKE ?2 OR name LIKE ?2) LIMIT 10",
            "SELECT id, description FROM ledger_accounts WHERE company_id = ?1 AND (id LIKE ?2 OR description LIKE ?2) "
            "LIMIT 10",
            "SELECT id, description, date, journal_id FROM transactions WHERE company_id = ?1 AND description LIKE ?2 "
            "LIMIT 10",
            "SELECT DISTINCT tl.transaction_id, tl.description, t.date, t.journal_id FROM transaction_lines tl "
            "JOIN transactions t ON tl.company_id = t.company_id AND tl.transaction_id = t.id "
            "WHERE tl.company_id = ?1 AND (tl.description LIKE ?2 OR tl.doc_ref LIKE ?2) LIMIT 10"});
}
void BM_SearchNothing(benchmark::State& state) { get_route(state, "/api/v1/search?company_id=bench&q=zzq-nothing"); }

}  // namespace

BENCHMARK(BM_DetectorStatementRead)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();
BENCHMARK(BM_ActionItems)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();
BENCHMARK(BM_BareLikeStatements)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SearchNothing)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

int main(int argc, char** argv) {
  // The anomaly window and the action items' months follow the local clock: June 2025.
  setenv("TZ", "Europe/Amsterdam", 1);
  tzset();
  core::ManualClock clock(*core::Timestamp::from_utc(*core::Date::parse("2025-06-15"), 10, 0, 0));
  core::set_default_clock(&clock);
  testing_support::ApiServer::Options options;
  options.mount = [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    routes.nest("/api/v1/action-items", reports::action_items_router(state));
    routes.nest("/api/v1/search", reports::search_router(state));
  };
  server = std::make_unique<testing_support::ApiServer>(options);
  server->add_company("bench");
  const std::string user = server->add_user({"boekhouder", {{"bench", "Boekhouder"}}, {"bench"}});
  session = server->add_session(user, true, 24 * 3600);
  fill_books();
  print_detector_plans();

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  server.reset();
  core::set_default_clock(nullptr);
  return 0;
}

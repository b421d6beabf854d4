// The dashboard over one million lines: one company, 500,000 two-line bookings spread over five
// fiscal years (2021-2025) and 300 accounts, the VAT quarters of 2021-2024 filed, the clock in
// June 2025. GET /api/v1/action-items runs the whole anomaly detection; beside it the plain read
// of the same lines by the detector's own statements (BM_DetectorStatementRead) is the floor any
// detection pays. GET /api/v1/search for a text that matches nothing sits beside the four bare
// LIKE statements it runs. Peak memory (max RSS, and its rise above the resident size before the
// calls) and the process's CPU time per call are reported as counters. Run pinned to one core
// (taskset -c 0) for the figures of record; on a shared machine compare the CPU times, which
// leave out the waits for the core.
#include <benchmark/benchmark.h>

#include <array>
#include <iostream>
#include <memory>
#include <span>
#include <string>

#include "core/json.hpp"
#include "core/time.hpp"
#include "reports/routes.hpp"
#include "support.hpp"

namespace {

constexpr int kAccounts = 300;
constexpr int kBookings = 500'000;
constexpr int kFirstYear = 2021;
constexpr int kYears = 5;

std::unique_ptr<bench::Server> server;

void fill_books() {
  bench::fill_books(server->pool(), {.accounts = kAccounts,
                                     .bookings = kBookings,
                                     .first_year = kFirstYear,
                                     .years = kYears,
                                     .pairing = bench::Pairing::CostAgainstBalance,
                                     .relation_every = 10});
  // The VAT quarters of every year but the last are filed.
  auto filed = server->pool().transaction([](storage::Connection& c) -> core::Result<void> {
    for (int year = kFirstYear; year < kFirstYear + kYears - 1; ++year) {
      for (int q = 1; q <= 4; ++q) {
        TRY(c.execute("INSERT INTO vat_return_status (company_id, fiscal_year, period_type, period_number) "
                      "VALUES ('bench', ?1, 'quarter', ?2)",
                      year, q));
      }
    }
    return {};
  });
  if (!filed) bench::fail(filed.error().display());
}

void report_process_cpu(benchmark::State& state, double start) {
  state.counters["process_cpu_ms"] =
      benchmark::Counter((bench::process_cpu_seconds() - start) * 1e3, benchmark::Counter::kAvgIterations);
}

// The peak is set back to the resident size before the calls, so that the filling of the books
// does not stand in it: peak_above_idle_mb is what the calls themselves added at their highest.
void get_route(benchmark::State& state, const std::string& target) {
  const double idle = bench::reset_peak_rss();
  const double cpu_start = bench::process_cpu_seconds();
  bench::get_each_iteration(state, server->port(), server->session, target);
  report_process_cpu(state, cpu_start);
  state.counters["peak_rss_mb"] = bench::peak_rss_mib();
  state.counters["peak_above_idle_mb"] = bench::peak_rss_mib() - idle;
}

// Reads every column of every row the statements give, and drops them.
void read_all(benchmark::State& state, std::span<const std::string_view> statements) {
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
// bookings, then all lines from the window's lowest booking number on (1 here).
constexpr std::string_view kDetectorBookings =
    "SELECT id, date, fiscal_year, period_number FROM transactions "
    "WHERE company_id = ?1 AND fiscal_year >= ?2 AND reverses_id IS NULL AND id NOT IN ("
    "SELECT reverses_id FROM transactions WHERE company_id = ?1 AND reverses_id IS NOT NULL)";
constexpr std::string_view kDetectorLines =
    "SELECT transaction_id, account_id, relation_id, invoice_ref, COALESCE(base_amount, amount) AS amount "
    "FROM transaction_lines WHERE company_id = ?1 AND transaction_id >= ?2 ORDER BY transaction_id, line_nr";

// The search's own statements (reports/search.cpp), kept in step with them.
constexpr std::array<std::string_view, 4> kSearchStatements = {
    "SELECT id, name FROM relations WHERE company_id = ?1 AND (id LIKE ?2 OR name LIKE ?2) LIMIT 10",
    "SELECT id, description FROM ledger_accounts WHERE company_id = ?1 AND (id LIKE ?2 OR description LIKE ?2) "
    "LIMIT 10",
    "SELECT id, description, date, journal_id FROM transactions WHERE company_id = ?1 AND description LIKE ?2 "
    "LIMIT 10",
    "SELECT DISTINCT tl.transaction_id, tl.description, t.date, t.journal_id FROM transaction_lines tl "
    "CROSS JOIN transactions t ON tl.company_id = t.company_id AND tl.transaction_id = t.id "
    "WHERE tl.company_id = ?1 AND (tl.description LIKE ?2 OR tl.doc_ref LIKE ?2) LIMIT 10"};

void print_search_plans() {
  auto printed = server->pool().with_connection([](storage::Connection& c) -> core::Result<void> {
    for (auto sql : kSearchStatements) {
      auto plan = TRY(c.prepare("EXPLAIN QUERY PLAN " + std::string(sql)));
      plan.bind_all("bench", "%zzq-nothing%");
      std::cout << "plan of " << sql.substr(0, sql.find(" WHERE")) << ":\n";
      while (TRY(plan.step())) std::cout << "  " << plan.text_at(3) << "\n";
    }
    return {};
  });
  if (!printed) throw std::runtime_error(printed.error().display());
}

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
  const double cpu_start = bench::process_cpu_seconds();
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

void BM_BareLikeStatements(benchmark::State& state) { read_all(state, kSearchStatements); }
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
  server = std::make_unique<bench::Server>([](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    routes.nest("/api/v1/action-items", reports::action_items_router(state));
    routes.nest("/api/v1/search", reports::search_router(state));
  });
  fill_books();
  print_detector_plans();
  print_search_plans();

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  server.reset();
  core::set_default_clock(nullptr);
  return 0;
}

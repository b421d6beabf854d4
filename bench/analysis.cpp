// POST /api/v1/custom-reports/preview of a month-by-account report over one year of one million
// posted lines (500,000 two-line bookings over 50 accounts), beside the bare grouped SUM over the
// same lines (BM_BareGroupedSum) that SQLite computes in floating point: the engine sums exactly
// and answers through the real server, and should stay within twice that floor.
// Run with one core (taskset -c 0) for the figures of record.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "analysis/report_routes.hpp"
#include "core/json.hpp"
#include "support.hpp"

namespace {

std::unique_ptr<bench::Server> server;

void BM_PreviewMonthByAccount(benchmark::State& state) {
  testing_support::HttpRequest request;
  request.method = "POST";
  request.target = "/api/v1/custom-reports/preview?company_id=bench";
  request.headers = {{"x-session-id", server->session}, {"content-type", "application/json"}};
  request.body = R"({"config":{"rows":{"type":"account"},"columns":{"type":"period","granularity":"month"},)"
                 R"("filter":{"date_range":{"from":"2024-01-01","to":"2024-12-31"}}}})";
  bench::request_each_iteration(state, server->port(), request);
}

// The same lines grouped by account and month and summed by SQLite in floating point.
void BM_BareGroupedSum(benchmark::State& state) {
  for (auto _ : state) {
    auto rows = server->pool().with_connection([](storage::Connection& c) -> core::Result<std::int64_t> {
      auto scan = TRY(c.prepare(
          "SELECT tl.account_id, substr(t.date, 1, 7) AS month, SUM(CASE WHEN tl.debit_credit = 'Debit' THEN "
          "CAST(tl.amount AS REAL) ELSE -CAST(tl.amount AS REAL) END) FROM transaction_lines tl JOIN transactions t "
          "ON t.company_id = tl.company_id AND t.id = tl.transaction_id WHERE tl.company_id = 'bench' AND "
          "t.date >= '2024-01-01' AND t.date <= '2024-12-31' AND t.is_posted = 1 GROUP BY tl.account_id, month"));
      std::int64_t groups = 0;
      while (TRY(scan.step())) ++groups;
      return groups;
    });
    if (!rows) {
      state.SkipWithError("grouped sum failed");
      break;
    }
    benchmark::DoNotOptimize(*rows);
  }
}

}  // namespace

BENCHMARK(BM_BareGroupedSum)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PreviewMonthByAccount)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

int main(int argc, char** argv) {
  server = std::make_unique<bench::Server>([](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    routes.nest("/api/v1/custom-reports", analysis::custom_report_router(state));
  });
  bench::fill_books(server->pool(), {.accounts = 50, .bookings = 500'000, .day = 0});

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  server.reset();
  return 0;
}

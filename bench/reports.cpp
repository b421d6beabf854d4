// The year statements over one million lines: one company, one fiscal year, 500,000 two-line
// bookings over 300 accounts. GET /trial-balance, /profit-loss and /annual-accounts through the
// real server, beside a plain read of the same lines' amounts (BM_PlainScanOfAmounts) as the floor
// that any fold of them has to pay. Run with one core (taskset -c 0) for the figures of record.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/json.hpp"
#include "reports/routes.hpp"
#include "reports/statements.hpp"
#include "support.hpp"

namespace {

std::unique_ptr<bench::Server> server;

void get_report(benchmark::State& state, const std::string& target) {
  bench::get_each_iteration(state, server->port(), server->session, target);
}

void BM_TrialBalance(benchmark::State& state) {
  get_report(state, "/api/v1/reports/trial-balance?company_id=bench&fiscal_year=2024");
}
// A date inside a period: the whole periods before it from the account totals, and the lines of
// its own period up to that day (every booking of the bench lies on the 15th, so all of June's).
void BM_TrialBalanceAtDate(benchmark::State& state) {
  get_report(state, "/api/v1/reports/trial-balance?company_id=bench&fiscal_year=2024&date=2024-06-20");
}
// A quarter of whole periods.
void BM_ProfitLossQuarter(benchmark::State& state) {
  get_report(state, "/api/v1/reports/profit-loss?company_id=bench&fiscal_year=2024&from=2024-04-01&to=2024-06-30");
}
void BM_ProfitLoss(benchmark::State& state) {
  get_report(state, "/api/v1/reports/profit-loss?company_id=bench&fiscal_year=2024");
}
void BM_AnnualAccounts(benchmark::State& state) {
  get_report(state, "/api/v1/reports/annual-accounts?company_id=bench&fiscal_year=2024");
}

// The trial balance computed from every line of the year instead of the account totals (no HTTP):
// what the statements cost without the totals.
void BM_TrialBalanceFoldingLines(benchmark::State& state) {
  const reports::ReportContext context{server->pool(), "bench", core::default_clock(), true};
  decode::ReportPeriodQuery query;
  query.fiscal_year = 2024;
  for (auto _ : state) {
    auto reply = reports::compute_trial_balance(context, query);
    if (!reply) {
      state.SkipWithError("trial balance failed");
      break;
    }
    benchmark::DoNotOptimize(*reply);
  }
}

// Only the amounts of the same lines, read and dropped: what reading them costs at the least.
void BM_PlainScanOfAmounts(benchmark::State& state) {
  for (auto _ : state) {
    auto rows = server->pool().with_connection([](storage::Connection& c) -> core::Result<std::int64_t> {
      auto scan = TRY(c.prepare("SELECT amount FROM transaction_lines WHERE company_id = 'bench'"));
      std::int64_t bytes = 0;
      while (TRY(scan.step())) bytes += static_cast<std::int64_t>(scan.text_at(0).size());
      return bytes;
    });
    if (!rows) {
      state.SkipWithError("scan failed");
      break;
    }
    benchmark::DoNotOptimize(*rows);
  }
}

}  // namespace

BENCHMARK(BM_PlainScanOfAmounts)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_TrialBalance)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_TrialBalanceAtDate)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_TrialBalanceFoldingLines)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ProfitLoss)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ProfitLossQuarter)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_AnnualAccounts)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

int main(int argc, char** argv) {
  server = std::make_unique<bench::Server>([](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    routes.nest("/api/v1/reports", reports::report_router(state));
  });
  bench::fill_books(server->pool(), {.accounts = 300, .bookings = 500'000});

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  server.reset();
  return 0;
}

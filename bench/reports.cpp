// The year statements over one million lines: one company, one fiscal year, 500,000 two-line
// bookings over 300 accounts. GET /trial-balance, /profit-loss and /annual-accounts through the
// real server, beside a plain read of the same lines' amounts (BM_PlainScanOfAmounts) as the floor
// that any fold of them has to pay. Run with one core (taskset -c 0) for the figures of record.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/json.hpp"
#include "fixtures/api_server.hpp"
#include "reports/routes.hpp"
#include "reports/statements.hpp"
#include "storage/account_totals.hpp"

namespace {

constexpr int kAccounts = 300;
constexpr int kBookings = 500'000;

std::unique_ptr<testing_support::ApiServer> server;
std::string session;

std::string account_id(int n) { return std::to_string(1000 + n * 10); }

core::Result<void> insert_books(storage::Connection& c) {
  for (int n = 0; n < kAccounts; ++n) {
    TRY(c.execute("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES ('bench', ?1, ?2, ?3)",
                  account_id(n), "Rekening " + std::to_string(n), n < kAccounts / 2 ? "Balance" : "ProfitLoss"));
  }
  constexpr std::string_view booking =
      "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date, is_posted) "
      "VALUES ('bench', ?1, 'MEMO', 'Boeking', ?2, 2024, ?3, 1)";
  constexpr std::string_view line =
      "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, description, "
      "amount, debit_credit) VALUES ('bench', ?1, ?2, ?3, ?4, 'regel', ?5, ?6)";
  for (int id = 1; id <= kBookings; ++id) {
    const int month = 1 + id % 12;
    const std::string date = fmt::format("2024-{:02}-15", month);
    const std::string amount = fmt::format("{}.{:02}", 1 + id % 5000, id % 100);
    TRY(c.execute(booking, id, month, date));
    TRY(c.execute(line, id, 1, account_id(id % kAccounts), date, amount, "Debit"));
    TRY(c.execute(line, id, 2, account_id((id * 7 + 3) % kAccounts), date, amount, "Credit"));
  }
  return {};
}

void fill_books() {
  // Written straight into the tables for speed, inside the routine that keeps the account totals,
  // which then builds them from the lines once.
  auto done = server->pool().transaction_alone([](storage::Connection& c) -> core::Result<void> {
    return storage::write_booking_lines(c, "bench", storage::LinesChange::Company, {},
                                        [&c]() -> core::Result<void> { return insert_books(c); });
  });
  if (!done) throw std::runtime_error(done.error().display());
  server->db().exec("ANALYZE");
}

void get_report(benchmark::State& state, const std::string& target) {
  testing_support::HttpConnection connection("127.0.0.1", server->port());
  testing_support::HttpRequest request;
  request.target = target;
  request.headers = {{"x-session-id", session}};
  for (auto _ : state) {
    auto reply = connection.write_request(request) ? connection.read_response() : std::nullopt;
    if (!reply || reply->status != 200) {
      state.SkipWithError(reply ? ("status " + std::to_string(reply->status)).c_str() : "no reply");
      break;
    }
  }
}

void BM_TrialBalance(benchmark::State& state) {
  get_report(state, "/api/v1/reports/trial-balance?company_id=bench&fiscal_year=2024");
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
BENCHMARK(BM_TrialBalanceFoldingLines)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ProfitLoss)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_AnnualAccounts)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

int main(int argc, char** argv) {
  testing_support::ApiServer::Options options;
  options.mount = [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    routes.nest("/api/v1/reports", reports::report_router(state));
  };
  server = std::make_unique<testing_support::ApiServer>(options);
  server->add_company("bench");
  const std::string user = server->add_user({"boekhouder", {{"bench", "Boekhouder"}}, {"bench"}});
  session = server->add_session(user, true, 24 * 3600);
  fill_books();

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  server.reset();
  return 0;
}

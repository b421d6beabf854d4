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
#include "fixtures/api_server.hpp"

namespace {

constexpr int kAccounts = 50;
constexpr int kBookings = 500'000;

std::unique_ptr<testing_support::ApiServer> server;
std::string session;

std::string account_id(int n) { return std::to_string(1000 + n * 10); }

void fill_books() {
  auto done = server->pool().transaction([](storage::Connection& c) -> core::Result<void> {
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
      const std::string date = fmt::format("2024-{:02}-{:02}", month, 1 + id % 28);
      const std::string amount = fmt::format("{}.{:02}", 1 + id % 5000, id % 100);
      TRY(c.execute(booking, id, month, date));
      TRY(c.execute(line, id, 1, account_id(id % kAccounts), date, amount, "Debit"));
      TRY(c.execute(line, id, 2, account_id((id * 7 + 3) % kAccounts), date, amount, "Credit"));
    }
    return {};
  });
  if (!done) throw std::runtime_error(done.error().display());
  server->db().exec("ANALYZE");
}

void BM_PreviewMonthByAccount(benchmark::State& state) {
  testing_support::HttpConnection connection("127.0.0.1", server->port(), std::chrono::milliseconds(120'000));
  testing_support::HttpRequest request;
  request.method = "POST";
  request.target = "/api/v1/custom-reports/preview?company_id=bench";
  request.headers = {{"x-session-id", session}, {"content-type", "application/json"}};
  request.body = R"({"config":{"rows":{"type":"account"},"columns":{"type":"period","granularity":"month"},)"
                 R"("filter":{"date_range":{"from":"2024-01-01","to":"2024-12-31"}}}})";
  for (auto _ : state) {
    auto reply = connection.write_request(request) ? connection.read_response() : std::nullopt;
    if (!reply || reply->status != 200) {
      state.SkipWithError(reply ? ("status " + std::to_string(reply->status)).c_str() : "no reply");
      break;
    }
  }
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
  testing_support::ApiServer::Options options;
  options.mount = [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    routes.nest("/api/v1/custom-reports", analysis::custom_report_router(state));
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

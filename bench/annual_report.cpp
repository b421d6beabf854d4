// The annual report against the trial balance of the same year: one company with 800 accounts,
// all placed under sections of the six report groups, and 1 000 000 posted lines over two fiscal
// years.
// - BM_TrialBalanceYear: GET /api/v1/reports/trial-balance for the later year;
// - BM_GenerateReport: GET /api/v1/annual-report/generate for that year (both years read);
// - BM_ReportPdf: GET /api/v1/annual-report/pdf for that year.
// All three run over loopback HTTP through the same server.
// Targets: the report within 2.5x of the trial balance, the PDF within the report + 150 ms.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <string>

#include "annual_report/routes.hpp"
#include "fixtures/api_server.hpp"
#include "reports/routes.hpp"

namespace {

constexpr int kAccounts = 800;
constexpr int kLinesPerYear = 500000;
constexpr int kFirstYear = 2024;
constexpr int kYears = 2;

std::unique_ptr<testing_support::ApiServer> server;
std::string session;

void fill_books(storage::Pool& pool) {
  auto filled = pool.transaction([](storage::Connection& c) -> core::Result<void> {
    for (int a = 0; a < kAccounts; ++a) {
      TRY(c.execute("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES ('bench', ?1, ?2, "
                    "?3)",
                    fmt::format("{:05d}", 10000 + a), a % 7 == 0 ? "Huur pand" : "Rekening",
                    a < kAccounts / 2 ? "Balance" : "ProfitLoss"));
    }
    const char* parents[] = {"balance_assets", "balance_liabilities", "pl_revenue", "pl_cost_of_sales",
                             "pl_expenses", "pl_financial"};
    for (int s = 0; s < 24; ++s) {
      TRY(c.execute("INSERT INTO annual_report_sections (company_id, parent, sort_order, label) VALUES ('bench', ?1, "
                    "?2, ?3)",
                    parents[s % 6], s, s == 1 ? std::string("Eigen vermogen") : fmt::format("Sectie {}", s)));
    }
    TRY(c.execute("INSERT INTO annual_report_section_accounts (section_id, company_id, account_id) "
                  "SELECT (SELECT MIN(id) FROM annual_report_sections WHERE company_id = 'bench') + "
                  "(CAST(id AS INTEGER) % 24), 'bench', id FROM ledger_accounts WHERE company_id = 'bench'"));
    // Two-line bookings: debit one account, credit the next.
    std::int64_t booking = 0;
    for (int year = kFirstYear; year < kFirstYear + kYears; ++year) {
      for (int i = 0; i < kLinesPerYear / 2; ++i) {
        ++booking;
        TRY(c.execute("INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, "
                      "date, is_posted) VALUES ('bench', ?1, 'MEMO', 'Boeking', 1, ?2, ?3, 1)",
                      booking, year, fmt::format("{}-01-15", year)));
        const std::string amount = fmt::format("{}.{:02d}", 10 + booking % 5000, booking % 100);
        const int account = static_cast<int>(booking % kAccounts);
        for (int side = 0; side < 2; ++side) {
          TRY(c.execute("INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
                        "effective_date, description, amount, debit_credit) VALUES ('bench', ?1, ?2, ?3, ?4, 'r', "
                        "?5, ?6)",
                        booking, side + 1, fmt::format("{:05d}", 10000 + (account + side) % kAccounts),
                        fmt::format("{}-01-15", year), amount, side == 0 ? "Debit" : "Credit"));
        }
      }
    }
    return {};
  });
  if (!filled) {
    fmt::print(stderr, "filling the books failed: {}\n", filled.error().display());
    std::exit(1);
  }
}

void get_route(benchmark::State& state, const std::string& target) {
  testing_support::HttpConnection connection("127.0.0.1", server->port());
  testing_support::HttpRequest request;
  request.target = target;
  request.headers = {{"x-session-id", session}};
  for (auto _ : state) {
    auto reply = connection.write_request(request) ? connection.read_response() : std::nullopt;
    if (!reply || reply->status != 200) {
      state.SkipWithError(reply ? reply->body.c_str() : "no reply");
      break;
    }
  }
}

void BM_TrialBalanceYear(benchmark::State& state) {
  get_route(state, fmt::format("/api/v1/reports/trial-balance?company_id=bench&fiscal_year={}", kFirstYear + 1));
}

void BM_GenerateReport(benchmark::State& state) {
  get_route(state, fmt::format("/api/v1/annual-report/generate?company_id=bench&fiscal_year={}", kFirstYear + 1));
}

void BM_ReportPdf(benchmark::State& state) {
  get_route(state, fmt::format("/api/v1/annual-report/pdf?company_id=bench&fiscal_year={}", kFirstYear + 1));
}

}  // namespace

BENCHMARK(BM_TrialBalanceYear)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_GenerateReport)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ReportPdf)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

int main(int argc, char** argv) {
  testing_support::ApiServer::Options options;
  options.mount = [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    routes.nest("/api/v1/annual-report", annual_report::annual_report_router(state));
    routes.nest("/api/v1/reports", reports::report_router(state));
  };
  server = std::make_unique<testing_support::ApiServer>(options);
  server->add_company("bench");
  const std::string user = server->add_user({"boekhouder", {{"bench", "Boekhouder"}}, {"bench"}});
  session = server->add_session(user, true, 24 * 3600);
  fill_books(server->pool());

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  server.reset();
  return 0;
}

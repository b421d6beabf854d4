// The year figures against the trial balance of the same year, through the real server in one
// run: one company with 2 000 accounts, all placed under 24 sections of the six report groups,
// and N posted lines in the year and as many in the year before (N = 12 000 and 1 000 000 by
// default), two lines a booking spread over the twelve periods.
// - GET /api/v1/annual-report/generate for the year (both years read): within 2.5x;
// - GET /api/v1/annual-report/pdf: within the report + 150 ms;
// - GET /api/v1/annual-report/multi-year over five years: within 5x;
// - GET /api/v1/annual-report/reclassify-suggestions for the year: within 1.5x;
// - POST /api/v1/custom-reports/preview, accounts by month over the year: within 3x.
// Each figure and the trial balance are asked in turns and their medians compared (the machine
// may be shared, so only same-run ratios count).
//
// Usage: bench_annual_report [calls per figure, default 30] [lines per year ..., default 12000 1000000]
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "analysis/report_routes.hpp"
#include "annual_report/routes.hpp"
#include "reports/routes.hpp"
#include "support.hpp"

namespace {

constexpr int kAccounts = 2000;
constexpr int kYear = 2025;

void place_accounts(storage::Pool& pool) {
  auto placed = pool.transaction([](storage::Connection& c) -> core::Result<void> {
    // Every seventieth account's description names a housing cost, which the reclassification
    // proposes to move.
    TRY(c.execute("UPDATE ledger_accounts SET description = 'Huur pand ' || id WHERE company_id = 'bench' "
                  "AND CAST(id AS INTEGER) % 700 = 0"));
    const char* parents[] = {"balance_assets", "balance_liabilities", "pl_revenue", "pl_cost_of_sales",
                             "pl_expenses", "pl_financial"};
    for (int s = 0; s < 24; ++s) {
      const std::string label = s == 1    ? std::string("Eigen vermogen")
                                : s == 4 ? std::string("Huisvestingskosten")
                                         : fmt::format("Sectie {}", s);
      TRY(c.execute("INSERT INTO annual_report_sections (company_id, parent, sort_order, label, show_detail) "
                    "VALUES ('bench', ?1, ?2, ?3, 1)",
                    parents[s % 6], s, label));
    }
    TRY(c.execute("INSERT INTO annual_report_section_accounts (section_id, company_id, account_id) "
                  "SELECT (SELECT MIN(id) FROM annual_report_sections WHERE company_id = 'bench') + "
                  "(CAST(id AS INTEGER) / 10 % 24), 'bench', id FROM ledger_accounts WHERE company_id = 'bench'"));
    return {};
  });
  if (!placed) bench::fail(placed.error().display());
}

void run(std::int64_t lines_per_year, int calls) {
  bench::Server server([](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    routes.nest("/api/v1/annual-report", annual_report::annual_report_router(state));
    routes.nest("/api/v1/reports", reports::report_router(state));
    routes.nest("/api/v1/custom-reports", analysis::custom_report_router(state));
  });
  bench::fill_books(server.pool(),
                    {.accounts = kAccounts, .bookings = lines_per_year, .first_year = kYear - 1, .years = 2, .day = 0});
  place_accounts(server.pool());

  testing_support::HttpClient client(server.port());
  client.set_default_header("x-session-id", server.session);
  auto get = [&](const std::string& target) {
    return [&client, target] {
      auto reply = client.get(target);
      if (reply.status != 200) bench::fail(fmt::format("{}: {} {}", target, reply.status, reply.body.substr(0, 200)));
    };
  };
  const auto trial_balance = get(fmt::format("/api/v1/reports/trial-balance?company_id=bench&fiscal_year={}", kYear));
  const auto generate = get(fmt::format("/api/v1/annual-report/generate?company_id=bench&fiscal_year={}", kYear));
  const auto pdf = get(fmt::format("/api/v1/annual-report/pdf?company_id=bench&fiscal_year={}", kYear));
  const auto multi_year =
      get(fmt::format("/api/v1/annual-report/multi-year?company_id=bench&fiscal_year={}&years=5", kYear));
  const auto reclassify =
      get(fmt::format("/api/v1/annual-report/reclassify-suggestions?company_id=bench&fiscal_year={}", kYear));
  const std::string preview_body = fmt::format(
      R"({{"config":{{"rows":{{"type":"account"}},"columns":{{"type":"period","granularity":"month"}},)"
      R"("filter":{{"date_range":{{"from":"{0}-01-01","to":"{0}-12-31"}}}}}}}})",
      kYear);
  const auto preview = [&] {
    auto reply = client.post("/api/v1/custom-reports/preview?company_id=bench", preview_body,
                             {{"content-type", "application/json"}});
    if (reply.status != 200) bench::fail(fmt::format("preview: {} {}", reply.status, reply.body.substr(0, 200)));
  };

  std::cout << fmt::format("== {} lines in {} and as many in {}, {} accounts ==\n", lines_per_year, kYear, kYear - 1,
                           kAccounts);
  auto against_trial_balance = [&](std::string_view name, const std::function<void()>& figure, double limit) {
    const bench::Paired times = bench::paired(calls, figure, trial_balance);
    std::cout << fmt::format("{}: {:.2f} ms; trial balance {:.2f} ms; ratio {:.2f} (limit {})\n", name,
                             times.route * 1e3, times.bare * 1e3, times.ratio(), limit);
  };
  against_trial_balance("annual report generate", generate, 2.5);
  against_trial_balance("multi-year, 5 years", multi_year, 5);
  against_trial_balance("reclassification suggestions", reclassify, 1.5);
  against_trial_balance("custom report preview, month x account", preview, 3);
  const bench::Paired pdf_times = bench::paired(calls, pdf, generate);
  std::cout << fmt::format("annual report pdf: {:.2f} ms; generate {:.2f} ms; difference {:.2f} ms (limit 150)\n",
                           pdf_times.route * 1e3, pdf_times.bare * 1e3, (pdf_times.route - pdf_times.bare) * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 30;
  std::vector<std::int64_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::atoll(argv[i]));
  if (sizes.empty()) sizes = {12'000, 1'000'000};
  for (const std::int64_t size : sizes) run(size, calls);
  return 0;
}

// Closing a year and the what-if scenarios over one million lines: one company, fiscal year 2024
// with its twelve periods, 500 000 posted two-line bookings over 300 accounts (half balance sheet,
// half profit and loss). Through the real server over loopback, each beside its bare SQL in the
// same run:
// - POST /yearend/2024/close against BM_BareGroupBySum (the lines' amounts summed per account and
//   side by one GROUP BY); each close is undone outside the timing;
// - POST /scenarios against BM_BareInsertSelect (INSERT ... SELECT of the same tables under a new
//   company id in one transaction, the company row first); each copy is removed outside the timing;
// - GET /scenarios/:id/compare (parent and scenario) against BM_BareGroupBySum.
// QV_BENCH_YEAREND_BOOKINGS scales the data down for a quick run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "scenarios/copy.hpp"
#include "scenarios/routes.hpp"
#include "storage/account_totals.hpp"
#include "storage/fiscal_periods.hpp"
#include "storage/identifiers.hpp"
#include "support.hpp"
#include "yearend/routes.hpp"

namespace {

constexpr int kAccounts = 300;
int bookings = 500'000;

std::unique_ptr<bench::Server> server;

void check(const core::Result<void>& done) {
  if (!done) throw std::runtime_error(done.error().display());
}

void fill_books() {
  // The chart and twelve open periods of 2024 first, then the bookings with their totals.
  check(server->pool().transaction([](storage::Connection& c) -> core::Result<void> {
    TRY(c.execute("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                  "('bench', '99997', 'Ondernemingsvermogen', 'Balance'), ('bench', '99998', 'Resultaat', 'Balance')"));
    return storage::create_fiscal_periods(c, "bench", 2024);
  }));
  bench::fill_books(server->pool(), {.accounts = kAccounts, .bookings = bookings});
}

testing_support::HttpResponse call(const std::string& method, const std::string& target, const std::string& body = "") {
  testing_support::HttpConnection connection("127.0.0.1", server->port(), std::chrono::minutes(10));
  testing_support::HttpRequest request;
  request.method = method;
  request.target = target;
  request.headers = {{"x-session-id", server->session}};
  if (!body.empty()) request.headers.emplace_back("content-type", "application/json");
  request.body = body;
  auto reply = connection.write_request(request) ? connection.read_response() : std::nullopt;
  if (!reply) return {0, {}, "no reply"};
  return *reply;
}

bool ok(benchmark::State& state, const testing_support::HttpResponse& reply) {
  if (reply.status == 200) return true;
  state.SkipWithError(fmt::format("status {}: {}", reply.status, reply.body.substr(0, 300)).c_str());
  return false;
}

// The lines' amounts per account and side, as SQLite's own GROUP BY sums them: by its own plan
// (BM_BareGroupBySum, which walks the account index and fetches each row), and as one pass over
// the table (BM_BareGroupBySumScan, the stricter floor on a page cache this size).
void bare_sum(benchmark::State& state, std::string_view from) {
  const std::string sql = fmt::format(
      "SELECT account_id, debit_credit, SUM(amount) FROM {} WHERE company_id = 'bench' GROUP BY account_id, debit_credit",
      from);
  for (auto _ : state) {
    auto sums = server->pool().with_connection([&](storage::Connection& c) -> core::Result<double> {
      auto rows = TRY(c.prepare(sql));
      // The sum as SQLite computed it, read the cheapest way (its text), so the row count shows.
      double total = 0;
      while (TRY(rows.step())) total += static_cast<double>(rows.text_at(2).size());
      return total;
    });
    if (!sums) {
      state.SkipWithError(sums.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(*sums);
  }
}

void BM_BareGroupBySum(benchmark::State& state) { bare_sum(state, "transaction_lines"); }
void BM_BareGroupBySumScan(benchmark::State& state) { bare_sum(state, "transaction_lines NOT INDEXED"); }

// Takes back what a close wrote: its two bookings (with their totals), 2024's periods open again,
// 2025's periods gone.
void undo_close() {
  check(server->pool().transaction_alone([](storage::Connection& c) -> core::Result<void> {
    std::vector<std::int64_t> ids;
    auto found = TRY(c.prepare("SELECT id FROM transactions WHERE company_id = 'bench' AND (fiscal_year = 2025 OR "
                               "description LIKE 'Year-end closing%')"));
    while (TRY(found.step())) ids.push_back(found.int64_at(0));
    TRY(c.execute("UPDATE fiscal_periods SET status = 'Open' WHERE company_id = 'bench'"));
    TRY(storage::write_booking_lines(c, "bench", storage::LinesChange::Replaced, ids, [&]() -> core::Result<void> {
      for (const auto id : ids) {
        TRY(c.execute("DELETE FROM transaction_lines WHERE company_id = 'bench' AND transaction_id = ?1", id));
        TRY(c.execute("DELETE FROM transactions WHERE company_id = 'bench' AND id = ?1", id));
      }
      return {};
    }));
    TRY(c.execute("DELETE FROM fiscal_periods WHERE company_id = 'bench' AND fiscal_year = 2025"));
    TRY(c.execute("DELETE FROM fiscal_years WHERE company_id = 'bench' AND year = 2025"));
    return {};
  }));
}

void BM_YearClose(benchmark::State& state) {
  for (auto _ : state) {
    const auto reply = call("POST", "/api/v1/yearend/2024/close?company_id=bench", "{}");
    if (!ok(state, reply)) break;
    if (reply.body.find("\"status\":\"closed\"") == std::string::npos) {
      state.SkipWithError(("not closed: " + reply.body).c_str());
      break;
    }
    state.PauseTiming();
    undo_close();
    state.ResumeTiming();
  }
}

// A company id as long as a scenario's ("bench__scn_YYYYMMDD_HHMMSS"): every index of the copied
// tables holds it, so a shorter one would make the bare copy write fewer pages.
constexpr std::string_view kBareId = "bench__scn_00000000_000000";

// The copy's tables as the scenario copy takes them, under kBareId, without anything else.
core::Result<void> bare_copy(storage::Connection& c) {
  TRY(c.execute("INSERT INTO companies (id, name) VALUES (?1, 'bare')", kBareId));
  for (const std::string_view table : scenarios::SCENARIO_COPY_TABLES) {
    std::string columns;
    std::string selection;
    auto info = TRY(c.prepare(fmt::format("SELECT name FROM pragma_table_info('{}')", table)));
    while (TRY(info.step())) {
      const std::string name = info.text_at(0);
      if (!columns.empty()) {
        columns += ", ";
        selection += ", ";
      }
      columns += storage::quote_identifier(name);
      selection += name == "company_id" ? fmt::format("'{}'", kBareId) : storage::quote_identifier(name);
    }
    TRY(c.execute(fmt::format("INSERT INTO {0} ({1}) SELECT {2} FROM {0} WHERE company_id = 'bench'",
                              storage::quote_identifier(table), columns, selection)));
  }
  return {};
}

void remove_company(const std::string& company) {
  check(server->pool().transaction_alone([&](storage::Connection& c) -> core::Result<void> {
    for (auto table = scenarios::SCENARIO_COPY_TABLES.rbegin(); table != scenarios::SCENARIO_COPY_TABLES.rend(); ++table) {
      TRY(c.execute(fmt::format("DELETE FROM {} WHERE company_id = ?1", storage::quote_identifier(*table)), company));
    }
    TRY(c.execute("DELETE FROM account_period_totals WHERE company_id = ?1", company));
    TRY(c.execute("DELETE FROM account_month_totals WHERE company_id = ?1", company));
    TRY(c.execute("DELETE FROM user_companies WHERE company_id = ?1", company));
    TRY(c.execute("DELETE FROM companies WHERE id = ?1", company));
    return {};
  }));
}

void BM_BareInsertSelect(benchmark::State& state) {
  for (auto _ : state) {
    auto copied = server->pool().transaction_alone(bare_copy);
    if (!copied) {
      state.SkipWithError(copied.error().display().c_str());
      break;
    }
    state.PauseTiming();
    remove_company(std::string(kBareId));
    state.ResumeTiming();
  }
}

std::string scenario_id(const testing_support::HttpResponse& reply) {
  auto parsed = core::Json::parse(reply.body, reply.body.size() + 1);
  const std::string* id = parsed ? (*parsed)["scenario_id"].as_string() : nullptr;
  return id != nullptr ? *id : std::string();
}

void BM_ScenarioCreate(benchmark::State& state) {
  for (auto _ : state) {
    const auto reply = call("POST", "/api/v1/scenarios", R"({"company_id": "bench", "label": "Bench"})");
    if (!ok(state, reply)) break;
    state.PauseTiming();
    remove_company(scenario_id(reply));
    state.ResumeTiming();
  }
}

void BM_ScenarioCompare(benchmark::State& state) {
  const auto created = call("POST", "/api/v1/scenarios", R"({"company_id": "bench", "label": "Vergelijk"})");
  if (!ok(state, created)) return;
  const std::string id = scenario_id(created);
  for (auto _ : state) {
    if (!ok(state, call("GET", "/api/v1/scenarios/" + id + "/compare"))) break;
  }
  remove_company(id);
}

}  // namespace

BENCHMARK(BM_BareGroupBySum)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_BareGroupBySumScan)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_YearClose)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_BareInsertSelect)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ScenarioCreate)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ScenarioCompare)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

int main(int argc, char** argv) {
  if (const char* scaled = std::getenv("QV_BENCH_YEAREND_BOOKINGS"); scaled != nullptr && *scaled != '\0') {
    bookings = std::atoi(scaled);
  }
  server = std::make_unique<bench::Server>(
      [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
        routes.nest("/api/v1/yearend", yearend::yearend_router(state));
        routes.nest("/api/v1/scenarios", scenarios::scenarios_router(state));
      },
      bench::ServerSetup{.also_linked_to = {"default"}});
  fill_books();

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  server.reset();
  return 0;
}

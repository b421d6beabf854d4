// The faster roads into the journal against the bare inserts of the same rows, in one run on one
// database file:
// - an import of 5 000 two-line entries over HTTP (validation, one account query, period checks,
//   the entries committed journal::kBookingsPerCommit at a time) against one transaction inserting
//   the same rows bare;
// - how long one commit of an import holds the writer, at the commit size the import uses and
//   below it, and how long a booking of someone else takes while imports run;
// - a batch of 1 000 rows over HTTP (one durable booking per row) against 1 000 bare per-row
//   durable inserts;
// - reading a 7 500-row bridge-statement sheet of five columns, near the reader's 40 000 cells (time;
//   peak resident memory as a counter).
#include <benchmark/benchmark.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "journal/bookings.hpp"
#include "journal/brugstaat.hpp"
#include "journal/routes.hpp"
#include "support.hpp"
#include "support/temp_dir.hpp"

namespace {

using core::Json;

std::unique_ptr<bench::Server> server;
std::int64_t bare_next_id = 1'000'000'000;

constexpr int kImportEntries = 5000;
constexpr int kBatchRows = 1000;

std::string import_body() {
  Json entries = Json::array();
  for (int i = 0; i < kImportEntries; ++i) {
    const std::string amount = std::to_string(100 + i) + ".25";
    entries.push(Json::object({{"date", "2024-03-15"},
                               {"description", "Kantoorartikelen"},
                               {"lines", Json::array({Json::object({{"account_id", "4000"}, {"debit", amount}}),
                                                      Json::object({{"account_id", "1100"}, {"credit", amount}})})}}));
  }
  return Json::object({{"company_id", "bench"}, {"entries", std::move(entries)}}).dump();
}

std::string batch_body() {
  Json items = Json::array();
  for (int i = 0; i < kBatchRows; ++i) {
    items.push(Json::object({{"date", "2024-03-15"},
                             {"journal_id", "INKOOP"},
                             {"description", "Papier"},
                             {"expense_account_id", "4000"},
                             {"counter_account_id", "1100"},
                             {"amount", std::to_string(100 + i) + ".00"}}));
  }
  return Json::object({{"company_id", "bench"}, {"items", std::move(items)}}).dump();
}

// Posts `body`; anything but 200 with the `status` word `expected` ends the benchmark.
bool post(benchmark::State& state, const std::string& target, const std::string& body, const std::string& expected) {
  testing_support::HttpConnection connection("127.0.0.1", server->port());
  testing_support::HttpRequest request;
  request.method = "POST";
  request.target = target;
  request.headers = {{"x-session-id", server->session}, {"content-type", "application/json"}};
  request.body = body;
  auto reply = connection.write_request(request) ? connection.read_response() : std::nullopt;
  if (!reply || reply->status != 200 || !reply->body.starts_with("{\"status\":\"" + expected + "\"")) {
    state.SkipWithError(reply ? reply->body.substr(0, 200).c_str() : "no reply");
    return false;
  }
  return true;
}

// The same rows per booking as the roads write (the number drawn from the company's counter, the
// header and two lines), with prepared statements and nothing else.
core::Result<void> insert_bare(storage::Connection& c, std::int64_t id, const std::string& amount) {
  TRY(c.execute("INSERT INTO sequences (company_id, name, value) VALUES ('bare', 'transaction_id', 1) "
                "ON CONFLICT(company_id, name) DO UPDATE SET value = value + 1"));
  TRY(c.query_int("SELECT value FROM sequences WHERE company_id = 'bare' AND name = 'transaction_id'"));
  TRY(c.execute("INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date, "
                "currency) VALUES ('bench', ?1, 'MEMO', 'Kantoorartikelen', 3, 2024, '2024-03-15', 'EUR')",
                id));
  for (int line = 1; line <= 2; ++line) {
    TRY(c.execute("INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
                  "description, amount, debit_credit) VALUES ('bench', ?1, ?2, ?3, '2024-03-15', "
                  "'Kantoorartikelen', ?4, ?5)",
                  id, line, line == 1 ? "4000" : "1100", amount, line == 1 ? "Debit" : "Credit"));
  }
  return {};
}

void BM_ImportEntriesOverHttp(benchmark::State& state) {
  const std::string body = import_body();
  for (auto _ : state) {
    if (!post(state, "/api/v1/journals/import-entries?company_id=bench", body, "created")) break;
  }
  state.SetItemsProcessed(state.iterations() * kImportEntries);
}

void BM_BareImportOneTransaction(benchmark::State& state) {
  for (auto _ : state) {
    auto done = server->pool().transaction([&](storage::Connection& c) -> core::Result<void> {
      for (int i = 0; i < kImportEntries; ++i) TRY(insert_bare(c, bare_next_id++, std::to_string(100 + i) + ".25"));
      return {};
    });
    if (!done) state.SkipWithError(done.error().display().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kImportEntries);
}

// The import and the bare transaction in turns, each timed on its own, the medians of five of
// each: a burst of load on a shared machine falls on both alike. `bare_per_import` is the bare
// time over the import's, the share of the bare speed the route reaches.
void BM_ImportAgainstBareInTurns(benchmark::State& state) {
  const std::string body = import_body();
  for (auto _ : state) {
    const bench::Paired times = bench::paired(
        5, [&] { post(state, "/api/v1/journals/import-entries?company_id=bench", body, "created"); },
        [&] {
          auto done = server->pool().transaction([&](storage::Connection& c) -> core::Result<void> {
            for (int i = 0; i < kImportEntries; ++i) TRY(insert_bare(c, bare_next_id++, std::to_string(100 + i) + ".25"));
            return {};
          });
          if (!done) state.SkipWithError(done.error().display().c_str());
        });
    state.counters["import_ms"] = times.route * 1e3;
    state.counters["bare_ms"] = times.bare * 1e3;
    state.counters["bare_per_import"] = times.route > 0 ? times.bare / times.route : 0;
  }
}

// One commit of an import: `state.range(0)` two-line bookings through journal::book_each, which
// commits them together when they are no more than kBookingsPerCommit. The time of an iteration
// is the time the writer is held: the bookings' statements and the COMMIT with its disk sync.
void BM_ImportCommitHoldsTheWriter(benchmark::State& state) {
  const auto bookings = static_cast<std::size_t>(state.range(0));
  const auto date = core::Date::parse("2024-03-15").value();
  std::vector<storage::Transaction> transactions(bookings);
  double held = 0;
  double longest = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < bookings; ++i) {
      storage::Transaction& t = transactions[i];
      t = storage::Transaction{};
      t.company_id = "bench";
      t.journal_id = "MEMO";
      t.description = "Kantoorartikelen";
      t.date = date;
      const auto amount = core::Decimal::parse_plain(std::to_string(100 + i) + ".25").value();
      for (int n = 1; n <= 2; ++n) {
        storage::TransactionLine line;
        line.line_nr = n;
        line.account_id = n == 1 ? "4000" : "1100";
        line.effective_date = date;
        line.description = t.description;
        line.amount = amount;
        line.debit_credit = n == 1 ? storage::DebitCredit::Debit : storage::DebitCredit::Credit;
        t.lines.push_back(std::move(line));
      }
    }
    const auto started = bench::Clock::now();
    const auto outcomes = journal::book_each(server->pool(), transactions);
    const double seconds = bench::seconds_since(started);
    state.SetIterationTime(seconds);
    held += seconds;
    longest = std::max(longest, seconds);
    if (!std::all_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.has_value(); })) {
      state.SkipWithError("a booking was refused");
      break;
    }
  }
  if (state.iterations() > 0) {
    state.counters["per_booking_us"] = held / static_cast<double>(state.iterations() * bookings) * 1e6;
    state.counters["longest_ms"] = longest * 1e3;
  }
}

// A two-line booking of someone else over HTTP, once with no import running and once while
// imports of 5 000 entries run one after another on another connection: it waits for at most one
// of their commits, not for a whole import. Median and largest latency, in milliseconds.
void BM_BookingBesideImports(benchmark::State& state) {
  const bool importing = state.range(0) != 0;
  const std::string import = import_body();
  std::atomic<bool> stop = false;
  std::atomic<int> imports = 0;
  std::thread importer;
  if (importing) {
    importer = std::thread([&] {
      testing_support::HttpConnection connection("127.0.0.1", server->port());
      while (!stop.load()) {
        testing_support::HttpRequest request;
        request.method = "POST";
        request.target = "/api/v1/journals/import-entries?company_id=bench";
        request.headers = {{"x-session-id", server->session}, {"content-type", "application/json"}};
        request.body = import;
        auto reply = connection.write_request(request) ? connection.read_response() : std::nullopt;
        if (!reply || reply->status != 200) break;
        ++imports;
      }
    });
    // The first import has started its commits.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  const std::string body =
      Json::object({{"company_id", "bench"},
                    {"id", 0},
                    {"journal_id", "MEMO"},
                    {"description", "Huur"},
                    {"period_number", 3},
                    {"fiscal_year", 2024},
                    {"date", "2024-03-20"},
                    {"lines", Json::array({Json::object({{"line_nr", 1},
                                                         {"account_id", "4000"},
                                                         {"effective_date", "2024-03-20"},
                                                         {"description", "Huur"},
                                                         {"amount", "750.00"},
                                                         {"debit_credit", "Debit"}}),
                                           Json::object({{"line_nr", 2},
                                                         {"account_id", "1100"},
                                                         {"effective_date", "2024-03-20"},
                                                         {"description", "Huur"},
                                                         {"amount", "750.00"},
                                                         {"debit_credit", "Credit"}})})}})
          .dump();
  testing_support::HttpConnection connection("127.0.0.1", server->port());
  std::vector<double> latencies;
  for (auto _ : state) {
    testing_support::HttpRequest request;
    request.method = "POST";
    request.target = "/api/v1/journals/book?company_id=bench&force=true";
    request.headers = {{"x-session-id", server->session}, {"content-type", "application/json"}};
    request.body = body;
    const auto started = bench::Clock::now();
    auto reply = connection.write_request(request) ? connection.read_response() : std::nullopt;
    latencies.push_back(bench::seconds_since(started));
    if (!reply || reply->status != 200) {
      state.SkipWithError(reply ? reply->body.substr(0, 200).c_str() : "no reply");
      break;
    }
    // Bookings a few milliseconds apart, as people make them.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  if (importer.joinable()) importer.join();
  if (!latencies.empty()) {
    state.counters["median_ms"] = bench::median(latencies) * 1e3;
    state.counters["p99_ms"] = bench::quantile(latencies, 0.99) * 1e3;
    state.counters["max_ms"] = *std::max_element(latencies.begin(), latencies.end()) * 1e3;
  }
  state.counters["imports"] = imports.load();
}

void BM_BatchOverHttp(benchmark::State& state) {
  const std::string body = batch_body();
  for (auto _ : state) {
    if (!post(state, "/api/v1/journals/book-batch?company_id=bench", body, "done")) break;
  }
  state.SetItemsProcessed(state.iterations() * kBatchRows);
}

void BM_BarePerRowDurableInsert(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < kBatchRows; ++i) {
      auto done = server->pool().transaction(
          [&](storage::Connection& c) { return insert_bare(c, bare_next_id++, std::to_string(100 + i) + ".00"); });
      if (!done) state.SkipWithError(done.error().display().c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatchRows);
}

// The sheet's rows from its header to its last row, five cells each, must stay within what the
// reader takes, or the benchmark measures only a refusal.
constexpr int kBridgeSheetRows = 7'500;
static_assert((kBridgeSheetRows + 2) * 5 <= journal::XlsxLimits{}.cells_max, "the bridge sheet must fit the reader's cap");

void BM_ReadBridgeSheet7500Rows(benchmark::State& state) {
  testing_support::TempDir dir;
  const auto path = dir / "brugstaat.xlsx";
  lxw_workbook* workbook = workbook_new(path.c_str());
  lxw_worksheet* sheet = workbook_add_worksheet(workbook, "Brugstaat");
  const char* heads[] = {"Rekening", "Interne saldibalans", "Correctie beginbalans", "VJP's", "Jaarrekening"};
  for (int c = 0; c < 5; ++c) worksheet_write_string(sheet, 0, static_cast<lxw_col_t>(c), heads[c], nullptr);
  for (int r = 2; r < kBridgeSheetRows + 2; ++r) {
    const std::string account = std::to_string(10000 + r) + " Rekening " + std::to_string(r);
    worksheet_write_string(sheet, static_cast<lxw_row_t>(r), 0, account.c_str(), nullptr);
    for (int c = 1; c < 5; ++c) worksheet_write_number(sheet, static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c), r * 1.25 + c, nullptr);
  }
  workbook_close(workbook);
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  for (auto _ : state) {
    auto read = journal::read_xlsx_rows(bytes);
    if (!read || read->rows.size() != kBridgeSheetRows) state.SkipWithError(read ? "wrong row count" : read.error().c_str());
    benchmark::DoNotOptimize(read);
  }
  state.counters["peak_rss_MiB"] = bench::peak_rss_mib();
  state.counters["file_KiB"] = static_cast<double>(bytes.size()) / 1024.0;
}

}  // namespace

BENCHMARK(BM_ReadBridgeSheet7500Rows)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImportEntriesOverHttp)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BareImportOneTransaction)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ImportAgainstBareInTurns)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ImportCommitHoldsTheWriter)
    ->Arg(journal::kBookingsPerCommit / 4)
    ->Arg(journal::kBookingsPerCommit / 2)
    ->Arg(journal::kBookingsPerCommit)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseManualTime();
BENCHMARK(BM_BookingBesideImports)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(400)->UseRealTime();
BENCHMARK(BM_BatchOverHttp)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BarePerRowDurableInsert)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

int main(int argc, char** argv) {
  server = std::make_unique<bench::Server>([](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    routes.nest("/api/v1/journals", journal::journals_router(state));
  });
  server->api.db().exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                        "('bench', '4000', 'Kosten', 'ProfitLoss'), ('bench', '1100', 'Bank', 'Balance')");
  server->api.db().exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES "
                        "('bench', 'MEMO', 'Memoriaal', 'Memorial'), ('bench', 'INKOOP', 'Inkoop', 'Purchase')");

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  server.reset();
  return 0;
}

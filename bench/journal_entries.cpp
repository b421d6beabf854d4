// The faster roads into the journal against the bare inserts of the same rows, in one run on one
// database file:
// - an import of 5 000 two-line entries over HTTP (validation, one account query, period checks,
//   all entries in one transaction) against one transaction inserting the same rows bare;
// - a batch of 1 000 rows over HTTP (one durable booking per row) against 1 000 bare per-row
//   durable inserts;
// - reading a 10 000-row bridge-statement sheet (time; peak resident memory as a counter).
#include <benchmark/benchmark.h>
#include <xlsxwriter.h>

#include <fstream>
#include <memory>
#include <string>

#include "core/json.hpp"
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

bool post(benchmark::State& state, const std::string& target, const std::string& body) {
  testing_support::HttpConnection connection("127.0.0.1", server->port());
  testing_support::HttpRequest request;
  request.method = "POST";
  request.target = target;
  request.headers = {{"x-session-id", server->session}, {"content-type", "application/json"}};
  request.body = body;
  auto reply = connection.write_request(request) ? connection.read_response() : std::nullopt;
  if (!reply || reply->status != 200 || reply->body.find("\"status\":\"validation_error\"") != std::string::npos) {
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
    if (!post(state, "/api/v1/journals/import-entries?company_id=bench", body)) break;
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

void BM_BatchOverHttp(benchmark::State& state) {
  const std::string body = batch_body();
  for (auto _ : state) {
    if (!post(state, "/api/v1/journals/book-batch?company_id=bench", body)) break;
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

void BM_ReadBridgeSheet10000Rows(benchmark::State& state) {
  testing_support::TempDir dir;
  const auto path = dir / "brugstaat.xlsx";
  lxw_workbook* workbook = workbook_new(path.c_str());
  lxw_worksheet* sheet = workbook_add_worksheet(workbook, "Brugstaat");
  const char* heads[] = {"Rekening", "Interne saldibalans", "Correctie beginbalans", "VJP's", "Jaarrekening"};
  for (int c = 0; c < 5; ++c) worksheet_write_string(sheet, 0, static_cast<lxw_col_t>(c), heads[c], nullptr);
  for (int r = 2; r < 10'002; ++r) {
    const std::string account = std::to_string(10000 + r) + " Rekening " + std::to_string(r);
    worksheet_write_string(sheet, static_cast<lxw_row_t>(r), 0, account.c_str(), nullptr);
    for (int c = 1; c < 5; ++c) worksheet_write_number(sheet, static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c), r * 1.25 + c, nullptr);
  }
  workbook_close(workbook);
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  for (auto _ : state) {
    auto read = journal::read_xlsx_rows(bytes);
    if (!read || read->rows.size() != 10'000) state.SkipWithError(read ? "wrong row count" : read.error().c_str());
    benchmark::DoNotOptimize(read);
  }
  state.counters["peak_rss_MiB"] = bench::peak_rss_mib();
  state.counters["file_KiB"] = static_cast<double>(bytes.size()) / 1024.0;
}

}  // namespace

BENCHMARK(BM_ReadBridgeSheet10000Rows)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImportEntriesOverHttp)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BareImportOneTransaction)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BatchOverHttp)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BarePerRowDurableInsert)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

int main(int argc, char** argv) {
  server = std::make_unique<bench::Server>([](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    routes.nest("/api/v1/journals", journal::journals_router(state));
  });
  server->api.db().exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                        "('bench', '4000', 'Kosten', 'ProfitLoss'), ('bench', '1100', 'Bank', 'Balance')");

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  server.reset();
  return 0;
}

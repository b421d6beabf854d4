// The full export and the accountant package of a company with 1 000 000 booking lines (500 000
// bookings) and 500 documents of 1 MB kept as files, over loopback, next to the same table JSON
// written by the sqlite3 program plus `zip` of it and the documents, in the same run. The client
// writes the streamed archive to a file as it arrives, so the process's peak RSS (VmHWM, reset
// before each export) is the server's; it is reported as the counter peak_rss_mb.
// QV_BENCH_EXPORT_BOOKINGS and QV_BENCH_EXPORT_DOCUMENTS scale the data down for a quick run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include <fmt/format.h>

#include "exchange/routes.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;

// These globals are shared because benchmark functions take only a State. main fills them before
// any benchmark runs and releases the server before it deletes the work folder.
std::unique_ptr<bench::Server> server;
fs::path work;

// Defaults only: main may overwrite both counts from the environment, which must happen before
// seed reads them.
int bookings = 500'000;
int document_count = 500;
// Serves as both the length of each file on disk and the size_bytes stored in its row, so the two
// agree.
constexpr std::size_t kDocumentBytes = 1024 * 1024;

// An unset or empty variable gives the fallback. Text without a leading number gives 0, as atoi
// reports no error.
int env_or(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::atoi(value) : fallback;
}

// Writes the document files first, then all rows in one transaction, so the rows appear together
// or not at all. A failure becomes an exception.
void seed(storage::Pool& pool) {
  const fs::path documents = work / "documents";
  fs::create_directories(documents / "bench");
  // The fixed seed gives the same bytes on every run. Random bytes hardly compress, so the
  // documents keep about their full size in both archives.
  std::mt19937_64 random(42);
  std::string bytes(kDocumentBytes, '\0');
  for (int n = 0; n < document_count; ++n) {
    for (auto& b : bytes) b = static_cast<char>(random());
    // The temporary stream closes at the end of the statement, so each file is complete before a
    // row refers to it.
    std::ofstream(documents / "bench" / fmt::format("doc{}_scan.pdf", n), std::ios::binary) << bytes;
  }
  auto seeded = pool.transaction_alone([&](storage::Connection& c) -> core::Result<void> {
    TRY(c.execute("INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('default', 'document_storage_path', ?1)",
                  documents.string()));
    TRY(c.execute("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                  "('bench', '1000', 'Bank', 'Balance'), ('bench', '8000', 'Omzet', 'ProfitLoss')"));
    TRY(c.execute("INSERT INTO journals (company_id, id, description, journal_type) VALUES ('bench', 'MEM', 'Memoriaal', "
                  "'Memorial')"));
    for (int n = 1; n <= bookings; ++n) {
      // Days stop at 28 so that each date exists in every month. Booking 500 gets month 1 + 8 and
      // day 1 + 24, so 2024-09-25, and its period number is also 9.
      const std::string date = fmt::format("2024-{:02}-{:02}", 1 + n % 12, 1 + n % 28);
      TRY(c.execute("INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, "
                    "date) VALUES ('bench', ?1, 'MEM', ?2, ?3, 2024, ?4)",
                    n, fmt::format("Boeking {}", n), 1 + n % 12, date));
      // Amounts run from 10 up to below 1000: booking 1234 gets 10 + 244 and 34 cents, so 254.34.
      const std::string amount = fmt::format("{}.{:02}", 10 + n % 990, n % 100);
      // Both lines reuse ?2 for the amount, so debit equals credit and every booking balances.
      TRY(c.execute("INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
                    "description, amount, debit_credit) VALUES ('bench', ?1, 1, '1000', ?3, 'regel een', ?2, 'Debit'), "
                    "('bench', ?1, 2, '8000', ?3, 'regel twee', ?2, 'Credit')",
                    n, amount, date));
    }
    // Document n hangs on booking n + 1, so the document count should not exceed the number of
    // bookings. The data column stays empty; storage_path must match the file name written above.
    for (int n = 0; n < document_count; ++n) {
      TRY(c.execute("INSERT INTO documents (id, company_id, transaction_id, filename, mime_type, size_bytes, data, "
                    "storage_path) VALUES (?1, 'bench', ?2, 'scan.pdf', 'application/pdf', ?3, '', ?4)",
                    fmt::format("doc{}", n), 1 + n, static_cast<std::int64_t>(kDocumentBytes),
                    (documents / "bench" / fmt::format("doc{}_scan.pdf", n)).string()));
    }
    return {};
  });
  if (!seeded) throw std::runtime_error(seeded.error().display());
}

// Shared by both export benchmarks; the peak it reports is the highest of the iterations, not
// their average.
void run_download(benchmark::State& state, const std::string& target) {
  double peak = 0;
  const fs::path file = work / "download.zip";
  for (auto _ : state) {
    state.PauseTiming();
    // Reset while the clock is stopped, so that a peak from seeding or an earlier iteration does
    // not count.
    bench::reset_peak_rss();
    state.ResumeTiming();
    const int status = bench::download_to_file(server->port(), server->session, target, file);
    if (status != 200) {
      state.SkipWithError(fmt::format("status {}", status).c_str());
      // SkipWithError does not leave the loop by itself.
      break;
    }
    peak = std::max(peak, bench::peak_rss_mib());
  }
  state.counters["peak_rss_mb"] = peak;
  // Measures the file left by the last iteration, in units of 1024 * 1024 bytes.
  state.counters["archive_mb"] = static_cast<double>(fs::file_size(file)) / (1024.0 * 1024.0);
}

void BM_FullExport(benchmark::State& state) { run_download(state, "/api/v1/exports/full?company_id=bench"); }

void BM_AccountantPackage(benchmark::State& state) {
  // seed puts every booking in fiscal year 2024, so this year covers them all.
  run_download(state, "/api/v1/exports/accountant?company_id=bench&year=2024");
}

// The baseline: every table's JSON by the sqlite3 program, then `zip` of them and the documents.
void BM_Sqlite3PlusZip(benchmark::State& state) {
  // The sqlite3 program opens this database file itself, past the server's pool.
  const fs::path db = server->api.db().dir().path() / "test.db";
  const fs::path out = work / "baseline";
  std::string script;
  for (const char* table : {"transactions", "transaction_lines", "documents", "ledger_accounts", "journals"}) {
    std::string columns;
    // Column names come from the live schema, so a new column joins the baseline without a change
    // here.
    auto listed = server->pool().with_connection([&](storage::Connection& c) -> core::Result<void> {
      auto rows = TRY(c.prepare(fmt::format("SELECT name, type FROM pragma_table_info('{}')", table)));
      while (TRY(rows.step())) {
        // SQLite's json_object raises an error on a BLOB value.
        if (rows.text_at(1) == "BLOB") continue;
        if (!columns.empty()) columns += ", ";
        // Each column gives a key and its value: id becomes 'id', "id".
        columns += fmt::format("'{0}', \"{0}\"", rows.text_at(0));
      }
      return {};
    });
    if (!listed) return;
    // Each piece ends in && so that the next can follow, and the first failing command makes the
    // whole line fail.
    script += fmt::format(
        "sqlite3 '{}' \"SELECT COALESCE(json_group_array(json_object({})), '[]') FROM {} WHERE company_id = 'bench'\" "
        "> '{}/{}.json' && ",
        db.string(), columns, table, out.string(), table);
  }
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    fs::create_directories(out);
    // zip updates an archive that already exists, so a leftover one would change the work being
    // timed.
    fs::remove(work / "baseline.zip");
    state.ResumeTiming();
    // Changing to the work folder first gives the archive relative entry names.
    const std::string command = script + "cd '" + work.string() + "' && zip -q -r baseline.zip baseline documents";
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("sqlite3 or zip failed");
      break;
    }
  }
}

}  // namespace

// Wall time is what counts here: the baseline works in child processes, whose CPU time the calling
// thread's clock would miss. Two fixed iterations keep these long runs bounded.
BENCHMARK(BM_FullExport)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_AccountantPackage)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Sqlite3PlusZip)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

int main(int argc, char** argv) {
  bookings = env_or("QV_BENCH_EXPORT_BOOKINGS", bookings);
  document_count = env_or("QV_BENCH_EXPORT_DOCUMENTS", document_count);
  // The process id keeps simultaneous runs out of each other's folder.
  work = fs::temp_directory_path() / fmt::format("quorvane-bench-exports-{}", ::getpid());
  fs::create_directories(work);
  server = std::make_unique<bench::Server>([](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    routes.nest("/api/v1/exports", exchange::exports_router(state));
  });
  // Seeded once and outside all timing; the three benchmarks then read the same data.
  seed(server->pool());

  // Initialize takes its own flags out of argv, so what remains afterwards is unrecognized.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Destroyed before the folder goes, because the server's document storage path points into it.
  server.reset();
  fs::remove_all(work);
  return 0;
}

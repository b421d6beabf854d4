// GET /api/v1/xaf/export of a year of 150 000 posted bookings (450 000 lines, 5 journals, 2 000
// accounts and 2 000 relations) over loopback, next to `xmllint --stream --noout` of the produced
// file in the same run. The client writes the streamed body to a file as it arrives, so the
// process's peak RSS (VmHWM, reset before each export) is the server's; it is reported as the
// counter peak_rss_mb. The file is validated against the official schema once, outside the timing.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "support.hpp"
#include "xaf/routes.hpp"

namespace {

// Seeds one company with a year of bookings, downloads its export to a temporary file and then has
// xmllint read that same file. The file ties the steps together: the export benchmark writes it,
// the xmllint benchmark and the schema check at the end of main read it, and main removes it last.
// The export therefore has to run first, and a filter that selects only the xmllint benchmark
// leaves it without input.
std::unique_ptr<bench::Server> server;
std::filesystem::path export_path;

constexpr int kBookings = 150'000;
constexpr int kAccounts = 2'000;
constexpr int kRelations = 2'000;
constexpr int kJournals = 5;

void seed(storage::Pool& pool) {
  auto seeded = pool.transaction_alone([](storage::Connection& c) -> core::Result<void> {
    for (int n = 0; n < kAccounts; ++n) {
      // Ids run from "0000" to "1999"; the first thousand are balance accounts and the rest profit
      // and loss.
      TRY(c.execute("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES ('bench', ?1, ?2, ?3)",
                    fmt::format("{:04}", n), fmt::format("Rekening {}", n), n < 1000 ? "Balance" : "ProfitLoss"));
    }
    for (int n = 0; n < kRelations; ++n) {
      TRY(c.execute("INSERT INTO relations (company_id, id, name, street_address_city) VALUES ('bench', ?1, ?2, 'Ede')",
                    fmt::format("R{:04}", n), fmt::format("Klant {} B.V.", n)));
    }
    for (int j = 0; j < kJournals; ++j) {
      TRY(c.execute("INSERT INTO journals (company_id, id, description, journal_type) VALUES ('bench', ?1, ?2, ?3)",
                    fmt::format("J{}", j), fmt::format("Dagboek {}", j), j == 0 ? "Bank" : "Memorial"));
    }
    for (int n = 1; n <= kBookings; ++n) {
      // Days stop at 28, so the date exists in any month: booking 1 falls on 2024-02-02 and
      // booking 28 on 2024-05-01. The period number below uses the same month.
      const std::string date = fmt::format("2024-{:02}-{:02}", 1 + n % 12, 1 + n % 28);
      TRY(c.execute("INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, "
                    "date) VALUES ('bench', ?1, ?2, ?3, ?4, 2024, ?5)",
                    n, fmt::format("J{}", n % kJournals), fmt::format("Boeking {}", n), 1 + n % 12, date));
      // Runs from 10 up to 999 with varying cents: booking 1 gets 11.01 and booking 989 gets
      // 999.89.
      const std::string amount = fmt::format("{}.{:02}", 10 + n % 990, n % 100);
      TRY(c.execute("INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
                    "description, amount, debit_credit, relation_id) VALUES "
                    "('bench', ?1, 1, ?2, ?5, 'regel een', ?4, 'Debit', ?6), "
                    "('bench', ?1, 2, ?3, ?5, 'regel twee', ?4, 'Credit', NULL), "
                    "('bench', ?1, 3, ?2, ?5, 'regel drie', '0.00', 'Debit', NULL)",
                    n, fmt::format("{:04}", n % kAccounts), fmt::format("{:04}", (n * 7) % kAccounts), amount, date,
                    fmt::format("R{:04}", n % kRelations)));
    }
    return {};
  });
  if (!seeded) throw std::runtime_error(seeded.error().display());
}

void BM_XafExport(benchmark::State& state) {
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Lowers the mark before each export, so memory used by the seeding or an earlier export does
    // not count; the timer is paused meanwhile.
    bench::reset_peak_rss();
    state.ResumeTiming();
    const int status = bench::download_to_file(server->port(), server->session,
                                               "/api/v1/xaf/export?company_id=bench&year=2024", export_path);
    if (status != 200) {
      state.SkipWithError(fmt::format("status {}", status).c_str());
      break;
    }
    // The counter reports the highest peak of the iterations, not their average.
    peak = std::max(peak, bench::peak_rss_mib());
  }
  state.counters["peak_rss_mb"] = peak;
  // Divided by 1024 twice, so the figure is in MiB, like the peak beside it.
  state.counters["file_mb"] = static_cast<double>(std::filesystem::file_size(export_path)) / (1024.0 * 1024.0);
  // Counts bookings as items, here and for xmllint, so the two rates per second can be compared.
  state.SetItemsProcessed(state.iterations() * kBookings);
}

void BM_XmllintStreamSameFile(benchmark::State& state) {
  const std::string command = "xmllint --stream --noout '" + export_path.string() + "'";
  for (auto _ : state) {
    // The time includes starting a shell and the xmllint process on each iteration.
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("xmllint failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBookings);
}

}  // namespace

// A fixed three iterations, so the library does not repeat the export to find a count.
BENCHMARK(BM_XafExport)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_XmllintStreamSameFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

int main(int argc, char** argv) {
  server = std::make_unique<bench::Server>([](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    routes.nest("/api/v1/xaf", xaf::xaf_router(state));
  });
  seed(server->pool());
  export_path = std::filesystem::temp_directory_path() / "quorvane-bench-xaf-export.xaf";

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The schema's word on the produced file, once, outside the timing.
  std::filesystem::path testdata = QUORVANE_TESTDATA_DIR;
  // The environment variable wins over the compiled-in folder, unless it is empty.
  if (const char* env = std::getenv("QUORVANE_TESTDATA_DIR"); env != nullptr && *env != '\0') testdata = env;
  // When that folder does not exist, climbs from the source folder and tries shared/testdata at
  // each level: for /a/b first /a/b/shared/testdata, then /a/shared/testdata. The root is its own
  // parent, which ends the loop.
  for (auto dir = std::filesystem::path(QUORVANE_SOURCE_DIR); !std::filesystem::is_directory(testdata) &&
                                                              dir.has_parent_path() && dir != dir.parent_path();
       dir = dir.parent_path()) {
    testdata = dir / "shared" / "testdata";
  }
  const std::string xsd = (testdata / "xaf/xsd/XmlAuditfileFinancieel3.2.xsd").string();
  const std::string validate = "xmllint --stream --noout --schema '" + xsd + "' '" + export_path.string() + "'";
  // Any nonzero status prints INVALID, also when xmllint or the schema is not found; the exit code
  // of the program does not depend on it.
  std::printf("schema validation: %s\n", std::system(validate.c_str()) == 0 ? "valid" : "INVALID");
  server.reset();
  std::filesystem::remove(export_path);
  return 0;
}

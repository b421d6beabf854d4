// POST /api/v1/xaf/import of a year at the cap: a generated XAF 3.2 file of just under 32 MiB
// (an opening balance, 200 customers, 34 335 bookings of 80 115 lines) into a new
// company of the real server executable (build the target `quorvane` beside this one), in a
// folder of its own. The server's peak resident memory is reset just before the upload
// (/proc/<pid>/clear_refs "5") and read back after the reply (VmHWM). Counters: `server_peak_mib`,
// `server_rise_mib` over the resident size before the upload and its multiple of the file
// (`file_multiple`), the server's CPU seconds. A peek of the same file, which reads it and writes
// nothing, is measured the same way beside it. The wall time is the upload's, from its first byte
// sent to the last byte of the reply.
//
// The same for a file whose weight is its opening balance: the shared banana 2018 year file
// (../shared/testdata) with 330 000 balanced obLines (about 28 MiB) in its openingBalance, where
// an opening line costs what a transaction line costs or more (an obLine is a third of a trLine's
// bytes). Skipped where the shared files are missing.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "core/json.hpp"
#include "fixtures/xaf_year.hpp"
#include "support.hpp"
#include "support/testdata.hpp"
#include "xaf/routes.hpp"

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

const std::string& year_at_cap() {
  // The form around it stays below the body's cap; the file itself below the file's.
  static const std::string file = [] {
    std::string text = testing_support::xaf_year_file(xaf::kUploadBytesMax - 256 * 1024).text;
    if (text.size() > xaf::kUploadBytesMax) bench::fail("the generated year passes the cap");
    return text;
  }();
  return file;
}

// The banana 2018 file with its two opening lines replaced by 330 000 that balance in pairs, each
// written without indentation as a package that writes one line per element pair would: 1010
// debit and 0500 credit of one amount, the amounts running through a thousand values.
const std::string& opening_lines_file() {
  static const std::string file = [] {
    std::string text =
        testing_support::read_testdata("xaf/banana-netherlands/auditfile_v3.2_nl_20180101_20181231.xaf");
    const auto first = text.find("<obLine>");
    const auto end = text.find("</openingBalance>");
    if (first == std::string::npos || end == std::string::npos) bench::fail("the banana file has no opening lines");
    constexpr int kPairs = 165'000;
    std::string lines;
    lines.reserve(static_cast<std::size_t>(kPairs) * 2 * 90);
    std::int64_t cents = 0;
    for (int i = 0; i < kPairs; ++i) {
      const int amount = 1000 + i % 1000;
      cents += amount * 100 + 25;
      lines += fmt::format("<obLine><nr>{}</nr><accID>1010</accID><amnt>{}.25</amnt><amntTp>D</amntTp></obLine>\n"
                           "<obLine><nr>{}</nr><accID>0500</accID><amnt>{}.25</amnt><amntTp>C</amntTp></obLine>\n",
                           2 * i + 1, amount, 2 * i + 2, amount);
    }
    text.replace(first, end - first, lines);
    const std::string total = fmt::format("{}.{:02}", cents / 100, cents % 100);
    for (const char* field : {"<totalDebit>5000.00</totalDebit>", "<totalCredit>5000.00</totalCredit>"}) {
      const auto at = text.find(field);
      if (at == std::string::npos) bench::fail("the banana file's opening totals moved");
      const std::string_view name = std::string_view(field).substr(1, std::string_view(field).find('>') - 1);
      text.replace(at, std::string_view(field).size(), fmt::format("<{}>{}</{}>", name, total, name));
    }
    const auto count = text.find("<linesCount>2</linesCount>");
    if (count == std::string::npos) bench::fail("the banana file's opening count moved");
    text.replace(count, std::string_view("<linesCount>2</linesCount>").size(),
                 fmt::format("<linesCount>{}</linesCount>", 2 * kPairs));
    return text;
  }();
  return file;
}

void server_peak(benchmark::State& state, const std::string& target, const std::string& file);

void server_peak(benchmark::State& state, const std::string& target) { server_peak(state, target, year_at_cap()); }

void server_peak(benchmark::State& state, const std::string& target, const std::string& file) {
  const bench::ServerExecutable real;
  // The code paths and the allocator's arenas warmed up by a small file first.
  const std::string small = testing_support::xaf_year_file(64 * 1024).text;
  if (auto warm = real.upload("/api/v1/xaf/import?company_id=warm", "warm.xaf", small); warm.status != 200) {
    state.SkipWithError(fmt::format("status {}: {}", warm.status, warm.reply_start).c_str());
    return;
  }
  double rss_before = 0;
  double cpu_before = 0;
  bench::ServerExecutable::Upload reply;
  for (auto _ : state) {
    real.reset_peak();
    rss_before = bench::status_mib(real.pid(), "VmRSS:");
    cpu_before = bench::cpu_seconds(real.pid());
    reply = real.upload(target, "jaar.xaf", file);
  }
  const double peak = bench::status_mib(real.pid(), "VmHWM:");
  if (reply.status != 200) state.SkipWithError(fmt::format("status {}: {}", reply.status, reply.reply_start).c_str());
  const double file_mib = static_cast<double>(file.size()) / kMiB;
  state.counters["file_mib"] = file_mib;
  state.counters["server_peak_mib"] = peak;
  state.counters["server_rise_mib"] = peak - rss_before;
  state.counters["file_multiple"] = (peak - rss_before) / file_mib;
  state.counters["server_cpu_s"] = bench::cpu_seconds(real.pid()) - cpu_before;
}

void BM_ImportYearAtTheCap(benchmark::State& state) { server_peak(state, "/api/v1/xaf/import?company_id=jaar"); }
BENCHMARK(BM_ImportYearAtTheCap)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PeekYearAtTheCap(benchmark::State& state) { server_peak(state, "/api/v1/xaf/peek"); }
BENCHMARK(BM_PeekYearAtTheCap)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void opening_lines_peak(benchmark::State& state, const std::string& target) {
  if (!testing_support::testdata_present()) {
    state.SkipWithError(testing_support::testdata_missing_message().c_str());
    return;
  }
  server_peak(state, target, opening_lines_file());
}

void BM_ImportOpeningLines(benchmark::State& state) {
  opening_lines_peak(state, "/api/v1/xaf/import?company_id=opening");
}
BENCHMARK(BM_ImportOpeningLines)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PeekOpeningLines(benchmark::State& state) { opening_lines_peak(state, "/api/v1/xaf/peek"); }
BENCHMARK(BM_PeekOpeningLines)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

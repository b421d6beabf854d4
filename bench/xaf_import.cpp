// POST /api/v1/xaf/import of a year at the cap: a generated XAF 3.2 file of just under 32 MiB
// (an opening balance, 200 customers, 34 335 bookings of 80 115 lines) into a new
// company of the real server executable (build the target `quorvane` beside this one), in a
// folder of its own. The server's peak resident memory is reset just before the upload
// (/proc/<pid>/clear_refs "5") and read back after the reply (VmHWM). Counters: `server_peak_mib`,
// `server_rise_mib` over the resident size before the upload and its multiple of the file
// (`file_multiple`), the server's CPU seconds. A peek of the same file, which reads it and writes
// nothing, is measured the same way beside it. The wall time is the upload's, from its first byte
// sent to the last byte of the reply.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "core/json.hpp"
#include "fixtures/xaf_year.hpp"
#include "support.hpp"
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

void server_peak(benchmark::State& state, const std::string& target) {
  const bench::ServerExecutable real;
  // The code paths and the allocator's arenas warmed up by a small file first.
  const std::string small = testing_support::xaf_year_file(64 * 1024).text;
  if (auto warm = real.upload("/api/v1/xaf/import?company_id=warm", "warm.xaf", small); warm.status != 200) {
    state.SkipWithError(fmt::format("status {}: {}", warm.status, warm.reply_start).c_str());
    return;
  }
  const std::string& file = year_at_cap();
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

}  // namespace

BENCHMARK_MAIN();

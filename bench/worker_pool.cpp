// What the worker pool's hand-off costs: one client that sends its next request as soon as it has
// the reply, on one keep-alive connection through the real server (the list of a company's journals), and
// the same hand-off on the pool alone (submit, wait for the task, submit again). Besides the rate,
// each reports the CPU time the whole process spends per request (client, io thread, workers; a
// CPU load's own busy threads left out):
// a worker that stays busy waiting for the next task shows there, even when it wins on the clock.
// The second run of each (cpu_load:1) is beside a CPU load: the process pinned to four processors
// with eight busy threads on the same four (bench::CpuLoad); the client of the server steps
// outside them, as a client on another machine would.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "http/worker_pool.hpp"
#include "journal/routes.hpp"
#include "support.hpp"

namespace {

std::unique_ptr<bench::Server> server;

// The process's processor time so far, less what a CPU load's busy threads used.
double server_cpu_seconds(const std::optional<bench::CpuLoad>& load) {
  return bench::process_cpu_seconds() - (load ? load->cpu_seconds() : 0.0);
}

void report_cpu(benchmark::State& state, double cpu_seconds) {
  state.SetItemsProcessed(state.iterations());
  state.counters["cpu_us_per_request"] =
      benchmark::Counter(cpu_seconds * 1e6 / static_cast<double>(state.iterations()));
}

void BM_ListJournalsOverHttp(benchmark::State& state) {
  std::optional<bench::CpuLoad> load;
  if (state.range(0) != 0) {
    load.emplace(8, 4);
    load->step_outside();
  }
  const double cpu_before = server_cpu_seconds(load);
  bench::get_each_iteration(state, server->port(), server->session, "/api/v1/journals?company_id=bench");
  report_cpu(state, server_cpu_seconds(load) - cpu_before);
}

// The pool alone: the next task is submitted right after the last one has run, as the io thread
// submits the next request of a client on one connection.
void BM_PoolHandOff(benchmark::State& state) {
  std::optional<bench::CpuLoad> load;
  if (state.range(0) != 0) load.emplace(8, 4);
  http::WorkerPool pool(8, 256);
  std::mutex mutex;
  std::condition_variable done;
  bool ran = false;
  const double cpu_before = server_cpu_seconds(load);
  for (auto _ : state) {
    {
      std::lock_guard lock(mutex);
      ran = false;
    }
    const bool queued = pool.try_submit([&] {
      std::lock_guard lock(mutex);
      ran = true;
      done.notify_one();
    });
    if (!queued) bench::fail("the pool refused a task");
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return ran; });
  }
  report_cpu(state, server_cpu_seconds(load) - cpu_before);
  pool.close();
}

}  // namespace

BENCHMARK(BM_ListJournalsOverHttp)->ArgName("cpu_load")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PoolHandOff)->ArgName("cpu_load")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

int main(int argc, char** argv) {
  server = std::make_unique<bench::Server>(
      [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
        routes.nest("/api/v1/journals", journal::journals_router(state));
      },
      bench::ServerSetup{.worker_threads = 8, .queue_capacity = 256});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  server.reset();
  return 0;
}

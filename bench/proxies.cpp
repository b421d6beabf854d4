// What believing a forwarded address costs a request whose caller is not signed in (a sign-in, a
// password reset): reading the setting `trusted_proxies` as the settings' cache keeps it, after a
// commit elsewhere retired the kept text (the usual case on a busy server), and finding the client
// behind three hops of a list of 64 entries, addresses and ranges of both families. The list is
// parsed once per value, so neither should cost more than a few microseconds.
//
// Usage: bench_proxies [Google Benchmark flags]
#include <string>

#include <benchmark/benchmark.h>

#include "http/message.hpp"
#include "http/rate_limiter.hpp"
#include "storage/settings.hpp"
#include "support/database.hpp"

namespace {

// 64 entries: 32 IPv4 ranges, 31 IPv6 ranges, and the proxy the request comes through last.
std::string long_list() {
  std::string list;
  for (int i = 0; i < 32; ++i) list += "10." + std::to_string(i) + ".0.0/16, ";
  for (int i = 0; i < 31; ++i) list += "fd00:" + std::to_string(i) + "::/32 ";
  return list + "192.0.2.1";
}

http::Request forwarded_request() {
  http::Request request;
  request.peer_address = "192.0.2.1";
  request.headers.add("x-forwarded-for", "203.0.113.9, 10.31.2.3, fd00:30::7");
  return request;
}

void BM_ClientBehindALongList(benchmark::State& state) {
  const auto trusted = http::TrustedProxies::parse(long_list()).proxies;
  const auto request = forwarded_request();
  for (auto _ : state) benchmark::DoNotOptimize(http::client_address(request, trusted));
}

void BM_TrustedProxiesAfterACommit(benchmark::State& state) {
  testing_support::TestDatabase db;
  if (!storage::set_setting(db.pool(), "default", "trusted_proxies", long_list())) {
    state.SkipWithError("cannot store the setting");
    return;
  }
  int commits = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)storage::set_setting(db.pool(), "default", "bench_commit", std::to_string(++commits));
    state.ResumeTiming();
    benchmark::DoNotOptimize(http::trusted_proxies(db.pool()));
  }
}

}  // namespace

BENCHMARK(BM_ClientBehindALongList);
BENCHMARK(BM_TrustedProxiesAfterACommit)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

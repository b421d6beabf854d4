// What the accountant dashboard and the SQL dump cost, each against the plainest way to get the
// same data in the same run:
// - GET /api/v1/companies/dashboard over 1 000 companies of 100 bookings each (through every
//   layer of the real server) against one bare grouped count over the same rows;
// - the SQL dump of a database of 1 000 000 booking lines, drained piece by piece as the
//   download streams it, against `sqlite3 <file> .dump` of the same file, with the growth of the
//   resident memory while it runs.
//
// Usage: bench_companies [dashboard requests, default 20]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "companies/routes.hpp"
#include "storage/sql_dump.hpp"
#include "support.hpp"

namespace {

using bench::Clock;
using bench::seconds_since;

void dashboard_run(int requests) {
  testing_support::ApiServer::Options options;
  options.mount = [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    routes.nest("/api/v1/companies", companies::companies_router(state));
  };
  testing_support::ApiServer server(options);
  bench::fill_client_companies(server.pool(), 1000, 100);
  const std::string admin = server.add_user({"beheerder", {{"default", "Admin"}}});
  auto client = server.client();
  client.set_default_header("x-session-id", server.add_session(admin));
  if (client.get("/api/v1/companies/dashboard").status != 200) std::exit(1);

  auto start = Clock::now();
  for (int i = 0; i < requests; ++i) client.get("/api/v1/companies/dashboard");
  const double dashboard = seconds_since(start) / requests;

  start = Clock::now();
  for (int i = 0; i < requests; ++i) {
    auto counted = server.pool().with_connection([](storage::Connection& c) -> core::Result<std::int64_t> {
      auto s = TRY(c.prepare("SELECT company_id, review_status, COUNT(*) FROM transactions "
                             "GROUP BY company_id, review_status"));
      std::int64_t rows = 0;
      while (TRY(s.step())) ++rows;
      return rows;
    });
    if (!counted) std::exit(1);
  }
  const double bare = seconds_since(start) / requests;
  std::cout << fmt::format("dashboard, 1000 companies x 100 bookings: {:.1f} ms per request; bare grouped count "
                           "{:.1f} ms; ratio {:.2f} (limit 3)\n",
                           dashboard * 1e3, bare * 1e3, dashboard / bare);
}

void dump_run() {
  testing_support::TestDatabase db;
  bench::fill_client_companies(db.pool(), 10, 50'000);  // 500 000 bookings, 1 000 000 lines
  const std::string file = (db.dir().path() / "test.db").string();
  if (!db.pool().checkpoint()) std::exit(1);

  const double rss_before = bench::resident_mib();
  double rss_peak = rss_before;
  std::size_t bytes = 0;
  auto start = Clock::now();
  {
    storage::SqlDump dump(db.pool(), "bench");
    std::string piece;
    while (true) {
      piece.clear();
      auto more = dump.next(piece);
      if (!more) {
        std::cerr << "dump failed: " << more.error().display() << "\n";
        std::exit(1);
      }
      bytes += piece.size();
      if (bytes % (64 << 20) < piece.size()) rss_peak = std::max(rss_peak, bench::resident_mib());
      if (!*more) break;
    }
  }
  rss_peak = std::max(rss_peak, bench::resident_mib());
  const double ours = seconds_since(start);

  start = Clock::now();
  const int rc = std::system(fmt::format("sqlite3 '{}' .dump > /dev/null", file).c_str());
  const double reference = seconds_since(start);
  if (rc != 0) std::exit(1);
  std::cout << fmt::format("SQL dump of 1 000 000 lines ({:.0f} MB): {:.2f} s; sqlite3 .dump {:.2f} s; ratio {:.2f} "
                           "(limit 2); resident memory grew {:.1f} MiB (limit 64)\n",
                           bytes / 1e6, ours, reference, ours / reference, rss_peak - rss_before);
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 20;
  dashboard_run(requests);
  dump_run();
  return 0;
}

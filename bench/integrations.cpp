// What the draft review costs on a company with 100 000 integration events of which 10 000 wait
// for review, each against the bare SQL of the same answer in the same run (the machine may be
// shared, so only the ratios count; route and bare statement run in turns and their median
// times are compared):
// - GET /api/v1/integrations/drafts (the default 200 newest pending drafts) through every layer
//   of the real server, against the list statement alone with each column's text read in place;
//   the same list is also timed with a booking committed before each read (outside the timing),
//   as in an office where bookings arrive all day;
// - GET /api/v1/integrations/drafts/count against the count statement alone.
// The query plans of both statements are printed first.
//
// Usage: bench_integrations [requests, default 50]
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "integrations/routes.hpp"
#include "support.hpp"

namespace {

constexpr const char* kListSql =
    "SELECT e.id, e.integration_id, e.provider, e.external_id, e.event_type, e.match_confidence, e.match_reasons_json, "
    "e.suggested_lines_json, e.matched_invoice_id, e.matched_relation_id, e.match_status, e.processed_at, "
    "e.transaction_id, i.name as integration_name FROM integration_events e JOIN integrations i ON i.id = "
    "e.integration_id WHERE e.company_id = ?1 AND e.match_status = 'pending_review' ORDER BY e.processed_at DESC "
    "LIMIT ?3";
constexpr const char* kCountSql =
    "SELECT COALESCE(SUM(CASE WHEN match_status = 'pending_review' THEN 1 ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN match_confidence = 'high' AND match_status = 'pending_review' THEN 1 ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN match_confidence = 'medium' AND match_status = 'pending_review' THEN 1 ELSE 0 END), 0), "
    "COALESCE(SUM(CASE WHEN match_confidence IN ('low', 'none') AND match_status = 'pending_review' THEN 1 ELSE 0 "
    "END), 0), COALESCE(SUM(CASE WHEN match_status = 'auto_booked' AND processed_at >= ?2 "
    "THEN 1 ELSE 0 END), 0) FROM integration_events WHERE company_id = ?1";

void fill(storage::Pool& pool) {
  auto done = pool.transaction([&](storage::Connection& c) -> core::Result<void> {
    TRY(c.execute("INSERT INTO integrations (id, company_id, provider, name, credentials_encrypted, created_at, "
                  "updated_at) VALUES ('int1', 'acme', 'mollie', 'Shop', X'00', '2026-01-01T00:00:00+00:00', "
                  "'2026-01-01T00:00:00+00:00')"));
    // A second company's events, so that the company condition has something to skip.
    TRY(c.execute("INSERT INTO integrations (id, company_id, provider, name, credentials_encrypted, created_at, "
                  "updated_at) VALUES ('int2', 'beta', 'mollie', 'Shop', X'00', '2026-01-01T00:00:00+00:00', "
                  "'2026-01-01T00:00:00+00:00')"));
    const char* suggestion =
        R"({"date":"2026-01-05","description":"Item","lines":[{"account_id":"1150","debit":"10.00","credit":"0","description":"a"},)"
        R"({"account_id":"8000","debit":"0","credit":"10.00","description":"b"}],"issues":[]})";
    for (int i = 0; i < 120'000; ++i) {
      const bool acme = i < 100'000;
      const char* status = i % 10 == 0 ? "pending_review" : i % 10 == 1 ? "rejected" : "auto_booked";
      const char* confidence = i % 3 == 0 ? "high" : i % 3 == 1 ? "medium" : "low";
      TRY(c.execute("INSERT INTO integration_events (id, integration_id, company_id, provider, external_id, event_type, "
                    "payload_json, processed_at, match_confidence, suggested_lines_json, match_status) VALUES "
                    "(?1, ?2, ?3, 'mollie', ?4, 'payment.paid', '{\"id\":\"x\",\"amount\":{\"value\":\"10.00\"}}', ?5, "
                    "?6, ?7, ?8)",
                    fmt::format("ev{:06}", i), acme ? "int1" : "int2", acme ? "acme" : "beta", fmt::format("tr_{}", i),
                    fmt::format("2026-01-{:02}T{:02}:{:02}:{:02}+00:00", 1 + i % 28, i % 24, i % 60, (i / 60) % 60),
                    confidence, suggestion, status));
    }
    return {};
  });
  if (!done) {
    bench::fail("fill failed: " + done.error().display());
  }
}

void print_plan(storage::Pool& pool, const std::string& sql, bool list) {
  auto printed = pool.with_connection([&](storage::Connection& c) -> core::Result<void> {
    auto plan = TRY(c.prepare("EXPLAIN QUERY PLAN " + sql));
    if (list) {
      plan.bind(1, "acme").bind(3, 200);
    } else {
      plan.bind_all("acme", "2026-01-01 00:00:00");
    }
    while (TRY(plan.step())) std::cout << "  " << plan.text_at(3) << "\n";
    return {};
  });
  if (!printed) std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 50;
  bench::Server bench_server(
      [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
        routes.nest("/api/v1/integrations/drafts", integrations::integration_drafts_router(state));
      },
      {.company = "acme"});
  testing_support::ApiServer& server = bench_server.api;
  server.add_company("beta");
  fill(server.pool());
  auto client = server.client();
  client.set_default_header("x-session-id", bench_server.session);
  auto first = client.get("/api/v1/integrations/drafts?company_id=acme");
  if (first.status != 200 || first.json()["items"].size() != 200) {
    std::cerr << "list failed: " << first.status << " " << first.body.substr(0, 200) << "\n";
    return 1;
  }

  std::cout << "plan of the list:\n";
  print_plan(server.pool(), kListSql, true);
  std::cout << "plan of the count:\n";
  print_plan(server.pool(), kCountSql, false);

  const auto bare_list = [&] {
    auto rows = server.pool().with_connection([](storage::Connection& c) -> core::Result<int> {
      auto s = TRY(c.prepare(kListSql));
      s.bind(1, "acme").bind(3, 200);
      int n = 0;
      while (TRY(s.step())) {
        for (int column = 0; column < s.column_count(); ++column) (void)s.text_view_at(column);
        ++n;
      }
      return n;
    });
    if (!rows) std::exit(1);
  };
  const auto list = bench::paired(
      requests, [&] { client.get("/api/v1/integrations/drafts?company_id=acme"); }, bare_list);
  // The list is kept between commits; this is what it costs when it has to be worked out again:
  // before each request and each bare run (outside their timing) a booking is committed, as in
  // an office where bookings arrive all day.
  const auto fresh = bench::paired(
      requests, [&] { client.get("/api/v1/integrations/drafts?company_id=acme"); }, bare_list,
      [&] { bench::commit_one_booking(server.pool(), "acme"); });
  const double one = bench::per_call(requests, [&] { client.get("/api/v1/integrations/drafts?company_id=acme&limit=1"); });
  std::cout << fmt::format("drafts list of 1: {:.2f} ms per request\n", one * 1e3);
  const auto count = bench::paired(
      requests, [&] { client.get("/api/v1/integrations/drafts/count?company_id=acme"); },
      [&] {
        auto counted = server.pool().with_connection([](storage::Connection& c) -> core::Result<std::int64_t> {
          auto s = TRY(c.prepare(kCountSql));
          s.bind_all("acme", core::default_clock().now().plus_seconds(-7 * 24 * 3600).to_sqlite());
          TRY(s.step());
          return s.int64_at(0);
        });
        if (!counted) std::exit(1);
      });
  std::cout << fmt::format("drafts list (200 of 10 000 pending, 100 000 events): {:.2f} ms per request; bare SQL "
                           "{:.2f} ms; ratio {:.2f} (limit 2)\n",
                           list.route * 1e3, list.bare * 1e3, list.route / list.bare);
  std::cout << fmt::format("drafts list with a booking committed before each read: {:.2f} ms per request; bare "
                           "SQL {:.2f} ms; ratio {:.2f} (limit 2)\n",
                           fresh.route * 1e3, fresh.bare * 1e3, fresh.route / fresh.bare);
  std::cout << fmt::format("drafts count: {:.2f} ms per request; bare SQL {:.2f} ms; ratio {:.2f} (limit 2)\n",
                           count.route * 1e3, count.bare * 1e3, count.route / count.bare);
  return 0;
}

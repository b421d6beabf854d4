// The approver's inbox and the client's booking list, on a company of 100 000 bookings with 2 000
// open approval requests, through every layer of the real server:
// - each against its bare statements in the same run, with one booking committed before every
//   read (outside the timing), as in an office where bookings arrive all day: GET
//   /api/v1/approvals/pending against the inbox statement, and GET /api/v1/client/transactions
//   (first page of 50) against its count, page and debit-total statements; route and bare
//   statements are called in turns and their medians compared (limit 2);
// - then wrk drives 64 connections against both routes and an authenticated bare GET of one row.
//
// Usage: bench_collaboration [reads, default 50] [wrk seconds per run, default 10]
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "app/routes.hpp"
#include "approvals/views.hpp"
#include "core/json.hpp"
#include "http/api.hpp"
#include "http/app_state.hpp"
#include "http/auth.hpp"
#include "http/permissions.hpp"
#include "http/server.hpp"
#include "storage/account_totals.hpp"
#include "support.hpp"

namespace {

// Fills a test database and starts the real server on that database's own pool, so that a route
// and its bare statements read the same rows through the same pool. Each pair is timed in turns
// with a booking committed in between, and both bare readers check their row count, so a read that
// found too little is not taken for a quick one. The wrk runs come last, when no more bookings are
// committed, and so measure reads of data that stands still.
constexpr int kBookings = 100'000;
// Tied to kBookings: request i is put on booking i * 50, so the last one lands on 2,000 * 50 =
// 100,000, the last booking. A higher number here needs more bookings or a smaller step.
constexpr int kOpenRequests = 2'000;

void fill(testing_support::TestDatabase& db) {
  db.add_company("acme");
  if (!http::seed_permissions(db.pool())) bench::fail("seeding the permissions failed");
  // The groups are looked up by name, so they must exist by now: an INSERT ... SELECT that finds
  // no group adds no row and gives no error. The user is put in both groups because one session
  // reads the approver's inbox and the client's list.
  db.exec(
      "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
      "('acme', '1100', 'Bank', 'Balance'), ('acme', '4000', 'Kosten', 'ProfitLoss');"
      "INSERT INTO journals (company_id, id, description, journal_type) VALUES ('acme', 'MEMO', 'Memo', 'Memorial');"
      "INSERT INTO users (id, username, password_hash, display_name, role) VALUES ('u1', 'bench', 'x', 'Bench', "
      "'Boekhouder');"
      "INSERT INTO user_groups (company_id, user_id, group_id) SELECT 'acme', 'u1', id FROM groups "
      "WHERE company_id = 'acme' AND name IN ('Boekhouder', 'Klant');"
      "INSERT INTO user_companies (user_id, company_id) VALUES ('u1', 'acme');");
  // Booking i gets period 1 + i % 12, a date i % 360 days after 1 January, and a debit and a
  // credit line of the same amount. Booking 14 falls in period 3 on 2026-01-15 with two lines of
  // 14.25. The ids are written directly, so the sequence is set to the last one used.
  db.exec(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
      "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
      "SELECT 'acme', i, 'MEMO', 'Boeking ' || i, 1 + (i % 12), 2026, "
      "date('2026-01-01', '+' || (i % 360) || ' days') FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
      "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, description, "
      "amount, debit_credit) SELECT 'acme', i, s.nr, s.account, '2026-01-01', 'regel', (i % 1000) || '.25', s.side "
      "FROM n, (SELECT 1 AS nr, '4000' AS account, 'Debit' AS side UNION ALL SELECT 2, '1100', 'Credit') s;"
      "INSERT INTO sequences (company_id, name, value) VALUES ('acme', 'transaction_id', {0});",
      kBookings));
  // The doubled braces are fmt's escape and reach the database as single ones. The requests ask
  // for the group the bench user belongs to.
  db.exec(fmt::format(
      "INSERT INTO approval_rules (id, company_id, name, trigger_json, mode, approver_group_id) SELECT 'r1', 'acme', "
      "'Alles', '{{\"type\":\"journal\",\"journal_id\":\"MEMO\"}}', 'soft', id FROM groups WHERE company_id = 'acme' "
      "AND name = 'Boekhouder';"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
      "INSERT INTO approval_requests (id, company_id, transaction_id, rule_id, mode, required_group_id, status) "
      "SELECT 'apr_' || i, 'acme', i * 50, 'r1', 'soft', g.id, 'pending' FROM n, groups g "
      "WHERE g.company_id = 'acme' AND g.name = 'Boekhouder';",
      kOpenRequests));
  // The lines are already in, so the write step passed here does nothing; the call is made for the
  // work done around it, for the whole company.
  auto built = db.pool().transaction_alone([](storage::Connection& c) {
    return storage::write_booking_lines(c, "acme", storage::LinesChange::Company, {},
                                        [] { return core::Result<void>{}; });
  });
  if (!built) bench::fail(built.error().display());
  // Run after the filling, so that SQLite's planner statistics describe the full tables.
  db.exec("ANALYZE");
}

// The approver's inbox statement alone (the route's own), each column's text read in place.
void bare_inbox(storage::Pool& pool) {
  auto rows = pool.with_connection([](storage::Connection& c) -> core::Result<int> {
    auto s = TRY(c.prepare(approvals::kInboxStatement));
    s.bind_all("acme", "u1");
    int n = 0;
    while (TRY(s.step())) {
      // SQLite hands over a column's value only when asked, so stepping alone would leave out part
      // of the cost of a read.
      for (int column = 0; column < s.column_count(); ++column) (void)s.text_view_at(column);
      ++n;
    }
    return n;
  });
  // The count must be exact on every call, so the bookings committed between the reads may not
  // open or close a request for this user.
  if (!rows || *rows != kOpenRequests) bench::fail("bare inbox read failed");
}

// The client's first page alone: the kept count, the page and the page's debit lines.
void bare_client_page(storage::Pool& pool) {
  auto rows = pool.with_connection([](storage::Connection& c) -> core::Result<int> {
    TRY(c.query_int("SELECT total FROM transaction_counts WHERE company_id = ?1", "acme"));
    // Some 278 bookings share each date, so the id is needed to settle which of them make the
    // page.
    auto page = TRY(c.prepare(
        "SELECT id, date, journal_id, description, is_private FROM transactions WHERE company_id = ?1 "
        "ORDER BY date DESC, id DESC LIMIT ?2 OFFSET ?3"));
    page.bind_all("acme", 50, 0);
    std::string ids;
    int n = 0;
    while (TRY(page.step())) {
      for (int column = 0; column < page.column_count(); ++column) (void)page.text_view_at(column);
      // Tests the count before raising it, so no comma precedes the first id: ids 7 and 5 become
      // "7,5", and "[7,5]" once bound below.
      if (n++ != 0) ids += ',';
      ids += std::to_string(page.int64_at(0));
    }
    auto debits = TRY(c.prepare("SELECT transaction_id, amount FROM transaction_lines WHERE company_id = ?1 AND "
                                "debit_credit = 'Debit' AND transaction_id IN (SELECT value FROM json_each(?2))"));
    debits.bind_all("acme", "[" + ids + "]");
    while (TRY(debits.step())) (void)debits.text_view_at(1);
    return n;
  });
  if (!rows || *rows != 50) bench::fail("bare client page read failed");
}

}  // namespace

int main(int argc, char** argv) {
  const int reads = argc > 1 ? std::atoi(argv[1]) : 50;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  testing_support::TestDatabase db;
  fill(db);
  const std::string session = bench::add_lasting_session(db, "u1");

  auto state = std::make_shared<http::AppState>(http::make_app_state(db.shared_pool(), false));
  http::Router routes = app::build_api_routes(state);
  http::Router probe;
  probe.get("/row", http::rights::signed_in(),
            [state](http::Request&) { return bench::read_one_account(*state->pool, "acme", "1100"); });
  // Must come before the routes are moved into build_router below.
  routes.nest("/api/v1/probe", std::move(probe));
  auto api = http::build_router(state, std::move(routes));
  auto server = bench::start_load_server(http::api_application(api));
  const auto port = server->port();

  testing_support::HttpClient client(port);
  client.set_default_header("x-session-id", session);
  // The target is captured by value because the returned function outlives this call. A status
  // other than 200 stops the measurement from counting a quick error reply as a read.
  auto route = [&](const std::string& target) {
    return [&client, target] {
      auto reply = client.get(target);
      if (reply.status != 200) bench::fail(fmt::format("{}: {} {}", target, reply.status, reply.body.substr(0, 200)));
    };
  };
  const auto commit = [&] { bench::commit_one_booking(db.pool(), "acme"); };
  const auto inbox = bench::paired(reads, route("/api/v1/approvals/pending?company_id=acme"),
                                   [&] { bare_inbox(db.pool()); }, commit);
  const auto page = bench::paired(reads, route("/api/v1/client/transactions?company_id=acme"),
                                  [&] { bare_client_page(db.pool()); }, commit);
  // The measured times are in seconds; times 1e3 gives milliseconds, so 0.0042 prints as 4.20.
  std::cout << fmt::format("approver's inbox ({} open requests), a booking committed before each read: {:.2f} ms; "
                           "bare statement {:.2f} ms; ratio {:.2f} (limit 2)\n",
                           kOpenRequests, inbox.route * 1e3, inbox.bare * 1e3, inbox.ratio());
  std::cout << fmt::format("client's booking list ({} bookings, first page of 50), a booking committed before each "
                           "read: {:.2f} ms; bare statements {:.2f} ms; ratio {:.2f} (limit 2)\n",
                           kBookings, page.route * 1e3, page.bare * 1e3, page.ratio());

  // wrk makes its own requests, so the client's default header does not reach them.
  const std::vector<std::pair<std::string, std::string>> headers = {{"x-session-id", session}};
  std::cout << "=== bare authenticated GET of one row ===\n"
            << bench::run_wrk(port, "/api/v1/probe/row?company_id=acme", headers, seconds);
  std::cout << "=== GET /api/v1/client/transactions (" << kBookings << " bookings, first page of 50) ===\n"
            << bench::run_wrk(port, "/api/v1/client/transactions?company_id=acme", headers, seconds);
  std::cout << "=== GET /api/v1/approvals/pending (" << kOpenRequests << " open requests) ===\n"
            << bench::run_wrk(port, "/api/v1/approvals/pending?company_id=acme", headers, seconds);
  // Stopped while the database, state and router it works with still exist.
  server->stop();
  return 0;
}

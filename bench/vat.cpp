// The two reads of the VAT area that grow with the books, through the real server, each beside a
// bare read of the same rows with the SQLite C API summed with Decimal (the floor any listing of
// them pays):
// - GET /api/v1/kor/status over one million revenue lines of one year (500,000 two-line bookings);
// - GET /api/v1/vat/icp over 200,000 lines of one quarter on the ICP accounts, 500 EU customers.
// Compare the ratios within one run; run pinned (taskset -c 0) for the figures of record.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/decimal.hpp"
#include "storage/account_totals.hpp"
#include "support.hpp"
#include "vat/routes.hpp"

namespace {

// Seeds two companies, "kor" and "icp", in one transaction and times two routes on them, each next
// to a plain SQLite read with a comparable selection. The seeded years, months and account numbers
// are chosen to fall inside the filters of both the route and its bare query, so a change to the
// seeding has to be carried through to the URLs and the SQL below. The benchmarks only read, so
// they can run in any order once the books are filled.
constexpr int kKorBookings = 500'000;  // two counting lines each
constexpr int kIcpBookings = 100'000;  // two ICP lines each
constexpr int kIcpRelations = 500;

std::unique_ptr<bench::Server> server;

constexpr std::string_view kBooking =
    "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date, is_posted) "
    "VALUES (?1, ?2, 'MEMO', 'Boeking', ?3, 2024, ?4, 1)";
constexpr std::string_view kLine =
    "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, description, "
    "amount, debit_credit, relation_id) VALUES (?1, ?2, ?3, ?4, ?5, 'regel', ?6, ?7, ?8)";

// Writes the books of both companies, not just one, and stops at the first statement that fails.
// The caller has to supply the transaction and see to the account totals.
core::Result<void> insert_books(storage::Connection& c) {
  for (const char* company : {"kor", "icp"}) {
    for (const char* account : {"8000", "8001", "80003", "80004", "1300"}) {
      TRY(c.execute("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES (?1, ?2, 'R', "
                    "'ProfitLoss')",
                    company, account));
    }
  }
  for (int id = 1; id <= kKorBookings; ++id) {
    const int month = 1 + id % 12;
    const std::string date = fmt::format("2024-{:02}-15", month);
    // The amounts run from 1.00 to 5000.99: id 1 gives 2.01, id 4999 gives 5000.99 and id 5000
    // starts again at 1.00.
    const std::string amount = fmt::format("{}.{:02}", 1 + id % 5000, id % 100);
    TRY(c.execute(kBooking, "kor", id, month, date));
    // Debit and credit carry the same amount, so the booking balances, and both accounts start
    // with an 8, so both lines pass the filter of the bare read. That makes one million lines from
    // 500,000 bookings.
    TRY(c.execute(kLine, "kor", id, 1, "8000", date, amount, "Debit", std::nullopt));
    TRY(c.execute(kLine, "kor", id, 2, "8001", date, amount, "Credit", std::nullopt));
  }
  constexpr std::string_view countries[] = {"DE", "BE", "FR", "AT", "GR", "IT", "ES", "PL"};
  for (int r = 0; r < kIcpRelations; ++r) {
    const std::string_view country = countries[r % 8];
    // Greek VAT numbers start with EL while the country code is GR, so the two columns differ for
    // that country: customer R4 gets GR and "EL 000000004".
    const std::string prefix = country == "GR" ? "EL" : std::string(country);
    TRY(c.execute("INSERT INTO relations (company_id, id, name, tax_registration_country, tax_ident) "
                  "VALUES ('icp', ?1, ?2, ?3, ?4)",
                  fmt::format("R{}", r), fmt::format("Klant {}", r), country, fmt::format("{} {:09}", prefix, r)));
  }
  for (int id = 1; id <= kIcpBookings; ++id) {
    // Keeps the bookings in January to March, the quarter that both reads ask for: id 1 falls in
    // February, id 2 in March and id 3 in January.
    const int month = 1 + id % 3;
    const std::string date = fmt::format("2024-{:02}-10", month);
    const std::string amount = fmt::format("{}.{:02}", 1 + id % 900, id % 100);
    // Deals the bookings out evenly: 100,000 over 500 customers is 200 bookings, or 400 lines, for
    // each.
    const std::string relation = fmt::format("R{}", id % kIcpRelations);
    TRY(c.execute(kBooking, "icp", id, month, date));
    TRY(c.execute(kLine, "icp", id, 1, "80004", date, amount, "Debit", relation));
    TRY(c.execute(kLine, "icp", id, 2, "80003", date, amount, "Credit", relation));
  }
  // Names 80004, one of the two accounts that the lines above are on, in the company's settings.
  TRY(c.execute("INSERT INTO settings (company_id, key, value, description) VALUES ('icp', "
                "'icp_services_accounts', '80004', '')"));
  return {};
}

void fill_books() {
  // Written straight into the tables, inside the routine that keeps the account totals, which then
  // builds them from the lines of each company once.
  auto done = server->pool().transaction_alone([](storage::Connection& c) -> core::Result<void> {
    // The writer passed here fills both companies although the call names "kor". The call for
    // "icp" therefore has to come second, when its lines are in the table, and has nothing left to
    // write.
    TRY(storage::write_booking_lines(c, "kor", storage::LinesChange::Company, {}, [&c] { return insert_books(c); }));
    return storage::write_booking_lines(c, "icp", storage::LinesChange::Company, {},
                                        [] { return core::Result<void>{}; });
  });
  if (!done) throw std::runtime_error(done.error().display());
  server->api.db().exec("ANALYZE");
  server->api.db().exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

void get_route(benchmark::State& state, const std::string& target) {
  bench::get_each_iteration(state, server->port(), server->session, target);
}

// The rows of `sql` with the company bound, stepped with the C API and their second column summed.
void bare_sum(benchmark::State& state, const char* sql, const char* company) {
  // The statement is prepared anew in each iteration, so parsing and planning the SQL are part of
  // the floor.
  for (auto _ : state) {
    auto total = server->pool().with_connection([&](storage::Connection& c) -> core::Result<core::Decimal> {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(c.handle(), sql, -1, &statement, nullptr) != SQLITE_OK) return core::fail(c.error());
      // SQLITE_STATIC makes SQLite keep the pointer without copying the text, so the company name
      // has to outlive the statement; the callers pass string literals.
      sqlite3_bind_text(statement, 1, company, -1, SQLITE_STATIC);
      core::DecimalSum sum;
      while (sqlite3_step(statement) == SQLITE_ROW) {
        // Column numbers start at 0, so 1 is the amount in both queries, and a query passed in
        // here has to keep it in second place. The pointer is null for a NULL and holds only until
        // the next step, so the text is parsed at once.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
        if (auto amount = core::Decimal::parse_plain(text ? text : "")) sum.add(*amount);
      }
      // Nothing releases the statement by itself, so a return added between the prepare and this
      // line would leak it.
      sqlite3_finalize(statement);
      return sum.result();
    });
    if (!total) {
      state.SkipWithError("bare read failed");
      break;
    }
    // Keeps the compiler from dropping a sum that nothing else uses.
    benchmark::DoNotOptimize(*total);
  }
}

void BM_KorStatus(benchmark::State& state) { get_route(state, "/api/v1/kor/status?company_id=kor&year=2024"); }

void BM_KorBareRead(benchmark::State& state) {
  bare_sum(state,
           "SELECT tl.debit_credit, COALESCE(tl.base_amount, tl.amount) FROM transaction_lines tl "
           "JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
           "JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = tl.account_id "
           "WHERE tl.company_id = ?1 AND t.fiscal_year = 2024 AND t.is_posted = 1 AND la.id LIKE '8%'",
           "kor");
}

void BM_IcpListing(benchmark::State& state) {
  get_route(state, "/api/v1/vat/icp?company_id=icp&year=2024&quarter=1");
}

void BM_IcpBareRead(benchmark::State& state) {
  // The route's customer fields are selected too, so the floor includes the join that fetches
  // them. The unary plus before account_id keeps SQLite from using an index for that condition,
  // which leaves the choice of index to the other conditions.
  bare_sum(state,
           "SELECT tl.debit_credit, COALESCE(tl.base_amount, tl.amount), tl.account_id, tl.relation_id, r.name, "
           "r.tax_registration_country, r.tax_ident FROM transaction_lines tl "
           "JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
           "LEFT JOIN relations r ON r.company_id = tl.company_id AND r.id = tl.relation_id "
           "WHERE tl.company_id = ?1 AND t.date BETWEEN '2024-01-01' AND '2024-03-31' AND t.is_posted = 1 "
           "AND +tl.account_id IN ('80003', '80004')",
           "icp");
}

}  // namespace

// Benchmarks run in the order of registration, so each floor is printed just above its route.
BENCHMARK(BM_KorBareRead)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_KorStatus)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_IcpBareRead)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_IcpListing)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

int main(int argc, char** argv) {
  server = std::make_unique<bench::Server>(
      [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
        routes.nest("/api/v1/vat", vat::vat_router(state));
        routes.nest("/api/v1/kor", vat::kor_router(state));
      },
      bench::ServerSetup{.company = "kor", .more_companies = {"icp"}});
  fill_books();

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  server.reset();
  return 0;
}

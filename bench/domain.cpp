// The cost the booking checks add to one booking when the company already holds 100 000
// bookings, and the cost of the integrity check over a company of 1 000 000 lines.
//
// The checks are measured twice: on the statistics the migrations leave (none for the books,
// as on a new installation that grew without a restart) and after ANALYZE.
#include <fmt/format.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "domain/booking_checks.hpp"
#include "domain/integrity.hpp"
#include "storage/repositories.hpp"
#include "support.hpp"
#include "support/database.hpp"

namespace {

using core::Decimal;
using storage::DebitCredit;

// A migrated database in a temporary folder, as the tests get one, with company "acme".
std::unique_ptr<testing_support::TestDatabase> migrated_database() {
  auto db = std::make_unique<testing_support::TestDatabase>();
  db->add_company("acme");
  return db;
}

storage::TransactionLine make_line(std::int64_t nr, std::string account, const Decimal& amount, DebitCredit side,
                                   std::optional<std::string> relation = std::nullopt,
                                   std::optional<std::string> invoice = std::nullopt) {
  storage::TransactionLine l;
  l.line_nr = nr;
  l.account_id = std::move(account);
  l.description = "regel";
  l.amount = amount;
  l.debit_credit = side;
  l.relation_id = std::move(relation);
  l.invoice_ref = std::move(invoice);
  return l;
}

storage::Transaction make_booking(const core::Date& date, std::vector<storage::TransactionLine> lines,
                                  std::string description) {
  storage::Transaction t;
  t.company_id = "acme";
  t.journal_id = "MEMO";
  t.description = std::move(description);
  t.date = date;
  t.fiscal_year = date.year();
  t.period_number = static_cast<std::uint8_t>(date.month());
  for (auto& l : lines) l.effective_date = date;
  t.lines = std::move(lines);
  return t;
}

constexpr int kRelations = 1000;
constexpr int kExpenseAccounts = 30;

// 100 000 bookings over three years: half purchases (expense + VAT to claim against a supplier
// with an invoice reference), half sales (debtor against revenue + VAT to pay), 1 000 relations.
void fill_history(storage::Pool& pool, int bookings) {
  std::mt19937 random(42);
  auto chart = pool.transaction([&](storage::Connection& c) -> core::Result<void> {
    for (int a = 0; a < kExpenseAccounts; ++a) {
      TRY(storage::insert_ledger_account(c, {"acme", std::to_string(4000 + a), "Kosten " + std::to_string(a),
                                             storage::AccountType::ProfitLoss, std::nullopt, std::nullopt}));
    }
    TRY(storage::insert_ledger_account(
        c, {"acme", "8000", "Omzet", storage::AccountType::ProfitLoss, std::nullopt, std::nullopt}));
    for (const char* id : {"1300", "1510", "1520", "1600"}) {
      TRY(storage::insert_ledger_account(
          c, {"acme", id, std::string("Balans ") + id, storage::AccountType::Balance, std::nullopt, std::nullopt}));
    }
    TRY(storage::insert_vat_code(c, {"acme", "H", "Hoog", Decimal::from_int(21), "1510", "1520"}));
    return {};
  });
  if (!chart) std::abort();
  const auto first_day = core::Date::from_ymd(2022, 1, 1).value();
  auto written = pool.transaction([&](storage::Connection& c) -> core::Result<void> {
    for (int i = 0; i < bookings; ++i) {
      const auto date = first_day.add_days(static_cast<std::int64_t>(random() % (3 * 365)));
      const auto relation = fmt::format("R{}", random() % kRelations);
      const auto net = Decimal::from_parts(static_cast<__int128>(1000 + random() % 100000), 2).value();
      const auto vat = net.mul(Decimal::from_parts(21, 2).value()).value().round_dp(2);
      const auto gross = net.add(vat).value();
      storage::Transaction t;
      if (i % 2 == 0) {
        const auto account = std::to_string(4000 + random() % kExpenseAccounts);
        t = make_booking(date,
                         {make_line(1, account, net, DebitCredit::Debit, relation),
                          make_line(2, "1520", vat, DebitCredit::Debit),
                          make_line(3, "1600", gross, DebitCredit::Credit, relation, "INV-" + std::to_string(i))},
                         "Inkoop");
      } else {
        t = make_booking(date,
                         {make_line(1, "1300", gross, DebitCredit::Debit, relation),
                          make_line(2, "8000", net, DebitCredit::Credit, relation),
                          make_line(3, "1510", vat, DebitCredit::Credit, relation)},
                         "Verkoop");
      }
      TRY(storage::insert_transaction(c, t));
    }
    return {};
  });
  if (!written) std::abort();
}

struct ChecksFixture {
  std::unique_ptr<testing_support::TestDatabase> db = migrated_database();
  std::shared_ptr<storage::Pool> pool = db->shared_pool();
  storage::Transaction booking;

  ChecksFixture() {
    fill_history(*pool, 100'000);
    // The new booking: a sale to a relation with history, whose every line qualifies for the
    // outlier check and whose invoice reference is looked up.
    const auto date = core::Date::from_ymd(2024, 12, 15).value();
    booking = make_booking(date,
                           {make_line(1, "1300", Decimal::from_int(1210), DebitCredit::Debit, "R7", "INV-NEW"),
                            make_line(2, "8000", Decimal::from_int(1000), DebitCredit::Credit, "R7"),
                            make_line(3, "1510", Decimal::from_int(210), DebitCredit::Credit, "R7")},
                           "Verkoop Lidl boodschappen");
    booking.id = pool->transaction([&](storage::Connection& c) { return storage::insert_transaction(c, booking); })
                     .value();
  }
};

ChecksFixture& checks_fixture() {
  static ChecksFixture fixture;
  return fixture;
}

void run_checks_benchmark(benchmark::State& state) {
  auto& fixture = checks_fixture();
  const auto checks = domain::enabled_checks({});
  std::size_t warnings = 0;
  for (auto _ : state) {
    auto found = domain::run_checks(checks, *fixture.pool, fixture.booking.id, "acme", fixture.booking);
    warnings = found.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["warnings"] = static_cast<double>(warnings);
  state.SetItemsProcessed(state.iterations());
}

void one_check_benchmark(benchmark::State& state) {
  auto& fixture = checks_fixture();
  const auto checks = domain::enabled_checks({});
  const auto& check = *checks.at(static_cast<std::size_t>(state.range(0)));
  state.SetLabel(std::string(check.name()));
  auto connection = fixture.pool->acquire();
  if (!connection) {
    state.SkipWithError("no connection");
    return;
  }
  for (auto _ : state) {
    domain::CheckContext context{fixture.booking.id, &**connection, "acme", fixture.booking};
    benchmark::DoNotOptimize(check.run(context));
  }
}

// Statistics as the migrations leave them: none for the books.
void BM_RunChecks_NoStatistics(benchmark::State& state) { run_checks_benchmark(state); }
void BM_OneCheck_NoStatistics(benchmark::State& state) { one_check_benchmark(state); }

void BM_RunChecks_Analyzed(benchmark::State& state) {
  static bool analyzed = [] {
    auto done = checks_fixture().pool->write([](storage::Connection& c) { return c.exec("ANALYZE"); });
    return done.has_value();
  }();
  if (!analyzed) state.SkipWithError("ANALYZE failed");
  run_checks_benchmark(state);
}
void BM_OneCheck_Analyzed(benchmark::State& state) { one_check_benchmark(state); }

// The schema has no index that serves the outlier history (account, relation and side): the
// planner picks the account index, which on a debtor or revenue account holds half the lines of
// the company. This variant adds such an index to show what it would change.
void BM_RunChecks_WithRelationAccountIndex(benchmark::State& state) {
  static bool indexed = [] {
    auto done = checks_fixture().pool->write([](storage::Connection& c) {
      return c.exec("CREATE INDEX IF NOT EXISTS bench_tl_relation_account ON transaction_lines"
                    "(company_id, relation_id, account_id, debit_credit); ANALYZE");
    });
    return done.has_value();
  }();
  if (!indexed) state.SkipWithError("CREATE INDEX failed");
  run_checks_benchmark(state);
}
void BM_OneCheck_WithRelationAccountIndex(benchmark::State& state) { one_check_benchmark(state); }

// One company of 1 000 000 lines (500 000 two-line bookings).
struct IntegrityFixture {
  std::unique_ptr<testing_support::TestDatabase> db = migrated_database();
  std::shared_ptr<storage::Pool> pool = db->shared_pool();

  IntegrityFixture() { bench::fill_books(*pool, {.company = "acme", .accounts = 300, .bookings = 500'000}); }
};

IntegrityFixture& integrity_fixture() {
  static IntegrityFixture fixture;
  return fixture;
}

void BM_IntegrityCheck_1M_Lines(benchmark::State& state) {
  auto& fixture = integrity_fixture();
  for (auto _ : state) {
    auto result = domain::run_integrity_check(*fixture.pool, "acme");
    if (!result || !result->balanced()) state.SkipWithError("the company should be balanced");
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * 1'000'000);
}

void BM_IntegrityPass_1M_Lines(benchmark::State& state) {
  auto& fixture = integrity_fixture();
  for (auto _ : state) {
    auto entries = domain::run_integrity_pass(*fixture.pool);
    benchmark::DoNotOptimize(entries);
  }
  state.SetItemsProcessed(state.iterations() * 1'000'000);
}

}  // namespace

BENCHMARK(BM_RunChecks_NoStatistics)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneCheck_NoStatistics)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunChecks_Analyzed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneCheck_Analyzed)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunChecks_WithRelationAccountIndex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneCheck_WithRelationAccountIndex)->DenseRange(3, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IntegrityCheck_1M_Lines)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_IntegrityPass_1M_Lines)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();

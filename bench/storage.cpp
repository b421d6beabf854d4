// Bookings of two lines per second through insert_transaction, beside the bare SQLite C API
// writing the same rows with the same durability (WAL, synchronous=FULL) into the same schema.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "storage/sqlite_storage.hpp"
#include "support.hpp"
#include "support/database.hpp"

namespace {

// A migrated database in a temporary folder, as the tests get one, with company "bench".
std::unique_ptr<testing_support::TestDatabase> migrated_database() {
  auto db = std::make_unique<testing_support::TestDatabase>(/*seed_settings=*/false);
  db->add_company("bench");
  return db;
}

storage::Transaction two_line_booking() {
  storage::Transaction t;
  t.company_id = "bench";
  t.journal_id = "MEMO";
  t.description = "Kantoorartikelen";
  t.period_number = 3;
  t.fiscal_year = 2024;
  t.date = core::Date::from_ymd(2024, 3, 15).value();
  for (int i = 0; i < 2; ++i) {
    storage::TransactionLine line;
    line.line_nr = i + 1;
    line.account_id = i == 0 ? "4000" : "1100";
    line.effective_date = t.date;
    line.description = "Kantoorartikelen";
    line.amount = core::Decimal::parse("121.00").value();
    line.debit_credit = i == 0 ? storage::DebitCredit::Debit : storage::DebitCredit::Credit;
    t.lines.push_back(line);
  }
  return t;
}

void BM_InsertTransaction(benchmark::State& state) {
  auto db = migrated_database();
  storage::SqliteStorage storage(db->shared_pool());
  auto booking = two_line_booking();
  for (auto _ : state) {
    auto id = storage.insert_transaction(booking);
    if (!id) state.SkipWithError(id.error().display().c_str());
    benchmark::DoNotOptimize(id);
  }
  state.SetItemsProcessed(state.iterations());
}

// The same rows through prepared statements on one connection, one transaction per booking.
void BM_BareSqlite(benchmark::State& state) { bench::bare_durable_bookings(state); }

}  // namespace

BENCHMARK(BM_BareSqlite)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_InsertTransaction)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK_MAIN();

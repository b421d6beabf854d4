// Bookings of two lines per second through insert_transaction, beside the bare SQLite C API
// writing the same rows with the same durability (WAL, synchronous=FULL) into the same schema.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "storage/sqlite_storage.hpp"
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

void check(sqlite3* db, int rc, benchmark::State& state) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) state.SkipWithError(sqlite3_errmsg(db));
}

// The same rows through prepared statements on one connection: counter, header, two lines, in one
// BEGIN IMMEDIATE transaction per booking.
void BM_BareSqlite(benchmark::State& state) {
  auto schema = migrated_database();
  auto file = schema->dir() / "test.db";
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON", nullptr, nullptr,
               nullptr);
  sqlite3_stmt *counter, *read_counter, *header, *line;
  sqlite3_prepare_v2(db,
                     "INSERT INTO sequences (company_id, name, value) VALUES ('bench', 'transaction_id', 1) "
                     "ON CONFLICT(company_id, name) DO UPDATE SET value = value + 1",
                     -1, &counter, nullptr);
  sqlite3_prepare_v2(db, "SELECT value FROM sequences WHERE company_id = 'bench' AND name = 'transaction_id'", -1,
                     &read_counter, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, "
                     "date, currency, exchange_rate, reverses_id) VALUES ('bench', ?1, 'MEMO', 'Kantoorartikelen', 3, "
                     "2024, '2024-03-15', 'EUR', NULL, NULL)",
                     -1, &header, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, doc_ref, "
                     "effective_date, description, amount, debit_credit, relation_id, invoice_ref, base_amount) "
                     "VALUES ('bench', ?1, ?2, ?3, NULL, '2024-03-15', 'Kantoorartikelen', '121.00', ?4, NULL, NULL, NULL)",
                     -1, &line, nullptr);
  for (auto _ : state) {
    check(db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), state);
    check(db, sqlite3_step(counter), state);
    sqlite3_reset(counter);
    check(db, sqlite3_step(read_counter), state);
    sqlite3_int64 id = sqlite3_column_int64(read_counter, 0);
    sqlite3_reset(read_counter);
    sqlite3_bind_int64(header, 1, id);
    check(db, sqlite3_step(header), state);
    sqlite3_reset(header);
    for (int i = 0; i < 2; ++i) {
      sqlite3_bind_int64(line, 1, id);
      sqlite3_bind_int(line, 2, i + 1);
      sqlite3_bind_text(line, 3, i == 0 ? "4000" : "1100", -1, SQLITE_STATIC);
      sqlite3_bind_text(line, 4, i == 0 ? "Debit" : "Credit", -1, SQLITE_STATIC);
      check(db, sqlite3_step(line), state);
      sqlite3_reset(line);
    }
    check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), state);
  }
  for (auto* s : {counter, read_counter, header, line}) sqlite3_finalize(s);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_BareSqlite)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_InsertTransaction)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK_MAIN();

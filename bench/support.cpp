/*
 * Fills accounting databases with generated bookings, starts servers and sends them requests, and
 * supplies the baselines and measures that benchmarks set beside them. The usual path is to fill a
 * pool with books or client companies, start a server in this process or as its own executable,
 * take a session from it, and then time requests on a loopback connection. BareBookings and
 * LoopbackEcho give the floor under such figures: the same kind of rows through plain SQLite, and
 * a bare exchange over TCP. Helpers that report through fail end the process, so their callers
 * carry on without checking a result.
 */
#include "support.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <pthread.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <tuple>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <cstring>
#include <csignal>
#include <iostream>
#include <optional>

#include "core/json.hpp"
#include "core/thread_slice.hpp"
#include "http/auth.hpp"
#include "storage/account_totals.hpp"
#include "storage/db.hpp"
#include "storage/repositories.hpp"

namespace bench {

// ---- books --------------------------------------------------------------------------------------

std::string account_id(int n) { return std::to_string(1000 + n * 10); }

namespace {

// Amounts follow from the booking id alone, so the same books come out on each run: id 1234 gives
// 1235.34 and id 5000 gives 1.00. The smallest is 1.00, so no line is zero.
std::string amount_of(std::int64_t id) { return fmt::format("{}.{:02}", 1 + id % 5000, id % 100); }

// Writes what the booking lines will refer to, and so runs before them. The first half of the
// accounts is Balance and the rest ProfitLoss; line_accounts splits the chart at the same accounts
// / 2, and the two must change together.
core::Result<void> insert_chart(storage::Connection& c, const Books& books) {
  for (int n = 0; n < books.accounts; ++n) {
    TRY(c.execute("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES (?1, ?2, ?3, ?4)",
                  books.company, account_id(n), "Rekening " + std::to_string(n),
                  n < books.accounts / 2 ? "Balance" : "ProfitLoss"));
  }
  // The company may already have this journal, and then it is left as it is.
  TRY(c.execute("INSERT OR IGNORE INTO journals (company_id, id, description, journal_type) VALUES (?1, ?2, "
                "'Memoriaal', 'Memorial')",
                books.company, books.journal_id));
  // Relations are written only if lines will name them. They run from R0 to R(relations - 1),
  // which is the range that id % relations yields in insert_books.
  for (int r = 0; books.relation_every > 0 && r < books.relations; ++r) {
    TRY(c.execute("INSERT INTO relations (company_id, id, name) VALUES (?1, ?2, ?3)", books.company,
                  "R" + std::to_string(r), "Relatie " + std::to_string(r)));
  }
  // The booking counter past the bookings written here, as the journal leaves it.
  TRY(c.execute("INSERT INTO sequences (company_id, name, value) VALUES (?1, 'transaction_id', ?2) "
                "ON CONFLICT (company_id, name) DO UPDATE SET value = excluded.value",
                books.company, books.bookings));
  return {};
}

// Picks the debit account first and the credit account second, as positions in the chart that
// account_id turns into ids. CostAgainstBalance needs at least two accounts, since half is a
// divisor. With 10 accounts, booking 7 debits position 5 + 7 % 5 = 7, a ProfitLoss account, and
// credits position 7 % 5 = 2, a Balance account.
std::pair<int, int> line_accounts(const Books& books, std::int64_t id) {
  const auto a = static_cast<std::int64_t>(books.accounts);
  if (books.pairing == Pairing::CostAgainstBalance) {
    const std::int64_t half = a / 2;
    return {static_cast<int>(half + id % (a - half)), static_cast<int>(id % half)};
  }
  // With 10 accounts, booking 7 debits position 7 and credits position 52 % 10 = 2. For an even
  // number of accounts the two positions never coincide: they differ by 6 * id + 3, which is odd
  // and so no multiple of an even number.
  return {static_cast<int>(id % a), static_cast<int>((id * 7 + 3) % a)};
}

}  // namespace

// Writes the rows on the caller's connection and starts no transaction itself. The first statement
// that fails ends the work and its error goes back to the caller, whose transaction decides what
// becomes of the rows already written.
core::Result<void> insert_books(storage::Connection& c, const Books& books) {
  if (books.with_chart) TRY(insert_chart(c, books));
  constexpr std::string_view kBooking =
      "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date, is_posted) "
      "VALUES (?1, ?2, ?3, 'Boeking', ?4, ?5, ?6, 1)";
  constexpr std::string_view kLine =
      "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, relation_id, invoice_ref, "
      "effective_date, description, amount, debit_credit) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'regel', ?8, ?9)";
  // Bookings per year, rounded up so that the last id still falls within the asked years. For 10
  // bookings over 3 years this is (10 + 2) / 3 = 4: ids 1 to 4 in the first year, 5 to 8 in the
  // second, 9 and 10 in the third. The lower bound of 1 keeps it usable as a divisor; years itself
  // must be at least 1.
  const std::int64_t per_year = std::max<std::int64_t>(1, (books.bookings + books.years - 1) / books.years);
  for (std::int64_t id = 1; id <= books.bookings; ++id) {
    const int year = books.first_year + static_cast<int>((id - 1) / per_year);
    const int month = static_cast<int>(1 + id % 12);
    // Without a fixed day the days run from 1 to 28, which exist in each month, February included.
    const int day = books.day > 0 ? books.day : static_cast<int>(1 + id % 28);
    const std::string date = fmt::format("{}-{:02}-{:02}", year, month, day);
    const std::string amount = amount_of(id);
    std::optional<std::string> relation;
    std::optional<std::string> invoice;
    // With relation_every 4 and 3 relations, booking 8 gets relation R2 and invoice F-8, and
    // booking 9 gets neither. An optional left empty here is passed on as such to the statements
    // below. Relations must be above zero whenever relation_every is.
    if (books.relation_every > 0 && id % books.relation_every == 0) {
      relation = "R" + std::to_string(id % books.relations);
      invoice = "F-" + std::to_string(id);
    }
    const auto [debit, credit] = line_accounts(books, id);
    TRY(c.execute(kBooking, books.company, id, books.journal_id, month, year, date));
    TRY(c.execute(kLine, books.company, id, 1, account_id(debit), relation, invoice, date, amount, "Debit"));
    // Both lines carry the same amount, so each booking balances. The relation stands on both, the
    // invoice reference on the debit line alone.
    TRY(c.execute(kLine, books.company, id, 2, account_id(credit), relation, std::optional<std::string>(), date,
                  amount, "Credit"));
  }
  return {};
}

// Fills the books in one transaction, with the inserts handed to write_booking_lines as a change
// to the whole company rather than to single bookings. A failure in the filling or in ANALYZE ends
// the process, so a benchmark does not start on half-filled books.
void fill_books(storage::Pool& pool, const Books& books) {
  auto done = pool.transaction_alone([&](storage::Connection& c) -> core::Result<void> {
    return storage::write_booking_lines(c, books.company, storage::LinesChange::Company, {},
                                        [&]() -> core::Result<void> { return insert_books(c, books); });
  });
  if (!done) fail("filling the books failed: " + done.error().display());
  // ANALYZE comes after the fill has succeeded, so that the query planner's statistics describe
  // the full tables and not the empty ones.
  auto analysed = pool.write([](storage::Connection& c) { return c.exec("ANALYZE"); });
  if (!analysed) fail("ANALYZE failed: " + analysed.error().display());
}

// The raw connection with the statements prepared on it. They are compiled once and reused for
// each booking, so that a booking's time holds no SQL parsing beyond BEGIN and COMMIT. The
// statements belong to db and have to be finalized before it is closed.
struct BareBookings::Statements {
  sqlite3* db = nullptr;
  // Whether a booking also writes the totals cells and the audit row, or just the counter, the
  // header and the lines.
  bool with_kept_rows = false;
  // The sum of the bookings made through this object, in cents. It stands in for reading the
  // totals back: the cells are overwritten with it.
  std::int64_t total_cents = 0;
  sqlite3_stmt* counter = nullptr;
  sqlite3_stmt* read_counter = nullptr;
  sqlite3_stmt* header = nullptr;
  sqlite3_stmt* line = nullptr;
  sqlite3_stmt* period_cell = nullptr;
  sqlite3_stmt* month_cell = nullptr;
  sqlite3_stmt* day_cell = nullptr;
  sqlite3_stmt* audit = nullptr;

  // Hands over a statement that the caller must finalize. A length of -1 makes SQLite read up to
  // the terminating zero.
  sqlite3_stmt* prepared(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
    return statement;
  }

  // Accepts a row as well as completion, because read_counter yields a row while the inserts do
  // not. The statement is left as it stands, so the caller can read its columns and must reset it
  // before binding or stepping it again.
  void step(sqlite3_stmt* statement) {
    const int rc = sqlite3_step(statement);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) fail(std::string("bare booking: ") + sqlite3_errmsg(db));
  }

  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      fail(std::string("bare booking: ") + sqlite3_errmsg(db));
    }
  }
};

// Without a file it makes a migrated database of its own, with company bench, and holds it in
// own_schema_ for as long as the connection is in use. A file that is passed in must already have
// the schema and that company, because the statements below are prepared against it with the
// company written into their text.
BareBookings::BareBookings(bool with_kept_rows, std::optional<std::filesystem::path> file)
    : s_(std::make_unique<Statements>()) {
  if (!file) {
    own_schema_ = std::make_unique<testing_support::TestDatabase>(/*seed_settings=*/false);
    own_schema_->add_company("bench");
    file = own_schema_->dir() / "test.db";
  }
  Statements& s = *s_;
  s.with_kept_rows = with_kept_rows;
  if (sqlite3_open(file->c_str(), &s.db) != SQLITE_OK) fail("cannot open " + file->string());
  // synchronous and foreign_keys are settings of a connection, not of the file, so they have to be
  // made here whatever the database was created with. FULL in WAL mode syncs the log at each
  // commit, and that sync is a large part of what is measured.
  s.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON");
  // The first booking creates the counter at 1 and each later one adds 1. The new value is fetched
  // by read_counter within the same transaction, so no other writer can come between the two.
  s.counter = s.prepared(
      "INSERT INTO sequences (company_id, name, value) VALUES ('bench', 'transaction_id', 1) "
      "ON CONFLICT(company_id, name) DO UPDATE SET value = value + 1");
  s.read_counter = s.prepared("SELECT value FROM sequences WHERE company_id = 'bench' AND name = 'transaction_id'");
  s.header = s.prepared(
      "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, "
      "date, currency, exchange_rate, reverses_id) VALUES ('bench', ?1, 'MEMO', 'Kantoorartikelen', 3, "
      "2024, '2024-03-15', 'EUR', NULL, NULL)");
  s.line = s.prepared(
      "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, doc_ref, "
      "effective_date, description, amount, debit_credit, relation_id, invoice_ref, base_amount) "
      "VALUES ('bench', ?1, ?2, ?3, NULL, '2024-03-15', 'Kantoorartikelen', '121.00', ?4, NULL, NULL, NULL)");
  // On conflict the cell takes the new figures instead of adding to the old ones. The sum is
  // therefore worked out in book before the statement runs, and the same holds for the month and
  // day cells.
  s.period_cell = s.prepared(
      "INSERT INTO account_period_totals (company_id, fiscal_year, is_posted, account_id, period_number, debit, "
      "credit, invalid_amount) VALUES ('bench', 2024, 1, ?1, 3, ?2, ?3, NULL) "
      "ON CONFLICT (company_id, fiscal_year, is_posted, account_id, period_number) DO UPDATE SET "
      "debit = excluded.debit, credit = excluded.credit");
  s.month_cell = s.prepared(
      "INSERT INTO account_month_totals (company_id, is_posted, month, account_id, debit, credit, invalid_amount) "
      "VALUES ('bench', 1, '2024-03', ?1, ?2, ?3, NULL) ON CONFLICT (company_id, is_posted, month, account_id) "
      "DO UPDATE SET debit = excluded.debit, credit = excluded.credit");
  s.day_cell = s.prepared(
      "INSERT INTO account_day_totals (company_id, fiscal_year, is_posted, period_number, date, account_id, debit, "
      "credit, invalid_amount) VALUES ('bench', 2024, 1, 3, '2024-03-15', ?1, ?2, ?3, NULL) "
      "ON CONFLICT (company_id, fiscal_year, is_posted, period_number, date, account_id) DO UPDATE SET "
      "debit = excluded.debit, credit = excluded.credit");
  s.audit = s.prepared(
      "INSERT INTO audit_log (company_id, user_id, action, entity_type, entity_id, details) VALUES ('bench', "
      "'bench-user', 'create', 'journals', 'book', 'POST /api/v1/journals/book?company_id=bench&force=true')");
}

// Statements go first, as sqlite3_close refuses to close a connection that still has unfinalized
// ones. An own database is released after this body, when the members are destroyed, and so after
// its file has been closed here.
BareBookings::~BareBookings() {
  Statements& s = *s_;
  for (auto* statement :
       {s.counter, s.read_counter, s.header, s.line, s.period_cell, s.month_cell, s.day_cell, s.audit}) {
    sqlite3_finalize(statement);
  }
  sqlite3_close(s.db);
}

// Writes one booking of 121.00 on accounts 4000 and 1100 and returns the microseconds from before
// BEGIN until after COMMIT, so the durable write is included. The order is fixed: the counter
// gives the id, the header takes it, and the lines refer to the header.
double BareBookings::book() {
  Statements& s = *s_;
  const auto started = Clock::now();
  // IMMEDIATE takes the write lock at once, before the counter is touched, rather than at the
  // first write.
  s.exec("BEGIN IMMEDIATE");
  s.step(s.counter);
  sqlite3_reset(s.counter);
  s.step(s.read_counter);
  // The column has to be read before the reset, which discards the row.
  const sqlite3_int64 id = sqlite3_column_int64(s.read_counter, 0);
  sqlite3_reset(s.read_counter);
  sqlite3_bind_int64(s.header, 1, id);
  s.step(s.header);
  sqlite3_reset(s.header);
  // Each booking adds 12100 cents, so the sum stays a whole number of euros and the fixed .00 is
  // exact: after three bookings it is 36300 cents, written as 363.00.
  s.total_cents += 12100;
  const std::string total = std::to_string(s.total_cents / 100) + ".00";
  for (int i = 0; i < 2; ++i) {
    const char* account = i == 0 ? "4000" : "1100";
    sqlite3_bind_int64(s.line, 1, id);
    sqlite3_bind_int(s.line, 2, i + 1);
    // SQLITE_STATIC lets SQLite keep the pointer without a copy, which is sound for string
    // literals. The totals further down come from a local string and are bound with
    // SQLITE_TRANSIENT, which copies them.
    sqlite3_bind_text(s.line, 3, account, -1, SQLITE_STATIC);
    sqlite3_bind_text(s.line, 4, i == 0 ? "Debit" : "Credit", -1, SQLITE_STATIC);
    s.step(s.line);
    sqlite3_reset(s.line);
    if (!s.with_kept_rows) continue;
    // The three cells share one parameter order, account, debit, credit, which is what allows a
    // single loop. Account 4000 has the running total as debit and 0 as credit, and account 1100
    // the reverse.
    for (sqlite3_stmt* cell : {s.period_cell, s.month_cell, s.day_cell}) {
      sqlite3_bind_text(cell, 1, account, -1, SQLITE_STATIC);
      sqlite3_bind_text(cell, 2, i == 0 ? total.c_str() : "0", -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(cell, 3, i == 0 ? "0" : total.c_str(), -1, SQLITE_TRANSIENT);
      s.step(cell);
      sqlite3_reset(cell);
    }
  }
  if (s.with_kept_rows) {
    s.step(s.audit);
    sqlite3_reset(s.audit);
  }
  s.exec("COMMIT");
  return std::chrono::duration<double, std::micro>(Clock::now() - started).count();
}

// Runs one booking per iteration. The connection and its statements are made before the loop, so
// their cost stays out of the timing, and each booking's own duration is kept for the quantiles.
void bare_durable_bookings(benchmark::State& state, bool with_kept_rows) {
  BareBookings bare(with_kept_rows);
  std::vector<double> micros;
  for (auto _ : state) micros.push_back(bare.book());
  // The spread, to set beside the booking's: the log's checkpoints make the tail of both.
  state.counters["p50_us"] = quantile(micros, 0.50);
  state.counters["p99_us"] = quantile(micros, 0.99);
  state.SetItemsProcessed(state.iterations());
}

// Copies through SQLite's backup interface instead of copying the file, so that content still in
// the source's write-ahead log comes along. Any failure ends the process.
void copy_database(const std::filesystem::path& from, const std::filesystem::path& to) {
  sqlite3* source = nullptr;
  sqlite3* target = nullptr;
  if (sqlite3_open(from.c_str(), &source) != SQLITE_OK || sqlite3_open(to.c_str(), &target) != SQLITE_OK) {
    fail("cannot open " + from.string() + " or " + to.string());
  }
  // A backup that fails leaves its error on the target connection, which is why the message is
  // taken from there. A step of -1 copies all remaining pages in one go.
  sqlite3_backup* backup = sqlite3_backup_init(target, "main", source, "main");
  if (backup == nullptr || sqlite3_backup_step(backup, -1) != SQLITE_DONE) fail(sqlite3_errmsg(target));
  sqlite3_backup_finish(backup);
  sqlite3_exec(target, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_close(target);
  sqlite3_close(source);
}

// The width of the number depends on how many companies there are: company 7 is client07 out of
// 100 and client0007 out of 101. Whoever looks a company up later must pass the same count as the
// filling did.
std::string client_company(int n, int companies) {
  return companies > 100 ? fmt::format("client{:04}", n) : fmt::format("client{:02}", n);
}

// Writes all companies in one transaction, so a failure leaves none of them half done. Booking ids
// start at 1 again in each company.
void fill_client_companies(storage::Pool& pool, int companies, int bookings) {
  auto done = pool.transaction([&](storage::Connection& c) -> core::Result<void> {
    for (int company = 0; company < companies; ++company) {
      const std::string id = client_company(company, companies);
      TRY(c.execute("INSERT OR IGNORE INTO companies (id, name) VALUES (?1, ?2)", id, "Klant " + id));
      TRY(c.execute("INSERT INTO journals (company_id, id, description, journal_type) VALUES (?1, 'MEMO', 'Memo', "
                    "'Memorial')",
                    id));
      for (int booking = 1; booking <= bookings; ++booking) {
        // The review states take turns: booking 1 is open, 2 is question, 3 is approved, 4 is open
        // again.
        const char* status = booking % 3 == 0 ? "approved" : booking % 3 == 1 ? "open" : "question";
        TRY(c.execute("INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, "
                      "date, review_status) VALUES (?1, ?2, 'MEMO', 'Boeking', 1, 2026, '2026-01-15', ?3)",
                      id, booking, status));
        for (int nr = 1; nr <= 2; ++nr) {
          TRY(c.execute("INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
                        "effective_date, description, amount, debit_credit) VALUES (?1, ?2, ?3, ?4, '2026-01-15', "
                        "'regel', '12.50', ?5)",
                        id, booking, nr, nr == 1 ? "1100" : "8000", nr == 1 ? "Debit" : "Credit"));
        }
      }
    }
    return {};
  });
  if (!done) fail("filling the companies failed: " + done.error().display());
}

// Commits a booking of 12.50 through the storage layer's own insert_transaction, in a transaction
// of its own, for benchmarks that need a change between reads.
void commit_one_booking(storage::Pool& pool, const std::string& company) {
  static std::atomic<int> committed{0};
  // The counter is shared by all companies and threads, and the atomic increment hands each call
  // its own number. It sets the description and the day: the 27th booking falls on 28 January and
  // the 28th on 1 January.
  const int n = ++committed;
  storage::Transaction booking;
  booking.company_id = company;
  booking.journal_id = "MEMO";
  booking.description = fmt::format("Nieuw {}", n);
  booking.date = *core::Date::from_ymd(2026, 1, static_cast<std::uint32_t>(1 + n % 28));
  booking.fiscal_year = 2026;
  booking.period_number = 1;
  for (const auto& [nr, account, side] : {std::tuple{1, "4000", storage::DebitCredit::Debit},
                                          std::tuple{2, "1100", storage::DebitCredit::Credit}}) {
    storage::TransactionLine line;
    line.line_nr = nr;
    line.account_id = account;
    line.effective_date = booking.date;
    line.description = "regel";
    line.amount = *core::Decimal::parse("12.50");
    line.debit_credit = side;
    booking.lines.push_back(line);
  }
  auto inserted = pool.transaction([&](storage::Connection& c) { return storage::insert_transaction(c, booking); });
  if (!inserted) fail("committing a booking failed: " + inserted.error().display());
}

// ---- the server ---------------------------------------------------------------------------------

namespace {

testing_support::ApiServer::Options options_of(Mount mount, const ServerSetup& setup) {
  testing_support::ApiServer::Options options;
  options.mount = std::move(mount);
  options.worker_threads = setup.worker_threads;
  options.queue_capacity = setup.queue_capacity;
  options.body_size_max_bytes = setup.body_size_max_bytes;
  return options;
}

}  // namespace

// The setup is copied and not moved into the second argument, because options_of reads it in the
// same argument list, whose order of evaluation is not fixed.
Server::Server(Mount mount, ServerSetup setup) : Server(options_of(std::move(mount), setup), setup) {}

// Creates the companies and one user who has the group Boekhouder in each of them, then opens a
// session for that user. The companies come before the user, whose specification names them.
Server::Server(testing_support::ApiServer::Options options, ServerSetup setup) : api(std::move(options)) {
  std::vector<std::string> companies = {setup.company};
  companies.insert(companies.end(), setup.more_companies.begin(), setup.more_companies.end());
  testing_support::ApiServer::UserSpec user_spec{"boekhouder-" + setup.company, {}, companies};
  for (const auto& company : companies) {
    api.add_company(company);
    user_spec.groups.emplace_back(company, "Boekhouder");
  }
  // These companies are added to the user's links alone: they are not created here and the user
  // gets no group in them.
  user_spec.companies.insert(user_spec.companies.end(), setup.also_linked_to.begin(), setup.also_linked_to.end());
  const std::string user = api.add_user(user_spec);
  session = api.add_session(user, true, 24 * 3600);
}

// Two outcomes are kept apart: a failed lookup returns the storage error through TRY, while a
// lookup that finds nothing becomes a not_found error naming the account.
core::Result<http::Response> read_one_account(storage::Pool& pool, std::string_view company, std::string_view account) {
  auto found = TRY(pool.with_connection(
      [&](storage::Connection& c) { return storage::find_ledger_account(c, company, account); }));
  if (!found) return core::fail(core::DomainError::not_found("LedgerAccount", std::string(account)));
  return http::Response::json(core::Json::object({{"id", found->id}, {"description", found->description}}));
}

// Thread counts and queue size are fixed here, so that load figures of different applications can
// be compared. A server that does not start ends the process.
std::unique_ptr<http::Server> start_load_server(http::Application application) {
  http::ServerOptions options;
  options.port = 0;
  options.io_threads = 2;
  options.worker_threads = 8;
  options.queue_capacity = 1024;
  auto server = http::Server::start(options, std::move(application));
  if (!server) fail(server.error().display());
  return std::move(*server);
}

// Returns the plain session id, which is what a client sends, while the table gets its digest. The
// expiry lies far enough ahead that no run outlives it.
std::string add_lasting_session(testing_support::TestDatabase& db, const std::string& user_id) {
  const std::string session = "bench-session-" + user_id;
  db.exec(fmt::format("INSERT INTO sessions (id, user_id, expires_at, verified) VALUES ('{}', '{}', "
                      "'2999-01-01T00:00:00+00:00', 1)",
                      http::session_digest(session), user_id));
  return session;
}

// ---- requests -----------------------------------------------------------------------------------

void request_each_iteration(benchmark::State& state, std::uint16_t port, const testing_support::HttpRequest& request,
                            int expected_status, std::chrono::milliseconds timeout) {
  // One connection serves all iterations and is opened before the loop, so connecting is not part
  // of the timing. The server has to keep it open between requests.
  testing_support::HttpConnection connection("127.0.0.1", port, timeout);
  for (auto _ : state) {
    auto reply = connection.write_request(request) ? connection.read_response() : std::nullopt;
    if (!reply || reply->status != expected_status) {
      // Any status but the expected one stops the benchmark, since fast error replies would
      // otherwise count as good timings. The message shows at most 200 bytes of the body.
      state.SkipWithError(reply ? fmt::format("status {}: {}", reply->status, reply->body.substr(0, 200)).c_str()
                                : "no reply");
      break;
    }
  }
}

void get_each_iteration(benchmark::State& state, std::uint16_t port, const std::string& session,
                        const std::string& target, std::chrono::milliseconds timeout) {
  testing_support::HttpRequest request;
  request.target = target;
  request.headers = {{"x-session-id", session}};
  request_each_iteration(state, port, request, 200, timeout);
}

// Runs the wrk load generator against the local server and returns its printed report for the
// caller to read. The headers travel in a small Lua script, and the result is empty if no shell
// could be started.
std::string run_wrk(std::uint16_t port, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers, int seconds, int connections,
                    int threads) {
  // The process id in the name keeps two benchmark processes from overwriting each other's script.
  const std::string script = fmt::format("/tmp/quorvane-bench-wrk-{}.lua", ::getpid());
  if (FILE* f = std::fopen(script.c_str(), "w")) {
    for (const auto& [name, value] : headers) std::fprintf(f, "wrk.headers[\"%s\"] = \"%s\"\n", name.c_str(), value.c_str());
    std::fclose(f);
  }
  // Error output is joined to the report, so a message such as wrk not being found ends up in the
  // returned text.
  const std::string command = fmt::format("wrk -t{} -c{} -d{}s --latency -s {} 'http://127.0.0.1:{}{}' 2>&1", threads,
                                          connections, seconds, script, port, target);
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    ::pclose(pipe);
  }
  std::remove(script.c_str());
  return output;
}

// The JSON body of a balanced booking: both lines take the given amount, which goes in as a string
// and so is not turned into a floating-point number on the way.
std::string two_line_booking(const std::string& company, const std::string& amount) {
  auto line = [&](int nr, const char* account, const char* side) {
    return core::Json::object({{"line_nr", nr},
                               {"account_id", account},
                               {"effective_date", "2024-03-15"},
                               {"description", "Kantoorartikelen"},
                               {"amount", amount},
                               {"debit_credit", side}});
  };
  return core::Json::object({{"company_id", company},
                             {"id", 0},
                             {"journal_id", "MEMO"},
                             {"description", "Kantoorartikelen"},
                             {"period_number", 3},
                             {"fiscal_year", 2024},
                             {"date", "2024-03-15"},
                             {"lines", core::Json::array({line(1, "4000", "Debit"), line(2, "1100", "Credit")})}})
      .dump();
}

// Repeats until everything is sent, because send may take only part of the bytes. On false an
// unknown part may already have gone out, so the connection is of no further use for requests.
// MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the process.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one reply and returns its status, or 0 if the time ran out, the connection ended early or
// the head is not HTTP/1.1. The body is counted and not kept, so large replies cost no memory. The
// count is stored even when 0 is returned. Without a content-length the reply counts as complete
// once its head is in.
int read_reply(int fd, std::chrono::milliseconds timeout, std::size_t* body_bytes) {
  std::string head;
  std::size_t length = 0;
  std::size_t body = 0;
  bool head_done = false;
  char buffer[64 * 1024];
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline && !(head_done && body >= length)) {
    pollfd ready{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A poll that times out or is interrupted goes back to the loop condition, where the deadline
    // decides. The minimum of 1 matters because a negative timeout would make poll wait without
    // end.
    if (::poll(&ready, 1, static_cast<int>(std::max<long>(left, 1))) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    if (head_done) {
      body += static_cast<std::size_t>(n);
      continue;
    }
    head.append(buffer, static_cast<std::size_t>(n));
    const auto end = head.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    head_done = true;
    // The read that completes the head may already hold part of the body. With 200 bytes read and
    // the blank line found at 150, 200 - 150 - 4 = 46 of them are body.
    body = head.size() - end - 4;
    std::string lower = head.substr(0, end);
    // Header names may come in any case, so the search is done on a lower-case copy. The 15 below
    // is the length of the searched name with its colon, and strtoull skips the blank after it.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (const auto at = lower.find("content-length:"); at != std::string::npos) {
      length = std::strtoull(lower.c_str() + at + 15, nullptr, 10);
    }
  }
  if (body_bytes != nullptr) *body_bytes = body;
  if (!head_done || !head.starts_with("HTTP/1.1 ") || body < length) return 0;
  // The number starts after the 9 characters of the prefix checked above.
  return std::atoi(head.c_str() + 9);
}

// Streams a reply body to a file, taking chunked encoding apart on the way, so that a large export
// is not held in memory as a whole. Returns the HTTP status, -1 if connecting or sending fails, or
// 0 if the connection ends before the head is complete.
int download_to_file(std::uint16_t port, const std::string& session, const std::string& target,
                     const std::filesystem::path& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  // Connection: close is needed for replies that are not chunked: no length is read here, so the
  // server closing the connection is what marks their end.
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-session-id: " + session +
                              "\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), 0) < 0) return -1;
  std::ofstream out(path, std::ios::binary);
  std::string buffer;
  char piece[256 * 1024];
  int status = 0;
  bool head_done = false;
  bool chunked = false;
  std::size_t pos = 0;
  bool finished = false;
  while (!finished) {
    const ssize_t got = ::recv(fd, piece, sizeof piece, 0);
    if (got <= 0) break;
    buffer.append(piece, static_cast<std::size_t>(got));
    if (!head_done) {
      const auto end = buffer.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      status = std::atoi(buffer.c_str() + 9);
      chunked = buffer.substr(0, end).find("chunked") != std::string::npos;
      // From here on the buffer holds body bytes alone, and what came along with the head is
      // handled in this same round.
      buffer.erase(0, end + 4);
      head_done = true;
    }
    if (!chunked) {
      out << buffer;
      buffer.clear();
      continue;
    }
    // Takes as many whole chunks as the buffer holds. A size line of 1a means 26 bytes: with pos 0
    // the line ends at 2, the data starts at 4, and the next size line is at 2 + 2 + 26 + 2 = 32.
    while (true) {
      const auto line_end = buffer.find("\r\n", pos);
      if (line_end == std::string::npos) break;
      const std::size_t size = std::stoul(buffer.substr(pos, line_end - pos), nullptr, 16);
      if (size == 0) {
        finished = true;
        break;
      }
      // The chunk or its closing line break is not all there yet. As pos still points at the size
      // line, the chunk is read again from its start after the next recv.
      if (buffer.size() < line_end + 2 + size + 2) break;
      out.write(buffer.data() + line_end + 2, static_cast<std::streamsize>(size));
      pos = line_end + 2 + size + 2;
    }
    // Used bytes are dropped once per read and not once per chunk, which would move the rest of
    // the buffer each time.
    buffer.erase(0, pos);
    pos = 0;
  }
  ::close(fd);
  return status;
}

// ---- timing and memory ----------------------------------------------------------------------

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Takes the values by copy, since nth_element reorders them. The position is rounded down and
// nothing is interpolated: of 10 values, 0.99 gives index 8, the ninth smallest. q must lie
// between 0 and 1, and an empty list gives 0.
double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  const auto at = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

// For an even count this is the lower of the two middle values: of 4 values, index 1.
double median(std::vector<double> values) { return quantile(std::move(values), 0.5); }

// Times the two calls in turn instead of in two blocks, so that a slow drift of the machine
// touches both alike. The preparation in before_each, which may be left empty, stays outside the
// measured time.
Paired paired(int calls, const std::function<void()>& route, const std::function<void()>& bare,
              const std::function<void()>& before_each) {
  auto timed = [&](const std::function<void()>& call) {
    if (before_each) before_each();
    const auto start = Clock::now();
    call();
    return seconds_since(start);
  };
  // One call of each goes uncounted, so that filling caches does not weigh on the first sample.
  timed(route);
  timed(bare);
  std::vector<double> routes;
  std::vector<double> bares;
  for (int i = 0; i < calls; ++i) {
    routes.push_back(timed(route));
    bares.push_back(timed(bare));
  }
  return {median(routes), median(bares)};
}

// The median of the calls in seconds, after one call that is not counted. A few outliers hardly
// move it, as they would a mean.
double per_call(int calls, const std::function<void()>& call) {
  call();
  std::vector<double> times;
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    call();
    times.push_back(seconds_since(start));
  }
  return median(times);
}

namespace {

// Every thread of this process, by its id.
std::vector<pid_t> process_threads() {
  std::vector<pid_t> threads;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    threads.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return threads;
}

// Affinity belongs to a thread, not to the process, so each running thread is set by itself.
// Threads started later inherit the set of the thread that starts them.
void pin_process(const std::vector<int>& processors) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : processors) CPU_SET(cpu, &set);
  // A thread that ended between the listing and the call is passed over.
  for (pid_t thread : process_threads()) sched_setaffinity(thread, sizeof set, &set);
}

}  // namespace

// Confines the process to the first cores processors it may use and starts busy threads there to
// compete with the measured work. With processors 0 to 7 allowed and cores 2, the set is 0-1 and
// the other six go to outside_. cores must be at least 1, since the first pinned processor is read
// without a check.
CpuLoad::CpuLoad(int threads, int cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) fail("sched_getaffinity failed");
  std::vector<int> pinned;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    allowed_.push_back(cpu);
    if (static_cast<int>(pinned.size()) < cores) {
      pinned.push_back(cpu);
    } else {
      outside_.push_back(cpu);
    }
  }
  cores_ = pinned.size() == 1 ? std::to_string(pinned.front())
                              : fmt::format("{}-{}", pinned.front(), pinned.back());
  pin_process(pinned);
  // Started from a pinned thread, the spinners run on the same processors.
  for (int i = 0; i < threads; ++i) {
    spinners_.emplace_back([this] {
      // The flag is looked at once in 10,000 rounds, so the thread spends its time computing.
      // Relaxed order is enough because no other data is passed along with the flag.
      while (!stop_.load(std::memory_order_relaxed)) {
        for (int n = 0; n < 10'000; ++n) benchmark::DoNotOptimize(n);
      }
    });
  }
}

// Moves the calling thread alone, which is what 0 stands for, off the loaded processors, for
// instance to send requests without competing with the spinners. If all processors are loaded
// there is nowhere to go and it stays.
void CpuLoad::step_outside() const {
  if (outside_.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : outside_) CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// Adds up the processor time the spinners really got, which shows how much of the load was carried
// out. A thread whose clock cannot be read counts as nothing.
double CpuLoad::cpu_seconds() const {
  double seconds = 0;
  for (auto& spinner : spinners_) {
    clockid_t clock{};
    timespec used{};
    if (pthread_getcpuclockid(const_cast<std::thread&>(spinner).native_handle(), &clock) == 0 &&
        clock_gettime(clock, &used) == 0) {
      seconds += static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
    }
  }
  return seconds;
}

// The spinners end first, then all threads left in the process get back the processors allowed at
// the start, including a thread that had stepped outside.
CpuLoad::~CpuLoad() {
  stop_.store(true);
  for (auto& spinner : spinners_) spinner.join();
  pin_process(allowed_);
}

// Sets up both ends of a connection within the process. The port is left at 0 so that the system
// picks a free one, and getsockname then tells which. Listening starts before the thread does, so
// the connect below succeeds even if the thread has not yet reached accept.
LoopbackEcho::LoopbackEcho() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail("loopback echo: cannot listen");
  }
  const int one = 1;
  echo_ = std::thread([listener, one] {
    core::ask_short_slices();
    const int peer = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    if (peer < 0) return;
    ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string buffer(4096, '\0');
    const std::string reply(400, 'r');
    for (std::size_t got = 0;;) {
      const ssize_t n = ::recv(peer, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      // TCP keeps no message borders, so bytes are counted: each full 600 gets one reply of 400
      // and the rest is carried over. After 900 bytes one reply goes out and 300 stay counted.
      for (; got >= 600; got -= 600) {
        if (::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) return;
      }
    }
    ::close(peer);
  });
  client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client_ < 0 || ::connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fail("loopback echo: cannot connect");
  }
  ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

LoopbackEcho::~LoopbackEcho() {
  ::shutdown(client_, SHUT_RDWR);
  ::close(client_);
  // The shutdown above makes the thread's recv return, which ends its loop. Joining before it
  // would wait without end.
  echo_.join();
}

// Sends 600 bytes and waits for the 400 that answer them, in microseconds. The reply may arrive in
// pieces, hence the loop. One exchange must end before the next starts: two threads calling this
// at once would take each other's bytes.
double LoopbackEcho::round_trip() {
  static const std::string message(600, 'm');
  char reply[4096];
  const auto started = Clock::now();
  if (::send(client_, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) {
    fail("loopback echo: send failed");
  }
  for (std::size_t got = 0; got < 400;) {
    const ssize_t n = ::recv(client_, reply, sizeof reply, 0);
    if (n <= 0) fail("loopback echo: no reply");
    got += static_cast<std::size_t>(n);
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - started).count();
}

// User and system time of all threads together, so over an interval it can grow faster than the
// wall clock.
double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

namespace {

// The field is passed with its colon, so that the number follows directly after it. The kernel
// gives kB: 20480 becomes 20. A field that is not found gives 0.
double status_mib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::atof(line.c_str() + field.size()) / 1024.0;
  }
  return 0;
}

}  // namespace

double peak_rss_mib() { return status_mib("VmHWM:"); }
double resident_mib() { return status_mib("VmRSS:"); }

// Writing 5 makes the kernel lower the recorded peak to the memory now resident. The stream is a
// temporary, so it is flushed and closed before the next line reads the result, which serves as
// the base for a later peak.
double reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return resident_mib();
}

// The same reading for another process. It returns -1 when the process is gone or the field is
// absent, which sets that apart from a real 0.
double status_mib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::strtod(line.c_str() + std::strlen(field), nullptr) / 1024.0;  // kB
  }
  return -1;
}

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the command name in parentheses and may itself hold blanks or parentheses,
  // so counting starts after the last one. The text from close + 2 begins with field 3.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i) {
    // Fields 14 and 15 are user and system time in clock ticks. At 100 ticks per second, 250 and
    // 50 make 3 seconds.
    if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Starts the real server in a temporary folder and goes the way a new installation does: wait for
// the port in its log, create the first administrator, sign in and keep the session. folder_ has
// to be constructed before process_, which runs in it.
ServerExecutable::ServerExecutable()
    : process_(testing_support::server_executable(), folder_.path(),
               {{"PORT", "0"}, {"DATABASE_URL", "sqlite:./data/quorvane.db"}}) {
  port_ = process_.wait_port(folder_.path() / "data" / "quorvane.log");
  if (port_ == 0) fail("the server did not start: " + process_.stderr_text());
  testing_support::HttpClient client(port_);
  const core::Json account = core::Json::object({{"username", "beheerder"}, {"password", "Sterk-Wachtwoord-2026"}});
  if (client.post_json("/api/v1/auth/setup", account).status != 200) fail("no first administrator");
  auto login = client.post_json("/api/v1/auth/login", account);
  const core::Json signed_in = login.json();
  const std::string* session = signed_in["session_id"].as_string();
  if (session == nullptr) fail("no session: " + login.body);
  session_ = *session;
}

// SIGTERM gives the server up to 60 seconds to finish in its own way, and only then is it killed.
ServerExecutable::~ServerExecutable() {
  process_.signal(SIGTERM);
  if (!process_.wait_exit(std::chrono::seconds(60))) process_.signal(SIGKILL);
}

void ServerExecutable::reset_peak() const { std::ofstream("/proc/" + std::to_string(pid()) + "/clear_refs") << "5"; }

// Posts one file as a multipart form and returns the status, the size of the reply and its first
// 200 bytes. The long timeout, 20 minutes, leaves room for imports of large files. Status 0 means
// that no reply came, and the text then tells whether the request was sent.
ServerExecutable::Upload ServerExecutable::upload(const std::string& target, const std::string& filename,
                                                  const std::string& content) const {
  testing_support::HttpConnection connection("127.0.0.1", port_, std::chrono::milliseconds(1'200'000));
  testing_support::HttpRequest request;
  request.method = "POST";
  request.target = target;
  request.headers = {{"x-session-id", session_}, {"content-type", "multipart/form-data; boundary=QvB"}};
  // The boundary named in the header opens the part with two dashes in front and closes the body
  // with two more behind. The content must not contain that line itself.
  request.body = "--QvB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename + "\"\r\n\r\n" +
                 content + "\r\n--QvB--\r\n";
  // A server that refuses the upload early closes before all of it is sent: its refusal is read
  // all the same.
  const bool sent = connection.write_request(request);
  auto reply = connection.read_response();
  if (!reply) return {0, 0, sent ? "no reply" : "not sent, no reply"};
  return {reply->status, reply->body.size(), reply->body.substr(0, 200)};
}

// Gives a text of exactly the asked length, cut within a word if need be: length 10 from seed 3
// gives "huur abonn". Different seeds start at different words, so neighbouring descriptions
// differ while each run repeats the same ones.
std::string bank_words(std::size_t length, std::size_t seed) {
  static const char* const kWords[] = {"betaling", "factuur", "termijn", "huur", "abonnement", "periode",
                                       "kenmerk", "levering", "contributie", "maart", "incasso", "order"};
  std::string text;
  for (std::size_t i = seed; text.size() < length; ++i) {
    if (!text.empty()) text += ' ';
    text += kWords[i % std::size(kWords)];
  }
  text.resize(length);
  return text;
}

// Builds a bank statement with a fixed head and tail around generated entries. fill_statement
// calls the function below with the entry's index and the length its description should have.
std::string camt053_file(std::size_t entries, std::size_t size_bytes) {
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Document xmlns=\"urn:iso:std:iso:20022:tech:xsd:camt.053.001.02\">"
      "<BkToCstmrStmt><GrpHdr><MsgId>BENCH</MsgId></GrpHdr><Stmt><Id>S1</Id><Acct><Id><IBAN>NL91ABNA0417164300</IBAN>"
      "</Id><Ccy>EUR</Ccy></Acct><Bal><Tp><CdOrPrtry><Cd>OPBD</Cd></CdOrPrtry></Tp><Amt Ccy=\"EUR\">1000.00</Amt>"
      "<CdtDbtInd>CRDT</CdtDbtInd><Dt><Dt>2024-03-01</Dt></Dt></Bal>";
  const std::string tail = "</Stmt></BkToCstmrStmt></Document>\n";
  return fill_statement(head, tail, entries, size_bytes, [](std::size_t i, std::size_t description) {
    // Two entries in three are credits, and the other party is then the debtor. Entry 3 is a debit
    // of 13.03 on 2024-03-04 with a creditor. Names and account numbers are padded with zeros, so
    // their length does not vary with the index.
    const bool credit = i % 3 != 0;
    const char* party = credit ? "Dbtr" : "Cdtr";
    return fmt::format(
        "<Ntry><Amt Ccy=\"EUR\">{}.{:02}</Amt><CdtDbtInd>{}</CdtDbtInd><BookgDt><Dt>2024-03-{:02}</Dt></BookgDt>"
        "<NtryDtls><TxDtls><RltdPties><{}><Nm>Klant {:06}</Nm></{}><{}Acct><Id><IBAN>NL02RABO{:010}</IBAN></Id>"
        "</{}Acct></RltdPties><RmtInf><Ustrd>{}</Ustrd></RmtInf></TxDtls></NtryDtls></Ntry>",
        10 + i % 990, i % 100, credit ? "CRDT" : "DBIT", 1 + i % 28, party, i % 5000, party, party, i % 5000, party,
        bank_words(description, i));
  });
}

// Does not return, and callers rely on that when they use a result right after the check.
// std::exit does not unwind the stack, so destructors of the callers' local objects do not run.
void fail(const std::string& what) {
  std::cerr << "bench: " << what << "\n";
  std::exit(1);
}

}  // namespace bench

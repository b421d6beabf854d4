// The two writes of the template area that grow with the books, each beside its bare floor in
// the same run:
// - POST /api/v1/bulk-edit/apply moving 100,000 lines of 50,000 bookings to another account
//   (account totals kept, audit row, one transaction) against a bare SQL UPDATE of the same rows;
// - the recurring sweep over 1,000 due templates (one booking each, through the journal's rules,
//   each with its claim) against 1,000 direct insert_transaction calls, one transaction each.
// Compare the ratios within one run; run pinned (taskset -c 0) for the figures of record.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/json.hpp"
#include "storage/account_totals.hpp"
#include "storage/repositories.hpp"
#include "support.hpp"
#include "templates/booking.hpp"
#include "templates/routes.hpp"
#include "templates/schedule.hpp"

namespace {

// Fills two companies, "move" and "sweep", behind one server and then times four benchmarks on
// them. The two account moves share the lines of "move" and the flag that tells which account
// those lines stand on, so either can follow the other. The sweep and the direct inserts both add
// bookings to "sweep", which keeps growing during a run. The books have to be filled before the
// first benchmark, because the moves and the sweep expect exact numbers and stop with an error on
// any other.
constexpr int kBookings = 50'000;  // two lines on 4000 and one on 1100 each
constexpr int kTemplates = 1'000;

std::unique_ptr<bench::Server> server;
// Fixed instead of read from the clock: the templates fall due on it, the sweep is run for it, and
// the direct bookings carry it together with period 6 of 2025, its own month.
const core::Date kToday = *core::Date::parse("2025-06-15");

// The company is a literal here and in kLine, so both statements serve "move" alone; "sweep"
// starts with templates and no bookings.
constexpr std::string_view kBooking =
    "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date, is_posted) "
    "VALUES ('move', ?1, 'MEMO', 'Boeking', ?2, 2025, ?3, 1)";
constexpr std::string_view kLine =
    "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, description, "
    "amount, debit_credit) VALUES ('move', ?1, ?2, ?3, ?4, 'regel', ?5, ?6)";

void fill_books() {
  auto done = server->pool().transaction_alone([](storage::Connection& c) -> core::Result<void> {
    for (const char* company : {"move", "sweep"}) {
      TRY(c.execute("INSERT INTO journals (company_id, id, description, journal_type) VALUES (?1, 'MEMO', 'Memo', "
                    "'Memorial')",
                    company));
      // 4500 gets no lines here, but it has to exist as the other end of the move.
      for (const char* account : {"4000", "4500", "1100"}) {
        TRY(c.execute("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES (?1, ?2, 'R', "
                      "'Balance')",
                      company, account));
      }
    }
    for (int id = 1; id <= kBookings; ++id) {
      // Spreads the bookings over the twelve months: id 1 falls in February, id 11 in December and
      // id 12 in January. The period number is the same month.
      const int month = 1 + id % 12;
      const std::string date = fmt::format("2025-{:02}-15", month);
      TRY(c.execute(kBooking, id, month, date));
      // 60.00 and 40.00 debit balance the 100.00 credit. Both debit lines are on 4000, so a move
      // of that account touches two lines per booking, 100,000 in all.
      TRY(c.execute(kLine, id, 1, "4000", date, "60.00", "Debit"));
      TRY(c.execute(kLine, id, 2, "4000", date, "40.00", "Debit"));
      TRY(c.execute(kLine, id, 3, "1100", date, "100.00", "Credit"));
    }
    // The lines above went straight into the table, so this call has nothing left to write; it
    // passes an empty writer and is there for the account totals of the whole company.
    TRY(storage::write_booking_lines(c, "move", storage::LinesChange::Company, {}, [] { return core::Result<void>{}; }));
    // Built once and stored in each template; the two lines balance at 100.00, the same amounts
    // and accounts as the bookings of BM_DirectInserts.
    const std::string lines = templates::write_template_lines(
        {{"4000", "huur", "100.00", "Debit", std::nullopt}, {"1100", "bank", "100.00", "Credit", std::nullopt}});
    for (int id = 1; id <= kTemplates; ++id) {
      TRY(c.execute("INSERT INTO booking_templates (id, company_id, name, journal_id, lines, is_recurring, "
                    "recurrence_interval, next_run_date) VALUES (?1, 'sweep', 'T', 'MEMO', ?2, 1, 'monthly', ?3)",
                    fmt::format("t{}", id), lines, kToday.to_string()));
    }
    return {};
  });
  if (!done) throw std::runtime_error(done.error().display());
  // Gives the query planner statistics on the filled tables; the checkpoint after it empties the
  // write-ahead log, so the first benchmark does not start with the log of the filling.
  server->api.db().exec("ANALYZE");
  server->api.db().exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// Where the moved lines stand now: both benchmarks alternate them between 4000 and 4500, so every
// iteration moves all 100,000, whichever benchmark ran before.
bool forth = true;

void BM_MoveAccountApply(benchmark::State& state) {
  // Opened before the loop, so connecting is not timed and the iterations share one connection.
  testing_support::HttpConnection connection("127.0.0.1", server->port());
  for (auto _ : state) {
    const char* from = forth ? "4000" : "4500";
    const char* to = forth ? "4500" : "4000";
    // The flag outlives the call on purpose: the library may call a benchmark several times while
    // it looks for an iteration count, and the books are filled only once.
    forth = !forth;
    testing_support::HttpRequest request;
    request.method = "POST";
    request.target = "/api/v1/bulk-edit/apply?company_id=move";
    request.headers = {{"x-session-id", server->session}, {"content-type", "application/json"}};
    request.body = core::Json::object({{"company_id", "move"},
                                       {"filter", core::Json::object({{"account_id", from}})},
                                       {"action", core::Json::object({{"type", "move_account"}, {"new_account_id", to}})}})
                       .dump();
    auto reply = connection.write_request(request) ? connection.read_response() : std::nullopt;
    // The expected count is written out as text and has to follow 2 * kBookings when that constant
    // changes.
    if (!reply || reply->status != 200 || reply->body.find("\"affected_lines\":100000") == std::string::npos) {
      state.SkipWithError(reply ? ("reply " + reply->body.substr(0, 200)).c_str() : "no reply");
      break;
    }
  }
}

void BM_MoveAccountBareUpdate(benchmark::State& state) {
  for (auto _ : state) {
    const char* from = forth ? "4000" : "4500";
    const char* to = forth ? "4500" : "4000";
    forth = !forth;
    auto moved = server->pool().transaction([&](storage::Connection& c) -> core::Result<std::int64_t> {
      return c.execute("UPDATE transaction_lines SET account_id = ?1 WHERE company_id = 'move' AND account_id = ?2",
                       to, from);
    });
    // The statement's result is its number of changed rows; anything but 100,000 means the lines
    // were not on the account that the flag named.
    if (!moved || *moved != 2 * kBookings) {
      state.SkipWithError(moved ? ("bare update moved " + std::to_string(*moved)).c_str() : moved.error().display().c_str());
      break;
    }
  }
}

void BM_RecurringSweep(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // Sets the templates back to the sweep's date, so each iteration finds all 1,000 due. The
    // timer is paused, which keeps this update out of the figure.
    server->api.db().exec("UPDATE booking_templates SET next_run_date = '" + kToday.to_string() + "' WHERE company_id = 'sweep'");
    state.ResumeTiming();
    auto swept = templates::run_due_templates(server->pool(), "sweep", kToday);
    if (!swept || swept->items.size() != static_cast<std::size_t>(kTemplates)) {
      state.SkipWithError(swept ? "not every template was booked" : swept.error().display().c_str());
      break;
    }
  }
}

void BM_DirectInserts(benchmark::State& state) {
  storage::Transaction booking;
  booking.company_id = "sweep";
  booking.journal_id = "MEMO";
  booking.description = "Vaste boeking \u2014 t";
  booking.date = kToday;
  booking.fiscal_year = 2025;
  booking.period_number = 6;
  for (const auto& [nr, account, side] : {std::tuple{1, "4000", storage::DebitCredit::Debit},
                                          std::tuple{2, "1100", storage::DebitCredit::Credit}}) {
    storage::TransactionLine line;
    line.line_nr = nr;
    line.account_id = account;
    line.effective_date = kToday;
    line.description = "regel";
    line.amount = *core::Decimal::parse("100.00");
    line.debit_credit = side;
    booking.lines.push_back(line);
  }
  for (auto _ : state) {
    // One iteration is 1,000 bookings with a transaction each, so its time compares directly with
    // one sweep.
    for (int i = 0; i < kTemplates; ++i) {
      auto inserted = server->pool().transaction(
          [&](storage::Connection& c) { return storage::insert_transaction(c, booking); });
      if (!inserted) {
        state.SkipWithError(inserted.error().display().c_str());
        // A return, because a break would leave only the inner loop.
        return;
      }
    }
  }
}

}  // namespace

// Wall time is what counts here, since the server's work on other threads would not show in the
// CPU time of the benchmark's thread.
BENCHMARK(BM_MoveAccountBareUpdate)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_MoveAccountApply)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_DirectInserts)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RecurringSweep)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

int main(int argc, char** argv) {
  // The bulk edit is asked in "move"; the sweep is called directly in "sweep".
  server = std::make_unique<bench::Server>(
      [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
        routes.nest("/api/v1/bulk-edit", templates::bulk_edit_router(state));
      },
      bench::ServerSetup{.company = "move", .more_companies = {"sweep"}});
  fill_books();
  auto lines = server->pool().with_connection([](storage::Connection& c) {
    return c.query_int("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'move' AND account_id = '4000'");
  });
  // Three cases are told apart: the query failed, it gave no value (printed as -1), or it gave
  // another count than 100,000.
  if (!lines || !*lines || **lines != 2 * kBookings) {
    fmt::print(stderr, "the books were not filled: {}\n", lines ? std::to_string(lines->value_or(-1)) : lines.error().display());
    return 1;
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Stops the server while main still runs, instead of leaving it to the destruction of globals.
  server.reset();
  return 0;
}

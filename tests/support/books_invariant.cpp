/*
 * Checks a company's bookings inside the database and gives tests a way to write and to print
 * them. The check walks the lines once, ordered by booking, and keeps two sums side by side: one
 * per booking, closed when the id changes, and one for the whole company. The first fault found is
 * kept and later ones are ignored, so the message points at the earliest booking. Only when the
 * lines themselves are in order are they compared with the stored account totals. Raw writes go
 * through the routine that maintains those totals, which lets the check hold after them.
 */
#include "support/books_invariant.hpp"

#include <fmt/format.h>

#include "core/decimal.hpp"
#include "storage/account_totals.hpp"

namespace testing_support {

namespace {

// Running sums of the booking being read, replaced by a fresh value when the next booking starts.
struct Totals {
  core::DecimalSum debit;
  core::DecimalSum credit;
  std::size_t lines = 0;
};

// For messages only: a sum that overflowed has no result to print, so the word takes its place.
std::string text_of(const core::DecimalSum& sum) {
  auto value = sum.result();
  return value ? value->to_string() : "overflow";
}

}  // namespace

::testing::AssertionResult books_balance(storage::Pool& pool, const std::string& company_id) {
  std::string fault;
  core::DecimalSum company_sum;
  auto read = pool.with_connection([&](storage::Connection& c) -> core::Result<void> {
    // The LEFT JOIN keeps a booking without lines in the result, as one row with NULL in the line
    // columns. The order by id is what lets a change of id mark the end of a booking.
    auto rows = TRY(c.prepare(
        "SELECT t.id AS id, l.amount AS amount, l.debit_credit AS side FROM transactions t "
        "LEFT JOIN transaction_lines l ON l.company_id = t.company_id AND l.transaction_id = t.id "
        "WHERE t.company_id = ?1 ORDER BY t.id, l.line_nr"));
    rows.bind_all(company_id);
    std::int64_t current = 0;
    bool have_current = false;
    Totals totals;
    // Closes one booking. Overflow is tested before the results are dereferenced, since an
    // overflowed sum has none. A fault already found, such as an unreadable amount, is not
    // replaced by the imbalance it causes.
    auto settle = [&](std::int64_t id) {
      if (!fault.empty()) return;
      if (totals.lines == 0) {
        fault = fmt::format("booking {} has no lines", id);
      } else if (totals.debit.overflowed() || totals.credit.overflowed() ||
                 *totals.debit.result() != *totals.credit.result()) {
        fault = fmt::format("booking {} does not balance: debit {} credit {}", id, text_of(totals.debit),
                            text_of(totals.credit));
      }
    };
    while (TRY(rows.step())) {
      const std::int64_t id = TRY(rows.int64("id"));
      // With ids 1, 1, 2 the third row settles booking 1 and starts empty totals for booking 2.
      // The first row settles nothing, as no booking is open yet.
      if (have_current && id != current) {
        settle(current);
        totals = Totals{};
      }
      current = id;
      have_current = true;
      // The row of a booking without lines: it adds nothing, so the line count stays 0 and settle
      // reports it.
      if (rows.is_null("amount")) continue;
      const std::string amount_text = TRY(rows.text("amount"));
      auto amount = core::Decimal::parse_plain(amount_text);
      if (!amount) {
        if (fault.empty()) fault = fmt::format("booking {} has an unreadable amount '{}'", id, amount_text);
        continue;
      }
      ++totals.lines;
      const std::string side = TRY(rows.text("side"));
      if (side == "Debit") {
        totals.debit.add(*amount);
        company_sum.add(*amount);
      } else if (side == "Credit") {
        totals.credit.add(*amount);
        // Credits count negative here: a debit of 10.00 and a credit of 10.00 bring the company
        // sum back to zero.
        company_sum.add(amount->negated());
      } else if (fault.empty()) {
        fault = fmt::format("booking {} has a line on side '{}'", id, side);
      }
    }
    // No later row closes the last booking, so it is settled here. A company without bookings
    // skips this and passes with a sum of zero.
    if (have_current) settle(current);
    return {};
  });
  if (!read) return ::testing::AssertionFailure() << "reading the books failed: " << read.error().display();
  if (!fault.empty()) return ::testing::AssertionFailure() << "company " << company_id << ": " << fault;
  auto total = company_sum.result();
  if (!total || !total->is_zero()) {
    return ::testing::AssertionFailure() << "company " << company_id << ": lines sum to " << text_of(company_sum)
                                         << " instead of zero";
  }
  // The account totals kept beside the lines must be exactly what the lines give, scale included.
  auto difference = pool.with_connection(
      [&](storage::Connection& c) { return storage::compare_totals_with_lines(c, company_id); });
  if (!difference) return ::testing::AssertionFailure() << "comparing the account totals failed: " << difference.error().display();
  if (*difference) {
    return ::testing::AssertionFailure() << "company " << company_id << ": account totals differ from the lines: "
                                         << **difference;
  }
  return ::testing::AssertionSuccess() << "company " << company_id << " balances";
}

void exec_on_books(storage::Pool& pool, const std::string& company_id, const std::string& sql) {
  auto done = pool.transaction([&](storage::Connection& c) -> core::Result<void> {
    // The SQL is handed over as a closure so that the storage routine runs it within its own work,
    // all in one transaction.
    return storage::write_booking_lines(c, company_id, storage::LinesChange::Company, {},
                                        [&]() -> core::Result<void> { return c.exec(sql); });
  });
  // A non-fatal failure: the test is marked failed but goes on after this call.
  if (!done) ADD_FAILURE() << "writing the books failed: " << done.error().display() << "\n" << sql;
}

std::string rows_of(storage::Pool& pool, std::initializer_list<const char*> statements) {
  std::string out;
  auto read = pool.with_connection([&](storage::Connection& c) -> core::Result<void> {
    for (const char* sql : statements) {
      auto s = TRY(c.prepare(sql));
      while (TRY(s.step())) {
        // A row holding 1 and NULL becomes "1|NULL|" and a line break.
        for (int i = 0; i < s.column_count(); ++i) out += (s.is_null_at(i) ? "NULL" : s.text_at(i)) + "|";
        out += "\n";
      }
      // Written even when a statement gives no rows, so a row that moves from one statement's
      // result to another's changes the text.
      out += "--\n";
    }
    return {};
  });
  EXPECT_TRUE(read.has_value());
  return out;
}

}  // namespace testing_support

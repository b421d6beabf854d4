// The statements that read booking lines into account totals, and the totals back, in one place
// so that a test can hold their query plans to the indexes they rely on.
#pragma once

#include <string_view>

namespace storage::account_totals_queries {

// Every statement that reads lines gives the columns in this order: fiscal year, posted,
// account, period, side, amount (the base-currency amount where the line has one).
#define QV_CELL_LINES                                                                                   \
  "SELECT t.fiscal_year, t.is_posted, tl.account_id, t.period_number, tl.debit_credit, "                \
  "COALESCE(tl.base_amount, tl.amount) FROM transactions t JOIN transaction_lines tl "                  \
  "ON tl.company_id = t.company_id AND tl.transaction_id = t.id "
inline constexpr std::string_view kBookingLines =
    QV_CELL_LINES "WHERE t.company_id = ?1 AND t.id = ?2 ORDER BY tl.line_nr";
inline constexpr std::string_view kCompanyLines = QV_CELL_LINES "WHERE t.company_id = ?1";
// One cell's lines: the planner starts from the account's lines or from the period's bookings,
// whichever its statistics call smaller; both are index seeks.
inline constexpr std::string_view kCellLines =
    QV_CELL_LINES
    "WHERE t.company_id = ?1 AND t.fiscal_year = ?2 AND t.is_posted = ?3 AND tl.account_id = ?4 "
    "AND t.period_number = ?5";
#undef QV_CELL_LINES

// The posted cells of one year, by account (byte-wise) and period.
inline constexpr std::string_view kPostedYearCells =
    "SELECT fiscal_year, is_posted, account_id, period_number, debit, credit, invalid_amount "
    "FROM account_period_totals WHERE company_id = ?1 AND fiscal_year = ?2 AND is_posted = 1 "
    "ORDER BY account_id, period_number";

}  // namespace storage::account_totals_queries

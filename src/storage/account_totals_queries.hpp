// The statements that read booking lines into account totals, and the totals back, in one place
// so that a test can hold their query plans to the indexes they rely on.
#pragma once

#include <string_view>

namespace storage::account_totals_queries {

// The calendar month a booking's date lies in ("YYYY-MM"), or "" when the date is not a real day
// written as "YYYY-MM-DD": such a date does not sort within its month as text, so a month cell
// could not stand for it.
#define QV_LINE_MONTH "CASE WHEN date(t.date) IS t.date THEN substr(t.date, 1, 7) ELSE '' END"

// Every statement that reads lines gives the columns in this order: fiscal year, posted,
// account, period, side, amount (the base-currency amount where the line has one), month, the
// booking's date as stored.
#define QV_CELL_LINES                                                                                   \
  "SELECT t.fiscal_year, t.is_posted, tl.account_id, t.period_number, tl.debit_credit, "                \
  "COALESCE(tl.base_amount, tl.amount), " QV_LINE_MONTH ", t.date FROM transactions t "                 \
  "JOIN transaction_lines tl ON tl.company_id = t.company_id AND tl.transaction_id = t.id "
inline constexpr std::string_view kBookingLines =
    QV_CELL_LINES "WHERE t.company_id = ?1 AND t.id = ?2 ORDER BY tl.line_nr";
inline constexpr std::string_view kCompanyLines = QV_CELL_LINES "WHERE t.company_id = ?1";
// One period cell's lines: the planner starts from the account's lines or from the period's
// bookings, whichever its statistics call smaller; both are index seeks.
inline constexpr std::string_view kCellLines =
    QV_CELL_LINES
    "WHERE t.company_id = ?1 AND t.fiscal_year = ?2 AND t.is_posted = ?3 AND tl.account_id = ?4 "
    "AND t.period_number = ?5";
// One month cell's lines: the bookings dated in the month ("YYYY-MM-" <= date < "YYYY-MM.") or
// the account's lines, whichever is smaller.
inline constexpr std::string_view kMonthCellLines =
    QV_CELL_LINES
    "WHERE t.company_id = ?1 AND t.is_posted = ?2 AND tl.account_id = ?3 AND t.date >= ?4 AND t.date < ?5 "
    "AND " QV_LINE_MONTH " = ?6";
// The lines of the month cell "": bookings whose date is not a real day.
inline constexpr std::string_view kOddDateCellLines =
    QV_CELL_LINES "WHERE t.company_id = ?1 AND t.is_posted = ?2 AND tl.account_id = ?3 AND " QV_LINE_MONTH " = ''";
// One day cell's lines: the bookings of that date, or of that period, whichever is smaller.
inline constexpr std::string_view kDayCellLines =
    QV_CELL_LINES
    "WHERE t.company_id = ?1 AND t.fiscal_year = ?2 AND t.is_posted = ?3 AND t.period_number = ?4 AND t.date = ?5 "
    "AND tl.account_id = ?6";
#undef QV_CELL_LINES
#undef QV_LINE_MONTH

// The posted cells of one year, by account (byte-wise) and period.
inline constexpr std::string_view kPostedYearCells =
    "SELECT fiscal_year, is_posted, account_id, period_number, debit, credit, invalid_amount "
    "FROM account_period_totals WHERE company_id = ?1 AND fiscal_year = ?2 AND is_posted = 1 "
    "ORDER BY account_id, period_number";

// The cells of a range of years whose posted flag is at least ?4 (1: the posted cells, 0: all),
// in key order (year, posted flag, account, period).
inline constexpr std::string_view kYearsCells =
    "SELECT fiscal_year, account_id, period_number, debit, credit, invalid_amount "
    "FROM account_period_totals WHERE company_id = ?1 AND fiscal_year BETWEEN ?2 AND ?3 AND is_posted >= ?4";

// The posted day cells of one period of a year dated from ?4 to ?5 (as text); those dated before
// ?4 or after ?5; all of them. Each is a seek on the table's key.
#define QV_POSTED_DAY_CELLS                                                                  \
  "SELECT date, account_id, debit, credit, invalid_amount FROM account_day_totals "          \
  "WHERE company_id = ?1 AND fiscal_year = ?2 AND is_posted = 1 AND period_number = ?3 "
inline constexpr std::string_view kPostedDayCellsWithin = QV_POSTED_DAY_CELLS "AND date BETWEEN ?4 AND ?5";
inline constexpr std::string_view kPostedDayCellsOutside =
    QV_POSTED_DAY_CELLS "AND date < ?4 UNION ALL " QV_POSTED_DAY_CELLS "AND date > ?5";
inline constexpr std::string_view kPostedDayCellsAll = QV_POSTED_DAY_CELLS;
#undef QV_POSTED_DAY_CELLS

// The posted month cells of a range of months ("YYYY-MM"), in key order (month, account).
inline constexpr std::string_view kPostedMonthCells =
    "SELECT month, account_id, debit, credit, invalid_amount FROM account_month_totals "
    "WHERE company_id = ?1 AND is_posted = 1 AND month BETWEEN ?2 AND ?3";
// Whether the company has posted lines on a date that is not a real day.
inline constexpr std::string_view kPostedOddDateCell =
    "SELECT 1 FROM account_month_totals WHERE company_id = ?1 AND is_posted = 1 AND month = '' LIMIT 1";

}  // namespace storage::account_totals_queries

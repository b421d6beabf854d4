// The debit and credit totals per (company, fiscal year, period, account, posted flag) that the
// year figures read in place of every line, per (company, posted flag, calendar month of the
// booking's date, account) for figures over calendar months, and per (company, fiscal year,
// posted flag, period, booking date, account) for figures that start or end inside a period.
// They stay exact only if every write of booking lines or of a booking's posted flag goes through
// write_booking_lines below, in the same transaction as the write: a road around it leaves the
// figures wrong. The integrity pass compares the cells with the lines and rebuilds a company
// whose cells differ.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "core/result.hpp"

namespace storage {

class Connection;
class Pool;
struct Transaction;

enum class LinesChange {
  Added,     // the bookings are new: their lines are added to their cells
  Replaced,  // lines, period, year or posted flag of existing bookings change, or they go
  Company,   // any of the company's bookings change (copy, purge): all its cells are rebuilt
};

// Runs `change`, which writes the lines or the posted flag of the company's bookings `ids`
// (ignored for Company), and brings the totals along on the same connection; call it inside the
// write transaction. Cells touched by Replaced or Company are recomputed from their lines, so
// they hold what a fold of the lines gives (a removed 2.00 leaves 1.5 + 0.5 at scale 1, never
// 2.00's scale). Fails when `change` fails, leaving the rollback to the caller.
core::Result<void> write_booking_lines(Connection& c, std::string_view company_id, LinesChange kind,
                                       std::span<const std::int64_t> ids,
                                       const std::function<core::Result<void>()>& change);

// The insert of a new booking, `t` under `number`: runs `insert`, which stores its header as given
// (posted by the column's default) and its lines as given, and adds those lines to their cells, as
// write_booking_lines does for LinesChange::Added, from `t` itself rather than from its rows read
// back: the same cells, keys and sums, for one statement less per booking. A date outside the
// four-digit years, whose stored text the statements read their own way, is read back.
core::Result<void> write_new_booking_lines(Connection& c, const Transaction& t, std::int64_t number,
                                           const std::function<core::Result<void>()>& insert);

// One cell as stored, or as the lines give it.
struct AccountPeriodTotal {
  std::int32_t fiscal_year = 0;
  bool posted = true;
  std::string account_id;
  std::int32_t period_number = 0;
  core::Decimal debit;
  core::Decimal credit;
  std::optional<std::string> invalid_amount;  // why the cell's first unreadable amount was refused

  friend bool operator==(const AccountPeriodTotal&, const AccountPeriodTotal&) = default;
};

// The posted cells of one year in account order (byte-wise), periods ascending within an account.
core::Result<std::vector<AccountPeriodTotal>> read_posted_year_totals(Connection& c, std::string_view company_id,
                                                                      std::int32_t fiscal_year);

// Whose lines a figure counts: those of posted bookings only, or of every booking, those held
// back for approval included.
enum class CountedBookings { Posted, All };

// One period cell as the reader below hands it over; the account id is valid during the call only.
struct PeriodCell {
  std::string_view account_id;
  std::int32_t fiscal_year = 0;
  std::int32_t period_number = 0;
  core::Decimal debit;
  core::Decimal credit;
};

// Hands every period cell of the counted bookings of the fiscal years first..last to `each`, in
// key order (year, posted flag, account, period; with All an account's period may come twice,
// held and posted), for a figure that would otherwise fold those bookings' lines of those years
// with reports::DebitCreditSum. False when the cells cannot stand in for that fold: not built
// yet, or a counted cell holds an amount that is not plain decimal text (the fold reads such
// text its own way). The caller then folds the lines and drops what `each` was handed.
core::Result<bool> for_each_period_cell(Connection& c, std::string_view company_id, std::int32_t first_year,
                                        std::int32_t last_year, CountedBookings counted,
                                        const std::function<void(const PeriodCell&)>& each);

// One posted day cell as the reader below hands it over; the views are valid during the call only.
struct PostedDayCell {
  std::string_view date;  // the date of its bookings as stored
  std::string_view account_id;
  core::Decimal debit;
  core::Decimal credit;
  std::optional<std::string_view> invalid_amount;  // why its first unreadable amount was refused
};

// Which day cells of a period to hand over: those dated from `first` to `last`, those dated
// before `first` or after `last`, or all of them. Dates compare as text, as they are stored.
enum class DaysOf { Within, Outside, All };

// Hands the posted day cells of one period of a fiscal year to `each`, for a figure over the
// posted lines of the bookings of that period dated on those days. Call it only where
// account_totals_built is true.
core::Result<void> for_each_posted_day_cell(Connection& c, std::string_view company_id, std::int32_t fiscal_year,
                                            std::int32_t period_number, DaysOf which, std::string_view first,
                                            std::string_view last,
                                            const std::function<void(const PostedDayCell&)>& each);

// One posted month cell; the views are valid during the call only.
struct PostedMonthCell {
  std::string_view month;  // "YYYY-MM"
  std::string_view account_id;
  core::Decimal debit;
  core::Decimal credit;
};

// Hands every posted month cell of the months first..last ("YYYY-MM") to `each`, in (month,
// account) order, for a figure over the posted lines dated in those months. False when the cells
// cannot stand in for the lines: not built yet, a cell holds an amount that is not plain decimal
// text, or a posted booking of the company is dated on text that is not a real day.
core::Result<bool> for_each_posted_month_cell(Connection& c, std::string_view company_id, std::string_view first_month,
                                              std::string_view last_month,
                                              const std::function<void(const PostedMonthCell&)>& each);

// Compares the stored cells of a company with the cells its lines give (debit and credit as
// exact text, scale included). The first difference as a sentence, nullopt when they agree.
core::Result<std::optional<std::string>> compare_totals_with_lines(Connection& c, std::string_view company_id);

// Whether every kind of cell has been built for this database (see
// build_missing_account_totals).
core::Result<bool> account_totals_built(Connection& c);

// Gives `target_company` the account totals of both kinds of `source_company` as they are,
// replacing its own: for a copy of the source's lines, which need no totals of their own worked
// out.
core::Result<void> copy_account_totals(Connection& c, std::string_view source_company, std::string_view target_company);

// Rebuilds the cells of every company, of each kind the database has not had built yet (a fresh
// upgrade or an older backup put back). Runs at start, after the migrations.
core::Result<void> build_missing_account_totals(Pool& pool);

}  // namespace storage

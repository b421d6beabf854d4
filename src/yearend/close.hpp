// Closing a fiscal year: the result moved to equity, the year's periods closed, the next year's
// periods made and its opening balance booked, all in one write transaction so that a failed
// close leaves nothing behind and two closes of one company never interleave.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "core/result.hpp"
#include "storage/db.hpp"

namespace yearend {

// Signed balances (debit minus credit) per account of rows (account, side, amount). A side other
// than exactly "Debit" subtracts; an empty or unreadable amount counts as 0. Every account that
// occurs gets an entry, also at 0; the map orders accounts byte by byte.
struct BalanceRow {
  std::string account_id;
  std::string side;
  std::string amount;
};
core::Result<std::map<std::string, core::Decimal>> sum_balances_by_account(const std::vector<BalanceRow>& rows);

// Debit and credit per chart account of the company's lines, read from the maintained account
// totals instead of every line: one fiscal year's posted lines when `posted_year` is given, else
// every line of any year or state. Accounts order byte by byte; an account without lines is left
// out. Nullopt where the totals cannot stand in for a fold of the lines: when they are not built
// yet, or when a cell met an amount its plain reader refused (the lines' own fold reads those as
// it always did).
struct AccountTotal {
  bool balance_sheet = false;  // account_type 'Balance'; otherwise 'ProfitLoss' (other types are left out)
  core::Decimal debit;
  core::Decimal credit;
};
core::Result<std::optional<std::map<std::string, AccountTotal>>> totals_by_account(
    storage::Connection& c, std::string_view company_id, std::optional<std::int32_t> posted_year);

// The id of the year's closing entry (memo journal, description "Year-end closing {year}..."), if any.
core::Result<std::optional<std::int64_t>> find_closing_entry(storage::Connection& c, std::string_view company_id,
                                                             std::int32_t year, std::string_view memo_journal);

// The year's result: credit minus debit of the posted lines on profit-and-loss accounts, in base
// amounts, exact. The closing entry `excluded` (when given) does not count, so a rerun reports
// the same result as the first close.
core::Result<core::Decimal> year_result(storage::Connection& c, std::string_view company_id, std::int32_t year,
                                        std::optional<std::int64_t> excluded);

struct CloseRequest {
  std::string company_id;
  std::int32_t year = 0;
  std::optional<std::string> result_account_id;
  std::optional<std::string> capital_account_id;
  bool skip_opening_balance = false;
};

struct CloseOutcome {
  bool reused_memo = false;
  bool reused_opening = false;
  core::Decimal net_result;
  std::int64_t result_booking_id = 0;
  bool opening_balance_generated = false;
};

// Runs the whole close inside one write transaction; a refusal leaves the books unchanged.
core::Result<CloseOutcome> close_year(storage::Pool& pool, const CloseRequest& request);

}  // namespace yearend

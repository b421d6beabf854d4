// The per-account totals of one fiscal year that the trial balance, balance sheet, profit and
// loss, year comparison and dashboard figures are built from: one read of the year's posted
// lines folded in code, instead of one balance query per account.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "core/result.hpp"
#include "reports/period.hpp"
#include "storage/records.hpp"

namespace storage {
class Connection;
}

namespace reports {

// At most this many accounts, the lowest ids first, take part in a statement; the rest of a
// larger chart is left out of its lines and totals.
inline constexpr std::uint32_t kStatementAccountsMax = 10'000;

struct AccountYearBalance {
  storage::LedgerAccount account;
  core::Decimal debit;    // base-currency amounts of the posted "Debit" lines counted
  core::Decimal credit;
  core::Decimal balance;  // debit - credit
};

// Where the sums come from: the account totals kept per period beside the lines, or the lines
// themselves, the reference the totals are held to (both give the same figures, scale included).
enum class BalanceSource { AccountTotals, Lines };

// The company's accounts (of one type when given) in id order, byte-wise, capped at
// kStatementAccountsMax, each with its posted totals of the fiscal year, period 0 included.
// A stored amount that is no plain decimal fails with Storage "Invalid amount in DB: ..." for the
// first listed account (in id order) that holds one; a total beyond Decimal's range is Internal.
core::Result<std::vector<AccountYearBalance>> read_year_balances(storage::Connection& c, std::string_view company_id,
                                                                 std::int32_t fiscal_year,
                                                                 std::optional<storage::AccountType> account_type,
                                                                 BalanceSource source = BalanceSource::AccountTotals);

// The same, of the bookings of the range's fiscal year whose day lies in the range (see
// ReportRange). The whole year reads the period cells; otherwise a period counts by its cell only
// where the range holds all its days and every booking of it is dated inside it, and by the day
// cells of the days the range holds of it elsewhere; a booking dated outside its period counts
// by its day cell.
core::Result<std::vector<AccountYearBalance>> read_range_balances(storage::Connection& c, std::string_view company_id,
                                                                  const ReportRange& range,
                                                                  std::optional<storage::AccountType> account_type,
                                                                  BalanceSource source = BalanceSource::AccountTotals);

}  // namespace reports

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
  core::Decimal debit;    // base-currency amounts of the posted "Debit" lines, all periods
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

}  // namespace reports

// Where a company keeps its debtors and its creditors. Its debtors and creditors reports (and the
// aging and the annual accounts built on them) take the accounts that the settings
// `debtor_account_pattern` and `creditor_account_pattern` name: SQL LIKE patterns on the account
// id, the company's own value, else company "default"'s, else the seeded 130% and 160%.
//
// The roads that work with open invoices (the bank matcher's open items, the open-items list and
// its summary, the revaluation of foreign-currency items, the liquidity forecast) have always
// taken every account beginning 13 for debtors and 16 for creditors, which is more than the seeded
// patterns name (1310 begins 13 but is not 130%). They keep that rule while a side's pattern is the
// seeded one, so no stored company's figures move, and take the accounts the pattern names once it
// is anything else, so that a chart with its debtors on 1100 finds them there on every road. Each
// side goes its own way: a company that moved only its debtors keeps its creditors on 16.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"
#include "storage/db.hpp"

namespace domain {

inline constexpr std::string_view kDebtorPatternKey = "debtor_account_pattern";
inline constexpr std::string_view kCreditorPatternKey = "creditor_account_pattern";
inline constexpr std::string_view kSeededDebtorPattern = "130%";
inline constexpr std::string_view kSeededCreditorPattern = "160%";

// A LIKE pattern on ledger account ids. A statement binds `like()` as a parameter
// (`la.id LIKE ?2`, never written into its text); code asks `matches`, which answers the same.
class AccountPattern {
 public:
  explicit AccountPattern(std::string like) : like_(std::move(like)) {}
  const std::string& like() const { return like_; }
  bool matches(std::string_view account_id) const;

 private:
  std::string like_;
};

enum class AccountSide { Neither, Debtors, Creditors };

struct DebtorCreditorAccounts {
  AccountPattern debtors;
  AccountPattern creditors;
  // An account that both patterns name counts as a debtors account.
  AccountSide side_of(std::string_view account_id) const;
};

// What either setting takes when it is saved: one LIKE pattern of 1 to 64 characters, each an
// ASCII letter or digit or one of ".", "-", "/", "%" and "_" (no blank, so no list: a value
// "1100, 110%" would name no account at all).
bool is_account_pattern(std::string_view value);

// For a setting about to be saved: nothing unless `key` is one of the two patterns and `value` is
// no account pattern; then Validation "error.settings.invalid_value|key={key}".
core::Result<void> check_pattern_setting(std::string_view key, std::string_view value);

// The two patterns the company's reports read. Read once for a request, never per row. A stored
// value that no statement can take (longer than the database's LIKE pattern limit, saved before
// the patterns were checked) is refused with the Validation of check_pattern_setting naming its
// key, on every road that reads it, instead of a failing statement.
core::Result<DebtorCreditorAccounts> report_accounts(storage::Connection& c, std::string_view company_id);

// The accounts the open-invoice roads take, from the reports' patterns: a side whose pattern is
// the seeded one takes every account beginning 13 (debtors) or 16 (creditors), as the patterns
// "13%" and "16%"; any other pattern is taken as it is.
DebtorCreditorAccounts open_item_accounts(const DebtorCreditorAccounts& report);
core::Result<DebtorCreditorAccounts> open_item_accounts(storage::Connection& c, std::string_view company_id);

}  // namespace domain

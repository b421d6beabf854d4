#include "domain/account_patterns.hpp"

#include "storage/like.hpp"
#include "storage/settings.hpp"

namespace domain {

namespace {

// What the open-invoice roads took before a pattern could move them: an id beginning 13 or 16.
constexpr std::string_view kDebtorPrefixPattern = "13%";
constexpr std::string_view kCreditorPrefixPattern = "16%";

AccountPattern open_item_side(const AccountPattern& report, std::string_view seeded, std::string_view prefix) {
  return AccountPattern(std::string(report.like() == seeded ? prefix : std::string_view(report.like())));
}

}  // namespace

bool AccountPattern::matches(std::string_view account_id) const { return storage::like_matches(like_, account_id); }

AccountSide DebtorCreditorAccounts::side_of(std::string_view account_id) const {
  if (debtors.matches(account_id)) return AccountSide::Debtors;
  if (creditors.matches(account_id)) return AccountSide::Creditors;
  return AccountSide::Neither;
}

DebtorCreditorAccounts report_accounts(storage::Connection& c, std::string_view company_id) {
  return {AccountPattern(storage::get_setting(c, company_id, kDebtorPatternKey, kSeededDebtorPattern)),
          AccountPattern(storage::get_setting(c, company_id, kCreditorPatternKey, kSeededCreditorPattern))};
}

DebtorCreditorAccounts open_item_accounts(const DebtorCreditorAccounts& report) {
  return {open_item_side(report.debtors, kSeededDebtorPattern, kDebtorPrefixPattern),
          open_item_side(report.creditors, kSeededCreditorPattern, kCreditorPrefixPattern)};
}

DebtorCreditorAccounts open_item_accounts(storage::Connection& c, std::string_view company_id) {
  return open_item_accounts(report_accounts(c, company_id));
}

}  // namespace domain

#include "domain/account_patterns.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "storage/like.hpp"
#include "storage/settings.hpp"

namespace domain {

namespace {

// What the open-invoice roads took before a pattern could move them: an id beginning 13 or 16.
constexpr std::string_view kDebtorPrefixPattern = "13%";
constexpr std::string_view kCreditorPrefixPattern = "16%";

// Account numbers are short: 64 characters hold any chart's, and a pattern of them.
constexpr std::size_t kPatternLengthMax = 64;

AccountPattern open_item_side(const AccountPattern& report, std::string_view seeded, std::string_view prefix) {
  return AccountPattern(std::string(report.like() == seeded ? prefix : std::string_view(report.like())));
}

core::DomainError invalid_pattern(std::string_view key) {
  return core::DomainError::validation(fmt::format("error.settings.invalid_value|key={}", key));
}

// The stored value, refused when the database's LIKE would refuse it in every statement.
core::Result<AccountPattern> stored_pattern(storage::Connection& c, std::string_view company_id, std::string_view key,
                                            std::string_view seeded) {
  std::string value = storage::get_setting(c, company_id, key, seeded);
  if (!storage::like_pattern_fits(c, value)) return core::fail(invalid_pattern(key));
  return AccountPattern(std::move(value));
}

}  // namespace

bool is_account_pattern(std::string_view value) {
  if (value.empty() || value.size() > kPatternLengthMax) return false;
  return std::all_of(value.begin(), value.end(), [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' ||
           ch == '-' || ch == '/' || ch == '%' || ch == '_';
  });
}

core::Result<void> check_pattern_setting(std::string_view key, std::string_view value) {
  if (key != kDebtorPatternKey && key != kCreditorPatternKey) return {};
  if (is_account_pattern(value)) return {};
  return core::fail(invalid_pattern(key));
}

bool AccountPattern::matches(std::string_view account_id) const { return storage::like_matches(like_, account_id); }

AccountSide DebtorCreditorAccounts::side_of(std::string_view account_id) const {
  if (debtors.matches(account_id)) return AccountSide::Debtors;
  if (creditors.matches(account_id)) return AccountSide::Creditors;
  return AccountSide::Neither;
}

core::Result<DebtorCreditorAccounts> report_accounts(storage::Connection& c, std::string_view company_id) {
  return DebtorCreditorAccounts{TRY(stored_pattern(c, company_id, kDebtorPatternKey, kSeededDebtorPattern)),
                                TRY(stored_pattern(c, company_id, kCreditorPatternKey, kSeededCreditorPattern))};
}

DebtorCreditorAccounts open_item_accounts(const DebtorCreditorAccounts& report) {
  return {open_item_side(report.debtors, kSeededDebtorPattern, kDebtorPrefixPattern),
          open_item_side(report.creditors, kSeededCreditorPattern, kCreditorPrefixPattern)};
}

core::Result<DebtorCreditorAccounts> open_item_accounts(storage::Connection& c, std::string_view company_id) {
  return open_item_accounts(TRY(report_accounts(c, company_id)));
}

}  // namespace domain

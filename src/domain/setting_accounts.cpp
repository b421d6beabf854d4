#include "domain/setting_accounts.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "storage/repositories.hpp"

namespace domain {

using core::DomainError;
using core::Result;

Result<std::vector<SettingAccount>> missing_setting_accounts(storage::Connection& c, std::string_view company_id,
                                                             std::span<const SettingAccount> accounts) {
  std::vector<SettingAccount> missing;
  for (const SettingAccount& account : accounts) {
    if (!TRY(storage::ledger_account_exists(c, company_id, account.account_id))) missing.push_back(account);
  }
  return missing;
}

Result<void> require_setting_accounts(storage::Connection& c, const storage::Transaction& booking,
                                      std::span<const SettingAccount> accounts) {
  std::vector<SettingAccount> used;
  for (const SettingAccount& account : accounts) {
    const bool booked_on = std::any_of(booking.lines.begin(), booking.lines.end(), [&](const auto& line) {
      return line.account_id == account.account_id;
    });
    if (booked_on) used.push_back(account);
  }
  const auto missing = TRY(missing_setting_accounts(c, booking.company_id, used));
  if (missing.empty()) return {};
  return core::fail(DomainError::validation(fmt::format("error.settings.account_missing|setting={}&account_id={}",
                                                        missing.front().setting, missing.front().account_id)));
}

}  // namespace domain

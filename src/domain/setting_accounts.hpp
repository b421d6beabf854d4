// The accounts a booking the system makes takes from the company's settings: the revaluation's
// gain and loss accounts, the year-end close's result and capital accounts, the depreciation's
// expense and accumulated accounts. The user never typed those numbers, so a chart that lacks
// one is refused naming the setting that gave it, which says what to add or to change, instead
// of a bare "not found" of an account.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "storage/db.hpp"
#include "storage/records.hpp"

namespace domain {

struct SettingAccount {
  std::string setting;     // "fx_gain_account"
  std::string account_id;  // the account the setting (or its default) gives
};

// Those of `accounts` that the company's chart lacks, in their order.
core::Result<std::vector<SettingAccount>> missing_setting_accounts(storage::Connection& c, std::string_view company_id,
                                                                   std::span<const SettingAccount> accounts);

// Validation "error.settings.account_missing|setting=fx_gain_account&account_id=80090" (400) for
// the first of `accounts` that a line of `booking` books on and the company's chart lacks. An
// account of the list that no line uses is not asked for.
core::Result<void> require_setting_accounts(storage::Connection& c, const storage::Transaction& booking,
                                            std::span<const SettingAccount> accounts);

}  // namespace domain

// Budget against actual per ledger account and month of one fiscal year, and the overrun alert
// built on it. The period close calls send_budget_alert through this header.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/decimal.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "storage/db.hpp"

namespace budgets {

// One account of the variance: twelve budget and twelve actual figures (month 1 first). A figure
// to which nothing was added is 0 at scale 0, so it prints "0".
struct VarianceRow {
  std::string account_id;
  std::string description;  // "" when the chart has no such account
  std::array<core::Decimal, 12> budget{};
  std::array<core::Decimal, 12> actual{};
};

// Every account with a budget cell or a posted line in periods 1-12 of the year, in ascending
// byte order of the id. Actual figures are credit minus debit on revenue accounts (ids starting
// with "8") and debit minus credit on every other account, in the base currency.
core::Result<std::vector<VarianceRow>> compute_budget_variance(storage::Pool& pool, std::string_view company_id,
                                                               std::int32_t year,
                                                               const std::optional<std::string>& account_id);

// The reply of the variance route: {year, items} with months and the three totals.
core::Result<core::Json> variance_json(std::int32_t year, const std::vector<VarianceRow>& rows);

// An account that used at least the threshold percentage of its year-to-date budget.
struct BudgetOverrun {
  std::string account_id;
  std::string description;
  core::Decimal budget;    // year to date, at most 2 decimals
  core::Decimal actual;    // year to date, at most 2 decimals
  core::Decimal pct_used;  // actual * 100 / budget, at most 1 decimal
};

// The threshold setting read as an exact decimal, untrimmed; anything unreadable is 100.
core::Decimal alert_threshold(storage::Pool& pool, std::string_view company_id);

// The overruns from month 1 up to the through month (0 counts as 1, above 12 as 12), highest
// pct_used first, equal ones in account order. Accounts whose year-to-date budget is not
// positive are passed over.
core::Result<std::vector<BudgetOverrun>> collect_budget_overruns(const core::Decimal& threshold,
                                                                 storage::Pool& pool, std::string_view company_id,
                                                                 std::int32_t year, std::uint8_t through_month);

// The Dutch mail: (subject, body). The month is named as given, before clamping.
std::pair<std::string, std::string> budget_alert_email(std::int32_t year, std::uint8_t through_month,
                                                       const std::vector<BudgetOverrun>& overruns);

struct BudgetAlertOutcome {
  std::vector<BudgetOverrun> overruns;
  std::optional<std::string> recipient;  // absent exactly when there was nothing to mail
};

// Collects the overruns and, when there are any, mails them to `recipient` (when given and not
// empty) or else to the company's notification_email. Validation
// "error.notification_email_missing" when neither names anyone; Storage "email failed: ..." when
// the mail server did not take the message.
core::Result<BudgetAlertOutcome> send_budget_alert(storage::Pool& pool, std::string_view company_id,
                                                   std::int32_t year, std::uint8_t through_month,
                                                   const std::optional<std::string>& recipient);

core::Json overrun_json(const BudgetOverrun& overrun);

}  // namespace budgets

/*
 * Finds the accounts whose actuals reached a set percentage of their budget in the year up to a
 * month, and mails them to the company. send_budget_alert runs the whole path: threshold from the
 * settings, overruns from compute_budget_variance, then recipient, mail text and sending.
 * collect_budget_overruns can also be called alone for a list without a mail, and overrun_json
 * turns its entries into reply items.
 */
#include "budgets/variance.hpp"

#include <algorithm>

#include "companies/monthly_pl.hpp"
#include "core/text.hpp"
#include "mail/send_email.hpp"
#include "storage/settings.hpp"

namespace budgets {

namespace {

using core::Decimal;
using core::Result;

// Both the cut and the pad width, so that long and short descriptions leave the columns after them
// aligned.
constexpr std::size_t kDescriptionWidth = 40;

// Two decimals exactly, for the mail's columns (the reply keeps the figure as it is).
std::string two_decimals(const Decimal& value) {
  // Rounding with round_dp does not pad, so 1200.5 can arrive here and leaves as 1200.50; if
  // rescaling fails, the unpadded text is shown.
  auto shown = value.rescaled(2);
  return shown ? shown->to_string() : value.to_string();
}

}  // namespace

Decimal alert_threshold(storage::Pool& pool, std::string_view company_id) {
  // A setting that is no decimal counts as 100, so a typing error there does not stop the alert.
  auto parsed = Decimal::parse(storage::get_setting(pool, company_id, "budget_alert_threshold_pct", "100"));
  return parsed ? *parsed : Decimal::from_int(100);
}

Result<std::vector<BudgetOverrun>> collect_budget_overruns(const Decimal& threshold, storage::Pool& pool,
                                                           std::string_view company_id, std::int32_t year,
                                                           std::uint8_t through_month) {
  // Keeps the loop below inside the twelve slots of a row: 0 becomes 1 and 13 becomes 12.
  const std::size_t months = std::clamp<std::size_t>(through_month, 1, 12);
  const auto rows = TRY(compute_budget_variance(pool, company_id, year, std::nullopt));
  std::vector<BudgetOverrun> overruns;
  for (const auto& row : rows) {
    core::DecimalSum budget_sum;
    core::DecimalSum actual_sum;
    for (std::size_t m = 0; m < months; ++m) {
      budget_sum.add(row.budget[m]);
      actual_sum.add(row.actual[m]);
    }
    const Decimal budget = TRY(budget_sum.result());
    const Decimal actual = TRY(actual_sum.result());
    // Guards the division below; an account with bookings but a zero or negative budget is
    // therefore not reported.
    if (!budget.is_positive()) continue;
    // Compared before rounding: 99.96 % is no overrun of 100 % although it would show as 100.0.
    const Decimal used = TRY(TRY(actual.mul(Decimal::from_int(100))).div(budget));
    // Reaching the threshold is enough: budget 1200 and actual 1260 give 105, listed at a
    // threshold of 105 but not at 106.
    if (used < threshold) continue;
    overruns.push_back({row.account_id, row.description, budget.round_dp(2), actual.round_dp(2), used.round_dp(1)});
  }
  // Sorts on the rounded percentage, so 104.96 and 105.04 tie at 105.0; the stable sort then keeps
  // the account order the rows came in.
  std::stable_sort(overruns.begin(), overruns.end(),
                   [](const BudgetOverrun& a, const BudgetOverrun& b) { return a.pct_used > b.pct_used; });
  return overruns;
}

std::pair<std::string, std::string> budget_alert_email(std::int32_t year, std::uint8_t through_month,
                                                       const std::vector<BudgetOverrun>& overruns) {
  const std::string period = std::string(companies::dutch_month_name(through_month)) + " " + std::to_string(year);
  std::string body = "Beste,\n\nHieronder staan de rekeningen die YTD t/m " + period +
                     " over de ingestelde budget-drempel zijn:\n\n";
  for (const auto& overrun : overruns) {
    body += "  " + companies::pad_right(overrun.account_id, 8) + "  " +
            companies::pad_right(core::utf8_prefix(overrun.description, kDescriptionWidth), kDescriptionWidth) +
            "  " + overrun.pct_used.to_string() + "% gebruikt  (begroot \u20ac " +
            companies::pad_left(two_decimals(overrun.budget), 10) + ", werkelijk \u20ac " +
            companies::pad_left(two_decimals(overrun.actual), 10) + ")\n";
  }
  body += "\n\nBekijk de volledige variantie-tabel op /budget.html in je Quorvane-installatie.\n";
  return {"Quorvane - Budget-overschrijding t/m " + period, std::move(body)};
}

Result<BudgetAlertOutcome> send_budget_alert(storage::Pool& pool, std::string_view company_id, std::int32_t year,
                                             std::uint8_t through_month,
                                             const std::optional<std::string>& recipient) {
  BudgetAlertOutcome outcome;
  outcome.overruns =
      TRY(collect_budget_overruns(alert_threshold(pool, company_id), pool, company_id, year, through_month));
  // Comes before the recipient lookup, so a company without an address gets no error when there is
  // nothing to report.
  if (outcome.overruns.empty()) return outcome;

  // An empty recipient counts as none and falls back to the company's setting.
  std::string to = recipient && !recipient->empty() ? *recipient
                                                    : storage::get_setting(pool, company_id, "notification_email", "");
  if (to.empty()) return core::fail(core::DomainError::validation("error.notification_email_missing"));
  const auto [subject, body] = budget_alert_email(year, through_month, outcome.overruns);
  if (auto sent = mail::send_email(pool, to, subject, body); !sent) {
    return core::fail(core::DomainError::storage("email failed: " + sent.error().text()));
  }
  // Set only once the mail went out: an outcome without a recipient tells the caller that nothing
  // was sent.
  outcome.recipient = std::move(to);
  return outcome;
}

core::Json overrun_json(const BudgetOverrun& overrun) {
  return core::Json::object({{"account_id", overrun.account_id},
                             {"description", overrun.description},
                             {"budget", core::Json::decimal(overrun.budget)},
                             {"actual", core::Json::decimal(overrun.actual)},
                             {"pct_used", core::Json::decimal(overrun.pct_used)}});
}

}  // namespace budgets

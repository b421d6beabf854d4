// The cash forecast week by week from today (UTC): today's balance of cash and bank, open
// invoices in the week they fall due, and the runs of recurring booking templates.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <unordered_map>

#include "core/decimal.hpp"
#include "domain/account_patterns.hpp"
#include "reports/queries.hpp"
#include "reports/statements.hpp"
#include "reports/totals.hpp"
#include "storage/db.hpp"
#include "templates/schedule.hpp"

namespace reports {

namespace {

using core::Json;
using core::Result;

constexpr std::uint32_t kDefaultWeeks = 12;
constexpr std::uint32_t kWeeksMax = 52;
constexpr std::int64_t kDefaultPaymentDays = 30;
// A template is followed for at most this many run dates, past ones included.
constexpr int kTemplateRunsMax = 100;

struct OpenItem {
  std::string account_id;
  DebitCreditSum sums;
  std::optional<std::string> date;  // the latest effective date, compared as text
};

class WeekSlots {
 public:
  WeekSlots(core::Date today, std::uint32_t weeks) : today_(today), inflow_(weeks), outflow_(weeks) {}

  // Everything due after the horizon lands in the last week.
  void place(const core::Date& due, const core::Decimal& amount) {
    const std::int64_t days = std::max<std::int64_t>(today_.days_until(due), 0);
    const auto slot = static_cast<std::size_t>(std::min<std::int64_t>(days / 7, static_cast<std::int64_t>(inflow_.size()) - 1));
    if (amount.is_positive()) {
      inflow_[slot].add(amount);
    } else {
      outflow_[slot].add(amount.abs());
    }
  }
  // After the horizon: the last slot.
  void place_last(const core::Decimal& amount) {
    (amount.is_positive() ? inflow_.back() : outflow_.back()).add(amount.abs());
  }

  const core::Date& today() const { return today_; }
  std::size_t size() const { return inflow_.size(); }
  const core::DecimalSum& inflow(std::size_t slot) const { return inflow_[slot]; }
  const core::DecimalSum& outflow(std::size_t slot) const { return outflow_[slot]; }

 private:
  core::Date today_;
  std::vector<core::DecimalSum> inflow_;
  std::vector<core::DecimalSum> outflow_;
};

Result<core::Decimal> starting_balance(storage::Connection& c, const std::string& company_id,
                                       const domain::DebtorCreditorAccounts& accounts, const core::Date& today) {
  auto rows = TRY(c.prepare(queries::kLiquidLinesUntil));
  rows.bind_all(company_id, today.to_string(), accounts.debtors.like(), accounts.creditors.like());
  DebitCreditSum sum;
  while (TRY(rows.step())) sum.add(rows.text_at(0), rows.text_at(1));
  return TRY(sum.result()).balance();
}

Result<void> place_open_items(storage::Connection& c, const std::string& company_id,
                              const domain::DebtorCreditorAccounts& accounts, std::int64_t payment_days,
                              WeekSlots& slots) {
  std::unordered_map<std::string, OpenItem> items;
  auto rows = TRY(c.prepare(queries::kOpenInvoiceLines));
  rows.bind_all(company_id, accounts.debtors.like(), accounts.creditors.like());
  while (TRY(rows.step())) {
    const std::string account_id = TRY(rows.text("account_id"));
    const std::string invoice_ref = TRY(rows.text("invoice_ref"));
    OpenItem& item = items[account_id + '\0' + invoice_ref];
    item.account_id = account_id;
    item.sums.add(TRY(rows.text("debit_credit")), TRY(rows.text("amount")));
    if (auto date = rows.optional_text("effective_date")) {
      if (!item.date || *date > *item.date) item.date = std::move(date);
    }
  }

  const auto cent = *core::Decimal::from_parts(1, 2);
  for (const auto& [key, item] : items) {
    if (!item.date) continue;
    auto date = core::Date::parse(*item.date);
    if (!date) continue;
    const core::Decimal net = TRY(TRY(item.sums.result()).balance());
    if (net.abs() < cent) continue;
    // The direction comes from the account, not from the sign of what is open: a receivable
    // with a credit surplus still counts as money in.
    const bool payable = accounts.side_of(item.account_id) == domain::AccountSide::Creditors;
    const core::Decimal amount = payable ? net.abs().negated() : net.abs();
    auto due = date->checked_add_days(payment_days);
    if (!due) {
      // Only a date at the calendar's very edge gets here (the term itself was checked).
      if (payment_days > 0) slots.place_last(amount);
      else slots.place(slots.today(), amount);
      continue;
    }
    slots.place(std::max(*due, slots.today()), amount);
  }
  return {};
}

Result<void> place_template_runs(storage::Connection& c, const std::string& company_id, const core::Date& horizon_end,
                                 WeekSlots& slots) {
  auto rows = TRY(c.prepare(queries::kRecurringTemplates));
  rows.bind(1, company_id);
  while (TRY(rows.step())) {
    const std::string interval = rows.optional_text("recurrence_interval").value_or("monthly");
    std::optional<std::int32_t> recurring_day;
    if (auto day = rows.optional_int64("recurring_day")) {
      recurring_day = static_cast<std::int32_t>(std::clamp<std::int64_t>(*day, INT32_MIN, INT32_MAX));
    }
    auto next_run = core::Date::parse(rows.optional_text("next_run_date").value_or(""));
    if (!next_run) continue;
    const core::Decimal effect = templates::deserialize_report_lines(rows.optional_text("lines").value_or(""));
    if (effect.is_zero()) continue;

    std::optional<core::Date> run = *next_run;
    for (int count = 0; count < kTemplateRunsMax && run && *run <= horizon_end; ++count) {
      // Past runs are passed over but count towards the bound.
      if (*run >= slots.today()) slots.place(*run, effect);
      run = templates::next_recurrence_date(*run, interval, recurring_day);
    }
  }
  return {};
}

}  // namespace

Result<Json> compute_liquidity_forecast(const ReportContext& context, const decode::LiquidityForecastQuery& query) {
  const std::uint32_t weeks = std::clamp<std::uint32_t>(query.weeks.value_or(kDefaultWeeks), 1, kWeeksMax);
  const std::int64_t payment_days = query.payment_days.value_or(kDefaultPaymentDays);
  const core::Date today = utc_today(context.clock);
  // A term that moves every due date off the calendar is refused before any date is computed.
  if (!today.checked_add_days(payment_days)) {
    return core::fail(core::DomainError::validation(fmt::format("payment_days out of range: {}", payment_days)));
  }
  const core::Date horizon_end = today.add_days(7 * static_cast<std::int64_t>(weeks));

  WeekSlots slots(today, weeks);
  const core::Decimal opening = TRY(context.pool.with_connection([&](storage::Connection& c) -> Result<core::Decimal> {
    // Where the company keeps its debtors and creditors, read once for the whole forecast.
    const domain::DebtorCreditorAccounts accounts = TRY(domain::open_item_accounts(c, context.company_id));
    const core::Decimal balance = TRY(starting_balance(c, context.company_id, accounts, today));
    TRY(place_open_items(c, context.company_id, accounts, payment_days, slots));
    TRY(place_template_runs(c, context.company_id, horizon_end, slots));
    return balance;
  }));

  Json items = Json::array();
  core::Decimal balance = opening;
  for (std::size_t slot = 0; slot < slots.size(); ++slot) {
    const core::Decimal inflow = TRY(slots.inflow(slot).result());
    const core::Decimal outflow = TRY(slots.outflow(slot).result());
    const core::Decimal net = TRY(inflow.sub(outflow));
    balance = TRY(balance.add(net));
    const auto week = static_cast<std::int64_t>(slot + 1);
    items.push(Json::object({{"week", week},
                             {"week_ending", today.add_days(7 * week).to_string()},
                             {"inflow", Json::decimal(inflow)},
                             {"outflow", Json::decimal(outflow)},
                             {"net", Json::decimal(net)},
                             {"balance", Json::decimal(balance)}}));
  }
  return Json::object({{"starting_balance", Json::decimal(opening)},
                       {"as_of", today.to_string()},
                       {"weeks", weeks},
                       {"payment_days", payment_days},
                       {"items", std::move(items)}});
}

}  // namespace reports

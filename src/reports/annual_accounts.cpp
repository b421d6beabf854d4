#include "reports/queries.hpp"
#include "reports/statements.hpp"
#include "storage/db.hpp"

namespace reports {

// Each statement gets the year the query's dates settle and the dates it takes: the statements
// up to a date its `date`, the profit and loss its `from` and `to`. Every nested object thus
// equals that route's reply for the year and its own dates.
core::Result<core::Json> compute_annual_accounts(const ReportContext& context,
                                                 const decode::ReportPeriodQuery& query) {
  const std::int32_t year = TRY(context.pool.with_connection(
      [&](storage::Connection& c) { return resolve_report_year(c, context.company_id, query, context.clock); }));
  auto name = TRY(context.pool.with_connection(
      [&](storage::Connection& c) { return c.query_text(queries::kCompanyName, context.company_id); }));

  decode::ReportPeriodQuery up_to_date = query;
  up_to_date.fiscal_year = year;
  up_to_date.from.reset();
  up_to_date.to.reset();
  decode::ReportPeriodQuery from_to = query;
  from_to.fiscal_year = year;
  from_to.date.reset();

  core::Json trial_balance = TRY(compute_trial_balance(context, up_to_date));
  core::Json balance_sheet = TRY(compute_balance_sheet(context, up_to_date));
  core::Json profit_loss = TRY(compute_profit_loss(context, from_to));
  core::Json debtors = TRY(compute_debtors(context, up_to_date));
  core::Json creditors = TRY(compute_creditors(context, up_to_date));

  const core::Timestamp now = context.clock.now();
  return core::Json::object({{"type", "annual_accounts"},
                             {"company_id", context.company_id},
                             {"company_name", name.value_or(context.company_id)},
                             {"fiscal_year", year},
                             {"generated_at", now.to_rfc3339_at_offset(core::local_offset_seconds(now))},
                             {"trial_balance", std::move(trial_balance)},
                             {"balance_sheet", std::move(balance_sheet)},
                             {"profit_loss", std::move(profit_loss)},
                             {"debtors", std::move(debtors)},
                             {"creditors", std::move(creditors)}});
}

}  // namespace reports

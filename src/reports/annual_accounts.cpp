#include "reports/queries.hpp"
#include "reports/statements.hpp"
#include "storage/db.hpp"

namespace reports {

// Each statement gets the query as the client sent it and resolves year and dates as its own
// route would, so every nested object equals that route's reply for the same query string.
core::Result<core::Json> compute_annual_accounts(const ReportContext& context,
                                                 const decode::ReportPeriodQuery& query) {
  const std::int32_t year = TRY(context.pool.with_connection(
      [&](storage::Connection& c) { return resolve_report_year(c, context.company_id, query, context.clock); }));
  auto name = TRY(context.pool.with_connection(
      [&](storage::Connection& c) { return c.query_text(queries::kCompanyName, context.company_id); }));

  core::Json trial_balance = TRY(compute_trial_balance(context, query));
  core::Json balance_sheet = TRY(compute_balance_sheet(context, query));
  core::Json profit_loss = TRY(compute_profit_loss(context, query));
  core::Json debtors = TRY(compute_debtors(context, query));
  core::Json creditors = TRY(compute_creditors(context, query));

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

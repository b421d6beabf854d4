// The report computations: each takes the context (pool, checked company, clock) and its decoded
// query and gives the reply as JSON, keys in reply order, money as exact decimal text.
#pragma once

#include "core/json.hpp"
#include "core/result.hpp"
#include "decode/query_records.hpp"
#include "reports/period.hpp"

namespace reports {

// Statements of one fiscal year (see ReportRange for what they count): the trial balance, the
// balance sheet, the debtors and the creditors up to the query's `date`, refusing a `from` or
// `to`; the profit and loss from `from` to `to`, refusing a `from` after its `to`; without them
// the whole year (resolve_report_range).
core::Result<core::Json> compute_trial_balance(const ReportContext& context, const decode::ReportPeriodQuery& query);
core::Result<core::Json> compute_balance_sheet(const ReportContext& context, const decode::ReportPeriodQuery& query);
core::Result<core::Json> compute_profit_loss(const ReportContext& context, const decode::ReportPeriodQuery& query);
core::Result<core::Json> compute_debtors(const ReportContext& context, const decode::ReportPeriodQuery& query);
core::Result<core::Json> compute_creditors(const ReportContext& context, const decode::ReportPeriodQuery& query);
// The five statements above under one header with the company name and the local time, each
// with the query's year and the dates it takes.
core::Result<core::Json> compute_annual_accounts(const ReportContext& context,
                                                 const decode::ReportPeriodQuery& query);
// Revenue, expenses and profit as the profit and loss has them, and the pending mailbox count.
core::Result<core::Json> compute_report_stats(const ReportContext& context, const decode::ReportPeriodQuery& query);

// Two years side by side per account.
core::Result<core::Json> compute_comparison(const ReportContext& context, const decode::ComparisonQuery& query);

// Open items per relation in four age bands counted back from today's local date.
core::Result<core::Json> compute_aging(const ReportContext& context, const decode::AgingQuery& query);

// Month by month figures (period k labelled as month k).
core::Result<core::Json> compute_monthly_trend(const ReportContext& context, const decode::MonthlyTrendQuery& query);
core::Result<core::Json> compute_liquidity_trend(const ReportContext& context, const decode::FiscalYearQuery& query);
core::Result<core::Json> compute_missing_bookings(const ReportContext& context, const decode::FiscalYearQuery& query);

// Week by week cash from today (UTC): open invoices by due date and recurring templates.
core::Result<core::Json> compute_liquidity_forecast(const ReportContext& context,
                                                    const decode::LiquidityForecastQuery& query);

}  // namespace reports

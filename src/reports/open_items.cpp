// Debtors, creditors and their aging: the posted lines on the receivable or payable accounts
// (chosen by the company's account pattern) netted per relation. Each line counts at its amount in
// the base currency, as in the ledger, so that a foreign invoice and its revaluation add up to
// what the account holds; payments are not matched to invoices.
#include <array>
#include <map>
#include <string>

#include "core/decimal.hpp"
#include "domain/account_patterns.hpp"
#include "reports/queries.hpp"
#include "reports/statements.hpp"
#include "storage/db.hpp"

namespace reports {

namespace {

using core::Json;
using core::Result;

struct RelationLine {
  std::string relation_id;
  std::optional<std::string> relation_name;
  std::string date;
  std::string amount;
  std::string debit_credit;
};

enum class OpenSide { Debtors, Creditors };

// The year's posted lines with a relation on the side's accounts, in relation order.
Result<std::vector<RelationLine>> relation_lines(const ReportContext& context, std::int32_t year, OpenSide side) {
  return context.pool.with_connection([&](storage::Connection& c) -> Result<std::vector<RelationLine>> {
    const domain::DebtorCreditorAccounts accounts = TRY(domain::report_accounts(c, context.company_id));
    const std::string& pattern = side == OpenSide::Debtors ? accounts.debtors.like() : accounts.creditors.like();
    auto rows = TRY(c.prepare(queries::kRelationLines));
    rows.bind_all(context.company_id, year, pattern);
    std::vector<RelationLine> lines;
    while (TRY(rows.step())) {
      lines.push_back({TRY(rows.text("relation_id")), rows.optional_text("relation_name"), TRY(rows.text("date")),
                       TRY(rows.text("amount")), TRY(rows.text("debit_credit"))});
    }
    return lines;
  });
}

// A stored amount as these reports read it: as stored, zero when it is no decimal.
core::Decimal stored_amount(const std::string& text) {
  auto parsed = core::Decimal::parse(text);
  return parsed ? *parsed : core::Decimal();
}

struct RelationTotals {
  std::optional<std::string> name;
  core::DecimalSum debit;
  core::DecimalSum credit;
};

// The bookings of the fiscal year dated up to `date` (absent: the whole year), as the trial
// balance counts them; the reply names the date.
Result<Json> compute_open_side(const ReportContext& context, const decode::ReportPeriodQuery& query, OpenSide side) {
  const ReportRange range = TRY(context.pool.with_connection([&](storage::Connection& c) {
    return resolve_report_range(c, context.company_id, query, CountedDates::UpToDate, context.clock);
  }));
  const std::int32_t year = range.year.fiscal_year;
  const RangeDays days(range);
  // Ordered by id byte for byte: "R10" before "R9".
  std::map<std::string, RelationTotals> relations;
  for (const RelationLine& line : TRY(relation_lines(context, year, side))) {
    if (!days.counts(line.date)) continue;
    auto [entry, created] = relations.try_emplace(line.relation_id);
    if (created) entry->second.name = line.relation_name;
    (line.debit_credit == "Debit" ? entry->second.debit : entry->second.credit).add(stored_amount(line.amount));
  }

  Json items = Json::array();
  core::DecimalSum total_open;
  for (const auto& [relation_id, totals] : relations) {
    const core::Decimal debit = TRY(totals.debit.result());
    const core::Decimal credit = TRY(totals.credit.result());
    const core::Decimal balance = side == OpenSide::Debtors ? TRY(debit.sub(credit)) : TRY(credit.sub(debit));
    if (balance.is_zero()) continue;
    total_open.add(balance);
    items.push(Json::object({{"relation_id", relation_id},
                             {"relation_name", totals.name},
                             {"debit", Json::decimal(debit)},
                             {"credit", Json::decimal(credit)},
                             {"balance", Json::decimal(balance)}}));
  }
  return Json::object({{"type", side == OpenSide::Debtors ? "debtors" : "creditors"},
                       {"fiscal_year", year},
                       {"date", range.last.to_string()},
                       {"items", std::move(items)},
                       {"total_open", Json::decimal(TRY(total_open.result()))}});
}

// The four age bands: at most 30 days (and lines dated after today), 31-60, 61-90, 91 and more.
std::size_t age_band(std::int64_t age_days) {
  if (age_days < 31) return 0;
  if (age_days < 61) return 1;
  if (age_days < 91) return 2;
  return 3;
}

constexpr std::array<std::string_view, 4> kBandKeys = {"bucket_0_30", "bucket_31_60", "bucket_61_90",
                                                       "bucket_90_plus"};

struct AgedRelation {
  std::optional<std::string> name;
  std::array<core::DecimalSum, 4> bands;
  core::DecimalSum total;
};

}  // namespace

Result<Json> compute_debtors(const ReportContext& context, const decode::ReportPeriodQuery& query) {
  return compute_open_side(context, query, OpenSide::Debtors);
}

Result<Json> compute_creditors(const ReportContext& context, const decode::ReportPeriodQuery& query) {
  return compute_open_side(context, query, OpenSide::Creditors);
}

Result<Json> compute_aging(const ReportContext& context, const decode::AgingQuery& query) {
  const std::int32_t year = resolve_report_year(query.fiscal_year, context.clock);
  const OpenSide side = query.type == std::optional<std::string>("creditors") ? OpenSide::Creditors : OpenSide::Debtors;
  const std::string_view positive_side = side == OpenSide::Debtors ? "Debit" : "Credit";
  const auto lines = TRY(relation_lines(context, year, side));
  // Aged against today, also for a past year, and taken once after the rows arrived.
  const core::Date today = local_today(context.clock);

  std::map<std::string, AgedRelation> relations;
  for (const RelationLine& line : lines) {
    const core::Decimal amount = stored_amount(line.amount);
    const core::Decimal signed_amount = line.debit_credit == positive_side ? amount : amount.negated();
    const auto date = core::Date::parse(line.date);
    const std::int64_t age = date ? date->days_until(today) : 0;
    auto [entry, created] = relations.try_emplace(line.relation_id);
    if (created) entry->second.name = line.relation_name;
    entry->second.bands[age_band(age)].add(signed_amount);
    entry->second.total.add(signed_amount);
  }

  Json items = Json::array();
  std::array<core::DecimalSum, 4> band_totals;
  core::DecimalSum grand_total;
  for (const auto& [relation_id, aged] : relations) {
    const core::Decimal total = TRY(aged.total.result());
    // A relation that is square is left out, whatever its bands hold one by one.
    if (total.is_zero()) continue;
    Json item = Json::object({{"relation_id", relation_id}, {"relation_name", aged.name}});
    for (std::size_t band = 0; band < kBandKeys.size(); ++band) {
      const core::Decimal value = TRY(aged.bands[band].result());
      band_totals[band].add(value);
      item.set(kBandKeys[band], Json::decimal(value));
    }
    item.set("total", Json::decimal(total));
    grand_total.add(total);
    items.push(std::move(item));
  }
  Json totals = Json::object();
  for (std::size_t band = 0; band < kBandKeys.size(); ++band) {
    totals.set(kBandKeys[band], Json::decimal(TRY(band_totals[band].result())));
  }
  totals.set("total", Json::decimal(TRY(grand_total.result())));
  return Json::object({{"type", query.type.value_or("debtors")},
                       {"fiscal_year", year},
                       {"date", today.to_string()},
                       {"items", std::move(items)},
                       {"totals", std::move(totals)}});
}

}  // namespace reports

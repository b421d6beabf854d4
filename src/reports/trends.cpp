// Month by month figures for the dashboard charts. Period k is shown as calendar month k; the
// company's fiscal-period dates are not consulted. The default year is the UTC year.
#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <unordered_set>

#include "core/decimal.hpp"
#include "reports/queries.hpp"
#include "reports/statements.hpp"
#include "reports/totals.hpp"
#include "storage/account_totals.hpp"
#include "storage/db.hpp"

namespace reports {

namespace {

using core::Json;
using core::Result;

// Index k - 1 holds the label of period k, the same indexing as MonthSums, so labels and values
// line up by position.
constexpr std::array<std::string_view, 12> kMonthLabels = {"jan", "feb", "mrt", "apr", "mei", "jun",
                                                           "jul", "aug", "sep", "okt", "nov", "dec"};

Json month_labels() {
  Json labels = Json::array();
  for (auto label : kMonthLabels) labels.push(label);
  return labels;
}

using MonthSums = std::array<core::DecimalSum, 12>;

// One month whose sum fails makes the whole series fail; no month is left out.
Result<Json> month_values(const MonthSums& sums) {
  Json values = Json::array();
  for (const auto& sum : sums) values.push(Json::decimal(TRY(sum.result())));
  return values;
}

// Maps a period to its array index and pulls outliers to the nearest end: 3 gives 2, 0 gives 0
// (jan) and 13 gives 11 (dec), so the index stays within the twelve slots.
std::size_t month_slot(std::int64_t period) { return static_cast<std::size_t>(std::clamp<std::int64_t>(period, 1, 12) - 1); }

// One series of the monthly trend: revenue counts credit minus debit, costs debit minus credit.
Result<Json> trend_series(const ReportContext& context, std::int32_t year, bool revenue) {
  MonthSums sums;
  TRY(context.pool.with_connection([&](storage::Connection& c) -> Result<void> {
    auto rows = TRY(c.prepare(revenue ? queries::kTrendRevenueLines : queries::kTrendCostLines));
    rows.bind_all(context.company_id, year);
    // The side that counts as positive. With Credit 100 and Debit 30 in period 2, the revenue
    // series shows 70 for feb; as cost lines the same amounts would give -70.
    const std::string_view positive = revenue ? "Credit" : "Debit";
    while (TRY(rows.step())) {
      auto parsed = core::Decimal::parse(rows.text_at(2));
      const core::Decimal amount = parsed ? *parsed : core::Decimal();
      sums[month_slot(rows.int64_at(0))].add(rows.text_at(1) == positive ? amount : amount.negated());
    }
    return {};
  }));
  return Json::object({{"name", revenue ? "Omzet" : "Kosten"}, {"values", TRY(month_values(sums))}});
}

}  // namespace

// Each requested series runs its own query through the pool, revenue before costs. A kind other
// than "both", "revenue" or "expense" gives an empty series list.
Result<Json> compute_monthly_trend(const ReportContext& context, const decode::MonthlyTrendQuery& query) {
  const std::int32_t year = query.fiscal_year ? *query.fiscal_year : utc_today(context.clock).year();
  const std::string kind = query.kind.value_or("both");
  Json series = Json::array();
  if (kind == "both" || kind == "revenue") series.push(TRY(trend_series(context, year, true)));
  if (kind == "both" || kind == "expense") series.push(TRY(trend_series(context, year, false)));
  return Json::object({{"fiscal_year", year}, {"labels", month_labels()}, {"series", std::move(series)}});
}

namespace {

// The cash and bank accounts (10... and 11...) of the chart.
Result<std::unordered_set<std::string>> liquid_accounts(storage::Connection& c, std::string_view company_id) {
  std::unordered_set<std::string> ids;
  // Ids are compared as text, not as numbers: '10', '1000' and '1199' fall inside the range, '1'
  // and '1200' outside.
  auto rows = TRY(c.prepare("SELECT id FROM ledger_accounts WHERE company_id = ?1 AND id >= '10' AND id < '12'"));
  rows.bind_all(company_id);
  while (TRY(rows.step())) ids.insert(rows.text_at(0));
  return ids;
}

// The opening balance and the mutations of periods 1-12 from the account totals of every year up
// to `year`: a few cells per account and period instead of every cash and bank line. False when
// the cells cannot stand in for the lines.
Result<bool> liquidity_from_cells(storage::Connection& c, std::string_view company_id, std::int32_t year,
                                  DebitCreditSum& opening_sum, MonthSums& mutations) {
  const auto liquid = TRY(liquid_accounts(c, company_id));
  // The set is searched by std::string, so one buffer is reused for all cells instead of building
  // a new string for each.
  std::string account;
  return storage::for_each_period_cell(
      c, company_id, std::numeric_limits<std::int32_t>::min(), year, storage::CountedBookings::Posted,
      [&](const storage::PeriodCell& cell) {
        account.assign(cell.account_id);
        if (!liquid.contains(account)) return;
        // For year 2024, a cell of 2023 period 5 and one of 2024 period 0 both go to the opening
        // balance, while 2024 period 3 goes to slot 2. A cell of 2024 period 13 goes to neither.
        if (cell.fiscal_year < year || cell.period_number == 0) {
          opening_sum.add(cell.debit, cell.credit);
        } else if (cell.period_number >= 1 && cell.period_number <= 12) {
          auto& slot = mutations[month_slot(cell.period_number)];
          slot.add(cell.debit);
          // Each slot holds debit minus credit, the growth of cash and bank: debit 500 and credit
          // 200 leave 300.
          slot.add(cell.credit.negated());
        }
      });
}

}  // namespace

// Takes the opening balance and twelve monthly mutations, from the account totals when allowed and
// usable and otherwise from the lines, then turns them into month-end balances by running
// addition.
Result<Json> compute_liquidity_trend(const ReportContext& context, const decode::FiscalYearQuery& query) {
  const std::int32_t year = query.fiscal_year ? *query.fiscal_year : utc_today(context.clock).year();
  core::Decimal opening;
  MonthSums mutations;
  TRY(context.pool.with_connection([&](storage::Connection& c) -> Result<void> {
    DebitCreditSum opening_sum;
    // With fold_lines set, the short circuit skips the account totals altogether and the lines are
    // read.
    if (!context.fold_lines && TRY(liquidity_from_cells(c, context.company_id, year, opening_sum, mutations))) {
      opening = TRY(TRY(opening_sum.result()).balance());
      return {};
    }
    // The attempt with the account totals writes into these same sums. Both are emptied before the
    // lines are folded, since anything already added would count twice.
    opening_sum = {};
    mutations = {};
    auto before = TRY(c.prepare(queries::kLiquidOpeningLines));
    before.bind_all(context.company_id, year);
    while (TRY(before.step())) opening_sum.add(before.text_at(0), before.text_at(1));
    opening = TRY(TRY(opening_sum.result()).balance());

    auto periods = TRY(c.prepare(queries::kLiquidPeriodLines));
    periods.bind_all(context.company_id, year);
    while (TRY(periods.step())) {
      const std::string side = periods.text_at(1);
      // line_amount reads the text the way the opening sum does, so opening and mutations treat an
      // unreadable amount alike, as zero.
      const core::Decimal amount = line_amount(periods.text_at(2));
      auto& slot = mutations[month_slot(periods.int64_at(0))];
      if (side == "Debit") {
        slot.add(amount);
      } else if (side == "Credit") {
        slot.add(amount.negated());
      }
    }
    return {};
  }));

  Json values = Json::array();
  // Running balance: opening 1000 with mutations 300 in jan and -500 in feb gives 1300 and 800.
  // Months without mutations repeat the last balance, so a year in progress ends in a flat line.
  core::Decimal balance = opening;
  for (const auto& mutation : mutations) {
    balance = TRY(balance.add(TRY(mutation.result())));
    values.push(Json::decimal(balance));
  }
  return Json::object({{"fiscal_year", year},
                       {"opening_balance", Json::decimal(opening)},
                       {"labels", month_labels()},
                       {"series", Json::array({Json::object({{"name", "Liquiditeit"}, {"values", std::move(values)}})})}});
}

namespace {

// One journal with its transaction counts, where counts[k - 1] belongs to period k and stays 0
// until a row fills it.
struct JournalTally {
  std::string journal_type;
  std::string description;
  std::array<std::int64_t, 12> counts{};
};

}  // namespace

Result<Json> compute_missing_bookings(const ReportContext& context, const decode::FiscalYearQuery& query) {
  const core::Date today = utc_today(context.clock);
  const std::int32_t year = query.fiscal_year ? *query.fiscal_year : today.year();
  // Only completed months of the current year are examined; a future year has none.
  std::uint32_t last_period = 0;
  if (year < today.year()) {
    last_period = 12;
  } else if (year == today.year()) {
    // In March this gives 2, so January and February are examined. In January it gives 0, and the
    // empty reply below is returned without a query.
    last_period = today.month() - 1;
  }
  if (last_period == 0) return Json::object({{"year", year}, {"count", 0}, {"items", Json::array()}});

  // Ordered by journal id, which becomes the final tie-break of the sort below. The items point
  // into this map, so it must stay unchanged once they are collected.
  std::map<std::string, JournalTally> tallies;
  TRY(context.pool.with_connection([&](storage::Connection& c) -> Result<void> {
    auto rows = TRY(c.prepare(queries::kJournalPeriodCounts));
    rows.bind_all(context.company_id, year);
    while (TRY(rows.step())) {
      // The entry is made before the period is looked at, so a journal whose row has no period, or
      // one outside 1 to 12, is still listed with zero counts and can be reported as dormant.
      JournalTally& tally = tallies[TRY(rows.text("journal_id"))];
      tally.journal_type = TRY(rows.text("journal_type"));
      tally.description = TRY(rows.text("description"));
      auto period = rows.optional_int64("period_number");
      if (period && *period >= 1 && *period <= 12) tally.counts[*period - 1] = TRY(rows.int64("tx_count"));
    }
    return {};
  }));

  struct Item {
    std::uint32_t period;  // 0 for a dormant journal
    const std::string* journal_id;
    const JournalTally* tally;
  };
  std::vector<Item> items;
  for (const auto& [journal_id, tally] : tallies) {
    // All twelve periods count here, also those after last_period. In April, a journal booked only
    // in June is therefore not dormant but gets an item for each of periods 1, 2 and 3.
    std::int64_t booked = 0;
    for (auto count : tally.counts) booked += count;
    if (booked == 0) {
      items.push_back({0, &journal_id, &tally});
      continue;
    }
    for (std::uint32_t period = 1; period <= last_period; ++period) {
      if (tally.counts[period - 1] == 0) items.push_back({period, &journal_id, &tally});
    }
  }
  // Most recent month first, dormant journals last; then by journal type, byte for byte.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.period != b.period) return a.period > b.period;
    return a.tally->journal_type < b.tally->journal_type;
  });

  Json list = Json::array();
  for (const Item& item : items) {
    Json entry = Json::object({{"type", item.period == 0 ? "dormant_journal" : "empty_month"},
                               {"journal_id", *item.journal_id},
                               {"journal_description", item.tally->description},
                               {"journal_type", item.tally->journal_type}});
    // A dormant entry concerns the journal as a whole, so it carries no period_number key.
    if (item.period != 0) entry.set("period_number", item.period);
    entry.set("year", year);
    list.push(std::move(entry));
  }
  // The count is of items, not journals: one journal with two empty months adds 2.
  return Json::object({{"year", year}, {"count", items.size()}, {"items", std::move(list)}});
}

}  // namespace reports

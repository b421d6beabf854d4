// Compares the VAT share of the new booking's revenue with the share booked for the same relation
// over the preceding half year, and warns when they differ by five points or more: a customer
// normally charged 21 % now charged 9 %, or the reverse.
//
// The new booking's share is exact decimal arithmetic; the history's comes from sums the database
// forms over the stored amounts in floating point. Both are rounded to whole percentages, so the
// small error of the float sums cannot move a five-point difference.
#include <cmath>
#include <limits>
#include <set>

#include "domain/booking_checks.hpp"
#include "domain/check_queries.hpp"

namespace domain {

namespace {

constexpr std::int64_t kWindowDaysBack = 180;
constexpr std::int64_t kHistoryBookingsMin = 3;
constexpr std::int64_t kDifferencePointsMin = 5;


// The first column of every row as text; an empty list when the query fails.
std::set<std::string> account_list(const CheckContext& context, std::string_view sql) {
  auto rows = context.read([&](storage::Connection& c) -> core::Result<std::set<std::string>> {
    auto query = TRY(c.prepare(sql));
    query.bind(1, context.company_id);
    std::set<std::string> ids;
    while (TRY(query.step())) ids.insert(query.text_at(0));
    return ids;
  });
  return rows ? std::move(*rows) : std::set<std::string>{};
}

// The new booking's VAT as a whole percentage of its revenue, rounded half to even; nullopt when
// it has no revenue (or its sums leave the decimal range).
std::optional<std::int64_t> current_percentage(const storage::Transaction& transaction,
                                               const std::set<std::string>& vat_accounts,
                                               const std::set<std::string>& revenue_accounts) {
  core::DecimalSum vat;
  core::DecimalSum revenue;
  for (const auto& line : transaction.lines) {
    if (line.debit_credit != storage::DebitCredit::Credit) continue;
    if (vat_accounts.contains(line.account_id)) {
      vat.add(line.amount);
    } else if (revenue_accounts.contains(line.account_id)) {
      revenue.add(line.amount);
    }
  }
  auto vat_total = vat.result();
  auto revenue_total = revenue.result();
  if (!vat_total || !revenue_total || revenue_total->is_zero()) return std::nullopt;
  auto share = vat_total->checked_div(*revenue_total);
  if (!share) return std::nullopt;
  auto percentage = share->checked_mul(core::Decimal::from_int(100));
  if (!percentage) return std::nullopt;
  return percentage->round_dp(0, core::RoundingStrategy::HalfEven).to_int64();
}

struct HistorySums {
  double vat = 0;
  double revenue = 0;
};

// Rounds half away from zero and saturates at the ends of the 64-bit range.
std::int64_t saturating_round(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (rounded <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(rounded);
}

}  // namespace

namespace {

// The relation of the first line that names one, when it is not blank: the booking's customer.
std::optional<std::string_view> relation_of(const storage::Transaction& transaction) {
  auto first_related = std::find_if(transaction.lines.begin(), transaction.lines.end(),
                                    [](const storage::TransactionLine& line) { return line.relation_id.has_value(); });
  if (first_related == transaction.lines.end() || first_related->relation_id->empty()) return std::nullopt;
  return std::string_view(*first_related->relation_id);
}

}  // namespace

bool VatRateConsistencyCheck::reads_database(const CheckContext& context) const {
  return relation_of(context.transaction).has_value();
}

std::vector<Warning> VatRateConsistencyCheck::run(const CheckContext& context) const {
  std::vector<Warning> warnings;
  const auto& transaction = context.transaction;
  const auto relation = relation_of(transaction);
  if (!relation) return warnings;
  const std::string_view relation_id = *relation;

  const auto vat_accounts = account_list(context, check_queries::kVatAccounts);
  const auto revenue_accounts = account_list(context, check_queries::kRevenueAccounts);
  const auto current_pct = current_percentage(transaction, vat_accounts, revenue_accounts);
  if (!current_pct) return warnings;

  auto from = transaction.date.checked_add_days(-kWindowDaysBack);
  auto to = transaction.date.checked_add_days(-1);
  if (!from || !to) return warnings;

  auto history_txs = context.read([&](storage::Connection& c) {
    return c.query_int(check_queries::kRelationBookings, context.company_id, *from, *to, relation_id);
  });
  const std::int64_t history_count = history_txs && *history_txs ? **history_txs : 0;
  if (history_count < kHistoryBookingsMin) return warnings;

  auto sums = context.read([&](storage::Connection& c) -> core::Result<std::optional<HistorySums>> {
    auto query = TRY(c.prepare(check_queries::kRelationVatAndRevenue));
    query.bind_all(context.company_id, *from, *to, relation_id);
    if (!TRY(query.step())) return std::optional<HistorySums>{};
    return std::optional<HistorySums>{
        HistorySums{query.optional_real("hist_vat").value_or(0), query.optional_real("hist_revenue").value_or(0)}};
  });
  if (!sums || !*sums || !((*sums)->revenue > 0)) return warnings;

  const auto history_pct = saturating_round((*sums)->vat / (*sums)->revenue * 100.0);
  // Both ends may sit at the limits of the range; the difference is taken in a wider type.
  const __int128 difference = static_cast<__int128>(*current_pct) - history_pct;
  if ((difference < 0 ? -difference : difference) < kDifferencePointsMin) return warnings;

  warnings.push_back(Warning{std::string(kName), Severity::Warning, "check.vat_rate_consistency.diff",
                             core::Json::object({{"relation_id", relation_id},
                                                 {"current_pct", *current_pct},
                                                 {"history_pct", history_pct},
                                                 {"history_txs", history_count}})});
  return warnings;
}

}  // namespace domain

// For each line, the amounts booked over the past year on the same account, for the same relation
// and on the same side: a new amount of ten times the usual one or more, or a tenth or less, is
// the typical result of a misplaced decimal point. The warning suggests the amount shifted by one
// place.
#include "domain/booking_checks.hpp"
#include "domain/check_queries.hpp"

namespace domain {

namespace {

constexpr std::int64_t kWindowDaysBack = 365;
constexpr std::size_t kSamplesMin = 5;


// The stored amounts of the line's account, relation and side in the window, as texts; nullopt
// when the query fails.
std::optional<std::vector<std::string>> history_amounts(const CheckContext& context, const storage::TransactionLine& line,
                                                        const core::Date& from, const core::Date& to) {
  auto rows = context.read([&](storage::Connection& c) -> core::Result<std::vector<std::string>> {
    auto query = TRY(c.prepare(check_queries::kOutlierHistory));
    query.bind_all(context.company_id, from, to, line.account_id, *line.relation_id,
                   storage::to_string(line.debit_credit));
    std::vector<std::string> amounts;
    while (TRY(query.step())) amounts.push_back(query.text_at(0));
    return amounts;
  });
  if (!rows) return std::nullopt;
  return std::move(*rows);
}

enum class Finding { TooHigh, TooLow };

struct Outlier {
  Finding finding;
  core::Decimal median;
  std::size_t samples;
  core::Decimal suggested;
};

// Nullopt when the history is too thin or the amount is usual. Arithmetic that leaves the
// decimal range also yields nothing: a check never fails the booking.
std::optional<Outlier> judge(const core::Decimal& amount, const std::vector<std::string>& stored) {
  if (stored.size() < kSamplesMin) return std::nullopt;
  std::vector<core::Decimal> amounts;
  amounts.reserve(stored.size());
  for (const auto& text : stored) {
    auto value = core::Decimal::parse(text);
    if (value && !value->is_zero()) amounts.push_back(*value);
  }
  if (amounts.size() < kSamplesMin) return std::nullopt;
  std::sort(amounts.begin(), amounts.end());
  // The upper of the two middle values for an even count: always an amount that was booked.
  const auto median = amounts[amounts.size() / 2];

  const auto ten = core::Decimal::from_int(10);
  auto ten_medians = median.checked_mul(ten);
  auto ten_amounts = amount.checked_mul(ten);
  std::optional<core::Decimal> suggested;
  Finding finding;
  if (ten_medians && amount >= *ten_medians) {
    finding = Finding::TooHigh;
    suggested = amount.checked_div(ten);
  } else if (ten_amounts && *ten_amounts <= median) {
    finding = Finding::TooLow;
    suggested = ten_amounts;
  } else {
    return std::nullopt;
  }
  if (!suggested) return std::nullopt;
  return Outlier{finding, median, amounts.size(), suggested->round_dp(2, core::RoundingStrategy::HalfEven)};
}

}  // namespace

namespace {

// Lines whose history the check compares with: a relation named and an amount that is not zero.
bool compared(const storage::TransactionLine& line) {
  return line.relation_id && !line.relation_id->empty() && !line.amount.is_zero();
}

}  // namespace

bool OutlierAmountCheck::reads_database(const CheckContext& context) const {
  return std::any_of(context.transaction.lines.begin(), context.transaction.lines.end(), compared);
}

std::vector<Warning> OutlierAmountCheck::run(const CheckContext& context) const {
  std::vector<Warning> warnings;
  const auto& date = context.transaction.date;
  auto from = date.checked_add_days(-kWindowDaysBack);
  auto to = date.checked_add_days(-1);
  if (!from || !to) return warnings;
  for (const auto& line : context.transaction.lines) {
    if (!compared(line)) continue;
    auto stored = history_amounts(context, line, *from, *to);
    if (!stored) continue;
    auto outlier = judge(line.amount, *stored);
    if (!outlier) continue;
    warnings.push_back(Warning{
        std::string(kName), Severity::Warning,
        outlier->finding == Finding::TooHigh ? "check.outlier_amount.too_high" : "check.outlier_amount.too_low",
        core::Json::object({{"account_id", line.account_id},
                            {"relation_id", *line.relation_id},
                            {"amount", line.amount.to_string()},
                            {"median", outlier->median.to_string()},
                            {"samples", static_cast<std::int64_t>(outlier->samples)},
                            {"suggested_amount", outlier->suggested.to_string()}})});
  }
  return warnings;
}

}  // namespace domain

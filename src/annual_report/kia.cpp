// The small-scale investment deduction (KIA): the assets bought in a year that count as
// investments, their total, the deduction by that year's brackets, and the recent assets that
// left in the year (their deduction may have to be paid back).
#include <fmt/format.h>

#include <array>

#include "annual_report/figures_common.hpp"
#include "annual_report/figures_handlers.hpp"
#include "annual_report/frame.hpp"
#include "decode/query.hpp"
#include "decode/query_records.hpp"
#include "http/company.hpp"
#include "http/admit.hpp"

namespace annual_report {

using core::Decimal;
using core::Json;
using core::Result;

namespace {

// One year's brackets as the tax authority publishes them. Only years in this table have a
// deduction; adding a year is adding a row.
struct KiaBrackets {
  std::int32_t year;
  std::int64_t lower_limit;      // up to and including: no deduction
  std::int64_t percentage_top;   // up to and including: a percentage of the investment
  std::string_view percentage;   // as an exact decimal factor
  std::int64_t fixed_top;        // up to and including: the fixed amount
  std::int64_t fixed_amount;
  std::int64_t phase_out_top;    // up to and including: the fixed amount less a percentage
  std::string_view phase_out;    // factor of the part above fixed_top
  std::string_view source;
  std::array<std::string_view, 5> texts;
};

constexpr std::array<KiaBrackets, 1> kKiaTables = {{
    {2026, 2900, 71683, "0.28", 132746, 20072, 398236, "0.0756",
     "Belastingdienst \u2014 Kleinschaligheidsinvesteringsaftrek 2026 (overgenomen 2026-05-22)",
     {"geen aftrek (investering t/m \u20ac2.900)", "28% van het investeringsbedrag", "vast bedrag \u20ac20.072",
      "\u20ac20.072 minus 7,56% van het deel boven \u20ac132.746",
      "geen aftrek (investering boven \u20ac398.236)"}},
}};

constexpr std::int64_t kMinInvestmentPerAsset = 450;

Result<std::optional<Json>> kia_deduction(std::int32_t year, const Decimal& total) {
  const KiaBrackets* table = nullptr;
  for (const auto& candidate : kKiaTables) {
    if (candidate.year == year) table = &candidate;
  }
  if (table == nullptr) return std::optional<Json>{};
  const auto whole = [](std::int64_t value) { return Decimal::from_int(value); };
  Decimal amount;
  std::string_view text;
  if (total <= whole(table->lower_limit)) {
    text = table->texts[0];
  } else if (total <= whole(table->percentage_top)) {
    amount = TRY(total.mul(*Decimal::parse_plain(table->percentage))).round_dp(0);
    text = table->texts[1];
  } else if (total <= whole(table->fixed_top)) {
    amount = whole(table->fixed_amount);
    text = table->texts[2];
  } else if (total <= whole(table->phase_out_top)) {
    const Decimal part = TRY(TRY(total.sub(whole(table->fixed_top))).mul(*Decimal::parse_plain(table->phase_out))).round_dp(0);
    amount = TRY(whole(table->fixed_amount).sub(part));
    if (amount.is_negative()) amount = Decimal{};
    text = table->texts[3];
  } else {
    text = table->texts[4];
  }
  return std::optional<Json>{Json::object({{"rates_year", table->year},
                                           {"total_investment", total.to_string()},
                                           {"kia_amount", amount.to_string()},
                                           {"rate_description", text},
                                           {"source", table->source}})};
}

}  // namespace

HandlerResult get_annual_report_kia(const http::AppState& state, http::Request& request) {
  auto query = decode::decode_query<decode::RequiredYearQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  TRY(check_year(query->year));
  const std::string company = http::target_company(request);
  const std::int32_t year = query->year;

  Json qualifying = Json::array();
  Json candidates = Json::array();
  core::DecimalSum total_sum;
  std::int64_t qualifying_count = 0;
  TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<void> {
    auto rows = TRY(c.prepare(
        "SELECT id, description, purchase_date, purchase_price, disposed_date FROM fixed_assets "
        "WHERE company_id = ?1 ORDER BY purchase_date, description"));
    rows.bind(1, company);
    const Decimal minimum = Decimal::from_int(kMinInvestmentPerAsset);
    while (TRY(rows.step())) {
      const core::Date purchase = TRY(parse_date_field(rows.text_at(2)));
      const Decimal price = decimal_or_zero(rows.text_at(3));
      std::optional<core::Date> disposal;
      if (!rows.is_null_at(4) && !rows.text_at(4).empty()) disposal = TRY(parse_date_field(rows.text_at(4)));
      if (purchase.year() == year && price > minimum) {
        total_sum.add(price);
        ++qualifying_count;
        qualifying.push(Json::object({{"id", rows.text_at(0)},
                                      {"description", rows.text_at(1)},
                                      {"purchase_date", rows.text_at(2)},
                                      {"purchase_price", price.to_string()}}));
      }
      if (disposal && disposal->year() == year && disposal->year() - purchase.year() < 5) {
        candidates.push(Json::object({{"id", rows.text_at(0)},
                                      {"description", rows.text_at(1)},
                                      {"purchase_date", rows.text_at(2)},
                                      {"purchase_price", price.to_string()},
                                      {"disposed_date", disposal->to_string()}}));
      }
    }
    return {};
  }));
  const Decimal total = TRY(total_sum.result());
  const auto kia = TRY(kia_deduction(year, total));
  return http::Response::json(Json::object({{"year", year},
                                            {"company_id", company},
                                            {"total_investment", total.to_string()},
                                            {"qualifying_count", qualifying_count},
                                            {"qualifying_assets", std::move(qualifying)},
                                            {"kia", kia ? *kia : Json()},
                                            {"kia_available", kia.has_value()},
                                            {"disposal_candidates", std::move(candidates)},
                                            {"min_investment_per_asset", kMinInvestmentPerAsset}}));
}

}  // namespace annual_report

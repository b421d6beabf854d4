// Straight-line depreciation of one asset, and the movement schedule of the fixed assets that the
// annual report prints per category.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "annual_report/figures_common.hpp"

namespace annual_report {

using core::Decimal;
using core::Json;
using core::Result;

Result<DepreciationFigures> compute_depreciation(const Decimal& purchase_price, const Decimal& residual_value,
                                                 const core::Date& purchase_date,
                                                 const std::optional<core::Date>& disposal_date,
                                                 std::string_view depreciation_method,
                                                 std::int64_t depreciation_years, std::int32_t fiscal_year) {
  DepreciationFigures figures;
  figures.book_value_end_of_year = purchase_price;
  const std::int32_t purchase_year = purchase_date.year();
  if (depreciation_method != "linear" || depreciation_years < 1 || fiscal_year < purchase_year) return figures;

  const Decimal depreciable = TRY(purchase_price.sub(residual_value));
  if (!depreciable.is_positive()) {
    figures.fully_depreciated = true;
    return figures;
  }
  const Decimal annual = TRY(depreciable.div(Decimal::from_int(depreciation_years))).round_dp(2);
  const Decimal monthly = TRY(annual.div(Decimal::from_int(12))).round_dp(4);

  const bool disposed_earlier = disposal_date && disposal_date->year() < fiscal_year;
  const std::int32_t last_year = disposed_earlier ? disposal_date->year() : fiscal_year;
  const auto months_of = [&](std::int32_t year) -> std::int64_t {
    const std::int64_t first = year == purchase_year ? purchase_date.month() : 1;
    const std::int64_t last = disposal_date && disposal_date->year() == year ? disposal_date->month() : 12;
    return last < first ? 0 : last - first + 1;
  };

  Decimal accumulated;
  for (std::int32_t year = purchase_year; year <= last_year; ++year) {
    // Once nothing is left to write off (or nothing can be, at a monthly amount of 0) every later
    // year adds 0; the fiscal year's months are still counted below.
    if (accumulated >= depreciable || monthly.is_zero()) break;
    const std::int64_t months = months_of(year);
    if (months == 0) continue;
    Decimal amount = TRY(monthly.mul(Decimal::from_int(months))).round_dp(2);
    const Decimal left = TRY(depreciable.sub(accumulated));
    if (amount > left) amount = left;
    accumulated = TRY(accumulated.add(amount));
    if (year == fiscal_year) {
      figures.depreciation_this_year = amount;
      figures.months_in_year = months;
    }
  }
  if (fiscal_year == last_year && figures.months_in_year == 0) figures.months_in_year = months_of(fiscal_year);

  figures.accumulated_depreciation = accumulated;
  figures.book_value_end_of_year = TRY(purchase_price.sub(accumulated));
  figures.fully_depreciated = accumulated >= depreciable;
  return figures;
}

namespace {

struct CategoryFigures {
  Decimal opening_cost;
  Decimal opening_depreciation;
  Decimal additions;
  Decimal disposals;
  Decimal depreciation_this_year;
  Decimal closing_cost;
  Decimal disposed_depreciation;  // written off by the assets that left in the year (positive)
  std::int64_t years_sum = 0;
  std::int64_t asset_count = 0;
};

std::int64_t depreciation_pct(const CategoryFigures& category) {
  if (category.asset_count < 1) return 0;
  const std::int64_t average_life = category.years_sum / category.asset_count;
  if (average_life < 1 || average_life > 100) return 0;
  return 100 / average_life;
}

}  // namespace

Result<Json> build_fixed_asset_schedule(storage::Connection& c, std::string_view company_id,
                                        std::int32_t fiscal_year) {
  auto rows = TRY(c.prepare(
      "SELECT id, description, category, purchase_date, purchase_price, depreciation_method, depreciation_years, "
      "disposed_date, residual_value FROM fixed_assets WHERE company_id = ?1 "
      "ORDER BY category, purchase_date, description"));
  rows.bind(1, company_id);
  std::map<std::string, CategoryFigures> categories;
  Json assets = Json::array();
  while (TRY(rows.step())) {
    const auto purchase = parse_date_strict(rows.text_at(3));
    if (!purchase) continue;
    const std::optional<std::string> stored_disposal =
        rows.is_null_at(7) ? std::nullopt : std::optional<std::string>(rows.text_at(7));
    const std::optional<core::Date> disposal = stored_disposal ? parse_date_strict(*stored_disposal) : std::nullopt;
    const Decimal price = decimal_or_zero(rows.text_at(4));
    const Decimal residual = decimal_or_zero(rows.text_at(8));
    const std::string method = rows.text_at(5);
    const std::int64_t years = rows.int64_at(6);

    const auto before = TRY(compute_depreciation(price, residual, *purchase, disposal, method, years, fiscal_year - 1));
    const auto figures = TRY(compute_depreciation(price, residual, *purchase, disposal, method, years, fiscal_year));

    const std::optional<std::string> category =
        rows.is_null_at(2) ? std::nullopt : std::optional<std::string>(rows.text_at(2));
    CategoryFigures& sums = categories[category.value_or("Overig")];
    const std::int32_t bought = purchase->year();
    const bool disposed_this_year = disposal && disposal->year() == fiscal_year && bought <= fiscal_year;
    if (bought == fiscal_year) sums.additions = TRY(sums.additions.add(price));
    if (bought < fiscal_year && (!disposal || disposal->year() >= fiscal_year)) {
      sums.opening_cost = TRY(sums.opening_cost.add(price));
      sums.opening_depreciation = TRY(sums.opening_depreciation.sub(before.accumulated_depreciation));
    }
    sums.depreciation_this_year = TRY(sums.depreciation_this_year.sub(figures.depreciation_this_year));
    if (disposed_this_year) {
      sums.disposals = TRY(sums.disposals.add(price));
      // What an asset that left in the year had written off leaves the books with it, so the
      // closing depreciation belongs to the assets still held, as the closing cost does.
      sums.disposed_depreciation = TRY(sums.disposed_depreciation.add(figures.accumulated_depreciation));
    }
    if (bought <= fiscal_year && (!disposal || disposal->year() > fiscal_year)) {
      sums.closing_cost = TRY(sums.closing_cost.add(price));
    }
    sums.years_sum += years;
    sums.asset_count += 1;

    assets.push(Json::object({{"asset_id", rows.text_at(0)},
                              {"description", rows.text_at(1)},
                              {"category", category},
                              {"purchase_date", rows.text_at(3)},
                              {"purchase_price", amount_json(price)},
                              {"residual_value", amount_json(residual)},
                              {"depreciation_method", method},
                              {"depreciation_years", years},
                              {"disposed_date", stored_disposal},
                              {"depreciation_this_year", amount_json(figures.depreciation_this_year)},
                              {"accumulated_depreciation", amount_json(figures.accumulated_depreciation)},
                              {"book_value_end_of_year", amount_json(figures.book_value_end_of_year)},
                              {"fully_depreciated", figures.fully_depreciated}}));
  }
  Json list = Json::array();
  for (const auto& [name, sums] : categories) {
    const Decimal opening_book_value = TRY(sums.opening_cost.add(sums.opening_depreciation));
    const Decimal closing_depreciation =
        TRY(TRY(sums.opening_depreciation.add(sums.depreciation_this_year)).add(sums.disposed_depreciation));
    const Decimal closing_book_value = TRY(sums.closing_cost.add(closing_depreciation));
    list.push(Json::object({{"name", name},
                            {"opening_cost", amount_json(sums.opening_cost)},
                            {"opening_depreciation", amount_json(sums.opening_depreciation)},
                            {"opening_book_value", amount_json(opening_book_value)},
                            {"additions", amount_json(sums.additions)},
                            {"disposals", amount_json(sums.disposals)},
                            {"depreciation_this_year", amount_json(sums.depreciation_this_year)},
                            {"closing_cost", amount_json(sums.closing_cost)},
                            {"closing_depreciation", amount_json(closing_depreciation)},
                            {"closing_book_value", amount_json(closing_book_value)},
                            {"depreciation_pct", std::to_string(depreciation_pct(sums))}}));
  }
  return Json::object({{"categories", std::move(list)}, {"assets", std::move(assets)}});
}

}  // namespace annual_report

/*
 * Works out the VAT on a margin and keeps one stored row of totals per company and month. The
 * monthly recompute sums purchase and sale prices in two queries, passes both sums to the
 * calculation that also serves a single good, and upserts the outcome on the caller's connection,
 * inside whatever transaction is open there. An error in a sum or in the calculation returns
 * before the row is touched.
 */
#include "vat/margin.hpp"

#include "core/date.hpp"
#include "reports/totals.hpp"

namespace vat {

using core::Decimal;
using core::Result;

Result<MarginVat> compute_margin_vat(const Decimal& purchase_price, const Decimal& sale_price) {
  MarginVat result;
  result.margin = TRY(sale_price.sub(purchase_price));
  // A loss or a break-even sale leaves here with the margin filled in and the VAT at its initial
  // value.
  if (!result.margin.is_positive()) return result;
  static const Decimal kDivisor = *Decimal::parse_plain("1.21");
  const Decimal net = TRY(result.margin.div(kDivisor)).round_dp(2);
  result.vat_on_margin = TRY(result.margin.sub(net)).round_dp(2);
  return result;
}

namespace {

// The sum of one price column over the month; unreadable texts count as zero.
Result<Decimal> sum_prices(storage::Connection& c, std::string_view sql, std::string_view company_id,
                           const std::string& from, const std::string& to) {
  auto rows = TRY(c.prepare(sql));
  rows.bind_all(company_id, from, to);
  core::DecimalSum sum;
  while (TRY(rows.step())) sum.add(reports::line_amount(rows.text_at(0)));
  return sum.result();
}

}  // namespace

Result<void> recompute_margin_period_totals(storage::Connection& c, std::string_view company_id, std::int32_t year,
                                            std::uint32_t month, MarginVatPrecision precision) {
  const auto first = core::Date::from_ymd(year, month, 1);
  // An impossible year or month counts as success and writes nothing.
  if (!first || month > 12) return {};
  const std::string from = first->to_string();
  const std::string to = first->last_of_month().to_string();
  const Decimal purchases = TRY(sum_prices(
      c, "SELECT purchase_price FROM margin_goods WHERE company_id = ?1 AND purchase_date >= ?2 AND purchase_date <= ?3",
      company_id, from, to));
  const Decimal sales = TRY(sum_prices(c,
                                       "SELECT sale_price FROM margin_goods WHERE company_id = ?1 AND status = 'sold' "
                                       "AND sale_date >= ?2 AND sale_date <= ?3",
                                       company_id, from, to));
  // The VAT is taken over the month's sums, so a loss on one good lowers the VAT on another.
  MarginVat figures = TRY(compute_margin_vat(purchases, sales));
  if (precision == MarginVatPrecision::Exact && figures.margin.is_positive()) {
    // Multiplying first leaves the division as the only step that can lose digits.
    figures.vat_on_margin = TRY(TRY(figures.margin.mul(Decimal::from_int(21))).div(Decimal::from_int(121)));
  }
  // The upsert makes a rerun overwrite the month's row instead of adding a second one.
  TRY(c.execute("INSERT INTO margin_period_totals (company_id, fiscal_year, period_number, total_purchases, "
                "total_sales, margin, vat_on_margin) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
                "ON CONFLICT(company_id, fiscal_year, period_number) DO UPDATE SET "
                "total_purchases = excluded.total_purchases, total_sales = excluded.total_sales, "
                "margin = excluded.margin, vat_on_margin = excluded.vat_on_margin",
                company_id, year, month, purchases, sales, figures.margin, figures.vat_on_margin));
  return {};
}

}  // namespace vat

#include "vat/rates.hpp"

#include "storage/repositories.hpp"

namespace vat {

namespace {

// Stored rates are decimal text; a text that does not read as a number matches nothing.
bool same_rate(std::string_view stored, const core::Decimal& rate) {
  auto parsed = core::Decimal::parse_plain(stored);
  return parsed && *parsed == rate;
}

}  // namespace

core::Result<std::optional<std::string>> find_vat_account(storage::Connection& c, std::string_view company_id,
                                                          std::string_view date, const core::Decimal& rate_percent,
                                                          VatSide side) {
  // Rates are compared in code, as decimals: a REAL comparison in SQL would let "21.000000001"
  // match 21, and would miss nothing that decimal text spells differently. A company has a
  // handful of codes, so reading them all is cheap. The account column comes from a fixed pair.
  static constexpr std::string_view kToPay = R"(
    SELECT vc.rate, vrp.rate, vc.to_pay_account_id FROM vat_codes vc
    LEFT JOIN vat_rate_periods vrp ON vrp.company_id = vc.company_id AND vrp.vat_code_id = vc.id
         AND date(?2) BETWEEN date(vrp.valid_from) AND COALESCE(date(vrp.valid_to), date('9999-12-31'))
    WHERE vc.company_id = ?1 AND vc.to_pay_account_id IS NOT NULL
    ORDER BY vc.id, vrp.valid_from)";
  static constexpr std::string_view kToClaim = R"(
    SELECT vc.rate, vrp.rate, vc.to_claim_account_id FROM vat_codes vc
    LEFT JOIN vat_rate_periods vrp ON vrp.company_id = vc.company_id AND vrp.vat_code_id = vc.id
         AND date(?2) BETWEEN date(vrp.valid_from) AND COALESCE(date(vrp.valid_to), date('9999-12-31'))
    WHERE vc.company_id = ?1 AND vc.to_claim_account_id IS NOT NULL
    ORDER BY vc.id, vrp.valid_from)";
  auto statement = TRY(c.prepare(side == VatSide::ToPay ? kToPay : kToClaim));
  statement.bind_all(company_id, date);
  // A company holds a few dozen codes at most; the bound only guards against a runaway table.
  constexpr int kRowsMax = 100'000;
  for (int row = 0; row < kRowsMax && TRY(statement.step()); ++row) {
    const bool matches = same_rate(statement.text_at(0), rate_percent) ||
                         (!statement.is_null_at(1) && same_rate(statement.text_at(1), rate_percent));
    if (matches) return std::optional<std::string>(std::string(statement.text_at(2)));
  }
  return std::optional<std::string>();
}

}  // namespace vat

namespace vat {

core::Result<std::optional<EffectiveRate>> effective_rate(storage::Connection& c, std::string_view company_id,
                                                          std::string_view vat_code_id, std::string_view date) {
  // Of two periods that cover the day, the later start wins: a rate change is entered as a new
  // period without closing the old one.
  auto period = TRY(c.prepare(
      "SELECT rate, valid_from, valid_to FROM vat_rate_periods WHERE company_id = ?1 AND vat_code_id = ?2 "
      "AND valid_from <= ?3 AND (valid_to IS NULL OR valid_to >= ?3) ORDER BY valid_from DESC, id DESC LIMIT 1"));
  period.bind_all(company_id, vat_code_id, date);
  if (TRY(period.step())) {
    EffectiveRate found{period.text_at(0), period.text_at(1), std::nullopt, false};
    if (!period.is_null_at(2)) found.valid_to = period.text_at(2);
    return std::optional<EffectiveRate>(std::move(found));
  }
  auto code = TRY(storage::find_vat_code(c, company_id, vat_code_id));
  if (!code) return std::optional<EffectiveRate>();
  return std::optional<EffectiveRate>(EffectiveRate{code->rate.to_string(), "fallback", std::nullopt, true});
}

}  // namespace vat

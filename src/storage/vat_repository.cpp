/*
 * Reads and writes a company's VAT codes in the vat_codes table, on the connection the caller
 * passes in. Both reads build their results through one row converter, and no function here begins
 * or commits a transaction itself.
 */
#include <fmt/format.h>

#include "storage/repositories.hpp"

namespace storage {

namespace {

using core::DomainError;
using core::Result;

Result<VatCode> vat_code_from_row(const Statement& row) {
  VatCode code;
  auto rate_text = TRY(row.text("rate"));
  auto rate = core::Decimal::parse_plain(rate_text);
  // One rate that does not parse fails the whole read: list_vat_codes then returns this error, not
  // a shorter list.
  if (!rate) return core::fail(DomainError::storage(fmt::format("Invalid rate: {}", rate.error())));
  code.rate = *rate;
  code.company_id = TRY(row.text("company_id"));
  code.id = TRY(row.text("id"));
  code.description = TRY(row.text("description"));
  code.to_pay_account_id = row.optional_text("to_pay_account_id");
  code.to_claim_account_id = row.optional_text("to_claim_account_id");
  return code;
}

}  // namespace

Result<std::optional<VatCode>> find_vat_code(Connection& c, std::string_view company_id, std::string_view code) {
  auto query = TRY(c.prepare("SELECT * FROM vat_codes WHERE company_id = ?1 AND id = ?2"));
  query.bind_all(company_id, code);
  // No matching row is a success holding an empty optional, so callers must check both the result
  // and the optional.
  if (!TRY(query.step())) return std::optional<VatCode>{};
  return std::optional<VatCode>{TRY(vat_code_from_row(query))};
}

Result<std::vector<VatCode>> list_vat_codes(Connection& c, std::string_view company_id) {
  auto query = TRY(c.prepare("SELECT * FROM vat_codes WHERE company_id = ?1 ORDER BY id"));
  query.bind_all(company_id);
  std::vector<VatCode> codes;
  while (TRY(query.step())) codes.push_back(TRY(vat_code_from_row(query)));
  return codes;
}

Result<void> insert_vat_code(Connection& c, const VatCode& code) {
  TRY(c.execute("INSERT INTO vat_codes (company_id, id, description, rate, to_pay_account_id, to_claim_account_id) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                code.company_id, code.id, code.description, code.rate, code.to_pay_account_id,
                code.to_claim_account_id));
  return {};
}

Result<void> update_vat_code(Connection& c, const VatCode& code) {
  // Numbered parameters let the arguments keep the insert's order, though ?1 and ?2 come last in
  // this text. They only select the row, so an update cannot rename a code.
  TRY(c.execute("UPDATE vat_codes SET description = ?3, rate = ?4, to_pay_account_id = ?5, to_claim_account_id = ?6 "
                "WHERE company_id = ?1 AND id = ?2",
                code.company_id, code.id, code.description, code.rate, code.to_pay_account_id,
                code.to_claim_account_id));
  return {};
}

Result<void> remove_vat_code(Connection& c, std::string_view company_id, std::string_view code) {
  // SQLite reports no error when a DELETE matches no row.
  TRY(c.execute("DELETE FROM vat_codes WHERE company_id = ?1 AND id = ?2", company_id, code));
  return {};
}

}  // namespace storage

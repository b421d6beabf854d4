/*
 * Checks that the ids a write refers to exist, and turns a missing row into a NotFound error. The
 * record kind selects an entity word and a one-row SELECT; the optional and list overloads both
 * end in the string_view one, so the rule for an empty id is kept in one place. Transactions have
 * their own check because their id is an integer.
 */
#include "storage/named_records.hpp"

namespace storage {

using core::DomainError;
using core::Result;

namespace {

struct Lookup {
  const char* entity;
  // ?1 the company (unused by the installation's records), ?2 the id.
  std::string_view sql;
};

// LedgerAccount leaves the switch and is answered by the last return, so there is a result on
// every path.
Lookup lookup_of(Named kind) {
  switch (kind) {
    case Named::LedgerAccount: break;
    case Named::Relation: return {"Relation", "SELECT 1 FROM relations WHERE company_id = ?1 AND id = ?2"};
    case Named::Journal: return {"Journal", "SELECT 1 FROM journals WHERE company_id = ?1 AND id = ?2"};
    case Named::VatCode: return {"VatCode", "SELECT 1 FROM vat_codes WHERE company_id = ?1 AND id = ?2"};
    // The test on ?1 compares it with nothing: the same two arguments are bound for every kind,
    // yet a user is found whatever company is passed.
    case Named::User: return {"User", "SELECT 1 FROM users WHERE ?1 IS NOT NULL AND id = ?2"};
    case Named::Company: return {"Company", "SELECT 1 FROM companies WHERE ?1 IS NOT NULL AND id = ?2"};
  }
  return {"LedgerAccount", "SELECT 1 FROM ledger_accounts WHERE company_id = ?1 AND id = ?2"};
}

}  // namespace

Result<void> require_named(Connection& connection, Named kind, std::string_view company_id, std::string_view id) {
  if (id.empty()) return {};
  const Lookup lookup = lookup_of(kind);
  // TRY hands a database error straight back, so NotFound is reported only when the query ran and
  // gave no row.
  if (!TRY(connection.query_int(lookup.sql, company_id, id))) {
    return core::fail(DomainError::not_found(lookup.entity, std::string(id)));
  }
  return {};
}

Result<void> require_named(Connection& connection, Named kind, std::string_view company_id,
                           const std::optional<std::string>& id) {
  if (!id) return {};
  return require_named(connection, kind, company_id, std::string_view(*id));
}

Result<void> require_named(Connection& connection, Named kind, std::string_view company_id,
                           const std::vector<std::string>& ids) {
  // Stops at the first id that is missing, so the error names that one; an empty list passes, and
  // so do empty entries in it.
  for (const auto& id : ids) TRY(require_named(connection, kind, company_id, std::string_view(id)));
  return {};
}

Result<void> require_transaction(Connection& connection, std::string_view company_id, std::int64_t id) {
  if (!TRY(connection.query_int("SELECT 1 FROM transactions WHERE company_id = ?1 AND id = ?2", company_id, id))) {
    return core::fail(DomainError::not_found("Transaction", std::to_string(id)));
  }
  return {};
}

Result<void> require_changed(std::int64_t changed_rows, std::string_view entity, std::string_view id) {
  if (changed_rows == 0) return core::fail(DomainError::not_found(std::string(entity), std::string(id)));
  return {};
}

}  // namespace storage

/*
 * Puts validation and existence checks around the repository's writes of a relation. The functions
 * open no transaction of their own, so a check and the write after it belong together only when
 * the caller runs them on one connection inside its transaction.
 */
#include "ledger/relations.hpp"

#include <string>

#include "domain/master_data_services.hpp"
#include "storage/repositories.hpp"

namespace ledger {

using core::DomainError;
using core::Result;

Result<void> create_relation(storage::Connection& connection, const storage::Relation& relation) {
  TRY(domain::validate_relation(relation));
  if (TRY(storage::relation_exists(connection, relation.company_id, relation.id))) {
    return core::fail(DomainError::already_exists("Relation", relation.id));
  }
  return storage::insert_relation(connection, relation);
}

Result<void> replace_relation(storage::Connection& connection, const storage::Relation& relation) {
  TRY(domain::validate_relation(relation));
  // Existence is not checked here; the update route calls require_relation earlier in the same
  // transaction.
  return storage::update_relation(connection, relation);
}

Result<void> require_relation(storage::Connection& connection, std::string_view company_id,
                              std::string_view relation_id) {
  if (!TRY(storage::relation_exists(connection, company_id, relation_id))) {
    return core::fail(DomainError::not_found("Relation", std::string(relation_id)));
  }
  return {};
}

}  // namespace ledger

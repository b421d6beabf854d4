#include "domain/master_data_services.hpp"

#include "core/text.hpp"

namespace domain {

using core::DomainError;
using core::Result;

Result<std::optional<storage::LedgerAccount>> LedgerService::get_account(std::string_view company_id,
                                                                        std::string_view id) const {
  return storage_.find_ledger_account(company_id, id);
}

Result<storage::PaginatedResult<storage::LedgerAccount>> LedgerService::list_accounts(
    std::string_view company_id, const storage::LedgerAccountFilter& filter, const storage::PageRequest& page) const {
  return storage_.list_ledger_accounts(company_id, filter, page);
}

Result<void> validate_ledger_account(const storage::LedgerAccount& account) {
  if (core::is_blank(account.id)) return core::fail(DomainError::validation("Account ID cannot be empty"));
  if (core::is_blank(account.description)) {
    return core::fail(DomainError::validation("Account description cannot be empty"));
  }
  return {};
}

Result<void> LedgerService::create_account(const storage::LedgerAccount& account) const {
  TRY(validate_ledger_account(account));
  return storage_.insert_ledger_account(account);
}

Result<void> LedgerService::update_account(const storage::LedgerAccount& account) const {
  return storage_.update_ledger_account(account);
}

Result<void> LedgerService::delete_account(std::string_view company_id, std::string_view id) const {
  return storage_.remove_ledger_account(company_id, id);
}

Result<void> validate_relation(const storage::Relation& relation) {
  if (core::is_blank(relation.name)) return core::fail(DomainError::validation("Relation name cannot be empty"));
  if (core::is_blank(relation.id)) return core::fail(DomainError::validation("Relation ID cannot be empty"));
  return {};
}

Result<std::optional<storage::Relation>> RelationService::get_relation(std::string_view company_id,
                                                                      std::string_view id) const {
  return storage_.find_relation(company_id, id);
}

Result<storage::PaginatedResult<storage::Relation>> RelationService::list_relations(
    std::string_view company_id, const std::optional<std::string>& search, const storage::PageRequest& page) const {
  return storage_.list_relations(company_id, search, page);
}

Result<void> RelationService::create_relation(const storage::Relation& relation) const {
  TRY(validate_relation(relation));
  if (TRY(storage_.relation_exists(relation.company_id, relation.id))) {
    return core::fail(DomainError::already_exists("Relation", relation.id));
  }
  return storage_.insert_relation(relation);
}

Result<void> RelationService::update_relation(const storage::Relation& relation) const {
  TRY(validate_relation(relation));
  return storage_.update_relation(relation);
}

Result<void> RelationService::delete_relation(std::string_view company_id, std::string_view id) const {
  if (!TRY(storage_.relation_exists(company_id, id))) {
    return core::fail(DomainError::not_found("Relation", std::string(id)));
  }
  return storage_.remove_relation(company_id, id);
}

}  // namespace domain

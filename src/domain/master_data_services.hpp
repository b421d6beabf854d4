// The services in front of the chart of accounts and the relations: they forward to the
// repositories and add the few rules of their own (blank ids and names, a relation that already
// exists or is missing).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "storage/records.hpp"
#include "storage/sqlite_storage.hpp"

namespace domain {

// "Account ID cannot be empty", then "Account description cannot be empty" (blank counts as
// empty); the values themselves are stored as sent.
core::Result<void> validate_ledger_account(const storage::LedgerAccount& account);

class LedgerService {
 public:
  explicit LedgerService(storage::SqliteStorage storage) : storage_(std::move(storage)) {}

  core::Result<std::optional<storage::LedgerAccount>> get_account(std::string_view company_id,
                                                                  std::string_view id) const;
  core::Result<storage::PaginatedResult<storage::LedgerAccount>> list_accounts(
      std::string_view company_id, const storage::LedgerAccountFilter& filter,
      const storage::PageRequest& page) const;
  // "Account ID cannot be empty", then "Account description cannot be empty". A duplicate id is
  // refused by the database (Storage).
  core::Result<void> create_account(const storage::LedgerAccount& account) const;
  // No checks of its own.
  core::Result<void> update_account(const storage::LedgerAccount& account) const;
  // Refused by the repository while lines still use the account.
  core::Result<void> delete_account(std::string_view company_id, std::string_view id) const;

 private:
  storage::SqliteStorage storage_;
};

// "Relation name cannot be empty", then "Relation ID cannot be empty".
core::Result<void> validate_relation(const storage::Relation& relation);

class RelationService {
 public:
  explicit RelationService(storage::SqliteStorage storage) : storage_(std::move(storage)) {}

  core::Result<std::optional<storage::Relation>> get_relation(std::string_view company_id,
                                                              std::string_view id) const;
  core::Result<storage::PaginatedResult<storage::Relation>> list_relations(
      std::string_view company_id, const std::optional<std::string>& search,
      const storage::PageRequest& page) const;
  // AlreadyExists ("Relation", id) when the id is taken.
  core::Result<void> create_relation(const storage::Relation& relation) const;
  core::Result<void> update_relation(const storage::Relation& relation) const;
  // NotFound ("Relation", id) when there is none; refused by the repository while lines use it.
  core::Result<void> delete_relation(std::string_view company_id, std::string_view id) const;

 private:
  storage::SqliteStorage storage_;
};

}  // namespace domain

// Relations on one connection, inside the caller's write transaction: the checks around the
// repository's writes of a relation with its bank accounts.
#pragma once

#include <string_view>

#include "core/result.hpp"
#include "storage/db.hpp"
#include "storage/records.hpp"

namespace ledger {

// Validates (name, then id), refuses an id the company has (AlreadyExists "Relation"), stores
// the relation and its bank accounts.
core::Result<void> create_relation(storage::Connection& connection, const storage::Relation& relation);

// Validates and replaces every stored field and the whole list of bank accounts.
core::Result<void> replace_relation(storage::Connection& connection, const storage::Relation& relation);

// NotFound ("Relation", id) unless the company has the relation.
core::Result<void> require_relation(storage::Connection& connection, std::string_view company_id,
                                    std::string_view relation_id);

}  // namespace ledger

// The records a write names by id beside the one it writes: an account a rule books on, the
// relation a template names, the user a value is led by. A write that names one that does not
// exist answers NotFound (404) naming the id, and stores nothing, so each is asked inside the
// write's own transaction before its first statement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "storage/db.hpp"

namespace storage {

enum class Named {
  LedgerAccount,  // of the company
  Relation,       // of the company
  Journal,        // of the company
  VatCode,        // of the company
  User,           // of the installation: users belong to no company
  Company,        // of the installation
};

// NotFound naming the kind and the id when no such record exists. An absent or empty id names
// nothing and passes: the field is optional, or its emptiness is the caller's own refusal.
core::Result<void> require_named(Connection& connection, Named kind, std::string_view company_id,
                                 std::string_view id);
inline core::Result<void> require_named(Connection& connection, Named kind, std::string_view company_id,
                                        const std::string& id) {
  return require_named(connection, kind, company_id, std::string_view(id));
}
core::Result<void> require_named(Connection& connection, Named kind, std::string_view company_id,
                                 const std::optional<std::string>& id);
core::Result<void> require_named(Connection& connection, Named kind, std::string_view company_id,
                                 const std::vector<std::string>& ids);

// NotFound("Transaction", id) when the company has no booking with that id.
core::Result<void> require_transaction(Connection& connection, std::string_view company_id, std::int64_t id);

// NotFound naming `entity` and `id` when a statement that should have changed one row changed none:
// an update or delete by id whose id names nothing.
core::Result<void> require_changed(std::int64_t changed_rows, std::string_view entity, std::string_view id);

}  // namespace storage

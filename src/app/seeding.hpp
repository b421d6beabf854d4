// The installation's fixed data, written at every start: the two companies, the built-in bank
// CSV profiles, the default settings, the permission catalogue with every company's system
// groups, and the first administrator.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/stop.hpp"
#include "core/result.hpp"
#include "storage/db.hpp"

namespace app {

struct BankProfileSeed {
  std::string_view id;
  std::string_view name;
  std::string_view description;
  std::string_view delimiter;
  bool has_header;
  std::int64_t date_column;
  std::string_view date_format;
  std::int64_t amount_column;
  std::int64_t description_column;
  std::optional<std::int64_t> counterparty_name_column;
  std::optional<std::int64_t> counterparty_iban_column;
  std::optional<std::int64_t> reference_column;
  bool amount_is_signed;
  std::optional<std::int64_t> credit_debit_column;
  std::int64_t skip_lines;
  std::optional<std::int64_t> account_column;
  std::optional<std::int64_t> balance_column;
  bool balance_after_entry;
};

// The ten built-in profiles, in seeding order.
std::span<const BankProfileSeed> builtin_bank_profiles();

// Adds the built-in profiles that are missing and brings every row that is still built-in
// (`is_builtin` 1) to the values below; a row a user saved under a built-in id is no longer
// built-in and keeps its values. Each profile is its own write; the first failure ends the
// seeding and is returned.
core::Result<void> seed_bank_profiles(storage::Pool& pool);

// Companies "default" and "system", then the profiles, the settings and the permissions. Only a
// failing company insert stops the start-up; the other seedings are retried at the next start.
std::expected<void, StartupStop> seed_fixed_data(storage::Pool& pool);

// The first administrator "admin": from ADMIN_PASSWORD when it is set and not empty, else with a
// random password in single-user mode, else none (the setup wizard creates one). Only acts while
// the installation has no user at all. Logs "Database initialized at {}" and the outcome.
std::expected<void, StartupStop> ensure_first_admin(storage::Pool& pool, std::string_view database_url,
                                                    std::optional<std::string> admin_password, bool single_user);

}  // namespace app

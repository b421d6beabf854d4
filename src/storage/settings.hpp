// Per-company settings with fallback to company "default". Nothing is cached: every reader asks
// the database, so a changed value takes effect at the next read.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "storage/db.hpp"

namespace storage {

struct SettingDefault {
  std::string_view key;
  std::string_view value;
  std::string_view description;
};

// The built-in catalogue seeded into company "default", in seeding order.
std::span<const SettingDefault> default_settings();

// The company's value, else company "default"'s, else `fallback`. A database error counts as a
// missing row; the call never fails.
std::string get_setting(Pool& pool, std::string_view company_id, std::string_view key, std::string_view fallback);
std::string get_setting(Connection& connection, std::string_view company_id, std::string_view key,
                        std::string_view fallback);

// Writes (or replaces) one company's value; the description stays as it was.
core::Result<void> set_setting(Pool& pool, std::string_view company_id, std::string_view key,
                               std::string_view value);

// Writes the catalogue into company "default" without touching rows that exist. Stops at the
// first failing statement and returns its error.
core::Result<void> seed_settings(Pool& pool);

// "1", "true", "yes", "on" and "0", "false", "no", "off" (ASCII case ignored, blanks trimmed);
// anything else gives `fallback`.
bool parse_bool_setting(std::string_view value, bool fallback);

// Settings whose values are secrets: never logged, masked by the settings API.
bool is_secret_setting(std::string_view key);

}  // namespace storage

// Per-company settings with fallback to company "default". Nothing is cached here: every reader
// asks the database, so a changed value takes effect at the next read. (The switches a booking
// reads are kept by storage/booking_reads.hpp, which every change of a setting invalidates.)
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "storage/db.hpp"

namespace storage {

// The company's value, else company "default"'s, else `fallback`. A database error counts as a
// missing row; the call never fails. A secret setting stored sealed comes back in the clear; one
// that does not open under the pool's key (a database restored without its key file) reads as
// the empty text, with a WARN naming the key (never the value).
std::string get_setting(Pool& pool, std::string_view company_id, std::string_view key, std::string_view fallback);
// A secret setting read for use: its clear value ("" when unset), or `unreadable` when a value is
// stored sealed and does not open under the pool's key (a database that came without its key
// file) or cannot be read at all; the value is then "". A caller that would do something weaker
// without the secret than with it (write a backup in the clear) refuses on `unreadable` instead
// of taking it for unset.
struct SecretSetting {
  std::string value;
  bool unreadable = false;
};
SecretSetting get_secret_setting(Pool& pool, std::string_view company_id, std::string_view key);

// The connection form returns the stored text as it is (a secret stays sealed): use the pool form
// for secrets.
std::string get_setting(Connection& connection, std::string_view company_id, std::string_view key,
                        std::string_view fallback);

// Writes (or replaces) one company's value, a secret sealed; the description stays as it was.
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

// The text to store for a setting: a non-empty secret is sealed under the pool's key with the key
// name as associated data; anything else is stored as given. Internal when a secret must be
// sealed and the pool has no key.
core::Result<std::string> stored_setting_value(const Pool& pool, std::string_view key, std::string_view value);

// The clear value of a stored text (the inverse of stored_setting_value); "" with a WARN when a
// sealed secret does not open.
std::string readable_setting_value(const Pool& pool, std::string_view key, std::string value);

// Seals every secret setting that is still stored in the clear (databases from before sealing,
// restored images). Run once at start-up after the key is known; a row that fails is logged and
// left as it is.
void seal_clear_secret_settings(Pool& pool);

}  // namespace storage

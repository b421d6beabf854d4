// The integrations master key: 32 random bytes that encrypt the stored secrets of outside
// services. It lives in a key file beside the database (mode 0600), never in the database, so a
// copy of the database or of a backup alone does not give the secrets away.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/seal.hpp"
#include "storage/database_url.hpp"
#include "storage/db.hpp"

namespace app {

using MasterKey = core::SealKey;

// "<database file>.key" beside the database; nullopt for an in-memory database.
std::optional<std::filesystem::path> master_key_file(const storage::DatabaseUrl& url);

// Reads the key file; creates it (32 fresh random bytes, Base64, mode 0600) when it is missing.
// A key that an older installation kept in the settings row "integrations_master_key" of company
// "default" is moved into the file once and the row deleted. The error text is one of
// "base64 decode: {}", "master-key has wrong length {} (expected 32)",
// "master-key disappeared after race" or a file or database error; the start-up stops on it.
// An in-memory database gets a key for the life of the process.
std::expected<MasterKey, std::string> load_or_create_master_key(storage::Pool& pool, const storage::DatabaseUrl& url);

}  // namespace app

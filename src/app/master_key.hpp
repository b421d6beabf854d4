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

// "<database file>.key" beside the database file's canonical path (links to it resolved), so that
// every spelling of the database finds one key; nullopt for an in-memory database.
std::optional<std::filesystem::path> master_key_file(const storage::DatabaseUrl& url);

// Reads the key file; creates it (32 fresh random bytes, Base64, mode 0600) when it is missing.
// A key that an older installation kept in the settings row "integrations_master_key" of company
// "default" is moved into the file once and the row deleted. A key file that lies only beside a
// symbolic link through which the database was reached is copied beside the database file. A
// hard link is a name of its own with a key file of its own: while the database file has other
// names and no key is found for this one, no key is made and the start stops, since a new key
// would leave the secrets sealed under the other name's key unreadable. Nor is a key made for a
// database that holds sealed values (secret settings, second-factor secrets, sign-on client
// secrets, bank-consent tokens, integration credentials) without a key file: the start stops
// with a text that names the missing file, also logged at ERROR. The error text is one of
// "base64 decode: {}", "master-key has wrong length {} (expected 32)",
// "master-key disappeared after race" or a file or database error; the start-up stops on it.
// An in-memory database gets a key for the life of the process.
std::expected<MasterKey, std::string> load_or_create_master_key(storage::Pool& pool, const storage::DatabaseUrl& url);

}  // namespace app

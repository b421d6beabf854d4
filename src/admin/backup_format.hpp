// The encrypted backup format: a 48-byte header ("BKHBAK01", Argon2id memory, time and lane
// costs as big-endian u32, a 16-byte salt, a 12-byte nonce), the AES-256-GCM ciphertext of the
// database image, and the 16-byte tag. The header is the associated data, so every byte of the
// file is covered by the tag. Readers tell it from a plain SQLite file by the magic alone.
//
// Both directions stream between files a piece at a time, so memory stays flat whatever the
// database's size. Decryption writes into a private file that the caller may use only when the
// call succeeded: the tag is checked after the last piece, and on a mismatch the output is
// removed.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain_error.hpp"
#include "storage/backup.hpp"

namespace admin {

inline constexpr std::string_view kBackupMagic = "BKHBAK01";
inline constexpr std::size_t kBackupHeaderBytes = 48;
inline constexpr std::size_t kBackupOverheadBytes = 64;  // header and tag
// What this system writes.
inline constexpr std::uint32_t kBackupMemoryKib = 65536;
inline constexpr std::uint32_t kBackupPasses = 3;
inline constexpr std::uint32_t kBackupLanes = 1;
// The most a file from elsewhere may ask of the reader before any key is derived: a file with
// larger stored costs could take unbounded memory or time.
inline constexpr std::uint32_t kBackupMemoryKibMax = 262144;
inline constexpr std::uint32_t kBackupPassesMax = 10;
inline constexpr std::uint32_t kBackupLanesMax = 8;

struct BackupCryptoError {
  enum class Kind { NotABackup, WrongPassword, KeyDerivation, Crypto, TooShort, Io };
  Kind kind;
  std::string detail;  // KeyDerivation, Crypto, Io
  // "Niet een geldige Quorvane-backup", "Onjuist backup-wachtwoord", "Key derivation mislukt: {}",
  // "Decrypt/encrypt mislukt: {}", "Backup-bestand is te kort om geldig te zijn"; Io: the detail.
  std::string text() const;
};

template <class T>
using BackupResult = std::expected<T, BackupCryptoError>;

using BackupKey = std::array<std::uint8_t, 32>;

// Argon2id v0x13, 32 bytes, no secret or associated data. Costs above the reader's maxima are
// refused here (KeyDerivation) before any memory is taken.
BackupResult<BackupKey> derive_backup_key(std::string_view password, std::span<const std::uint8_t, 16> salt,
                                          std::uint32_t m_cost, std::uint32_t t_cost, std::uint32_t p_cost);

// In memory (small images, the tests' cross-checks).
BackupResult<std::vector<std::uint8_t>> encrypt_backup(std::span<const std::uint8_t> image, std::string_view password);
BackupResult<std::vector<std::uint8_t>> decrypt_backup(std::span<const std::uint8_t> file, std::string_view password);

// File to file. `output` is created new with mode 0600 (an existing file is an error) and removed
// again on any failure. The number of bytes written.
BackupResult<std::uint64_t> encrypt_backup_file(const std::filesystem::path& image, const std::filesystem::path& output,
                                                std::string_view password);
// The same from a database image that `take_image` hands out after the key derivation, so that
// whatever the image holds still is held only while its bytes are encrypted.
BackupResult<std::uint64_t> encrypt_backup_image(const std::function<core::Result<storage::DatabaseImage>()>& take_image,
                                                 const std::filesystem::path& output, std::string_view password);
BackupResult<std::uint64_t> decrypt_backup_file(const std::filesystem::path& file, const std::filesystem::path& output,
                                                std::string_view password);

// True when the file begins with the magic (false when it cannot be read or is shorter).
bool starts_with_backup_magic(const std::filesystem::path& file);

// The API's answer to a failed decryption: Validation "error.backup.wrong_password", or
// "error.backup.decrypt_failed|msg=<text>"; an I/O failure is Storage.
core::DomainError map_backup_decrypt_error(const BackupCryptoError& error);

}  // namespace admin

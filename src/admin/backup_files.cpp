/*
 * Works out where backups live and which existing file a requested name stands for, and adapts the
 * encrypting writer to the storage layer. A name is checked as text first, then joined to the
 * resolved folder, then looked up on disk, so a rejected name never gets as far as the folder
 * lookup. Nothing is kept here between calls: folder and password are asked from the settings each
 * time.
 */
#include "admin/backup_files.hpp"

#include <system_error>

#include "admin/backup_format.hpp"
#include "storage/settings.hpp"

namespace admin {

namespace fs = std::filesystem;

core::Result<fs::path> database_file_path(const storage::Pool& pool) {
  auto file = pool.url().file();
  if (!file) return core::fail(core::DomainError::storage("the database is not a file"));
  return fs::path(*file);
}

fs::path resolve_backup_dir(storage::Pool& pool) {
  const std::string configured = storage::get_setting(pool, "default", "backup_path", "");
  // Unlike database_file_path, a pool without a file is no error here: the folder is then worked
  // out from the fallback path.
  auto file = pool.url().file();
  return storage::backup_folder(file ? fs::path(*file) : fs::path("./data/quorvane.db"), configured);
}

core::Result<fs::path> backup_file_path(storage::Pool& pool, std::string_view name) {
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find("..") != std::string_view::npos || !storage::is_backup_file_name(fs::path(name))) {
    return core::fail(core::DomainError::validation("error.backup.invalid_filename"));
  }
  const fs::path path = resolve_backup_dir(pool) / fs::path(name);
  std::error_code ec;
  // With the error_code overload a failing lookup does not throw; it is answered as not found too.
  if (!fs::is_regular_file(path, ec)) return core::fail(core::DomainError::not_found("Backup", std::string(name)));
  return path;
}

storage::SecretSetting backup_password(storage::Pool& pool) {
  return storage::get_secret_setting(pool, "default", "backup_encryption_password");
}

storage::BackupFileEncryptor backup_file_encryptor() {
  return [](const std::function<core::Result<storage::DatabaseImage>()>& take_image, const fs::path& output,
            std::string_view password) -> std::expected<std::uint64_t, std::string> {
    auto written = encrypt_backup_image(take_image, output, password);
    if (!written) return std::unexpected(written.error().text());
    return *written;
  };
}

}  // namespace admin

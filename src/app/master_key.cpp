#include "app/master_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSettingKey = "integrations_master_key";
constexpr std::uintmax_t kKeyFileBytesMax = 1024;

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

std::expected<MasterKey, std::string> decode_key(std::string_view text) {
  auto bytes = core::base64_decode(core::trim(text));
  if (!bytes) return std::unexpected(std::string("base64 decode: not valid Base64"));
  if (bytes->size() != MasterKey{}.size()) {
    return std::unexpected(fmt::format("master-key has wrong length {} (expected {})", bytes->size(), MasterKey{}.size()));
  }
  MasterKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// Nullopt when there is no file; an error when it exists but cannot be used.
std::expected<std::optional<MasterKey>, std::string> read_key_file(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::optional<MasterKey>{};
    return std::unexpected(fmt::format("{}: {}", path.string(), errno_text(errno)));
  }
  if (!S_ISREG(info.st_mode)) return std::unexpected(fmt::format("{}: not a regular file", path.string()));
  if (static_cast<std::uintmax_t>(info.st_size) > kKeyFileBytesMax) {
    return std::unexpected(fmt::format("{}: too large for a key file", path.string()));
  }
  if ((info.st_mode & 077) != 0) {
    // Only the server's own user may read the key.
    if (::chmod(path.c_str(), 0600) == 0) {
      core::log::warn("Key file {} was readable by other users; its mode is now 0600", path.string());
    }
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("{}: cannot be read", path.string()));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto key = decode_key(text);
  if (!key) return std::unexpected(key.error());
  return std::optional<MasterKey>{*key};
}

// Writes the key to a new file with mode 0600 and links it under its final name only when it is
// complete and on disk; false (no error) when another process created the file first.
std::expected<bool, std::string> create_key_file(const fs::path& path, const MasterKey& key) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  auto random = core::random_bytes(6);
  if (!random) return std::unexpected(random.error().display());
  const fs::path temporary = folder / fmt::format(".{}.tmp-{}", path.filename().string(), core::hex_encode(*random));
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", temporary.string(), errno_text(errno)));
  const std::string text = core::base64_encode(key) + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  const int write_error = errno;
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    ::unlink(temporary.c_str());
    return std::unexpected(fmt::format("{}: {}", temporary.string(), errno_text(write_error)));
  }
  const bool linked = ::link(temporary.c_str(), path.c_str()) == 0;
  const int link_error = errno;
  ::unlink(temporary.c_str());
  if (!linked) {
    if (link_error == EEXIST) return false;
    return std::unexpected(fmt::format("{}: {}", path.string(), errno_text(link_error)));
  }
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

std::expected<std::optional<std::string>, std::string> read_setting_row(storage::Pool& pool) {
  auto value = pool.with_connection([](storage::Connection& c) {
    return c.query_text("SELECT value FROM settings WHERE company_id = 'default' AND key = ?1", kSettingKey);
  });
  if (!value) return std::unexpected(value.error().text());
  return *value;
}

void delete_setting_row(storage::Pool& pool) {
  auto deleted = pool.write([](storage::Connection& c) -> core::Result<void> {
    TRY(c.execute("DELETE FROM settings WHERE key = ?1", kSettingKey));
    return {};
  });
  if (!deleted) core::log::warn("The old master-key settings row could not be removed: {}", deleted.error().text());
}

fs::path key_file_beside(const fs::path& database_file) { return fs::path(database_file.string() + ".key"); }

// A key file beside the name the database was reached through, when that is a link to it: the
// key of an installation that was always started through the link.
std::expected<std::optional<MasterKey>, std::string> read_key_beside_link(const storage::DatabaseUrl& url,
                                                                          const fs::path& key_file) {
  const fs::path beside_link = key_file_beside(*url.file());
  std::error_code ec;
  if (beside_link == key_file || fs::equivalent(beside_link, key_file, ec)) return std::optional<MasterKey>{};
  return read_key_file(beside_link);
}

// A key file belongs to one name of the database. When the file has other names (hard links) and
// none of its key lies beside this one, a new key would leave every secret sealed under the key
// beside another name unreadable, and the two keys would part ways for good.
std::expected<void, std::string> refuse_other_names(const storage::DatabaseUrl& url, const fs::path& key_file) {
  struct stat info {};
  if (::stat(url.file()->c_str(), &info) != 0 || info.st_nlink <= 1) return {};
  return std::unexpected(fmt::format(
      "the database file {} has {} names and its key file is not beside this one ({}); start the server on the "
      "name whose key file lies beside it, or copy that key file to {}",
      url.file()->string(), static_cast<unsigned long long>(info.st_nlink), key_file.string(), key_file.string()));
}

// Whether the database holds anything sealed under a master key: secret settings, second-factor
// secrets, sign-on client secrets, bank-consent tokens or integration credentials.
std::expected<bool, std::string> holds_sealed_values(storage::Pool& pool) {
  const std::string sealed = std::string(core::kSealedMark) + "%";
  auto found = pool.with_connection([&](storage::Connection& c) {
    return c.query_int(
        "SELECT EXISTS (SELECT 1 FROM settings WHERE value LIKE ?1) "
        "OR EXISTS (SELECT 1 FROM users WHERE totp_secret LIKE ?1 OR totp_pending_secret LIKE ?1) "
        "OR EXISTS (SELECT 1 FROM oauth_providers WHERE client_secret LIKE ?1) "
        "OR EXISTS (SELECT 1 FROM psd2_consents WHERE external_consent_id LIKE ?1) "
        "OR EXISTS (SELECT 1 FROM integrations WHERE length(credentials_encrypted) > 0)",
        sealed);
  });
  if (!found) return std::unexpected(found.error().text());
  return found->value_or(0) != 0;
}

// A database whose secrets were sealed under a key that is not beside it (copied alone, its key
// file lost) gets no new key: with one, every sealed secret would read as empty from then on,
// and what depends on them (an encrypted backup) could go on without them. The start stops and
// says what to do; a new key is made only by the administrator's own hand.
std::expected<void, std::string> refuse_lost_key(storage::Pool& pool, const fs::path& key_file) {
  auto sealed = holds_sealed_values(pool);
  if (!sealed) return std::unexpected(sealed.error());
  if (!*sealed) return {};
  std::string message = fmt::format(
      "the database holds values sealed with the key in {0}, which is missing; put that key file back beside the "
      "database (a copied database needs the key file that lay beside the original). Only if that key is lost for "
      "good, write a new one there (32 random bytes in Base64: head -c 32 /dev/urandom | base64 > {0}); the values "
      "sealed with the lost key then read as empty and must be entered again",
      key_file.string());
  // Also in the log: the successor of a restart has no terminal to say it on.
  core::log::error("Not starting: {}", message);
  return std::unexpected(std::move(message));
}

}  // namespace

std::optional<fs::path> master_key_file(const storage::DatabaseUrl& url) {
  auto file = url.file();
  if (!file) return std::nullopt;
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(*file, ec);
  if (ec || canonical.empty()) canonical = *file;
  return key_file_beside(canonical);
}

std::expected<MasterKey, std::string> load_or_create_master_key(storage::Pool& pool, const storage::DatabaseUrl& url) {
  auto row = read_setting_row(pool);
  if (!row) return std::unexpected(row.error());
  std::optional<MasterKey> from_row;
  if (*row) {
    auto decoded = decode_key(**row);
    if (!decoded) return std::unexpected(decoded.error());
    from_row = *decoded;
  }

  const auto path = master_key_file(url);
  if (!path) {
    if (from_row) return *from_row;
    MasterKey key{};
    if (auto filled = core::fill_random(key); !filled) return std::unexpected(filled.error().display());
    return key;
  }

  auto existing = read_key_file(*path);
  if (!existing) return std::unexpected(existing.error());
  bool beside_link = false;
  if (!*existing) {
    existing = read_key_beside_link(url, *path);
    if (!existing) return std::unexpected(existing.error());
    beside_link = existing->has_value();
  }
  if (*existing && !beside_link) {
    if (from_row) {
      // The database's secrets were sealed with the row's key; a different file would make them
      // unreadable, so the administrator must decide which one belongs to this database.
      if (!core::constant_time_equals(std::span<const std::uint8_t>(*from_row), std::span<const std::uint8_t>(**existing))) {
        return std::unexpected(fmt::format(
            "the database holds a master key that differs from the key file {}; move one of them aside",
            path->string()));
      }
      delete_setting_row(pool);
    }
    return **existing;
  }

  MasterKey key{};
  if (beside_link) {
    if (from_row &&
        !core::constant_time_equals(std::span<const std::uint8_t>(*from_row), std::span<const std::uint8_t>(**existing))) {
      return std::unexpected(fmt::format(
          "the database holds a master key that differs from the key file {}; move one of them aside",
          key_file_beside(*url.file()).string()));
    }
    key = **existing;
  } else if (from_row) {
    key = *from_row;
  } else {
    if (auto refused = refuse_other_names(url, *path); !refused) return std::unexpected(refused.error());
    if (auto refused = refuse_lost_key(pool, *path); !refused) return std::unexpected(refused.error());
    if (auto filled = core::fill_random(key); !filled) return std::unexpected(filled.error().display());
  }
  auto created = create_key_file(*path, key);
  if (!created) return std::unexpected(created.error());
  if (!*created) {
    // Another process on the same database created the file first: use its key.
    auto raced = read_key_file(*path);
    if (!raced) return std::unexpected(raced.error());
    if (!*raced) return std::unexpected(std::string("master-key disappeared after race"));
    key = **raced;
  }
  if (beside_link) {
    // The file beside the link is left where it is; it holds the same key.
    core::log::info("Integrations master key copied from {} to {}, beside the database file itself",
                    key_file_beside(*url.file()).string(), path->string());
  }
  if (from_row) {
    core::log::info("Integrations master key moved from the database to {}", path->string());
    delete_setting_row(pool);
  }
  return key;
}

}  // namespace app

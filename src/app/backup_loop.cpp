/*
 * Runs one round of the scheduled backup and tells the caller how long to wait for the next. The
 * settings are read from the database in each round, so a change takes effect without a restart.
 * Every path returns the same wait; a failure is reported through the log, the statistics or a
 * mail, not through the return value. Statistics are recorded before any mail is sent, so a mail
 * problem cannot affect them.
 */
#include "app/backup_loop.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "mail/send_email.hpp"
#include "storage/settings.hpp"

namespace app {

namespace {

constexpr std::uint64_t kIntervalHoursFallback = 24;
// Equals 87840 hours. The limit keeps the multiplication in run_backup_cycle small: with an hour
// of 3600000 ms the longest wait is 316224000000 ms, well within 64 bits.
constexpr std::uint64_t kIntervalHoursMax = 24 * 366 * 10;
constexpr std::uint64_t kKeepCountFallback = 7;

std::string setting(storage::Pool& pool, std::string_view key, std::string_view fallback) {
  return storage::get_setting(pool, "default", key, fallback);
}

// The failure mail to notification_email, when one is set.
void notify_failure(storage::Pool& pool, std::string_view reason) {
  const std::string to = setting(pool, "notification_email", "");
  if (to.empty()) return;
  auto sent = mail::send_email(pool, to, "Quorvane - Backup mislukt",
                               fmt::format("De automatische backup is mislukt: {}\n\nControleer de backup instellingen.",
                                           reason));
  if (!sent) core::log::warn("Failed to send backup failure email: {}", sent.error().text());
}

}  // namespace

// Text that is no number gives 24, "0" is raised to 1, and "100000" is lowered to 87840.
std::uint64_t backup_interval_hours(std::string_view text) {
  const auto hours = storage::parse_backup_number(text).value_or(kIntervalHoursFallback);
  return std::clamp<std::uint64_t>(hours, 1, kIntervalHoursMax);
}

std::chrono::milliseconds run_backup_cycle(storage::Pool& pool, const std::filesystem::path& database_file,
                                           const core::Clock& clock, std::chrono::milliseconds hour,
                                           const storage::BackupEncryptor& encryptor,
                                           const storage::BackupFileEncryptor& file_encryptor) {
  // Just the exact text "true" turns backups on; "1" or "True" leaves them off.
  const bool enabled = setting(pool, "backup_enabled", "false") == "true";
  // Worked out before the checks because a disabled round needs it too. Switching backups on is
  // therefore noticed when the current wait is over.
  const auto wait = hour * static_cast<std::int64_t>(backup_interval_hours(setting(pool, "backup_interval_hours", "24")));
  if (!enabled) return wait;
  if (database_file.empty()) {
    core::log::debug("backup_loop: an in-memory database is not backed up");
    return wait;
  }

  storage::BackupOptions options;
  options.folder = storage::backup_folder(database_file, setting(pool, "backup_path", ""));
  options.keep_count = storage::parse_backup_number(setting(pool, "backup_keep_count", "7")).value_or(kKeepCountFallback);
  auto password = storage::get_secret_setting(pool, "default", "backup_encryption_password");
  if (password.unreadable) {
    // Encrypted backups were asked for and the password cannot be read: a backup in the clear
    // would be worse than none, so none is written and the failure is said as one.
    constexpr std::string_view kRefused =
        "the backup encryption password is set but cannot be read (it is sealed under another key file); no backup "
        "was written. Put that key file back, or set the password again.";
    core::log::error("Scheduled backup refused: {}", kRefused);
    // Recorded as an encrypted backup that failed, with zero bytes and zero duration, so the
    // refusal shows in the statistics as well as in the mail.
    storage::record_backup_stats(pool, 0, 0, true, false, clock.now());
    notify_failure(pool, fmt::format("Backup refused: {}", kRefused));
    return wait;
  }
  // An empty password leaves options.password unset, which means a backup without encryption; the
  // statistics below take their encrypted flag from the same field.
  if (!password.value.empty()) options.password = std::move(password.value);
  options.encryptor = encryptor;
  options.file_encryptor = file_encryptor;
  options.at = clock.now();

  // The duration is measured with the steady clock, which a correction of the system time cannot
  // disturb. The injected clock supplies the timestamps only.
  const auto started = std::chrono::steady_clock::now();
  auto written = storage::write_backup(pool, options);
  const auto duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  storage::record_backup_stats(pool, written ? written->size_bytes : 0, static_cast<std::uint64_t>(duration_ms.count()),
                               options.password.has_value(), written.has_value(), clock.now());

  if (written) {
    // Success is mailed only on request, whereas a failure is mailed whenever an address is set.
    if (setting(pool, "backup_notify_success", "false") != "true") return wait;
    const std::string to = setting(pool, "notification_email", "");
    if (to.empty()) return wait;
    auto sent = mail::send_email(pool, to, "Quorvane - Backup geslaagd",
                                 fmt::format("Backup aangemaakt: {} ({} bytes)", written->file_name, written->size_bytes));
    // A mail that cannot be sent is just logged; the backup itself still counts as successful.
    if (!sent) core::log::warn("Failed to send backup success email: {}", sent.error().text());
    return wait;
  }
  notify_failure(pool, written.error().text());
  return wait;
}

}  // namespace app

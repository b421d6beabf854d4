/*
 * Keeps the settings of each company as text rows in the settings table, with the rows of company
 * 'default' shared by the rest. Writing goes from set_setting through stored_setting_value, which
 * seals secret keys under the pool's master key; reading through a Pool goes the other way and
 * opens them. The get_setting that takes a Connection does neither step and hands back the stored
 * text. seed_settings fills in the default rows, and seal_clear_secret_settings turns secrets
 * still stored in the clear into sealed ones.
 */
#include "storage/settings.hpp"

#include <array>
#include <optional>


#include "core/log.hpp"
#include "core/seal.hpp"
#include "core/text.hpp"

namespace storage {

namespace {

// One row of the table below. The views point at string literals, which live as long as the
// program, so nothing is copied or owned.
struct SettingDefault {
  std::string_view key;
  std::string_view value;
  std::string_view description;
};

// The configuration vocabulary of the installation. Descriptions are shown beside each setting;
// existing rows are never overwritten, so a changed default only reaches new databases.
constexpr std::array<SettingDefault, 82> kDefaults{{
    {"debtor_account_pattern", "130%",
     "Account pattern for debtors (LIKE)"},
    {"creditor_account_pattern", "160%",
     "Account pattern for creditors (LIKE)"},
    {"result_account", "99998",
     "Result account for current fiscal year"},
    {"capital_account", "99997",
     "Equity account (result of previous fiscal years)"},
    {"memo_journal", "MEMO",
     "Journal for memorial entries"},
    {"opening_journal", "BEGIN",
     "Journal for opening balance"},
    {"session_duration_hours", "24",
     "Session duration in hours"},
    {"default_currency", "EUR",
     "Default currency"},
    {"default_country", "NL",
     "Default country"},
    {"legal_form", "vof",
     "Legal form: eenmanszaak, vof, maatschap, cv, bv, nv, stichting, vereniging, cooperatie, overig"},
    {"revenue_account_prefix", "8",
     "Prefix for revenue accounts (dashboard)"},
    {"bank_account_prefix", "11",
     "Prefix for bank accounts"},
    {"default_debit_account", "47990",
     "Default debit account for unmatched bank entries"},
    {"default_credit_account", "80002",
     "Default credit account for unmatched bank entries"},
    {"document_storage", "database",
     "Document storage mode: database or filesystem"},
    {"document_storage_path", "./data/documents/",
     "Path for filesystem document storage"},
    {"backup_enabled", "false",
     "Enable automatic scheduled backups"},
    {"backup_interval_hours", "24",
     "Hours between automatic backups"},
    {"backup_path", "",
     "Backup directory (empty = auto-detect from database path)"},
    {"backup_keep_count", "7",
     "Number of backup files to keep"},
    {"update_check_enabled", "true",
     "Check for new releases on startup"},
    {"update_check_url", "https://quorvane.nl/downloads/quorvane/release.json",
     "URL to the release manifest JSON"},
    {"base_currency", "EUR",
     "Reporting currency for balance sheet / P&L totals"},
    {"default_locale", "nl-NL",
     "Fallback BCP-47 locale when the user has no preference"},
    {"country_code", "NL",
     "ISO 3166-1 alpha-2 country of this company — drives tax module, chart-of-accounts preset, audit-export format, legal-form list"},
    {"backup_encryption_password", "",
     "Optional password. When set, scheduled + manual backups on disk AND downloads are encrypted with AES-256-GCM using Argon2-derived keys; files end in .db.enc. Empty = backups remain plain .db."},
    {"smtp_host", "",
     "SMTP server hostname (empty = email disabled)"},
    {"smtp_port", "587",
     "SMTP port (587 for TLS, 465 for SSL)"},
    {"smtp_username", "",
     "SMTP username"},
    {"smtp_password", "",
     "SMTP password"},
    {"smtp_from", "quorvane@localhost.invalid",
     "From email address"},
    {"smtp_tls", "starttls",
     "TLS mode: starttls, ssl, or none"},
    {"notification_email", "",
     "Admin email for notifications"},
    {"backup_notify_success", "false",
     "Send email after successful backup"},
    {"accountant_email", "",
     "Email address of the accountant — receives monthly P&L summaries"},
    {"email_on_period_close", "false",
     "When true, automatically email the month's P&L summary to accountant on period close"},
    {"approval.notify.email", "true",
     "Stuur e-mail naar alle leden van de required-group bij een nieuwe pending approval"},
    {"approval.notify.in_app", "true",
     "Toon teller-badge in de sidebar bij openstaande approvals voor de huidige user"},
    {"community_url", "",
     "URL naar de community (forum, Discord-invite, GitHub Discussions). Leeg = link verborgen."},
    {"community_label", "",
     "Label voor de community-link. Leeg = standaard 'Vraag de community'."},
    {"fx_gain_account", "80090",
     "Ledger account booked when foreign-currency revaluation yields a gain (positive delta)"},
    {"fx_loss_account", "40090",
     "Ledger account booked when foreign-currency revaluation yields a loss (negative delta)"},
    {"fx_journal_id", "MEMO",
     "Journal used for revaluation postings — defaults to a memoriaal journal"},
    {"ocr_enabled", "false",
     "Enable receipt-OCR via a locally-installed Tesseract binary"},
    {"ocr_binary_path", "",
     "Absolute path to the tesseract executable. Leave empty to look it up on PATH."},
    {"ocr_languages", "nld+eng",
     "Tesseract language packs to load (e.g. 'nld+eng' for Dutch + English)"},
    {"ocr_engine", "auto",
     "Which OCR engine to use: 'auto' (glyfo → tesseract fallback), 'glyfo' (only glyfo HTTP), or 'tesseract' (legacy local binary)"},
    {"glyfo_service_url", "http://127.0.0.1:8081",
     "Base URL of the glyfo HTTP service (default: locally-installed glyfo)"},
    {"icp_goods_accounts", "80003",
     "Comma-separated ledger accounts for intracommunautaire leveringen van goederen. Used to build the ICP-opgave."},
    {"icp_services_accounts", "",
     "Comma-separated ledger accounts for intracommunautaire diensten. Empty = no services reported separately."},
    {"budget_alert_enabled", "false",
     "Send an email when any account goes over its YTD budget by the threshold below"},
    {"budget_alert_threshold_pct", "100",
     "Percentage of YTD budget that triggers an alert (100 = overschrijden; 110 = meer dan 10% over)"},
    {"fiscal_year_start_month", "1",
     "Start month of fiscal year (1=January, 4=April, etc.)"},
    {"margin_scheme_enabled", "false",
     "Enable margin scheme (margeregeling)"},
    {"margin_scheme_method", "per_article",
     "Margin calculation method: per_article or globalization"},
    {"margin_purchase_account", "30100",
     "Ledger account for margin goods purchases"},
    {"margin_sales_account", "80000",
     "Ledger account for margin goods sales"},
    {"margin_stock_account", "30000",
     "Ledger account for margin goods inventory"},
    {"margin_vat_account", "15030",
     "Ledger account for margin VAT"},
    {"checks_enabled", "true",
     "Master toggle for the proactive-warnings rules engine"},
    {"checks_duplicate_invoice_enabled", "true",
     "Warn when (relation_id, invoice_ref) appears on another booking within 1 year"},
    {"checks_private_account_enabled", "true",
     "Warn when description suggests a personal expense (privé, supermarket names, etc.)"},
    {"checks_vat_rate_consistency_enabled", "true",
     "Warn when the booking's VAT rate differs from the historical rate for this relation"},
    {"checks_outlier_amount_enabled", "true",
     "Warn when the amount on (account, relation) is ≥10× or ≤1/10 the historical median"},
    {"company_mode", "mkb",
     "Company mode: zzp (sole proprietor — simple), mkb (SME — full), accountant (advanced)"},
    {"ui_complexity", "standaard",
     "UI complexity: 'eenvoudig' (term-free, 4 big buttons), 'standaard' (current), 'advanced' (power features)"},
    {"account_suggestions_enabled", "true",
     "When true the OCR/booking flow shows learned account+VAT suggestions; turn off to disable globally"},
    {"browser_path", "",
     "Optional absolute path to the browser executable used by start.vbs. Empty = Windows default browser. Restart the launcher after changing."},
    {"kvk_api_key", "",
     "API key voor het KvK Handelsregister. Registreer gratis op developers.kvk.nl. Leeg = de 'Ophalen via KvK'-knop op relaties.html is uitgeschakeld."},
    {"kvk_api_url", "https://api.kvk.nl/api/v1/zoeken",
     "Base URL van de KvK Handelsregister-API. Wijzigen alleen voor testomgeving (https://api.kvk.nl/test/api/v1/zoeken)."},
    {"mailbox_enabled", "false",
     "Enable IMAP polling for incoming receipt e-mails"},
    {"mailbox_imap_host", "",
     "IMAP server hostname (e.g. imap.gmail.com)"},
    {"mailbox_imap_port", "993",
     "IMAP server port (993 for IMAPS)"},
    {"mailbox_imap_username", "",
     "IMAP username — usually the e-mail address"},
    {"mailbox_imap_password", "",
     "IMAP password or app-specific password"},
    {"mailbox_imap_folder", "INBOX",
     "IMAP folder to poll (default INBOX)"},
    {"mailbox_poll_interval_minutes", "15",
     "Minutes between automatic polls (manual poll-now is always available)"},
    {"auto_lock_enabled", "false",
     "Automatically log out the browser session after a period of inactivity (mouse + keyboard idle). Server-side sessions still expire on their own schedule — this just speeds things up on shared machines."},
    {"auto_lock_minutes", "30",
     "Minutes of inactivity before the browser session is auto-locked. Min 5, max 240."},
    {"easy_vat_url", "https://www.belastingdienst.nl/wps/wcm/connect/nl/ondernemers/content/inloggen-voor-ondernemers",
     "URL voor de 'Open Belastingdienst'-knop in /eenvoudig-btw.html. Default = de inlog-pagina voor ondernemers (DigiD/eHerkenning-keuze, leidt naar Mijn Belastingdienst Zakelijk waar de BTW-aangifte wordt ingediend)."},
    {"company_size", "klein",
     "Ondernemingsgrootte voor de jaarrekening: 'klein' (default), 'middelgroot' of 'groot'. Bij middelgroot/groot worden extra paragrafen zoals de continuïteitsverklaring (verplicht volgens Titel 9 BW2) automatisch in de jaarrekening opgenomen."},
    {"ui_density", "comfortable",
     "UI-dichtheid: 'comfortable' (default, touch-vriendelijke padding) of 'compact' (desktop-modus met denser tabellen, kleinere fonts en op brede schermen 3-koloms form-rows)."},
}};

// The clear value of a stored text; nullopt, with a WARN naming the key (never the value), when
// it is sealed and does not open under the pool's key.
std::optional<std::string> opened_setting_value(const Pool& pool, std::string_view key, std::string value) {
  // Text without a seal passes through as it is. That covers ordinary settings and also secrets
  // stored in the clear that seal_clear_secret_settings has not yet reached.
  if (!core::is_sealed(value)) return value;
  if (pool.seal_key()) {
    // The setting's key goes into the opening just as it went into the sealing in
    // stored_setting_value; both calls have to name the same one.
    auto opened = core::open_sealed(*pool.seal_key(), value, key);
    if (opened) return std::move(*opened);
  }
  core::log::warn("Setting {} is sealed under another master key and reads as empty", key);
  return std::nullopt;
}

}  // namespace

// Looks for the company's own row, then the row of 'default', then takes the fallback. For
// session_duration_hours, a company without a row of its own gets the seeded "24", and the
// fallback counts only when that row is gone too. The text comes back as stored, so a secret may
// still be sealed; readable_setting_value opens it.
std::string get_setting(Connection& connection, std::string_view company_id, std::string_view key,
                        std::string_view fallback) {
  auto own = connection.query_text("SELECT value FROM settings WHERE company_id = ?1 AND key = ?2", company_id, key);
  // The outer test is for a failed query, the inner for a missing row; both lead on to the next
  // step, so this function never reports an error. A row with an empty value does count as found
  // and hides the default.
  if (own && *own) return std::move(**own);
  // For 'default' the first query has already read the shared row, so a second look would find the
  // same.
  if (company_id == "default") return std::string(fallback);
  auto shared = connection.query_text("SELECT value FROM settings WHERE company_id = 'default' AND key = ?1", key);
  if (shared && *shared) return std::move(**shared);
  return std::string(fallback);
}

std::string get_setting(Pool& pool, std::string_view company_id, std::string_view key, std::string_view fallback) {
  auto value = pool.with_connection([&](Connection& c) -> core::Result<std::string> {
    return get_setting(c, company_id, key, fallback);
  });
  // The callback itself returns no error, so a failure here comes from with_connection, and the
  // caller gets the fallback.
  if (!value) return std::string(fallback);
  // A sealed value that does not open becomes an empty text here, not the fallback. Callers who
  // must tell that from an unset value use get_secret_setting.
  return readable_setting_value(pool, key, std::move(*value));
}

// Gives the clear value together with a flag that is true when the value could not be read or
// opened. Callers can then stop, where get_setting would give them an empty text that looks like a
// setting nobody filled in.
SecretSetting get_secret_setting(Pool& pool, std::string_view company_id, std::string_view key) {
  // Calls the overload on the connection, because the one on the pool would hide a failed read
  // behind its fallback.
  auto stored = pool.with_connection([&](Connection& c) -> core::Result<std::string> {
    return get_setting(c, company_id, key, "");
  });
  // A value that could not be read at all is as unreadable as one that does not open: read as
  // unset it would let a backup go out in the clear.
  if (!stored) {
    core::log::warn("Setting {} cannot be read: {}", key, stored.error().text());
    return SecretSetting{std::string(), true};
  }
  auto opened = opened_setting_value(pool, key, std::move(*stored));
  if (!opened) return SecretSetting{std::string(), true};
  return SecretSetting{std::move(*opened), false};
}

// Gives the text to write to the value column: sealed for a secret, unchanged for the rest. An
// empty value is never sealed, so a secret can be cleared even when the pool has no seal key.
core::Result<std::string> stored_setting_value(const Pool& pool, std::string_view key, std::string_view value) {
  // The master key is never kept in the database, so it is never sealed into it either.
  if (!is_secret_setting(key) || key == "integrations_master_key" || value.empty()) return std::string(value);
  // Fails instead of storing the secret in the clear: without a seal key, setting smtp_password to
  // a new password ends in this error and set_setting writes nothing.
  if (!pool.seal_key()) return core::fail(core::DomainError::internal("no master key to seal a secret setting"));
  return core::seal(*pool.seal_key(), value, key);
}

std::string readable_setting_value(const Pool& pool, std::string_view key, std::string value) {
  return opened_setting_value(pool, key, std::move(value)).value_or(std::string());
}

// Can be run again: rows already sealed are skipped, and a row that failed is tried afresh on the
// next call. Each step that fails passes over its key or row only, so one bad row does not hold up
// the rest.
void seal_clear_secret_settings(Pool& pool) {
  if (!pool.seal_key()) return;
  // These keys must also be in is_secret_setting, or stored_setting_value would hand the value
  // back unsealed and it would be written and logged as sealed. integrations_master_key is left
  // out for that reason: stored_setting_value never seals it.
  static constexpr std::array<std::string_view, 4> kSealed{"smtp_password", "mailbox_imap_password",
                                                           "backup_encryption_password", "kvk_api_key"};
  for (auto key : kSealed) {
    // Gathers the rows first, so that the read statement is finished before pool.write is called
    // for each of them.
    auto rows = pool.with_connection([&](Connection& c) -> core::Result<std::vector<std::pair<std::string, std::string>>> {
      std::vector<std::pair<std::string, std::string>> found;
      auto statement = TRY(c.prepare("SELECT company_id, value FROM settings WHERE key = ?1 AND value <> ''"));
      statement.bind_all(key);
      while (TRY(statement.step())) found.emplace_back(statement.text_at(0), statement.text_at(1));
      return found;
    });
    if (!rows) continue;
    for (auto& [company, value] : *rows) {
      if (core::is_sealed(value)) continue;
      auto sealed = stored_setting_value(pool, key, value);
      // Clears the plain text as soon as the sealing has been tried. It comes before the check of
      // sealed so that a failed sealing wipes it too; value must not be used after this.
      core::wipe(value);
      if (!sealed) continue;
      auto written = pool.write([&](Connection& c) -> core::Result<void> {
        TRY(c.execute("UPDATE settings SET value = ?3 WHERE company_id = ?1 AND key = ?2", company, key, *sealed));
        return {};
      });
      if (!written) core::log::warn("Setting {} of company {} could not be sealed: {}", key, company, written.error().text());
      else core::log::info("Setting {} of company {} is now stored sealed", key, company);
    }
  }
}

core::Result<void> set_setting(Pool& pool, std::string_view company_id, std::string_view key,
                               std::string_view value) {
  // Sealing comes before the write, so an error here ends the call with the database untouched.
  const std::string stored = TRY(stored_setting_value(pool, key, value));
  return pool.write([&](Connection& c) -> core::Result<void> {
    // ON CONFLICT needs a unique index or primary key on (company_id, key). An existing row
    // changes only its value and keeps its description.
    TRY(c.execute("INSERT INTO settings (company_id, key, value) VALUES (?1, ?2, ?3) "
                  "ON CONFLICT(company_id, key) DO UPDATE SET value = excluded.value",
                  company_id, key, stored));
    return {};
  });
}

// Adds only the keys that company 'default' lacks: a database with 80 of the 82 keys gets two new
// rows, and values changed since stay.
core::Result<void> seed_settings(Pool& pool) {
  return pool.write([](Connection& c) -> core::Result<void> {
    // The size of kDefaults is written out, so a new setting needs it raised by one. Raising it
    // too far compiles but leaves a blank entry, which this loop would try to insert as well.
    for (const auto& entry : kDefaults) {
      TRY(c.execute("INSERT OR IGNORE INTO settings (company_id, key, value, description) VALUES ('default', ?1, ?2, ?3)",
                    entry.key, entry.value, entry.description));
    }
    return {};
  });
}

// Ignores case and surrounding space: " Yes " is true and "OFF" is false. Anything else, such as
// "2" or an empty text, gives the fallback, so a mistyped value behaves like a missing one.
bool parse_bool_setting(std::string_view value, bool fallback) {
  std::string lower = core::to_lower_ascii(core::trim_unicode(value));
  if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") return true;
  if (lower == "0" || lower == "false" || lower == "no" || lower == "off") return false;
  return fallback;
}

// Decides which settings stored_setting_value seals, so a key missing here is stored in the clear.
// The comparison is exact and case counts: "SMTP_PASSWORD" is not a secret.
bool is_secret_setting(std::string_view key) {
  static constexpr std::array<std::string_view, 5> kSecrets{
      "smtp_password", "mailbox_imap_password", "backup_encryption_password", "kvk_api_key",
      "integrations_master_key"};
  for (auto secret : kSecrets) {
    if (key == secret) return true;
  }
  return false;
}

}  // namespace storage

#include "admin/settings_keys.hpp"

#include <array>

#include "storage/settings.hpp"

namespace admin {

namespace {

constexpr std::array<std::string_view, 21> kSystemPrefixes = {
    "smtp_",           "mailbox_imap_",     "backup_",           "document_storage_path", "browser_path",
    "glyfo_service_url", "kvk_api_key",     "kvk_api_url",       "ocr_binary_path",       "auto_lock_",
    "company_size",    "ui_complexity",
    // Beyond the classic list: an outside address (the update manifest, the community and tax
    // links), a program or folder (OCR, document storage), the monitor's own statistics, the
    // integrity state and the session length are the installation's, not a company user's.
    "update_check_",   "ocr_",              "document_storage",  "monitor.",              "integrity_",
    "session_duration_hours", "community_url", "easy_vat_url", "exchange_rate_api_url"};

// The server's own public address goes into sign-in redirects and invitation links: a company's
// value of it could send another company's users elsewhere.
constexpr std::array<std::string_view, 3> kSystemKeys = {"company_mode", "single_user_mode", "public_base_url"};

}  // namespace

bool is_system_setting_key(std::string_view key) {
  for (auto prefix : kSystemPrefixes) {
    if (key.starts_with(prefix)) return true;
  }
  for (auto whole : kSystemKeys) {
    if (key == whole) return true;
  }
  return false;
}

bool is_secret_setting_key(std::string_view key) { return storage::is_secret_setting(key); }

bool is_public_system_setting_key(std::string_view key) {
  return key == "ui_complexity" || key.starts_with("auto_lock_") || key == "company_mode" || key == "company_size" ||
         key == "public_base_url";
}

bool is_uncopied_setting_key(std::string_view key) {
  return is_secret_setting_key(key) || key.starts_with("mailbox_imap_");
}

}  // namespace admin

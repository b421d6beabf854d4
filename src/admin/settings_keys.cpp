#include "admin/settings_keys.hpp"

#include <array>

#include "storage/settings.hpp"

namespace admin {

namespace {

constexpr std::array<std::string_view, 18> kSystemPrefixes = {
    "smtp_",           "mailbox_imap_",     "backup_",           "document_storage_path", "browser_path",
    "glyfo_service_url", "kvk_api_key",     "kvk_api_url",       "ocr_binary_path",       "auto_lock_",
    "company_size",    "ui_complexity",
    // Beyond the classic list, the keys that name a program or an outside address: a user who
    // may change them could make the server run or call what they choose.
    "ocr_engine",      "update_check_url",  "community_url",     "easy_vat_url",          "exchange_rate_api_url",
    "public_base_url"};

// The proxies whose forwarded addresses the login limiter and the other address limits believe:
// whoever names one can make any address its own.
constexpr std::array<std::string_view, 3> kSystemKeys = {"company_mode", "single_user_mode", "trusted_proxies"};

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

}  // namespace admin

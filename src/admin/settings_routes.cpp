// List, read and save settings, and the company's country profile.
#include <string>

#include <fmt/format.h>

#include "admin/config_env.hpp"
#include "admin/country_profiles.hpp"
#include "admin/handlers.hpp"
#include "admin/requests.hpp"
#include "admin/settings_keys.hpp"
#include "core/debug_text.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "decode/body.hpp"
#include "decode/query.hpp"
#include "domain/account_patterns.hpp"
#include "http/admit.hpp"
#include "http/audit.hpp"
#include "http/company.hpp"
#include "http/rate_limiter.hpp"
#include "storage/settings.hpp"

namespace admin {

using core::Json;
using core::Result;
using http::Response;

namespace {

constexpr std::string_view kAdminSettings = "admin.settings";
constexpr std::string_view kTrustedProxies = "trusted_proxies";

// The value a reply shows: a secret as the mask (or "" when it is empty).
std::string shown_value(std::string_view key, std::string value) {
  if (!is_secret_setting_key(key)) return value;
  const bool set = !value.empty();
  core::wipe(value);
  return set ? std::string(kSecretMask) : std::string();
}

// Every value is open to whoever the frame let in; only secrets are masked.
Response single_value(const http::AppState& state, const std::string& company, const std::string& key) {
  std::string value = shown_value(key, storage::get_setting(*state.pool, company, key, ""));
  return Response::json(Json::object({{"key", key}, {"value", value}}));
}

struct SettingRow {
  std::string key;
  std::string value;
  std::optional<std::string> description;
};

Result<std::vector<SettingRow>> merged_settings(storage::Pool& pool, const std::string& company) {
  return pool.with_connection([&](storage::Connection& c) -> Result<std::vector<SettingRow>> {
    // The company's own value wins, also when empty; a null description falls back to the
    // description of company "default".
    static constexpr std::string_view kMerged =
        "SELECT s.key AS key, COALESCE(c.value, d.value) AS value, COALESCE(c.description, d.description) AS "
        "description FROM (SELECT key FROM settings WHERE company_id = ?1 UNION SELECT key FROM settings WHERE "
        "company_id = 'default') s LEFT JOIN settings c ON c.company_id = ?1 AND c.key = s.key LEFT JOIN settings d "
        "ON d.company_id = 'default' AND d.key = s.key ORDER BY s.key";
    auto statement = TRY(c.prepare(kMerged));
    statement.bind_all(company);
    std::vector<SettingRow> rows;
    while (TRY(statement.step())) {
      SettingRow row{statement.text_at(0), statement.text_at(1), std::nullopt};
      if (!statement.is_null_at(2)) row.description = statement.text_at(2);
      rows.push_back(std::move(row));
    }
    return rows;
  });
}

// The refusal of a value for the trusted proxies, with what is wrong with it (`name`: an entry as
// sent, or the bound).
Response invalid_proxies_reply(std::string_view name, Json value) {
  constexpr std::string_view kKey = "error.settings.invalid_value";
  Json params = Json::object({{"key", kTrustedProxies}});
  params.set(name, std::move(value));
  return Response::json(Json::object({{"error", kKey}, {"error_key", kKey}, {"error_params", std::move(params)}}), 400);
}

// What the save of a value for the trusted proxies finds before anything is written: a refusal,
// or the warnings its reply carries.
struct ProxiesCheck {
  std::optional<Response> refusal;
  Json warnings = Json::array();
};

// The trusted proxies are read from company "default" alone, and an entry that is neither an
// address nor a range would be stored and never matched, every visitor then counting as the proxy;
// a list longer than the reader keeps would lose its last entries without a word. All three are
// refused, naming what is wrong. A range of every address is saved, since an installation whose
// proxy alone can reach it may mean it, but the reply says that every client then names its own
// address.
Result<ProxiesCheck> check_trusted_proxies(std::string_view company, std::string_view value) {
  if (company != "default") {
    return core::fail(
        core::DomainError::validation(fmt::format("error.settings.default_only|key={}", kTrustedProxies)));
  }
  const auto parsed = http::TrustedProxies::parse(value);
  ProxiesCheck check;
  if (parsed.invalid) {
    // Named as sent, within a bound.
    check.refusal = invalid_proxies_reply("value", core::utf8_prefix(*parsed.invalid, 80));
  } else if (parsed.entries > http::TrustedProxies::kEntriesMax) {
    check.refusal = invalid_proxies_reply("bound", static_cast<std::int64_t>(http::TrustedProxies::kEntriesMax));
  } else if (parsed.everyone) {
    check.warnings.push(Json::object({{"message_key", "warning.settings.trusted_proxies_every_address"},
                                      {"params", Json::object({{"value", *parsed.everyone}})}}));
  }
  return check;
}

}  // namespace

Result<Response> list_settings(const http::AppState& state, http::Request& request) {
  auto query = decode::decode_query<SettingKeyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  if (query->key) return single_value(state, company, *query->key);

  auto rows = TRY(merged_settings(*state.pool, company));
  Json items = Json::array();
  for (auto& row : rows) {
    std::string value = shown_value(row.key, storage::readable_setting_value(*state.pool, row.key, std::move(row.value)));
    items.push(Json::object({{"key", row.key}, {"value", std::move(value)}, {"description", row.description}}));
  }
  return Response::json(Json::object({{"items", std::move(items)}}));
}

Result<Response> read_setting(const http::AppState& state, http::Request& request) {
  auto query = decode::decode_query<SettingKeyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  return single_value(state, http::target_company(request), query->key.value_or(""));
}

Result<Response> save_setting(const http::AppState& state, http::Request& request) {
  auto query = decode::decode_query<SettingKeyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  auto body = decode::decode_body<SaveSettingBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());

  // The body's company over the query's, where a blank one names none; the company's own
  // ordinary settings need ledger.manage there (the route's rights).
  std::optional<std::string_view> named;
  if (body->company_id && !core::trim_unicode(*body->company_id).empty()) named = *body->company_id;
  const std::string company = TRY(http::admit(state, request, named));

  // The master key lives in its key file; a value saved here would seal nothing and could only
  // mislead.
  if (body->key == "integrations_master_key") {
    return core::fail(core::DomainError::validation("error.settings.master_key_not_writable"));
  }
  // A program, a folder or an outside address is the installation's to choose.
  if (is_system_setting_key(body->key)) TRY(http::require_global(state, request, kAdminSettings));
  ProxiesCheck proxies;
  if (body->key == kTrustedProxies) {
    proxies = TRY(check_trusted_proxies(company, body->value));
    if (proxies.refusal) return std::move(*proxies.refusal);
  }
  // The debtors and creditors patterns are bound into the reports' statements as one LIKE pattern.
  TRY(domain::check_pattern_setting(body->key, body->value));

  if (!(is_secret_setting_key(body->key) && body->value == kSecretMask)) {
    const std::string stored = TRY(storage::stored_setting_value(*state.pool, body->key, body->value));
    TRY(state.pool->write([&](storage::Connection& c) -> Result<void> {
      // Whose forwarded address the limits believe: each change keeps the value it replaced.
      std::optional<std::string> before;
      if (body->key == kTrustedProxies) {
        before = TRY(c.query_text("SELECT value FROM settings WHERE company_id = ?1 AND key = ?2", company,
                                  body->key));
      }
      TRY(c.execute("INSERT OR REPLACE INTO settings (company_id, key, value, description) VALUES (?1, ?2, ?3, ?4)",
                    company, body->key, stored, body->description));
      if (body->key == kTrustedProxies) {
        http::write_audit_log(c, company, "setting_changed", "setting", body->key,
                              fmt::format("from {} to {}", core::debug_quoted(before.value_or("")),
                                          core::debug_quoted(body->value)));
      }
      return {};
    }));
    if (body->key == "browser_path") {
      auto folder = executable_folder();
      auto synced = folder ? upsert_config_env(*folder, body->key, body->value)
                           : Result<void>(core::fail(core::DomainError::storage("exe parent")));
      if (!synced) core::log::warn("Could not sync {} to config.env: {}", body->key, synced.error().text());
    }
  }
  core::wipe(body->value);
  Json reply = Json::object({{"status", "saved"}, {"key", body->key}});
  if (proxies.warnings.size() != 0) reply.set("warnings", std::move(proxies.warnings));
  return Response::json(std::move(reply));
}

Result<Response> get_country_profile(const http::AppState& state, http::Request& request) {
  auto query = decode::decode_query<SettingKeyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  const std::string code = storage::get_setting(*state.pool, company, "country_code", "NL");
  return Response::json(Json::object({{"company_id", company},
                                      {"active_country_code", core::to_upper_ascii(code)},
                                      {"profile", country_profile(code)},
                                      {"available", available_countries()}}));
}

}  // namespace admin

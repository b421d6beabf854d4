// Settings over loopback HTTP: the merged list, who saves which keys, secrets sealed at
// rest and answered as a mask, country profiles, and config.env for the launcher.
#include "admin/config_env.hpp"
#include "admin/settings_keys.hpp"
#include "admin_fixture.hpp"
#include "storage/settings.hpp"

namespace admin_test {
namespace {

core::Json save(testing_support::HttpClient& client, const HeaderList& who, const core::Json& body, int status,
                const std::string& query = "") {
  auto reply = client.post_json("/api/v1/settings" + query, body, who);
  EXPECT_EQ(reply.status, status) << reply.body;
  return reply.body.empty() ? core::Json() : reply.json();
}

std::string listed(const core::Json& list, std::string_view key) {
  for (std::size_t i = 0; i < list["items"].size(); ++i) {
    if (list["items"][i]["key"] == core::Json(key)) return *list["items"][i]["value"].as_string();
  }
  return "<absent>";
}

TEST_F(AdminRoutes, SecretsAreSealedAtRestAndAnsweredAsTheMask) {
  save(client, as(admin), core::Json::object({{"key", "smtp_password"}, {"value", "s3cret-Passw0rd"}}), 200);
  EXPECT_EQ(storage::get_setting(server.pool(), "default", "smtp_password", ""), "s3cret-Passw0rd");
  EXPECT_EQ(server.db().count("SELECT COUNT(*) FROM settings WHERE key = 'smtp_password' AND value LIKE 'sealed:v1:%'"), 1);

  auto list = client.get("/api/v1/settings", as(admin)).json();
  EXPECT_EQ(listed(list, "smtp_password"), "********");
  EXPECT_EQ(listed(list, "kvk_api_key"), "");  // empty secrets read as empty
  EXPECT_EQ(client.get("/api/v1/settings/get?key=smtp_password", as(admin)).body,
            R"({"key":"smtp_password","value":"********"})");
  EXPECT_EQ(client.get("/api/v1/settings?key=smtp_password", as(admin)).body,
            R"({"key":"smtp_password","value":"********"})");

  // The mask sent back keeps the secret; the empty text clears it.
  save(client, as(admin), core::Json::object({{"key", "smtp_password"}, {"value", "********"}}), 200);
  EXPECT_EQ(storage::get_setting(server.pool(), "default", "smtp_password", ""), "s3cret-Passw0rd");

  // Nowhere in the database's files is the clear text.
  (void)server.pool().checkpoint();
  const std::string file = read_file(server.db().dir() / "test.db") + read_file(server.db().dir() / "test.db-wal");
  EXPECT_EQ(file.find("s3cret-Passw0rd"), std::string::npos);

  // A sealed value that does not open under this key (a database restored without its key file)
  // reads as empty.
  core::SealKey other{};
  other[0] = 1;
  auto foreign = core::seal(other, "elders", "smtp_password");
  ASSERT_TRUE(foreign.has_value());
  server.db().exec("UPDATE settings SET value = '" + *foreign + "' WHERE company_id = 'default' AND key = 'smtp_password'");
  EXPECT_EQ(storage::get_setting(server.pool(), "default", "smtp_password", "fallback"), "");
  EXPECT_EQ(listed(client.get("/api/v1/settings", as(admin)).json(), "smtp_password"), "");

  save(client, as(admin), core::Json::object({{"key", "smtp_password"}, {"value", ""}}), 200);
  EXPECT_EQ(listed(client.get("/api/v1/settings", as(admin)).json(), "smtp_password"), "");

  // Clear secrets from before sealing are sealed once at start.
  server.db().exec("UPDATE settings SET value = 'oud-wachtwoord' WHERE company_id = 'default' AND key = 'kvk_api_key'");
  storage::seal_clear_secret_settings(server.pool());
  EXPECT_EQ(server.db().count("SELECT COUNT(*) FROM settings WHERE key = 'kvk_api_key' AND value LIKE 'sealed:v1:%'"), 1);
  EXPECT_EQ(storage::get_setting(server.pool(), "default", "kvk_api_key", ""), "oud-wachtwoord");

  // The master key lives in its key file: the API never writes it.
  auto refused = save(client, as(admin), core::Json::object({{"key", "integrations_master_key"}, {"value", "x"}}), 400);
  EXPECT_EQ(server.db().count("SELECT COUNT(*) FROM settings WHERE key = 'integrations_master_key'"), 0);
}

TEST(SettingKeys, SystemKeysAreTheInstallationsAndThoseNamingAProgramOrAnAddress) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"smtp_host", true},           {"smtp_", true},
      {"Smtp_host", false},          {"mailbox_imap_folder", true},
      {"backup_directory", true},    {"document_storage_path", true},
      {"company_size_class", true},  {"company_mode", true},
      {"company_mode_x", false},     {"single_user_mode", true},
      {"ui_complexity", true},       {"auto_lock_minutes", true},
      {"ocr_binary_path", true},     {"ocr_engine", true},
      {"update_check_url", true},    {"exchange_rate_api_url", true},
      {"public_base_url", true},     {"community_url", true},
      {"default_currency", false},   {"ocr_enabled", false},
      {"document_storage", false},   {"update_check_enabled", false},
      {"monitor.last_backup_status", false}, {"integrity_last_check", false},
      {"session_duration_hours", false}, {"mailbox_filter_mode", false},
      {"trusted_proxies", true},     {"Trusted_proxies", false},
  };
  for (const auto& [key, system] : cases) EXPECT_EQ(admin::is_system_setting_key(key), system) << key;
}

// The trusted proxies decide whose address the login limiter and the other address limits
// believe: a bookkeeper who could name one could forge any address. Only an administrator sets
// them, and each change leaves a row with the value before and after.
TEST_F(AdminRoutes, OnlyAnAdministratorNamesTheTrustedProxiesAndEachChangeIsAudited) {
  const auto changes = [&] {
    std::vector<std::string> rows;
    auto done = server.pool().with_connection([&](storage::Connection& c) -> core::Result<void> {
      auto s = TRY(c.prepare("SELECT company_id || '|' || action || '|' || entity_type || '|' || entity_id || '|' || "
                             "details FROM audit_log WHERE entity_id = 'trusted_proxies' ORDER BY id"));
      while (TRY(s.step())) rows.push_back(s.text_at(0));
      return {};
    });
    EXPECT_TRUE(done.has_value());
    return rows;
  };
  for (const char* company : {"default", "acme"}) {
    auto refused = save(client, as(bookkeeper),
                        core::Json::object({{"company_id", company}, {"key", "trusted_proxies"}, {"value", "127.0.8.9"}}),
                        403);
    EXPECT_EQ(refused["error"], core::Json("error.access_denied.admin_only")) << company;
  }
  EXPECT_EQ(server.db().count("SELECT COUNT(*) FROM settings WHERE key = 'trusted_proxies'"), 0);
  EXPECT_TRUE(changes().empty());

  save(client, as(admin), core::Json::object({{"company_id", "default"}, {"key", "trusted_proxies"}, {"value", "127.0.0.1"}}),
       200);
  save(client, as(admin), core::Json::object({{"key", "trusted_proxies"}, {"value", "10.0.0.2, 127.0.0.1"}}), 200);
  EXPECT_EQ(storage::get_setting(server.pool(), "default", "trusted_proxies", ""), "10.0.0.2, 127.0.0.1");
  EXPECT_EQ(changes(), (std::vector<std::string>{
                           R"(default|setting_changed|setting|trusted_proxies|from "" to "127.0.0.1")",
                           R"(default|setting_changed|setting|trusted_proxies|from "127.0.0.1" to "10.0.0.2, 127.0.0.1")",
                       }));
}

// The trusted proxies are addresses and ranges, as nginx's set_real_ip_from takes them: a value
// with an entry that is neither is refused with 400 naming it, and nothing is stored or audited.
// They are read from company "default" alone, so a save for another company is refused as well.
TEST_F(AdminRoutes, TheTrustedProxiesTakeAddressesAndRangesAndRefuseAnythingElse) {
  const std::string kept = "127.0.0.0/8, 2001:db8::/48 10.0.0.2";
  save(client, as(admin), core::Json::object({{"key", "trusted_proxies"}, {"value", kept}}), 200);
  const auto audited = server.db().count("SELECT COUNT(*) FROM audit_log WHERE entity_id = 'trusted_proxies'");
  const std::pair<std::string, std::string> refused[] = {
      {"localhost", "localhost"},
      {"10.0.0.0/33", "10.0.0.0/33"},
      {"127.0.0.1 proxy.lan", "proxy.lan"},
      {"10.0.0.1&x=y", "10.0.0.1&x=y"},
      {"1.2.3%26key=x", "1.2.3%26key=x"},
  };
  for (const auto& [value, named] : refused) {
    auto reply = save(client, as(admin), core::Json::object({{"key", "trusted_proxies"}, {"value", value}}), 400);
    EXPECT_EQ(reply["error_key"], core::Json("error.settings.invalid_value")) << value;
    EXPECT_EQ(reply["error_params"]["key"], core::Json("trusted_proxies")) << value;
    EXPECT_EQ(reply["error_params"]["value"], core::Json(named)) << value;
    EXPECT_EQ(storage::get_setting(server.pool(), "default", "trusted_proxies", ""), kept) << value;
  }
  auto elsewhere = save(client, as(admin),
                        core::Json::object({{"company_id", "acme"}, {"key", "trusted_proxies"}, {"value", "10.0.0.2"}}),
                        400);
  EXPECT_EQ(elsewhere["error_key"], core::Json("error.settings.default_only"));
  EXPECT_EQ(
      server.db().count("SELECT COUNT(*) FROM settings WHERE key = 'trusted_proxies' AND company_id <> 'default'"), 0);
  EXPECT_EQ(server.db().count("SELECT COUNT(*) FROM audit_log WHERE entity_id = 'trusted_proxies'"), audited);
}

// A range of every address is saved, since a server that only its proxy can reach may mean it,
// with a warning that every client then names its own address. A list past the entries the reader
// keeps is refused naming the bound, and nothing of it is stored; one at the bound is saved.
TEST_F(AdminRoutes, TheTrustedProxiesWarnOfEveryAddressAndRefuseAListPastTheBound) {
  const auto list = [](int entries) {
    std::string value;
    for (int i = 0; i < entries; ++i) value += (i == 0 ? "" : ", ") + ("10.0." + std::to_string(i) + ".0/24");
    return value;
  };
  for (const char* everyone : {"0.0.0.0/0", "127.0.0.1, ::/0"}) {
    auto saved = save(client, as(admin), core::Json::object({{"key", "trusted_proxies"}, {"value", everyone}}), 200);
    EXPECT_EQ(saved["status"], core::Json("saved")) << everyone;
    ASSERT_EQ(saved["warnings"].size(), 1u) << everyone;
    EXPECT_EQ(saved["warnings"][0]["message_key"], core::Json("warning.settings.trusted_proxies_every_address"));
    EXPECT_EQ(storage::get_setting(server.pool(), "default", "trusted_proxies", ""), everyone);
  }
  auto plain = save(client, as(admin), core::Json::object({{"key", "trusted_proxies"}, {"value", list(64)}}), 200);
  EXPECT_TRUE(plain["warnings"].is_null()) << plain.dump();

  const auto audited = server.db().count("SELECT COUNT(*) FROM audit_log WHERE entity_id = 'trusted_proxies'");
  auto refused = client.post_json("/api/v1/settings",
                                  core::Json::object({{"key", "trusted_proxies"}, {"value", list(65)}}), as(admin));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json()["error_key"], core::Json("error.settings.invalid_value"));
  EXPECT_EQ(refused.json()["error_params"].dump(), R"({"key":"trusted_proxies","bound":64})");
  EXPECT_EQ(storage::get_setting(server.pool(), "default", "trusted_proxies", ""), list(64));
  EXPECT_EQ(server.db().count("SELECT COUNT(*) FROM audit_log WHERE entity_id = 'trusted_proxies'"), audited);
}

TEST_F(AdminRoutes, SystemKeysAreSavedByAdministratorsAndReadByEveryone) {
  // API key: never for system keys; a bookkeeper lacks admin.settings.
  auto by_key = client.post_json("/api/v1/settings", core::Json::object({{"key", "smtp_host"}, {"value", "evil"}}), as_key());
  EXPECT_EQ(by_key.status, 401);
  EXPECT_EQ(by_key.json()["error_key"], core::Json("error.auth.invalid_session"));
  auto by_bookkeeper = save(client, as(bookkeeper), core::Json::object({{"key", "smtp_host"}, {"value", "evil"}}), 403);
  EXPECT_EQ(by_bookkeeper["error"], core::Json("error.access_denied.admin_only"));
  for (const char* key : {"update_check_url", "public_base_url", "company_mode"}) {
    save(client, as(bookkeeper), core::Json::object({{"key", key}, {"value", "x"}}), 403);
  }
  EXPECT_EQ(storage::get_setting(server.pool(), "default", "smtp_host", "<none>"), "");

  // Reading needs nothing beyond signing in: the bookkeeper sees the mail and mailbox settings,
  // and secrets stay masked for everyone.
  save(client, as(admin), core::Json::object({{"key", "smtp_host"}, {"value", "mail.example.nl"}}), 200);
  save(client, as(admin), core::Json::object({{"key", "mailbox_imap_password"}, {"value", "imap-Geheim-1"}}), 200);
  auto seen_by_bookkeeper = client.get("/api/v1/settings", as(bookkeeper)).json();
  EXPECT_EQ(listed(seen_by_bookkeeper, "smtp_host"), "mail.example.nl");
  EXPECT_EQ(listed(seen_by_bookkeeper, "mailbox_imap_password"), "********");
  EXPECT_EQ(listed(seen_by_bookkeeper, "ui_complexity"), "standaard");
  EXPECT_EQ(listed(seen_by_bookkeeper, "default_currency"), "EUR");
  EXPECT_EQ(client.get("/api/v1/settings/get?key=smtp_host", as(bookkeeper)).body,
            R"({"key":"smtp_host","value":"mail.example.nl"})");
  EXPECT_EQ(client.get("/api/v1/settings?key=mailbox_imap_password&company_id=acme", as(bookkeeper)).body,
            R"({"key":"mailbox_imap_password","value":"********"})");
  EXPECT_EQ(client.get("/api/v1/settings", as_key()).json(), seen_by_bookkeeper);

  // Ordinary keys: ledger.manage in the company written, which a bookkeeper holds; the body's
  // company wins, trimmed.
  save(client, as(bookkeeper), core::Json::object({{"key", "default_currency"}, {"value", "USD"}}), 200,
       "?company_id=acme");
  auto by_reader = client.post_json("/api/v1/settings?company_id=acme",
                                    core::Json::object({{"key", "default_currency"}, {"value", "GBP"}}),
                                    as(server.add_session(server.add_user({"rd", {{"acme", "Klant"}}, {"acme"}}))));
  EXPECT_EQ(by_reader.status, 400);
  EXPECT_EQ(by_reader.json()["error_key"], core::Json("error.permission_denied"));
  save(client, as(admin), core::Json::object({{"company_id", "  acme "}, {"key", "default_currency"}, {"value", "USD"},
                                              {"description", "eigen"}}), 200, "?company_id=beta");
  auto acme = client.get("/api/v1/settings?company_id=acme", as(admin)).json();
  EXPECT_EQ(listed(acme, "default_currency"), "USD");
  EXPECT_EQ(listed(acme, "capital_account"), "99997");  // falls back to company default
  EXPECT_EQ(listed(client.get("/api/v1/settings?company_id=beta", as(admin)).json(), "default_currency"), "EUR");
  // A company row with the empty value hides the default's value.
  save(client, as(admin), core::Json::object({{"key", "memo_journal"}, {"value", ""}}), 200, "?company_id=acme");
  EXPECT_EQ(listed(client.get("/api/v1/settings?company_id=acme", as(admin)).json(), "memo_journal"), "");
}

TEST_F(AdminRoutes, CountryProfilesFollowTheCompanysCode) {
  save(client, as(admin), core::Json::object({{"key", "country_code"}, {"value", "uk"}}), 200, "?company_id=acme");
  auto uk = client.get("/api/v1/settings/country-profile?company_id=acme", as(admin)).json();
  EXPECT_EQ(uk["company_id"], core::Json("acme"));
  EXPECT_EQ(uk["active_country_code"], core::Json("UK"));
  EXPECT_EQ(uk["profile"]["country_code"], core::Json("GB"));
  EXPECT_EQ(uk["profile"]["currency"], core::Json("GBP"));
  EXPECT_EQ(uk["profile"]["legal_forms"].size(), 5u);
  EXPECT_EQ(uk["available"].size(), 6u);
  EXPECT_EQ(uk["available"][0]["code"], core::Json("NL"));

  auto nl = client.get("/api/v1/settings/country-profile", as(bookkeeper)).json();
  EXPECT_EQ(nl["active_country_code"], core::Json("NL"));
  EXPECT_EQ(nl["profile"]["tax_module_status"], core::Json("production"));

  save(client, as(admin), core::Json::object({{"key", "country_code"}, {"value", "xx"}}), 200, "?company_id=beta");
  auto generic = client.get("/api/v1/settings/country-profile?company_id=beta", as(admin)).json();
  EXPECT_EQ(generic["profile"].dump(),
            R"({"country_code":"XX","country_name":"XX","currency":"EUR","locale_default":"en-GB","tax_module":"none",)"
            R"("tax_module_status":"none","audit_export":"none","audit_export_status":"none","legal_forms":[],)"
            R"("account_code_preset":"generic"})");

  EXPECT_EQ(client.get("/api/v1/settings/version").body, R"({"current":")" QUORVANE_VERSION R"("})");
}

TEST(ConfigEnv, LinesAreMatchedOneByOneAndTheFileIsNeverCreated) {
  testing_support::TempDir dir;
  ASSERT_TRUE(admin::upsert_config_env(dir.path(), "browser_path", "/usr/bin/firefox").has_value());
  EXPECT_FALSE(fs::exists(dir / "config.env"));

  write_file(dir / "config.env", "PORT=8080\n  browser_path=/old\n");
  ASSERT_TRUE(admin::upsert_config_env(dir.path(), "browser_path", "/usr/bin/firefox").has_value());
  EXPECT_EQ(read_file(dir / "config.env"), "PORT=8080\r\nbrowser_path=/usr/bin/firefox");

  // A commented line does not count as the setting: the line is appended.
  write_file(dir / "config.env", "# browser_path=/old\nPORT=8080 \n\n");
  ASSERT_TRUE(admin::upsert_config_env(dir.path(), "browser_path", "/b").has_value());
  EXPECT_EQ(read_file(dir / "config.env"), "# browser_path=/old\nPORT=8080\r\nbrowser_path=/b\r\n");

  EXPECT_FALSE(admin::upsert_config_env(dir.path(), "browser_path", "/b\nPORT=1").has_value());
  EXPECT_EQ(read_file(dir / "config.env"), "# browser_path=/old\nPORT=8080\r\nbrowser_path=/b\r\n");
}

}  // namespace
}  // namespace admin_test

// The catalog and provider list, and create, list, read, update and delete of integrations over
// the real server; the stored credential blob opened by Python.
#include "core/crypto.hpp"
#include "integrations/fixture.hpp"
#include "integrations/python_crypto.hpp"

namespace integrations_test {
namespace {

// Exercises the catalog and the life of an integration, from create through update to delete, and
// checks both the replies and the stored rows. Credentials are not sent back by the create, so
// blob_hex reads the sealed bytes from the table, and python_open opens them with the server's key
// to show that they hold what was sent. Refusal tests count the rows afterwards to show that
// nothing was stored. Audit entries are counted only after flush_audit, which the tests call
// first.
class Manage : public IntegrationsApi {
 protected:
  std::string blob_hex(const std::string& id) {
    std::string hex;
    auto read = server.pool().with_connection([&](storage::Connection& c) -> core::Result<void> {
      auto row = TRY(c.prepare("SELECT credentials_encrypted FROM integrations WHERE id = ?1"));
      row.bind_all(id);
      // The bytes are turned into hex so that two blobs can be compared as text and handed to
      // Python. An id without a row leaves the result empty.
      if (TRY(row.step())) hex = core::hex_encode(TRY(row.blob("credentials_encrypted")));
      return {};
    });
    EXPECT_TRUE(read.has_value());
    return hex;
  }
  std::int64_t integrations_count() { return count("SELECT COUNT(*) FROM integrations"); }
};

// The catalog has twelve kinds and the provider list eleven: twinfield is shown in the catalog as
// coming soon but can't be chosen.
TEST_F(Manage, CatalogHasTwelveItemsAndTheProviderListElevenKinds) {
  auto catalog = client.get("/api/v1/integrations/catalog?company_id=acme");
  ASSERT_EQ(catalog.status, 200) << catalog.body;
  const Json items = catalog.json()["items"];
  // An ASSERT, because the checks below index up to items[11].
  ASSERT_EQ(items.size(), 12U);
  std::vector<std::string> keys;
  for (const auto& member : *items[0].as_object()) keys.push_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "label_key", "description_key", "category", "status", "supports_sandbox",
                                            "credential_fields", "config_fields", "docs_url", "in_registry"}));
  // The scripted provider stands in for a built one over "mollie"; a kind whose provider is not
  // built yet (its test and sync refuse) is not offered as registered, and twinfield never is.
  std::vector<std::string> kinds;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string kind = *items[i]["kind"].as_string();
    kinds.push_back(kind);
    // Looks in a freshly built registry, not the installed one, where the fixture has replaced
    // "mollie".
    auto shipped = integrations::build_registry()->get(kind);
    // The pointer is tested before built() is called, since the registry may have no provider for
    // a kind.
    const bool usable = kind == "mollie" || (shipped && shipped->built());
    EXPECT_EQ(items[i]["in_registry"], Json(usable)) << kind;
  }
  // Fixed values for the first and last kind, beside the loop, whose expected values are
  // themselves worked out from the registry.
  EXPECT_EQ(items[0]["in_registry"], Json(true));
  EXPECT_EQ(items[11]["in_registry"], Json(false));
  EXPECT_EQ(kinds, (std::vector<std::string>{"mollie", "stripe", "tink", "yapily", "woocommerce", "shopify", "loket",
                                             "nmbrs", "employes", "pipedrive", "hubspot", "twinfield"}));
  EXPECT_EQ(items[11]["status"], Json("coming_soon"));
  EXPECT_EQ(items[11]["category"], Json("payroll"));
  EXPECT_EQ(items[0]["description_key"], Json("integrations.description.mollie"));

  auto providers = client.get("/api/v1/integrations/providers?company_id=acme");
  ASSERT_EQ(providers.status, 200);
  EXPECT_EQ(providers.json()["providers"].size(), 11U);
  // The provider list has an order of its own: employes comes first and yapily last, while the
  // catalog starts with mollie.
  EXPECT_EQ(providers.json()["providers"][0].dump(), R"({"kind":"employes","label_key":"integrations.provider.employes"})");
  EXPECT_EQ(providers.json()["providers"][10]["kind"], Json("yapily"));
}

// Sends no config, interval or journal, so the reply also shows the defaults: enabled, an empty
// config and an interval of 15 minutes.
TEST_F(Manage, CreateStoresSealedCredentialsThatPythonOpens) {
  auto created = post("/api/v1/integrations?company_id=acme",
                      Json::object({{"provider", "mollie"}, {"name", "Shop"}, {"credentials", Json::object({{"api_key", "x"}})}}));
  ASSERT_EQ(created.status, 200) << created.body;
  const Json row = created.json();
  // Neither the field name nor the secret may appear in the reply. The value is searched for with
  // its quotes, because a bare x could turn up inside another word.
  EXPECT_EQ(created.body.find("credentials"), std::string::npos);
  EXPECT_EQ(created.body.find("\"x\""), std::string::npos);
  EXPECT_EQ(row["company_id"], Json("acme"));
  EXPECT_EQ(row["enabled"], Json(true));
  EXPECT_EQ(row["config"].dump(), "{}");
  EXPECT_EQ(row["sync_interval_minutes"], Json(15));
  EXPECT_TRUE(row["last_sync_at"].is_null());
  // A new row has the same creation and update time.
  EXPECT_EQ(row["created_at"], row["updated_at"]);
  const std::string id = *row["id"].as_string();
  // Opening the blob outside the server's own code pins the stored format, not just that the
  // server can read back what it wrote.
  EXPECT_EQ(python_open(*server.pool().seal_key(), blob_hex(id)), R"({"api_key":"x"})");
  // The audit entries must be written out before the table is counted, otherwise the count could
  // come too early.
  server.flush_audit();
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'integration.create' AND entity_type = 'integration' AND "
                  "entity_id = '" + id + "' AND details = 'provider=mollie, name=Shop'"),
            1);

  auto listed = client.get("/api/v1/integrations?company_id=acme");
  ASSERT_EQ(listed.json()["items"].size(), 1U);
  EXPECT_EQ(client.get("/api/v1/integrations/get?company_id=acme&id=" + id).json()["name"], Json("Shop"));
  EXPECT_EQ(as(beta_session).get("/api/v1/integrations?company_id=beta").json()["items"].size(), 0U);
  // Another company's id is not found, even for a caller who may address that company.
  auto other = as(beta_session).get("/api/v1/integrations/get?company_id=beta&id=" + id);
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.json()["error_params"].dump(), R"({"entity":"Integration","id":")" + id + R"("})");
  // Here the user of beta addresses acme itself, so the refusal is about the company, 403, and
  // comes whether or not the id exists.
  EXPECT_EQ(as(beta_session).get("/api/v1/integrations/get?company_id=acme&id=" + id).status, 403);
}

// JSON bodies built to cost the server: nesting far beyond any record, in a value that is read and
// in one that is skipped, an object of many keys and a list of many values in a free JSON value,
// a huge text, a cut body and bodies that are no UTF-8. Each is refused and the server goes on.
TEST_F(Manage, HostileBodiesAreRefusedAndTheServerStays) {
  // The provider is spelled with a capital and is therefore unknown. A body that is read to its
  // end is refused for that reason, which tells it apart from one the parser stopped at.
  const std::string head = R"({"provider":"Mollie","name":"A","credentials":)";
  std::string many_keys = "{";
  // Builds "k0":0,"k1":0 and so on. The first key goes without a comma, so the text is valid JSON.
  for (int i = 0; i < 150'000; ++i) many_keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  many_keys += "}";
  // Grows by two characters a round to 1,900,000 and is then closed, again valid JSON.
  std::string many_values = "[0";
  while (many_values.size() < 1'900'000) many_values += ",0";
  many_values += "]";
  // Complete JSON with each required field. Cut in half and recoded as UTF-16 it serves two cases
  // below.
  const std::string valid = head + R"({"api_key":"x"}})";
  // Starts with the byte order mark of little-endian UTF-16; the loop then follows each character
  // with a zero byte, which is its UTF-16 form because the text is plain ASCII.
  std::string utf16 = "\xFF\xFE";
  for (const char c : valid) utf16 += std::string{c, '\0'};
  struct Case {
    std::string name;
    std::string body;
    int status;
    // An empty text is found in any reply, so for such a case the status alone is checked.
    std::string said;  // a piece of the refusal
  };
  // The expected text shows how far the server got. The two large but flat bodies and the huge
  // text are parsed and fail on the provider; the deep and the cut ones fail in the parser.
  const std::vector<Case> cases = {
      {"deep in a value that is read", head + std::string(100'000, '[') + std::string(100'000, ']') + "}", 400,
       "recursion limit exceeded"},
      {"deep in a skipped value, never closed", R"({"extra":)" + std::string(1'900'000, '['), 400, "EOF while parsing"},
      {"many keys", head + many_keys + "}", 400, "error.integrations.unknown_provider"},
      {"many values", head + many_values + "}", 400, "error.integrations.unknown_provider"},
      {"huge text", R"({"provider":"Mollie","name":")" + std::string(1'900'000, 'x') + R"(","credentials":{}})", 400,
       "error.integrations.unknown_provider"},
      {"truncated", valid.substr(0, valid.size() / 2), 400, "EOF while parsing"},
      {"UTF-16", utf16, 400, ""},
      {"not UTF-8 in a text", R"({"provider":"Mollie","name":"\xFF","credentials":{}})", 400, ""},
  };
  for (const auto& c : cases) {
    auto reply = client.post("/api/v1/integrations?company_id=acme", c.body, {{"content-type", "application/json"}});
    // Only the first 300 characters go into the failure message, in case a reply is as large as
    // its request.
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body.substr(0, 300);
    EXPECT_NE(reply.body.find(c.said), std::string::npos) << c.name << ": " << reply.body.substr(0, 300);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM integrations"), 0);
  // An ordinary create after these bodies shows that the server still answers and stores.
  auto created = post("/api/v1/integrations?company_id=acme",
                      Json::object({{"provider", "mollie"}, {"name", "Shop"}, {"credentials", Json::object({{"api_key", "x"}})}}));
  EXPECT_EQ(created.status, 200) << created.body;
}

// Goes through bodies that are refused for their values, for a missing field, for a repeated key,
// for the user's role and for the company. After them the table must be empty before the first
// valid create.
TEST_F(Manage, CreateRefusalsStoreNothing) {
  const Json credentials = Json::object({{"api_key", "x"}});
  // Intervals of 4 and -1 are both below the least a create accepts. The last body has no
  // credentials and fails while being read, with 422, so no error key is asked of it.
  const struct {
    Json body;
    int status;
    std::string key;
  } cases[] = {
      {Json::object({{"provider", "mollie"}, {"name", "A"}, {"credentials", credentials}, {"sync_interval_minutes", 4}}), 400,
       "error.integrations.config"},
      {Json::object({{"provider", "mollie"}, {"name", "A"}, {"credentials", credentials}, {"sync_interval_minutes", -1}}), 400,
       "error.integrations.config"},
      {Json::object({{"provider", "twinfield"}, {"name", "A"}, {"credentials", credentials}}), 400, "error.integrations.config"},
      {Json::object({{"provider", "Mollie"}, {"name", "A"}, {"credentials", credentials}}), 400,
       "error.integrations.unknown_provider"},
      {Json::object({{"provider", "mollie"}, {"name", "A"}, {"credentials", credentials},
                     {"config", Json::object({{"mock_base_url", "http://169.254.169.254"}})}}),
       400, "error.integrations.config"},
      {Json::object({{"provider", "mollie"}, {"name", "A"}}), 422, ""},
  };
  for (const auto& c : cases) {
    auto reply = post("/api/v1/integrations?company_id=acme", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body.dump() << " " << reply.body;
    // A failure while reading the body has an empty key in the table and is checked by status
    // alone.
    if (!c.key.empty()) {
      EXPECT_EQ(error_key(reply), c.key) << c.body.dump();
    }
  }
  // Sent as raw text because the body repeats the key "name". The repetition is refused and
  // neither name is taken.
  auto twice = client.post("/api/v1/integrations?company_id=acme",
                           R"({"provider":"mollie","name":"A","name":"B","credentials":{}})", {{"content-type", "application/json"}});
  EXPECT_EQ(twice.status, 422) << twice.body;
  ::unsetenv("QUORVANE_ALLOW_TEST_URLS");
  // Sent while the variable is unset: the very address that create_integration uses is now
  // refused. The server looks at the variable during the request, so it is set again right after,
  // for the rest of the test.
  auto mock_off = post("/api/v1/integrations?company_id=acme",
                       Json::object({{"provider", "mollie"}, {"name", "A"}, {"credentials", credentials},
                                     {"config", Json::object({{"mock_base_url", fake.url()}})}}));
  ::setenv("QUORVANE_ALLOW_TEST_URLS", "1", 1);
  EXPECT_EQ(error_key(mock_off), "error.integrations.config");
  auto klant = as(klant_session).post_json("/api/v1/integrations?company_id=acme",
                                           Json::object({{"provider", "mollie"}, {"name", "A"}, {"credentials", credentials}}));
  // A missing right within the user's own company gives 400 with a permission key, unlike the 403
  // for a company the user has no access to.
  EXPECT_EQ(klant.status, 400);
  EXPECT_EQ(error_key(klant), "error.permission_denied");
  // The body's company is the one checked.
  auto foreign = post("/api/v1/integrations?company_id=acme",
                      Json::object({{"company_id", "beta"}, {"provider", "mollie"}, {"name", "A"}, {"credentials", credentials}}));
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(integrations_count(), 0);

  const Json shop = Json::object({{"provider", "mollie"}, {"name", "Shop"}, {"credentials", credentials}});
  EXPECT_EQ(post("/api/v1/integrations?company_id=acme", shop).status, 200);
  // The same body twice: the pair of provider and name is what may exist once in a company, and
  // the error names it as mollie/Shop.
  auto duplicate = post("/api/v1/integrations?company_id=acme", shop);
  EXPECT_EQ(duplicate.status, 409);
  EXPECT_EQ(error_key(duplicate), "error.already_exists");
  EXPECT_EQ(duplicate.json()["error_params"]["id"], Json("mollie/Shop")) << duplicate.body;
  // The same name under another provider is accepted, so the name alone need not be unique. That
  // leaves two rows.
  Json stripe = shop;
  stripe.set("provider", "stripe");
  EXPECT_EQ(post("/api/v1/integrations?company_id=acme", stripe).status, 200);
  EXPECT_EQ(integrations_count(), 2);
}

// A field that is left out or sent as null keeps its value, while a config or credentials that are
// sent take the place of the old ones as a whole.
TEST_F(Manage, UpdateMergesTakesAnyIntervalAndReplacesCredentials) {
  const std::string id = create_integration("Shop", Json::object({{"a", 1}, {"b", 2}}));
  const std::string before = blob_hex(id);
  auto same = post("/api/v1/integrations/update?company_id=acme&id=" + id, Json::object());
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(same.json()["config"]["b"], Json(2));
  // An update without credentials leaves the sealed blob as it was, byte for byte.
  EXPECT_EQ(blob_hex(id), before);

  auto changed = post("/api/v1/integrations/update?company_id=acme&id=" + id,
                      Json::object({{"name", "Webshop"},
                                    {"enabled", false},
                                    {"sync_journal_id", Json()},
                                    {"config", Json::object({{"mock_base_url", fake.url()}})},
                                    {"credentials", Json::object({{"api_key", "new"}})}}));
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.json()["name"], Json("Webshop"));
  EXPECT_EQ(changed.json()["enabled"], Json(false));
  EXPECT_EQ(changed.json()["sync_journal_id"], Json("BANK"));  // null keeps it
  EXPECT_TRUE(changed.json()["config"]["a"].is_null());        // replaced, not merged
  EXPECT_EQ(python_open(*server.pool().seal_key(), blob_hex(id)), R"({"api_key":"new"})");

  // The update has no floor on the interval, unlike the create: 1, 0 and negatives are stored.
  for (const std::int64_t minutes : {1, 0, -3}) {
    auto stored = post("/api/v1/integrations/update?company_id=acme&id=" + id,
                       Json::object({{"sync_interval_minutes", minutes}}));
    ASSERT_EQ(stored.status, 200) << stored.body;
    EXPECT_EQ(stored.json()["sync_interval_minutes"], Json(minutes));
    EXPECT_EQ(count("SELECT sync_interval_minutes FROM integrations WHERE id = '" + id + "'"), minutes);
  }
  EXPECT_EQ(client.get("/api/v1/integrations/get?company_id=acme&id=" + id).json()["name"], Json("Webshop"));
  EXPECT_EQ(error_key(post("/api/v1/integrations/update?company_id=acme&id=nope", Json::object())),
            "error.integrations.not_found");
  server.flush_audit();
  // One empty update, one with new values and three intervals make 5 entries. The update of the
  // unknown id left none, and the entries carry no details.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'integration.update' AND details IS NULL"), 5);
}

// Deleting is not repeatable: the second request finds no row and gets 404, and it leaves no audit
// entry.
TEST_F(Manage, DeleteRemovesTheRowOnlyOnce) {
  const std::string id = create_integration("Shop");
  // Gives the integration a past run, to see what becomes of it when the integration goes.
  exec("INSERT INTO integration_runs (id, integration_id, company_id, started_at, status) VALUES ('r1', '" + id +
       "', 'acme', '2024-01-01T00:00:00+00:00', 'ok')");
  // Refused for the company before the row is touched, as the delete under acme that follows still
  // succeeds.
  EXPECT_EQ(post("/api/v1/integrations/delete?company_id=beta&id=" + id).status, 403);
  auto deleted = post("/api/v1/integrations/delete?company_id=acme&id=" + id);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, R"({"deleted":true})");
  auto again = post("/api/v1/integrations/delete?company_id=acme&id=" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(error_key(again), "error.integrations.not_found");
  // The run stays behind after the integration is deleted, so the history of runs must not be
  // expected to point at an existing row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_runs"), 1);
  server.flush_audit();
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'integration.delete'"), 1);
}

// One unreadable row is not skipped: the list reports a config error even though integration A is
// in order.
TEST_F(Manage, ABrokenConfigMakesTheListFailAsAWhole) {
  create_integration("A");
  const std::string broken = create_integration("B");
  // The stored text starts with a complete object and goes on with an extra x. Reading must refuse
  // text after the object, or this row would pass as an empty config.
  exec("UPDATE integrations SET config_json = '{} x' WHERE id = '" + broken + "'");
  EXPECT_EQ(error_key(client.get("/api/v1/integrations?company_id=acme")), "error.integrations.config");
}

}  // namespace
}  // namespace integrations_test

// Pipedrive (api_token in the query, start/limit paging) and HubSpot (Bearer, paging.next.after)
// against loopback fakes in their documented shapes: organisations become relations through
// relation_external_mappings, once, and are updated by later syncs.
#include <fmt/format.h>

#include "core/log.hpp"
#include "integrations/fixture.hpp"

namespace integrations_test {
namespace {

class Crm : public IntegrationsApi {
 protected:
  std::string crm(const std::string& provider, Json credentials, Json config = Json::object(), bool mock = true) {
    if (mock) config.set("mock_base_url", fake.url());
    auto reply = post("/api/v1/integrations?company_id=acme",
                      Json::object({{"provider", provider},
                                    {"name", provider + std::to_string(++created_)},
                                    {"credentials", std::move(credentials)},
                                    {"config", std::move(config)}}));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json()["id"].as_string() ? *reply.json()["id"].as_string() : std::string();
  }
  HttpResponse sync(const std::string& id) { return post("/api/v1/integrations/sync?company_id=acme&id=" + id); }
  std::string relation(const std::string& source, const std::string& external_id, const std::string& column) {
    std::string out = "<none>";
    (void)server.pool().with_connection([&](storage::Connection& c) -> core::Result<void> {
      auto text = TRY(c.query_text(fmt::format(
          "SELECT r.{} FROM relations r JOIN relation_external_mappings m ON m.company_id = r.company_id AND "
          "m.relation_id = r.id WHERE m.source = ?1 AND m.external_id = ?2",
          column), source, external_id));
      if (text) out = *text;
      return {};
    });
    return out;
  }
  static std::string organisations_page(Json data, bool more) {
    return Json::object({{"success", true},
                         {"data", std::move(data)},
                         {"additional_data", Json::object({{"pagination", Json::object({{"start", 0}, {"limit", 500},
                                                                                         {"more_items_in_collection", more}})}})}})
        .dump();
  }
  static std::string pipedrive_target(int start) {
    return "/organizations?api_token=tok%26en%2B1&start=" + std::to_string(start) + "&limit=500";
  }
  int created_ = 0;
};

TEST_F(Crm, PipedrivePagesByOffsetAndASecondSyncUpdatesTheMappedRelation) {
  const std::string id = crm("pipedrive", Json::object({{"api_token", "tok&en+1"}}));
  Json acme = Json::object({{"id", 1},
                            {"name", "Acme BV"},
                            {"email", Json::array({Json::object({{"value", ""}}), Json::object({{"value", "info@acme.nl"}})})},
                            {"phone", Json::array({Json::object({{"value", "010-1234567"}, {"primary", true}})})},
                            {"website", "acme.nl"},
                            {"address", "Kade 1"}});
  fake.script(pipedrive_target(0), {200, {}, organisations_page(Json::array({acme}), true), {}});
  fake.script(pipedrive_target(500),
              {200, {}, organisations_page(Json::array({Json::object({{"id", 2}, {"name", "Beta"}}),
                                                        Json::object({{"id", "3"}, {"name", "skipped"}}),
                                                        Json::object({{"id", 7.5}, {"name", "skipped"}})}),
                                           true),
               {}});
  fake.script(pipedrive_target(1000),
              {200, {}, organisations_page(Json::array({Json::object({{"id", 4}, {"name", ""}})}), false), {}});
  std::vector<std::string> logged;
  core::log::set_listener([&](core::log::Level, std::string_view line) { logged.emplace_back(line); });
  auto first = sync(id);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, R"({"events_processed":3,"events_skipped":0,"new_cursor":null,"note":null})");
  auto received = fake.received();
  ASSERT_EQ(received.size(), 3U);
  EXPECT_EQ(received[0].target, pipedrive_target(0));
  EXPECT_EQ(received[1].target, pipedrive_target(500));
  EXPECT_EQ(received[2].target, pipedrive_target(1000));
  EXPECT_EQ(relation("pipedrive", "1", "email"), "info@acme.nl");
  EXPECT_EQ(relation("pipedrive", "1", "telephone"), "010-1234567");
  EXPECT_EQ(relation("pipedrive", "1", "street_address_street"), "Kade 1");
  EXPECT_EQ(relation("pipedrive", "2", "street_address_country"), "NL");
  EXPECT_EQ(relation("pipedrive", "4", "name"), "");
  EXPECT_EQ(relation("pipedrive", "1", "id").substr(0, 4), "rel_");
  EXPECT_EQ(count("SELECT COUNT(*) FROM relation_external_mappings WHERE source = 'pipedrive' AND integration_id = '" +
                  id + "' AND last_synced_at = created_at"),
            3);

  // Renamed, and no email any more: the name is replaced, the email kept.
  acme.set("name", "Acme Holding");
  acme.erase("email");
  fake.script(pipedrive_target(0), {200, {}, organisations_page(Json::array({acme}), false), {}});
  auto second = sync(id);
  EXPECT_EQ(second.body, R"({"events_processed":1,"events_skipped":0,"new_cursor":null,"note":null})");
  EXPECT_EQ(relation("pipedrive", "1", "name"), "Acme Holding");
  EXPECT_EQ(relation("pipedrive", "1", "email"), "info@acme.nl");
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations WHERE company_id = 'acme'"), 3);

  // A failing reply names neither the token nor the address in the log or the run.
  fake.script(pipedrive_target(0), {500, {}, R"({"success":false,"error":"boom"})", {}});
  EXPECT_EQ(error_key(sync(id)), "error.integrations.provider");
  core::log::set_listener(nullptr);
  ASSERT_FALSE(logged.empty());
  for (const auto& line : logged) {
    EXPECT_EQ(line.find("tok&en"), std::string::npos) << line;
    EXPECT_EQ(line.find("tok%26en"), std::string::npos) << line;
  }
  fake.script("/users/me", {401, {}, R"({"success":false})", {}});
  EXPECT_EQ(error_key(post("/api/v1/integrations/test?company_id=acme&id=" + id)), "error.integrations.invalid_credentials");

  // The company domain is one DNS label, so the token cannot be sent to another host.
  const std::string elsewhere = crm("pipedrive", Json::object({{"api_token", "t"}}),
                                    Json::object({{"company_domain", "evil.example/x"}}), false);
  const auto before = fake.received().size();
  EXPECT_EQ(error_key(sync(elsewhere)), "error.integrations.config");
  EXPECT_EQ(fake.received().size(), before);
}

TEST_F(Crm, AFailureBetweenTheTwoInsertsLeavesNoRelationWithoutItsMapping) {
  const std::string id = crm("pipedrive", Json::object({{"api_token", "tok&en+1"}}));
  exec("CREATE TRIGGER refuse_mapping BEFORE INSERT ON relation_external_mappings WHEN NEW.external_id = '2' "
       "BEGIN SELECT RAISE(ABORT, 'mapping refused'); END");
  fake.script(pipedrive_target(0),
              {200, {}, organisations_page(Json::array({Json::object({{"id", 1}, {"name", "Een"}}),
                                                        Json::object({{"id", 2}, {"name", "Twee"}})}),
                                           false),
               {}});
  auto failed = sync(id);
  EXPECT_EQ(error_key(failed), "error.integrations.storage");
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations WHERE name = 'Twee'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations r WHERE NOT EXISTS (SELECT 1 FROM relation_external_mappings m "
                  "WHERE m.company_id = r.company_id AND m.relation_id = r.id)"),
            0);
  const Json run = client.get("/api/v1/integrations/runs?company_id=acme&id=" + id).json()["items"][0];
  EXPECT_EQ(run["error"], Json("error.integrations.storage"));
}

TEST_F(Crm, HubSpotPagesByAfterWithABearerTokenAndKeepsFieldsItDoesNotGive) {
  const std::string id = crm("hubspot", Json::object({{"access_token", "pat-eu1-abc"}}));
  const std::string first = "/crm/v3/objects/companies?limit=100&properties=name,domain,phone,city,country,zip,address,vat_id";
  const Json hub = Json::object({{"id", "101"},
                                 {"properties", Json::object({{"name", "Hub BV"}, {"phone", "020-1"},
                                                              {"city", "Rotterdam"}, {"vat_id", "NL001"}})}});
  const Json numbered = Json::object({{"id", 102}, {"properties", Json::object({{"name", "x"}})}});
  const Json paging = Json::object({{"next", Json::object({{"after", "a/b="}})}});
  fake.script(first, {200, {}, Json::object({{"results", Json::array({hub, numbered})}, {"paging", paging}}).dump(), {}});
  const Json third = Json::object({{"id", "103"}, {"properties", Json::object({{"name", "Drie"}})}});
  fake.script(first + "&after=a%2Fb%3D", {200, {}, Json::object({{"results", Json::array({third})}}).dump(), {}});
  auto synced = sync(id);
  ASSERT_EQ(synced.status, 200) << synced.body;
  EXPECT_EQ(synced.json()["events_processed"], Json(2));
  const auto received = fake.received();
  ASSERT_EQ(received.size(), 2U);
  EXPECT_EQ(received[1].target, first + "&after=a%2Fb%3D");
  for (const auto& r : received) EXPECT_NE(r.head.find("Authorization: Bearer pat-eu1-abc"), std::string::npos);
  EXPECT_EQ(relation("hubspot", "101", "street_address_city"), "Rotterdam");
  EXPECT_EQ(relation("hubspot", "101", "tax_ident"), "NL001");

  // An empty phone counts as absent: the stored one stays.
  const Json renamed = Json::object({{"id", "101"}, {"properties", Json::object({{"name", "Hub Groep"}, {"phone", ""}})}});
  fake.script(first, {200, {}, Json::object({{"results", Json::array({renamed})}}).dump(), {}});
  ASSERT_EQ(sync(id).status, 200);
  EXPECT_EQ(relation("hubspot", "101", "name"), "Hub Groep");
  EXPECT_EQ(relation("hubspot", "101", "telephone"), "020-1");

  // A reply that is no JSON fails the run and writes nothing.
  fake.script(first, {200, {}, "<html>", {}});
  EXPECT_EQ(error_key(sync(id)), "error.integrations.provider");
  EXPECT_EQ(relation("hubspot", "101", "name"), "Hub Groep");
  const std::string keyless = crm("hubspot", Json::object());
  EXPECT_EQ(error_key(sync(keyless)), "error.integrations.invalid_credentials");
}

// Both CRMs: the run fails on its second page, and what the first page held stays imported.
TEST_F(Crm, PagesBeforeAFailingPageStayImported) {
  const std::string hubspot_first =
      "/crm/v3/objects/companies?limit=100&properties=name,domain,phone,city,country,zip,address,vat_id";
  struct Case {
    std::string provider;
    Json credentials;
    std::string first_target;
    std::string first_page;
    std::string second_target;
  };
  const Case cases[] = {
      {"pipedrive", Json::object({{"api_token", "tok&en+1"}}), pipedrive_target(0),
       organisations_page(Json::array({Json::object({{"id", 11}, {"name", "Eerste Pagina BV"}})}), true),
       pipedrive_target(500)},
      {"hubspot", Json::object({{"access_token", "pat"}}), hubspot_first,
       Json::object({{"results", Json::array({Json::object({{"id", "11"},
                                                            {"properties", Json::object({{"name", "Eerste Pagina BV"}})}})})},
                     {"paging", Json::object({{"next", Json::object({{"after", "p2"}})}})}})
           .dump(),
       hubspot_first + "&after=p2"},
  };
  for (const auto& c : cases) {
    const std::string id = crm(c.provider, c.credentials);
    fake.script(c.first_target, {200, {}, c.first_page, {}});
    fake.script(c.second_target, {502, {}, "bad gateway", {}});
    EXPECT_EQ(error_key(sync(id)), "error.integrations.provider") << c.provider;
    EXPECT_EQ(fake.received().back().target, c.second_target) << c.provider;
    EXPECT_EQ(relation(c.provider, "11", "name"), "Eerste Pagina BV") << c.provider;
  }
}

}  // namespace
}  // namespace integrations_test

// The real server with the integrations areas mounted; company "acme" with a small chart and a
// bank journal, a bookkeeper of acme, a "Klant" user and a bookkeeper of "beta"; the scripted
// provider registered over "mollie" and pointed at a loopback fake.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "bank/routes.hpp"
#include "core/json.hpp"
#include "fixtures/api_server.hpp"
#include "integrations/provider.hpp"
#include "integrations/routes.hpp"
#include "integrations/provider_fake.hpp"
#include "integrations/scripted_provider.hpp"
#include "support/books_invariant.hpp"

namespace integrations_test {

using core::Json;
using testing_support::ApiServer;
using testing_support::HttpClient;
using testing_support::HttpResponse;

// Sets up what the integration tests share: a server with the integration, draft and bank routes,
// two companies with their users, and a fake provider on the loopback. The options built here go
// into the server that IntegrationsApi constructs, after which the scripted provider takes the
// place of "mollie" in the installed registry. Tests then script the fake, send requests as one of
// the three sessions and look into the database through count and exec. The registry outlives a
// test, so the fixture puts the shipped provider back when it is destroyed.
inline ApiServer::Options integrations_options() {
  ApiServer::Options options;
  options.mount = [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    routes.nest("/api/v1/integrations/drafts", integrations::integration_drafts_router(state));
    routes.nest("/api/v1/integrations", integrations::integrations_router(state));
    routes.nest("/api/v1/bank", bank::bank_router(state));  // statements whose lines payouts tie to
  };
  return options;
}

// The installed registry as the start-up builds it; tests that replace a kind put it back.
inline void reset_mollie() {
  // Takes the shipped provider from a freshly built registry, because the installed one holds the
  // scripted one at this point. If the fresh registry has no "mollie", nothing is replaced.
  for (const auto& provider : integrations::build_registry()->kinds()) {
    if (provider == "mollie") integrations::installed_registry()->register_provider(integrations::build_registry()->get("mollie"));
  }
}

// Base of the test classes. The constructor fills the company, the destructor undoes the change to
// the registry, and TearDown checks the books between the two.
class IntegrationsApi : public ::testing::Test {
 protected:
  // The comma expression sets the variable before the server is constructed. Without it, creating
  // an integration with a mock_base_url that points at the fake is refused as a config error.
  IntegrationsApi() : server((::setenv("QUORVANE_ALLOW_TEST_URLS", "1", 1), integrations_options())), client(server.client()) {
    integrations::installed_registry()->register_provider(std::make_shared<ScriptedProvider>("mollie"));
    server.add_company("acme");
    server.add_company("beta");
    const auto bookkeeper = server.add_user({"boekhouder", {{"acme", "Boekhouder"}}, {"acme"}});
    bookkeeper_session = server.add_session(bookkeeper);
    // Requests through client run as acme's bookkeeper from here on; other users go through as().
    client.set_default_header("x-session-id", bookkeeper_session);
    const auto klant = server.add_user({"klant", {{"acme", "Klant"}}, {"acme"}});
    klant_session = server.add_session(klant);
    const auto other = server.add_user({"boekhouder-beta", {{"beta", "Boekhouder"}}, {"beta"}});
    beta_session = server.add_session(other);
    // Accounts 1150 and 8000 are the ones item() books on, so a draft made from it can be
    // confirmed without further setup.
    exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
         "('acme', '1100', 'Bank', 'Balance'), ('acme', '1300', 'Debiteuren', 'Balance'), "
         "('acme', '1150', 'Mollie saldo', 'Balance'), ('acme', '8000', 'Omzet', 'ProfitLoss')");
    exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES ('acme', 'BANK', 'Bank', 'Bank')");
  }
  ~IntegrationsApi() override { reset_mollie(); }

  // Also covers requests sent with client.post or from other clients, which bypass the check in
  // post().
  void TearDown() override { EXPECT_TRUE(testing_support::books_balance(server.pool(), "acme")); }

  // Returns a new client, so the session of the shared one stays as it is.
  HttpClient as(const std::string& session) {
    HttpClient other = server.client();
    other.set_default_header("x-session-id", session);
    return other;
  }
  // Checks after each request that acme's books balance, so a failure points at the request that
  // upset them.
  HttpResponse post(const std::string& target, const Json& body = Json::object()) {
    auto reply = client.post_json(target, body);
    EXPECT_TRUE(testing_support::books_balance(server.pool(), "acme"));
    return reply;
  }
  // A scripted-provider integration in acme against the fake; its id.
  std::string create_integration(const std::string& name, Json config = Json::object()) {
    // Set last, so the fake's address replaces any mock_base_url the caller put in the config.
    config.set("mock_base_url", fake.url());
    auto reply = post("/api/v1/integrations?company_id=acme",
                      Json::object({{"provider", "mollie"},
                                    {"name", name},
                                    {"credentials", Json::object({{"api_key", "live_secret_123"}})},
                                    {"config", config},
                                    {"sync_journal_id", "BANK"}}));
    EXPECT_EQ(reply.status, 200) << reply.body;
    // Without an id in the reply this returns an empty text, and later requests with it fail in
    // the test that made them. The text is copied before the temporary JSON value is gone.
    return reply.json()["id"].as_string() ? *reply.json()["id"].as_string() : std::string();
  }
  // The defaults give a draft of high confidence dated in March 2024, period 3. The amount is a
  // text and is used for both sides.
  static Json item(const std::string& id, const std::string& amount, const std::string& confidence = "high",
                   const std::string& date = "2024-03-05T10:00:00+00:00") {
    return Json::object({{"id", id},
                         {"date", date},
                         {"amount", amount},
                         {"debit_account", "1150"},
                         {"credit_account", "8000"},
                         {"confidence", confidence}});
  }
  // Sets the fake's reply for the items path; next is null unless the caller gives one.
  void script_items(Json items, Json next = Json()) {
    fake.script("/v2/items", {200, {}, Json::object({{"items", std::move(items)}, {"next", std::move(next)}}).dump(), {}});
  }
  std::int64_t count(const std::string& sql) { return server.db().count(sql); }
  void exec(const std::string& sql) { server.db().exec(sql); }

  // The order matters: members are constructed from top to bottom, and client is made from server.
  // Destruction runs the other way round.
  ProviderFake fake;
  ApiServer server;
  HttpClient client;  // the bookkeeper of acme
  std::string bookkeeper_session;
  std::string klant_session;
  std::string beta_session;
};

// A reply without an error_key gives an empty text, so comparing it with an expected key fails
// cleanly. The parsed body is kept in a local because the pointer leads into it.
inline std::string error_key(const HttpResponse& reply) {
  const Json body = reply.json();
  const std::string* key = body["error_key"].as_string();
  return key ? *key : std::string();
}

}  // namespace integrations_test

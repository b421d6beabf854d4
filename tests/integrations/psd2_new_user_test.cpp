// A new user connects a bank through Tink on the whole server: configure, start the consent,
// follow the link to the bank (a loopback stand-in that sends the browser back), sync, and find
// the transactions among the bank lines waiting to be booked.
#include <algorithm>

#include "app/startup_fixture.hpp"
#include "core/json.hpp"
#include "integrations/provider_fake.hpp"
#include "support/http_client.hpp"

namespace integrations_test {
namespace {

using core::Json;
using testing_support::HttpClient;

// Looks up the first "key=" in the target and undoes its percent-encoding, so "%3A" comes back as
// ":". A missing key gives an empty string, and a "+" is kept as it is.
std::string form_value(const std::string& target, const std::string& key) {
  const auto at = target.find(key + "=");
  if (at == std::string::npos) return "";
  const auto start = at + key.size() + 1;
  // With no "&" after the value, find gives npos and the count becomes huge; substr then stops at
  // the end of the target.
  const std::string encoded = target.substr(start, target.find('&', start) - start);
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    // An escape needs two characters after the "%"; one cut off at the end is copied as it stands.
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      out += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
      // Skips the two hex digits, and the loop's own step moves past the last of them.
      i += 2;
    } else {
      out += encoded[i];
    }
  }
  return out;
}

class NewBankUser : public testing_support::StartupTest {
 protected:
  // Both variables are set before the test calls start_server(), and the test logs in with this
  // same password.
  void SetUp() override {
    StartupTest::SetUp();
    ::setenv("ADMIN_PASSWORD", "geheim wachtwoord", 1);
    ::setenv("QUORVANE_ALLOW_TEST_URLS", "1", 1);
  }
  void TearDown() override {
    StartupTest::TearDown();
    ::unsetenv("ADMIN_PASSWORD");
  }
};

// Uses three clients: app carries the login session, bank plays the visit to Tink, and browser
// returns with nothing but the consent cookie. The sync at the end works only if the callback
// stored the token that the fake handed out.
TEST_F(NewBankUser, ConnectsTheirBankThroughTinkAndSeesTheTransactionsAsBankLines) {
  start_server();
  ProviderFake tink;
  // Tink Link: after the account holder consents, the bank sends the browser to the redirect
  // address with a code and the state it was given.
  tink.handle([](const ProviderFake::Received& request, ProviderFake::Script& answer) {
    // rfind with position 0 is a prefix test. The redirect address arrives encoded and must be
    // decoded before it can serve as a Location.
    if (request.target.rfind("/authorize/?", 0) == 0) {
      answer = {302, {"Location: " + form_value(request.target, "redirect_uri") + "?code=bank-code&state=" +
                      form_value(request.target, "state")}, "", {}};
      return true;
    }
    // The lines are given out only for the chosen account and the token scripted below. Another
    // account or token falls through to the 404 of an unscripted path, and the sync would fail.
    if (request.target.rfind("/data/v2/transactions?accountIdIn=NL91INGB0001234567", 0) == 0 &&
        request.head.find("Authorization: Bearer acc-token") != std::string::npos) {
      // An unscaled "-4599" with scale 2 means -45.99. The empty nextPageToken marks this as the
      // last page.
      answer = {200, {},
                R"({"transactions":[{"id":"tx1","amount":{"value":{"unscaledValue":"-4599","scale":"2"}},)"
                R"("descriptions":{"display":"Albert Heijn 1234"},"dates":{"booked":"2025-03-03"}},)"
                R"({"id":"tx2","amount":{"value":{"unscaledValue":"250000","scale":"2"}},)"
                R"("descriptions":{"display":"Factuur 2025-001"},"dates":{"booked":"2025-03-04"},)"
                R"("counterparties":{"payer":{"name":"Klant BV"}}}],"nextPageToken":""})",
                {}};
      return true;
    }
    // The answer is left untouched here, so the token request still gets its scripted reply.
    return false;
  });
  tink.script("/api/v1/oauth/token", {200, {}, R"({"access_token":"acc-token","token_type":"bearer"})", {}});

  HttpClient app(running->port());
  auto login = app.post_json("/api/v1/auth/login", Json::object({{"username", "admin"}, {"password", "geheim wachtwoord"}}));
  ASSERT_EQ(login.status, 200) << login.body;
  // Later calls through app carry the session.
  app.set_default_header("x-session-id", *login.json()["session_id"].as_string());

  // Holds the server's real port, so the bank's redirect leads back to this very server.
  const std::string callback = "http://127.0.0.1:" + std::to_string(running->port()) + "/api/v1/integrations/psd2/callback";
  auto created = app.post_json("/api/v1/integrations",
                               Json::object({{"provider", "tink"},
                                             {"name", "ING zakelijk"},
                                             {"credentials", Json::object({{"client_id", "qv"}, {"client_secret", "geheim"}})},
                                             {"config", Json::object({{"mock_base_url", tink.url()}, {"redirect_uri", callback}})}}));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = *created.json()["id"].as_string();
  EXPECT_EQ(app.post_json("/api/v1/integrations/test?id=" + id, Json::object()).status, 200);

  auto started = app.post_json("/api/v1/integrations/psd2/start-consent",
                               Json::object({{"id", id}, {"bank_id", "NL91INGB0001234567"}}));
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string cookie = started.header("set-cookie").value_or("");

  // The browser follows the link to Tink and is sent back to the server with the cookie.
  const std::string link = *started.json()["authorize_url"].as_string();
  // The link has to begin with the fake's address, because the next steps cut that prefix off by
  // length.
  ASSERT_EQ(link.rfind(tink.url(), 0), 0U) << link;
  HttpClient bank(static_cast<std::uint16_t>(std::stoi(tink.url().substr(tink.url().rfind(':') + 1))));
  auto at_bank = bank.get(link.substr(tink.url().size()));
  ASSERT_EQ(at_bank.status, 302);
  const std::string back = at_bank.header("location").value_or("");
  ASSERT_EQ(back.rfind(callback, 0), 0U) << back;
  HttpClient browser(running->port());
  // Sends back just the name=value part before the first ";", as a browser does, and the path from
  // "/api/" on.
  auto returned = browser.get(back.substr(back.find("/api/")), {{"cookie", cookie.substr(0, cookie.find(';'))}});
  EXPECT_EQ(returned.status, 303);
  EXPECT_EQ(returned.header("location"), std::optional<std::string>("/integraties.html?psd2=integrations.psd2.consent_active"));

  auto synced = app.post_json("/api/v1/integrations/sync?id=" + id, Json::object());
  ASSERT_EQ(synced.status, 200) << synced.body;
  EXPECT_EQ(synced.json()["events_processed"], Json(2));
  auto staged = app.get("/api/v1/bank/staging");
  ASSERT_EQ(staged.status, 200) << staged.body;
  const Json items = staged.json()["items"];
  ASSERT_EQ(items.size(), 2U) << staged.body;
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The sign has moved from the amount into the credit or debit side, and trailing zeros are
    // gone: 250000 with scale 2 reads "2500".
    seen.push_back(items[i]["amount"].dump() + " " + items[i]["credit_debit"].dump() + " " +
                   items[i]["description"].dump());
  }
  // Sorted as text, so the check doesn't depend on the order in which the staging list returns its
  // lines.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{R"("2500" "Credit" "Factuur 2025-001")", R"("45.99" "Debit" "Albert Heijn 1234")"}))
      << staged.body;
}

}  // namespace
}  // namespace integrations_test

// The whole server as a new administrator meets it: catalog, create, update, list, delete; and
// credentials that still open, here and in Python, after a restart.
#include "app/startup_fixture.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "integrations/python_crypto.hpp"
#include "support/http_client.hpp"

namespace integrations_test {
namespace {

using core::Json;
using testing_support::HttpClient;

// Takes one running server through a first administrator's session over HTTP, then stops it,
// starts it again and checks that the stored credentials still decrypt. The test calls
// start_server itself, so SetUp can put the admin password in the environment before the server
// exists. Both logged_in and blob_hex go through the running server and are valid only while one
// is up. The encrypted column is read straight from the database and handed to Python, so the
// API's own decryption is not what proves the result.
class WholeServer : public testing_support::StartupTest {
 protected:
  // The last argument overwrites a value the shell may already hold, so the login below depends
  // only on this text.
  void SetUp() override {
    StartupTest::SetUp();
    ::setenv("ADMIN_PASSWORD", "geheim wachtwoord", 1);
  }
  // Unsetting the variable keeps the password from leaking into later tests of the same process.
  void TearDown() override {
    StartupTest::TearDown();
    ::unsetenv("ADMIN_PASSWORD");
  }
  // Builds a new client for the port of the current server, so it has to be called again after a
  // restart. The status check is an EXPECT because ASSERT macros can't be used in a function that
  // returns a value.
  HttpClient logged_in() {
    HttpClient client(running->port());
    auto login = client.post_json("/api/v1/auth/login",
                                  Json::object({{"username", "admin"}, {"password", "geheim wachtwoord"}}));
    EXPECT_EQ(login.status, 200) << login.body;
    const Json body = login.json();
    client.set_default_header("x-session-id", body["session_id"].as_string() ? *body["session_id"].as_string() : "");
    return client;
  }
  // Returns the stored blob as hex, the form python_open pastes into its script. An unknown id
  // leaves the string empty, and the comparison with the clear text then fails.
  std::string blob_hex(const std::string& id) {
    std::string hex;
    auto read = running->pool().with_connection([&](storage::Connection& c) -> core::Result<void> {
      auto row = TRY(c.prepare("SELECT credentials_encrypted FROM integrations WHERE id = ?1"));
      row.bind_all(id);
      if (TRY(row.step())) hex = core::hex_encode(TRY(row.blob("credentials_encrypted")));
      return {};
    });
    EXPECT_TRUE(read.has_value());
    return hex;
  }
};

TEST_F(WholeServer, ANewUserConfiguresAnIntegrationAndItsCredentialsSurviveARestart) {
  start_server();
  HttpClient client = logged_in();
  auto catalog = client.get("/api/v1/integrations/catalog");
  ASSERT_EQ(catalog.status, 200) << catalog.body;
  EXPECT_EQ(catalog.json()["items"].size(), 12U);

  auto created = client.post_json("/api/v1/integrations",
                                  Json::object({{"provider", "mollie"}, {"name", "Shop"}, {"credentials", Json::object({{"api_key", "x"}})}}));
  ASSERT_EQ(created.status, 200) << created.body;
  // The answer to a create must not echo the credentials, not even the field name.
  EXPECT_EQ(created.body.find("api_key"), std::string::npos);
  const std::string id = *created.json()["id"].as_string();
  EXPECT_EQ(python_open(running->master_key(), blob_hex(id)), R"({"api_key":"x"})");

  auto updated = client.post_json("/api/v1/integrations/update?id=" + id, Json::object({{"sync_interval_minutes", 30}}));
  EXPECT_EQ(updated.json()["sync_interval_minutes"], Json(30));
  // "x" is no Mollie key: the test refuses it before any request.
  EXPECT_EQ(client.post_json("/api/v1/integrations/test?id=" + id, Json::object()).json()["error_key"],
            Json("error.integrations.invalid_credentials"));

  // The id is kept across the restart, while port, session and master key are taken again from the
  // new server.
  running->stop();
  running.reset();
  start_server();
  HttpClient again = logged_in();
  auto listed = again.get("/api/v1/integrations");
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(listed.json()["items"].size(), 1U);
  // A changed master key would fail the authentication tag here, so equality shows that both the
  // row and the key outlived the first server.
  EXPECT_EQ(python_open(running->master_key(), blob_hex(id)), R"({"api_key":"x"})");
  EXPECT_EQ(again.post_json("/api/v1/integrations/delete?id=" + id, Json::object()).body, R"({"deleted":true})");
  EXPECT_EQ(again.get("/api/v1/integrations").json()["items"].size(), 0U);
}

}  // namespace
}  // namespace integrations_test

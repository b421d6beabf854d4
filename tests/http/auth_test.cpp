// Authentication and company access over the real server: credentials, public paths, read-only
// users, and every way a caller could try to reach another company's books.
#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "fixtures/api_server.hpp"
#include "http/auth.hpp"
#include "probe_routes.hpp"

namespace {

using testing_support::ApiServer;
using testing_support::HeaderList;
using testing_support::HttpClient;

class Auth : public ::testing::Test {
 protected:
  void SetUp() override {
    ApiServer::Options options;
    options.mount = probe::mount;
    server_ = std::make_unique<ApiServer>(options);
    server_->add_company("acme");
    server_->add_company("beta");
    admin_ = server_->add_user({"admin", {{"default", "Admin"}}, {}});
    acme_admin_ = server_->add_user({"acme-admin", {{"acme", "Admin"}}, {"acme"}});
    alice_ = server_->add_user({"alice", {{"acme", "Boekhouder"}}, {"acme"}});
    nobody_ = server_->add_user({"nobody", {}, {}});
    reader_ = server_->add_user({"reader", {{"default", "Readonly"}}, {}});
    mixed_ = server_->add_user({"mixed", {{"acme", "Readonly"}, {"beta", "Boekhouder"}}, {"acme", "beta"}});
    client_ = server_->client();
  }

  int status(const std::string& method, const std::string& target, HeaderList headers, std::string body = {}) {
    return client_.send({method, target, std::move(headers), std::move(body)}).status;
  }
  HeaderList session(const std::string& user) { return {{"x-session-id", server_->add_session(user)}}; }
  static HeaderList bearer(const std::string& token) { return {{"authorization", "Bearer " + token}}; }

  std::unique_ptr<ApiServer> server_;
  HttpClient client_{0};
  std::string admin_, acme_admin_, alice_, nobody_, reader_, mixed_;
};

TEST_F(Auth, RefusesRequestsWithoutCredentialsWithABare401) {
  auto reply = client_.get("/api/v1/probe/whoami");
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(reply.header("content-length"), "0");
  EXPECT_FALSE(reply.header("content-type"));
}

TEST_F(Auth, LetsPublicPathsThroughWhateverTheyCarry) {
  struct Case {
    std::string target;
    HeaderList headers;
    int expected;
  };
  const Case cases[] = {
      {"/api/v1/auth/login", {}, 200},
      {"/api/v1/auth/login", {{"x-session-id", "not-a-session"}}, 200},
      {"/api/v1/auth/login/", {}, 401},  // nothing may follow a public path
      {"/api/v1/oauth/callback/provider/extra", {}, 200},
      {"/api/v1/oauth/callback/provider/extra", {{"authorization", "Bearer wrong"}}, 200},
      {"/api/v1/reports/probe", {}, 401},
      {"/outside/the/api", {}, 404},  // not the API: the fallback answers, no credentials asked
  };
  for (const auto& c : cases) EXPECT_EQ(status("GET", c.target, c.headers), c.expected) << c.target;
}

// A path under /api/v1/ that no route serves asks for credentials as every route that needs them
// does, whatever the method, so that a caller without them learns nothing of which paths exist:
// 401 without, not found with a session or a key, also of a user of one company only. So is a
// method that a path does not serve, then not allowed. A public path keeps its answer without
// credentials, and a path outside /api/v1/ is the fallback's.
TEST_F(Auth, APathNoRouteServesAsksForCredentialsFirst) {
  const HeaderList callers[] = {session(admin_), session(alice_), bearer(server_->add_api_key(alice_, "acme"))};
  struct Case {
    std::string target;
    int without;
    int with;
  };
  const Case cases[] = {
      {"/api/v1/nothing-here", 401, 404},
      {"/api/v1/", 401, 404},
      {"/api/v1/auth/nonexistent", 401, 404},
      {"/api/v1/auth/login/extra", 401, 404},
      {"/api/v1/probe/whoami/extra", 401, 404},
      // Public whatever follows: the sign-in with an outside provider and its return.
      {"/api/v1/oauth/login/provider/extra", 404, 404},
      {"/api/v1/oauth/callbacks", 404, 404},
      {"/api/v2/nothing-here", 404, 404},
      {"/nothing-here", 404, 404},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"}) {
      SCOPED_TRACE(std::string(method) + " " + c.target);
      auto refused = client_.send({method, c.target, {}, "{}"});
      EXPECT_EQ(refused.status, c.without);
      EXPECT_EQ(refused.header("content-length"), "0");
      for (const auto& caller : callers) EXPECT_EQ(status(method, c.target, caller, "{}"), c.with);
    }
  }
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(status(method, "/api/v1/probe/whoami", {}, "{}"), 401);
    for (const auto& caller : callers) EXPECT_EQ(status(method, "/api/v1/probe/whoami", caller, "{}"), 405);
    EXPECT_EQ(status(method, "/api/v1/auth/login", {}, "{}"), 405);
  }
  // A company the query names is checked there as on every route, credentials that name nobody
  // are refused, and a read-only user may read but not write there, as anywhere.
  EXPECT_EQ(status("GET", "/api/v1/nothing-here?company_id=beta", session(alice_)), 403);
  EXPECT_EQ(status("GET", "/api/v1/nothing-here", {{"x-session-id", "not-a-session"}}), 401);
  EXPECT_EQ(status("GET", "/api/v1/nothing-here", session(reader_)), 404);
  EXPECT_EQ(status("POST", "/api/v1/nothing-here", session(reader_)), 403);
}

TEST_F(Auth, AcceptsOnlyLiveVerifiedSessionsOfActiveUsers) {
  const auto inactive = server_->add_user({"gone", {{"default", "Admin"}}, {}, /*active=*/false});
  struct Case {
    std::string what;
    HeaderList headers;
    int expected;
  };
  const Case cases[] = {
      {"live", {{"x-session-id", server_->add_session(admin_)}}, 200},
      {"unknown", {{"x-session-id", "0123456789abcdef"}}, 401},
      {"expired", {{"x-session-id", server_->add_session(admin_, true, -1)}}, 401},
      {"second factor pending", {{"x-session-id", server_->add_session(admin_, false)}}, 401},
      {"inactive user", {{"x-session-id", server_->add_session(inactive)}}, 401},
      {"byte outside visible ASCII", {{"x-session-id", "caf\xC3\xA9"}}, 401},
      // The scheme word is exact: "bearer" is no token, so the session decides.
      {"lower-case bearer", {{"authorization", "bearer anything"}, {"x-session-id", server_->add_session(admin_)}}, 200},
      {"lower-case bearer alone", {{"authorization", "bearer anything"}}, 401},
      {"empty token with session", {{"authorization", "Bearer "}, {"x-session-id", server_->add_session(admin_)}}, 200},
      {"empty token alone", {{"authorization", "Bearer "}}, 401},
  };
  for (const auto& c : cases) EXPECT_EQ(status("GET", "/api/v1/probe/whoami", c.headers), c.expected) << c.what;

  // The stored row holds the digest of the session id, never the id itself.
  const auto id = server_->add_session(admin_);
  EXPECT_EQ(server_->db().count("SELECT COUNT(*) FROM sessions WHERE id = '" + id + "'"), 0);
  EXPECT_EQ(server_->db().count("SELECT COUNT(*) FROM sessions WHERE id = '" + http::session_digest(id) + "'"), 1);
}

TEST_F(Auth, ReadOnlyUsersCannotWriteOutsideTheirOwnAccount) {
  const auto reader = session(reader_);
  EXPECT_EQ(status("GET", "/api/v1/probe/whoami", reader), 200);
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
    EXPECT_EQ(status(method, "/api/v1/probe/items/1", reader), 403) << method;
  }
  EXPECT_EQ(status("POST", "/api/v1/auth/probe", reader), 200);

  // Read-only in one company and a bookkeeper in another is not read-only.
  EXPECT_EQ(status("POST", "/api/v1/probe/items/1?company_id=beta", session(mixed_)), 200);

  // A read-only user's API key may not write anywhere, its own account included.
  const auto key = server_->add_api_key(reader_, "default");
  EXPECT_EQ(status("GET", "/api/v1/probe/whoami", bearer(key)), 200);
  EXPECT_EQ(status("POST", "/api/v1/auth/probe", bearer(key)), 403);
  EXPECT_EQ(status("PATCH", "/api/v1/probe/items/1", bearer(key)), 403);
}

TEST_F(Auth, SessionUsersReachOnlyTheirCompanies) {
  struct Case {
    std::string who;
    std::string user;
    std::string target;
    int expected;
  };
  const Case cases[] = {
      {"linked user, own company", alice_, "/api/v1/probe/company?company_id=acme", 200},
      {"linked user, other company", alice_, "/api/v1/probe/company?company_id=beta", 403},
      {"linked user, encoded key", alice_, "/api/v1/probe/company?company%5Fid=beta", 403},
      {"linked user, plus-padded value", alice_, "/api/v1/probe/company?company_id=+beta+", 403},
      {"linked user, repeated key", alice_, "/api/v1/probe/company?company_id=acme&company_id=beta", 400},
      {"linked user, no company", alice_, "/api/v1/probe/company", 403},
      {"linked user, own reports", alice_, "/api/v1/reports/probe?company_id=acme", 200},
      {"linked user, other reports", alice_, "/api/v1/reports/probe?company_id=beta", 403},
      // A route on no company still checks a company the query names: a request never reads as
      // if it came from a company that is not the caller's.
      {"linked user, no-company route naming another", alice_, "/api/v1/companies/probe?company_id=beta", 403},
      {"linked user, no-company route", alice_, "/api/v1/companies/probe", 200},
      {"admin of a client company", acme_admin_, "/api/v1/probe/company?company_id=acme", 200},
      {"admin of a client company elsewhere", acme_admin_, "/api/v1/probe/company?company_id=beta", 403},
      {"admin of default", admin_, "/api/v1/probe/company?company_id=beta", 200},
      {"no links, default", nobody_, "/api/v1/probe/company", 200},
      {"no links, other company", nobody_, "/api/v1/probe/company?company_id=acme", 403},
  };
  for (const auto& c : cases) EXPECT_EQ(status("GET", c.target, session(c.user)), c.expected) << c.who;

  // What the handler works on is what the layer checked.
  auto reply = client_.get("/api/v1/probe/company?company%5Fid=%20acme%20", session(alice_));
  EXPECT_EQ(reply.body, R"({"company":"acme"})");

  // A company named in the body is checked by the handler.
  const std::string path = "/api/v1/probe/body-company?company_id=acme";
  EXPECT_EQ(status("POST", path, session(alice_), R"({"company_id":"acme"})"), 200);
  EXPECT_EQ(status("POST", path, session(alice_), R"({"company_id":"beta"})"), 403);
  EXPECT_EQ(status("POST", path, session(admin_), R"({"company_id":"beta"})"), 200);
}

TEST_F(Auth, ApiKeysReachTheirOwnCompanyOnly) {
  const auto acme_key = bearer(server_->add_api_key(alice_, "acme"));
  const auto wide_key = bearer(server_->add_api_key(admin_, ""));
  struct Case {
    std::string what;
    HeaderList headers;
    std::string target;
    int expected;
  };
  const Case cases[] = {
      {"own company", acme_key, "/api/v1/probe/company?company_id=acme", 200},
      {"other company", acme_key, "/api/v1/probe/company?company_id=beta", 403},
      {"encoded key", acme_key, "/api/v1/probe/company?company%5Fid=beta", 403},
      {"encoded value", acme_key, "/api/v1/probe/company?company_id=%62eta", 403},
      {"repeated key", acme_key, "/api/v1/probe/company?company_id=acme&company%5Fid=beta", 400},
      {"no company means default", acme_key, "/api/v1/probe/company", 403},
      {"installation-wide key", wide_key, "/api/v1/probe/company?company_id=beta", 200},
      {"wrong key", bearer("qvk_0000000000000000"), "/api/v1/probe/company?company_id=acme", 401},
  };
  for (const auto& c : cases) EXPECT_EQ(status("GET", c.target, c.headers), c.expected) << c.what;

  // A token decides over a session of someone else.
  HeaderList both = acme_key;
  both.emplace_back("x-session-id", server_->add_session(admin_));
  EXPECT_EQ(status("GET", "/api/v1/probe/company?company_id=beta", both), 403);

  // The body's company is held to the key's company by the handler.
  const std::string path = "/api/v1/probe/body-company?company_id=acme";
  EXPECT_EQ(status("POST", path, acme_key, R"({"company_id":"acme"})"), 200);
  EXPECT_EQ(status("POST", path, acme_key, R"({"company_id":"beta"})"), 403);
  EXPECT_EQ(status("POST", path, wide_key, R"({"company_id":"beta"})"), 200);
}

TEST_F(Auth, FindsLegacyKeysAndStoresTheirPrefix) {
  const std::string token = "legacy-key-0123456789abcdef";
  auto hash = core::hash_password(token);
  ASSERT_TRUE(hash);
  server_->db().exec("INSERT INTO api_keys (id, name, key_hash, user_id, company_id) VALUES ('old', 'old', '" + *hash +
                     "', '" + admin_ + "', 'default')");
  EXPECT_EQ(status("GET", "/api/v1/probe/whoami", bearer(token)), 200);
  EXPECT_EQ(server_->db().count("SELECT COUNT(*) FROM api_keys WHERE id = 'old' AND key_prefix = 'legacy-k'"), 1);
  // A key whose stored prefix is not its own first characters is never found (a key verified
  // once is found by its digest from then on, so this takes a key not used before).
  const std::string other = "other-key-0123456789abcdef";
  server_->db().exec("INSERT INTO api_keys (id, name, key_hash, user_id, company_id, key_prefix) VALUES ('old2', 'o', '" +
                     *core::hash_password(other) + "', '" + admin_ + "', 'default', 'xxxxxxxx')");
  EXPECT_EQ(status("GET", "/api/v1/probe/whoami", bearer(other)), 401);
}

TEST_F(Auth, BoundsTheArgonWorkOfOneToken) {
  // Eight older keys without a prefix come first; the caller's own legacy key is the ninth
  // candidate and lies beyond the cap, so a random token can never cost more than eight checks.
  auto decoy = core::hash_password("some other key");
  ASSERT_TRUE(decoy);
  for (std::size_t i = 0; i < http::kApiKeyCandidatesMax; ++i) {
    server_->db().exec("INSERT INTO api_keys (id, name, key_hash, user_id, company_id, created_at) VALUES ('decoy" +
                       std::to_string(i) + "', 'd', '" + *decoy + "', '" + admin_ + "', 'default', '2000-01-01 00:00:0" +
                       std::to_string(i) + "')");
  }
  const std::string token = "late-legacy-key-0123456789";
  auto hash = core::hash_password(token);
  ASSERT_TRUE(hash);
  server_->db().exec("INSERT INTO api_keys (id, name, key_hash, user_id, company_id, created_at) VALUES ('late', 'l', '" +
                     *hash + "', '" + admin_ + "', 'default', '2001-01-01 00:00:00')");
  EXPECT_EQ(status("GET", "/api/v1/probe/whoami", bearer(token)), 401);
  // Once one decoy is revoked the key is within reach.
  server_->db().exec("UPDATE api_keys SET active = 0 WHERE id = 'decoy0'");
  EXPECT_EQ(status("GET", "/api/v1/probe/whoami", bearer(token)), 200);
}

}  // namespace

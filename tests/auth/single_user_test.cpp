// Single-user mode: the mode route, and the auto-login that signs the person at this machine in
// as the installation's administrator without credentials.
#include "auth/handlers.hpp"
#include "fixture.hpp"

namespace {

using namespace auth_test;

class SingleUser : public AuthApi {
 protected:
  SingleUser() : AuthApi(true) {}
  HttpResponse auto_login() { return client.post("/api/v1/auth/auto-login", ""); }
};

TEST_F(SingleUser, AutoLoginGivesAWorkingSessionOfTheFirstAdministrator) {
  EXPECT_EQ(client.get("/api/v1/auth/mode").body, R"({"mode":"single_user"})");
  server().add_company("acme");
  const auto admin = add_user({"admin", {{"default", "Admin"}}, {"default"}}, "wachtwoord");
  add_user({"later", {{"default", "Admin"}}, {}}, "wachtwoord");
  // The oldest account of all administers one client company only: it is not the one signed in.
  add_user({"acme-admin", {{"acme", "Admin"}}, {"acme"}}, "wachtwoord");
  db().exec("UPDATE users SET created_at = '2019-01-01 00:00:00' WHERE username = 'acme-admin'");
  db().exec("UPDATE users SET created_at = '2020-01-01 00:00:00' WHERE username = 'admin'");
  // Locked by failed logins: the auto-login opens the account all the same.
  db().exec("UPDATE users SET failed_login_attempts = 7, locked_until = '2999-01-01T00:00:00+00:00' "
            "WHERE username = 'admin'");

  auto first = auto_login();
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id = *first.json()["session_id"].as_string();
  EXPECT_EQ(first.body, R"({"status":"ok","session_id":")" + id + R"(","user":{"id":")" + admin +
                            R"(","username":"admin","display_name":"admin Display","groups":["Admin"],)"
                            R"("companies":["default"],"locale":"nl-NL"}})");
  EXPECT_EQ(text("SELECT failed_login_attempts || '/' || COALESCE(locked_until, 'open') FROM users WHERE id = '" +
                 admin + "'"),
            "0/open");
  auto me = client.get("/api/v1/auth/me", session(id));
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.json()["user_id"], core::Json(admin));

  // Every call opens a session of its own.
  const std::string second = *auto_login().json()["session_id"].as_string();
  EXPECT_NE(second, id);
  EXPECT_EQ(client.get("/api/v1/auth/me", session(second)).status, 200);
  EXPECT_EQ(audit_rows().front(), "login_single_user|user|" + admin + "|admin, ip=127.0.0.1");
}

TEST_F(SingleUser, AutoLoginRefusals) {
  const auto admin = add_user({"admin", {{"default", "Admin"}}, {}}, "wachtwoord");
  db().exec("UPDATE users SET totp_enabled = 1 WHERE id = '" + admin + "'");
  EXPECT_EQ(auto_login().body, error_reply("error.auth.single_user_totp_blocked"));
  db().exec("UPDATE users SET active = 0 WHERE id = '" + admin + "'");
  EXPECT_EQ(auto_login().body, error_reply("error.auth.no_admin_user"));

  // A page whose host name was pointed at this machine reaches the loopback port from the
  // visitor's browser; its Host header gives it away.
  db().exec("UPDATE users SET active = 1, totp_enabled = 0 WHERE id = '" + admin + "'");
  testing_support::HttpConnection connection("127.0.0.1", server().port());
  ASSERT_TRUE(connection.write_raw("POST /api/v1/auth/auto-login HTTP/1.1\r\nhost: evil.example:8080\r\n"
                                   "content-length: 0\r\n\r\n"));
  auto rebound = connection.read_response();
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 401);
  EXPECT_EQ(rebound->body, error_reply("error.auth.single_user_disabled"));
  EXPECT_EQ(db().count("SELECT COUNT(*) FROM sessions"), 0);

  // A reverse proxy on this machine connects from loopback and may pass the loopback Host on (the
  // client sends "127.0.0.1"); its forwarding header makes the request a remote one. Without the
  // header the same request is the person at this machine.
  const std::pair<std::string, std::string> forwarded[] = {{"x-forwarded-for", "203.0.113.9"},
                                                           {"forwarded", "for=203.0.113.9;proto=https"},
                                                           {"x-real-ip", "203.0.113.9"},
                                                           {"x-forwarded-host", "boeken.example"},
                                                           {"origin", "https://boeken.example"}};
  for (const auto& [name, value] : forwarded) {
    auto proxied = client.post("/api/v1/auth/auto-login", "", {{name, value}});
    EXPECT_EQ(proxied.status, 401) << name;
    EXPECT_EQ(proxied.body, error_reply("error.auth.single_user_disabled")) << name;
  }
  EXPECT_EQ(db().count("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(client.post("/api/v1/auth/auto-login", "", {{"origin", "http://127.0.0.1:8080"}}).status, 200);
}

TEST(LoopbackCaller, OnlyThePersonAtThisMachine) {
  struct Case {
    const char* peer;
    const char* client;  // as a trusted proxy may have forwarded it
    const char* host;    // nullptr: no Host header
    std::pair<const char*, const char*> extra;  // one more header, when named
    bool local;
  };
  const std::pair<const char*, const char*> none{nullptr, nullptr};
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1:8080", none, true},
      {"127.0.0.1", "127.0.0.1", "localhost", none, true},
      {"127.0.0.1", "127.0.0.1", "LOCALHOST:3000", none, true},
      {"::1", "::1", "[::1]:8080", none, true},
      {"::ffff:127.0.0.1", "127.0.0.1", nullptr, none, true},
      {"127.0.0.1", "127.0.0.1", "quorvane.example", none, false},
      {"127.0.0.1", "127.0.0.1", "127.0.0.1.evil.example", none, false},
      {"127.0.0.1", "203.0.113.9", "localhost", none, false},  // a remote client behind a local proxy
      {"10.0.0.5", "10.0.0.5", "localhost", none, false},
      {"", "", nullptr, none, false},
      // A proxy on this machine that passes the loopback Host on still says that it forwards.
      {"127.0.0.1", "127.0.0.1", "127.0.0.1:8080", {"X-Forwarded-For", "203.0.113.9"}, false},
      {"127.0.0.1", "127.0.0.1", "127.0.0.1:8080", {"x-forwarded-for", "127.0.0.1"}, false},
      {"127.0.0.1", "127.0.0.1", "127.0.0.1:8080", {"Forwarded", "for=203.0.113.9"}, false},
      {"127.0.0.1", "127.0.0.1", "127.0.0.1:8080", {"X-Forwarded-Host", "boeken.example"}, false},
      {"127.0.0.1", "127.0.0.1", "127.0.0.1:8080", {"X-Real-IP", "203.0.113.9"}, false},
      // A page of this machine may call; a page of any other origin may not.
      {"127.0.0.1", "127.0.0.1", "127.0.0.1:8080", {"Origin", "http://127.0.0.1:8080"}, true},
      {"127.0.0.1", "127.0.0.1", "localhost:8080", {"Origin", "https://localhost"}, true},
      {"::1", "::1", "[::1]:8080", {"Origin", "http://[::1]:8080"}, true},
      {"127.0.0.1", "127.0.0.1", "127.0.0.1:8080", {"Origin", "https://evil.example"}, false},
      {"127.0.0.1", "127.0.0.1", "127.0.0.1:8080", {"Origin", "http://localhost.evil.example"}, false},
      {"127.0.0.1", "127.0.0.1", "127.0.0.1:8080", {"Origin", "null"}, false},
      {"127.0.0.1", "127.0.0.1", "127.0.0.1:8080", {"Origin", "http://127.0.0.1@evil.example"}, false},
  };
  for (const auto& c : cases) {
    http::Request request;
    request.peer_address = c.peer;
    if (c.host) request.headers.add("host", c.host);
    if (c.extra.first) request.headers.add(c.extra.first, c.extra.second);
    EXPECT_EQ(auth::is_loopback_caller(request, c.client), c.local)
        << c.peer << " " << c.client << " " << (c.extra.first ? c.extra.first : "") << " "
        << (c.extra.second ? c.extra.second : "");
  }
}

class MultiUser : public AuthApi {};

TEST_F(MultiUser, AutoLoginIsOff) {
  add_user({"admin", {{"default", "Admin"}}, {}}, "wachtwoord");
  EXPECT_EQ(client.get("/api/v1/auth/mode").body, R"({"mode":"multi_user"})");
  auto refused = client.post("/api/v1/auth/auto-login", "");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, error_reply("error.auth.single_user_disabled"));
  EXPECT_EQ(db().count("SELECT COUNT(*) FROM sessions"), 0);
}

}  // namespace

// The road of a session over loopback HTTP: first-run set-up, login, the session information,
// logout; and how long a session lasts.
#include <future>

#include "auth/sessions.hpp"
#include "core/uuid.hpp"
#include "fixture.hpp"
#include "storage/settings.hpp"

namespace {

using namespace auth_test;

class Sessions : public AuthApi {};

TEST_F(Sessions, SetupThenLoginThenMeThenLogout) {
  auto needs = client.get("/api/v1/auth/needs-setup");
  EXPECT_EQ(needs.status, 200);
  EXPECT_EQ(needs.body, R"({"needs_setup":true})");

  auto created = client.post_json("/api/v1/auth/setup",
                                  core::Json::object({{"username", "  boss  "}, {"password", "geheim"}}));
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.body, R"({"status":"created","username":"boss"})");
  const std::string user_id = text("SELECT id FROM users WHERE username = 'boss'");
  EXPECT_TRUE(core::is_uuid(user_id)) << user_id;
  EXPECT_EQ(text("SELECT display_name || '/' || role || '/' || substr(password_hash, 1, 31) FROM users"),
            "boss/Admin/$argon2id$v=19$m=19456,t=2,p=1$");
  EXPECT_EQ(db().count("SELECT COUNT(*) FROM user_companies WHERE user_id = '" + user_id +
                       "' AND company_id = 'default'"),
            1);
  EXPECT_EQ(db().count("SELECT COUNT(*) FROM user_groups ug JOIN groups g ON g.company_id = ug.company_id AND "
                       "g.id = ug.group_id WHERE ug.user_id = '" + user_id +
                       "' AND ug.company_id = 'default' AND g.name = 'Admin' AND g.is_system = 1"),
            1);

  // The installation has its user now: set-up is closed, whatever the body says.
  EXPECT_EQ(client.get("/api/v1/auth/needs-setup").body, R"({"needs_setup":false})");
  for (const auto& body : {core::Json::object({{"username", "other"}, {"password", "geheim"}}),
                           core::Json::object({{"username", "  "}, {"password", "x"}})}) {
    auto again = client.post_json("/api/v1/auth/setup", body);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body, error_reply("error.auth.setup_already_done"));
  }
  EXPECT_EQ(db().count("SELECT COUNT(*) FROM users"), 1);

  // Set-up signs nobody in.
  EXPECT_EQ(client.get("/api/v1/auth/me").status, 401);

  auto logged_in = login("boss", "geheim");
  ASSERT_EQ(logged_in.status, 200) << logged_in.body;
  const core::Json logged_in_json = logged_in.json();
  const std::string* session_id = logged_in_json["session_id"].as_string();
  ASSERT_NE(session_id, nullptr);
  EXPECT_TRUE(core::is_uuid(*session_id));
  EXPECT_EQ(logged_in.body, R"({"status":"ok","session_id":")" + *session_id + R"(","user":{"id":")" + user_id +
                                R"(","username":"boss","display_name":"boss","groups":["Admin"],)"
                                R"("companies":["default"],"locale":"nl-NL"}})");
  // The row holds the digest of the id, never the id.
  EXPECT_EQ(db().count("SELECT COUNT(*) FROM sessions WHERE id = '" + *session_id + "'"), 0);
  EXPECT_EQ(db().count("SELECT COUNT(*) FROM sessions WHERE verified = 1 AND id = '" +
                       http::session_digest(*session_id) + "'"),
            1);

  const std::string info = R"({"valid":true,"user_id":")" + user_id +
                           R"(","username":"boss","display_name":"boss","groups":["Admin"],"locale":"nl-NL"})";
  for (const char* path : {"/api/v1/auth/me", "/api/v1/auth/check"}) {
    auto me = client.get(path, session(*session_id));
    EXPECT_EQ(me.status, 200) << path;
    EXPECT_EQ(me.body, info) << path;
  }
  // The id may also come as a Bearer value, which /me prefers; the authentication layer in front
  // takes a Bearer value for an API key, so the route is reached only with a session header too.
  EXPECT_EQ(client.get("/api/v1/auth/me", {{"authorization", "Bearer " + *session_id}}).status, 401);

  auto out = client.post("/api/v1/auth/logout", "", session(*session_id));
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, R"({"status":"ok"})");
  EXPECT_EQ(db().count("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(client.get("/api/v1/auth/me", session(*session_id)).status, 401);

  EXPECT_EQ(audit_rows(), (std::vector<std::string>{"setup_admin|user|" + user_id + "|boss",
                                                    "login|user|" + user_id + "|boss, ip=127.0.0.1"}));
}

TEST_F(Sessions, SetupTrimsAndChecksItsValues) {
  struct Case {
    core::Json body;
    std::string error;  // empty: created
    std::string display_name;
  };
  const std::vector<Case> cases = {
      {core::Json::object({{"username", " \u00a0 "}, {"password", "x"}}), "error.auth.username_required", ""},
      {core::Json::object({{"username", "a"}, {"password", "12345"}}), "error.auth.password_too_short", ""},
      // Three two-byte characters are six bytes.
      {core::Json::object({{"username", "a"}, {"password", "\u00e9\u00e9\u00e9"}, {"display_name", "  Anna  de Vries "}}),
       "", "Anna  de Vries"},
  };
  for (const auto& c : cases) {
    auto reply = client.post_json("/api/v1/auth/setup", c.body);
    if (c.error.empty()) {
      EXPECT_EQ(reply.status, 200) << reply.body;
      EXPECT_EQ(text("SELECT display_name FROM users"), c.display_name);
    } else {
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.body, error_reply(c.error));
      EXPECT_EQ(db().count("SELECT COUNT(*) FROM users"), 0);
    }
  }
}

TEST_F(Sessions, TwoSetupsAtOnceCreateOneUser) {
  auto attempt = [this](const std::string& name) {
    testing_support::HttpClient own(server().port());
    return own.post_json("/api/v1/auth/setup", core::Json::object({{"username", name}, {"password", "geheim"}})).status;
  };
  auto first = std::async(std::launch::async, attempt, "one");
  auto second = std::async(std::launch::async, attempt, "two");
  std::vector<int> statuses = {first.get(), second.get()};
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 400}));
  EXPECT_EQ(db().count("SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(db().count("SELECT COUNT(*) FROM user_groups"), 1);
}

TEST_F(Sessions, MeRefusesSessionsItCannotUse) {
  const auto anna = server().add_user({"anna", {{"default", "Boekhouder"}}, {}});
  const auto gone = server().add_user({"gone", {}, {}, false});
  const std::string usable = server().add_session(anna);
  struct Case {
    const char* what;
    std::string session_id;
    const char* error;
  };
  const Case cases[] = {
      {"unknown", "no-such-session", "error.auth.invalid_session"},
      {"expired", server().add_session(anna, true, -1), "error.auth.session_expired"},
      {"expired and deactivated", server().add_session(gone, true, -1), "error.auth.session_expired"},
      {"deactivated", server().add_session(gone), "error.auth.account_deactivated"},
      {"pending and deactivated", server().add_session(gone, false), "error.auth.account_deactivated"},
      {"second factor pending", server().add_session(anna, false), "error.auth.2fa_required"},
  };
  for (const auto& c : cases) {
    // The authentication layer refuses all of these with a bare 401 before /me runs, so the
    // session check's own answers are asked of it directly.
    http::Request request;
    request.headers.add("x-session-id", c.session_id);
    auto info = auth::session_user_info(*server().state(), request);
    ASSERT_FALSE(info.has_value()) << c.what;
    EXPECT_EQ(info.error().text(), c.error) << c.what;
  }
  // A session that ends exactly now is still valid here.
  const std::string ending = server().add_session(anna, true, 0);
  EXPECT_EQ(client.get("/api/v1/auth/me", session(ending)).status, 200);
  // An API key reaches /me through the layer but is no session.
  const std::string key = server().add_api_key(anna, "");
  auto by_key = client.get("/api/v1/auth/me", {{"authorization", "Bearer " + key}, {"x-session-id", usable}});
  EXPECT_EQ(by_key.status, 401);
  EXPECT_EQ(by_key.body, error_reply("error.auth.invalid_session"));
}

TEST_F(Sessions, TheSessionLastsTheConfiguredHours) {
  add_user({"anna", {}, {}}, "geheim");
  struct Case {
    const char* setting;
    std::int64_t hours;
  };
  const Case cases[] = {
      {"48", 48}, {"+12", 12}, {"", 24}, {"abc", 24}, {"1.5", 24}, {" 12", 24}, {"+", 24}, {"0", 0}, {"-2", -2},
      {"9223372036854775808", 24},  // beyond the 64-bit range
      {"9223372036854775807", 24},  // in range, but no year can hold the expiry
      {"-9223372036854775808", 24},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(storage::set_setting(server().pool(), "default", "session_duration_hours", c.setting));
    auto reply = login("anna", "geheim");
    ASSERT_EQ(reply.status, 200) << c.setting << reply.body;
    const std::string id = *reply.json()["session_id"].as_string();
    EXPECT_EQ(text("SELECT expires_at FROM sessions WHERE id = '" + http::session_digest(id) + "'"),
              kStart.plus_seconds(c.hours * 3600).to_rfc3339())
        << c.setting;
  }
  // A session of 0 hours ends the moment it is made and may still be used at that moment; one
  // that ended before now is refused by the authentication layer.
  ASSERT_TRUE(storage::set_setting(server().pool(), "default", "session_duration_hours", "0"));
  const std::string now_ending = *login("anna", "geheim").json()["session_id"].as_string();
  EXPECT_EQ(client.get("/api/v1/auth/me", session(now_ending)).status, 200);
  clock.advance_nanos(1'000'000);
  EXPECT_EQ(client.get("/api/v1/auth/me", session(now_ending)).status, 401);
}

TEST_F(Sessions, OnlyTheListedMethodsReachTheHandlers) {
  EXPECT_EQ(client.get("/api/v1/auth/login").status, 405);
  EXPECT_EQ(client.get("/api/v1/auth/setup").status, 405);
  EXPECT_EQ(client.post("/api/v1/auth/mode", "").status, 405);
  EXPECT_TRUE(audit_rows().empty());
  EXPECT_EQ(client.get("/api/v1/auth/mode").body, R"({"mode":"multi_user"})");
}

}  // namespace

// A signed-in user changes the own password and locale.
#include <functional>

#include "fixture.hpp"

namespace {

using namespace auth_test;

class OwnAccount : public AuthApi {
 protected:
  void SetUp() override {
    anna = add_user({"anna", {{"default", "Readonly"}}, {}}, "oud-wachtwoord");
    mine = *login("anna", "oud-wachtwoord").json()["session_id"].as_string();
    elsewhere = *login("anna", "oud-wachtwoord").json()["session_id"].as_string();
  }

  HttpResponse change_password(const std::string& current, const std::string& next, const HeaderList& headers) {
    return client.put("/api/v1/auth/change-own-password",
                      core::Json::object({{"current_password", current}, {"new_password", next}}).dump(),
                      with_json(headers));
  }
  HttpResponse change_locale(const std::string& locale, const HeaderList& headers) {
    return client.put("/api/v1/auth/change-own-locale", core::Json::object({{"locale", locale}}).dump(),
                      with_json(headers));
  }
  static HeaderList with_json(HeaderList headers) {
    headers.emplace_back("content-type", "application/json");
    return headers;
  }

  std::string anna;
  std::string mine;
  std::string elsewhere;
};

TEST_F(OwnAccount, ChangingThePasswordEndsTheOtherSessions) {
  auto changed = change_password("oud-wachtwoord", "nieuw-wachtwoord", session(mine));
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.body, R"({"status":"password_changed"})");

  EXPECT_EQ(client.get("/api/v1/auth/me", session(mine)).status, 200);
  EXPECT_EQ(client.get("/api/v1/auth/me", session(elsewhere)).status, 401);
  EXPECT_EQ(login("anna", "oud-wachtwoord").status, 401);
  EXPECT_EQ(login("anna", "nieuw-wachtwoord").status, 200);
  EXPECT_EQ(audit_rows()[2], "change_own_password|user|" + anna + "|<null>");
}

TEST_F(OwnAccount, PasswordRefusals) {
  // Too short is refused before the current password is looked at: no audit row either way.
  auto too_short = change_password("fout", "12345", session(mine));
  EXPECT_EQ(too_short.status, 400);
  EXPECT_EQ(too_short.body, error_reply("error.auth.password_min_length"));
  EXPECT_EQ(audit_rows().size(), 2u);

  auto wrong = change_password("fout", "nieuw-wachtwoord", session(mine));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, error_reply("error.auth.wrong_password"));
  EXPECT_EQ(audit_rows().back(), "change_own_password_failed|user|" + anna + "|wrong current password");
  EXPECT_EQ(client.get("/api/v1/auth/me", session(elsewhere)).status, 200);

  // An API key passes the authentication layer but names no session. (A read-only user's key
  // would not pass the layer with a PUT at all, hence another user's.)
  const std::string bob = server().add_user({"bob", {{"default", "Boekhouder"}}, {}});
  const std::string key = server().add_api_key(bob, "");
  auto by_key = change_password("oud-wachtwoord", "nieuw-wachtwoord", {{"authorization", "Bearer " + key}});
  EXPECT_EQ(by_key.status, 401);
  EXPECT_EQ(by_key.body, error_reply("error.auth.invalid_session"));
  EXPECT_EQ(login("anna", "oud-wachtwoord").status, 200);
}

// A session is no licence to guess: each route that checks the signed-in user's password takes
// wrong ones as the login does. Five are answered and counted toward the lockout, the sixth is
// refused with 429 before any password work, and the login is shut for the account as well.
TEST_F(OwnAccount, PasswordGuessesAreLimitedAndCountedAsLoginsAre) {
  using Send = std::function<HttpResponse(const std::string& session_id, const std::string& password)>;
  struct Route {
    std::string route;
    Send send;
    int right_status = 200;  // the answer once the right password has passed
  };
  const Route routes[] = {
      {"change-own-password",
       [&](const std::string& id, const std::string& password) {
         return change_password(password, "nieuw-wachtwoord", session(id));
       }},
      {"totp-disable",
       [&](const std::string& id, const std::string& password) {
         return client.post("/api/v1/auth/totp/disable", core::Json::object({{"password", password}}).dump(),
                            with_json(session(id)));
       }},
      {"totp-setup",
       [&](const std::string& id, const std::string& password) {
         return client.post("/api/v1/auth/totp/setup", core::Json::object({{"password", password}}).dump(),
                            with_json(session(id)));
       }},
      // The password comes first: only the right one gets as far as finding no secret to verify.
      {"totp-verify",
       [&](const std::string& id, const std::string& password) {
         return client.post("/api/v1/auth/totp/verify",
                            core::Json::object({{"code", "000000"}, {"password", password}}).dump(),
                            with_json(session(id)));
       },
       400},
  };
  for (const auto& [route, send, right_status] : routes) {
    const std::string name = "gast-" + route;
    const std::string id = add_user({name, {{"default", "Readonly"}}, {}}, "goed-wachtwoord");
    const std::string signed_in = *login(name, "goed-wachtwoord").json()["session_id"].as_string();
    const auto failures = [&] { return text("SELECT failed_login_attempts FROM users WHERE id = '" + id + "'"); };
    for (int guess = 1; guess <= 5; ++guess) {
      auto wrong = send(signed_in, "fout-" + std::to_string(guess));
      EXPECT_EQ(wrong.status, 401) << route;
      EXPECT_EQ(wrong.body, error_reply("error.auth.wrong_password")) << route;
    }
    EXPECT_EQ(failures(), "5") << route;
    auto refused = send(signed_in, "goed-wachtwoord");
    EXPECT_EQ(refused.status, 429) << route;
    EXPECT_EQ(refused.body, error_reply("error.auth.rate_limited", "error.rate_limited")) << route;
    EXPECT_EQ(login(name, "goed-wachtwoord").status, 429) << route;

    // Once the window and the lock have passed, the right password works and clears the count.
    clock.advance_seconds(16 * 60);
    EXPECT_EQ(send(signed_in, "goed-wachtwoord").status, right_status) << route;
    EXPECT_EQ(failures(), "0") << route;
  }
}

TEST_F(OwnAccount, TheLocaleIsTrimmedAndBounded) {
  auto changed = change_locale("  en-GB \t", session(mine));
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.body, R"({"status":"ok","locale":"en-GB"})");
  EXPECT_EQ(client.get("/api/v1/auth/me", session(mine)).json()["locale"], core::Json("en-GB"));
  EXPECT_EQ(audit_rows().back(), "change_own_locale|user|" + anna + "|en-GB");

  const std::string longest(32, 'x');
  EXPECT_EQ(change_locale(longest, session(mine)).status, 200);
  EXPECT_EQ(text("SELECT locale FROM users WHERE id = '" + anna + "'"), longest);
  for (const std::string& refused : {std::string(33, 'x'), std::string(), std::string(" \u00a0 ")}) {
    auto reply = change_locale(refused, session(mine));
    EXPECT_EQ(reply.status, 400) << refused;
    EXPECT_EQ(reply.body, error_reply("error.auth.invalid_locale")) << refused;
  }
  EXPECT_EQ(text("SELECT locale FROM users WHERE id = '" + anna + "'"), longest);
}

}  // namespace

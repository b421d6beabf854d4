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

// A session is no licence to guess, and a slip of the keyboard is no reason to shut anyone out.
// Wrong passwords on a route that checks the signed-in user's own password count on a limit of
// that route alone, per user: five are answered, then the route refuses with 429 and says when
// to come back, the right password included (else the limit would still tell right from wrong).
// They count neither on the login's limits nor toward the account's lockout, so the user's sign-in
// works throughout, and so does everyone's behind the same address.
TEST_F(OwnAccount, WrongPasswordsAreLimitedPerRouteAndNeverBlockTheSignIn) {
  using Send = std::function<HttpResponse(const std::string& session_id, const std::string& password)>;
  const Send own_password = [&](const std::string& id, const std::string& password) {
    return change_password(password, "nieuw-wachtwoord", session(id));
  };
  const Send disable = [&](const std::string& id, const std::string& password) {
    return client.post("/api/v1/auth/totp/disable", core::Json::object({{"password", password}}).dump(),
                       with_json(session(id)));
  };
  const Send setup = [&](const std::string& id, const std::string& password) {
    return client.post("/api/v1/auth/totp/setup", core::Json::object({{"password", password}}).dump(),
                       with_json(session(id)));
  };
  // The password comes first: only the right one gets as far as finding no secret to verify.
  const Send verify = [&](const std::string& id, const std::string& password) {
    return client.post("/api/v1/auth/totp/verify",
                       core::Json::object({{"code", "000000"}, {"password", password}}).dump(),
                       with_json(session(id)));
  };
  struct Route {
    std::string route;
    Send send;
    int right_status;  // the answer to the right password
    Send other;        // a route of the other limit, which the guesses leave open
    int other_status;
  };
  const Route routes[] = {
      {"change-own-password", own_password, 200, disable, 200},
      {"totp-disable", disable, 200, own_password, 200},
      {"totp-setup", setup, 200, own_password, 200},
      {"totp-verify", verify, 400, own_password, 200},
  };
  for (const auto& [route, send, right_status, other, other_status] : routes) {
    SCOPED_TRACE(route);
    const std::string name = "gast-" + route;
    const std::string id = add_user({name, {{"default", "Readonly"}}, {}}, "goed-wachtwoord");
    const std::string signed_in = *login(name, "goed-wachtwoord").json()["session_id"].as_string();
    for (int guess = 1; guess <= 5; ++guess) {
      auto wrong = send(signed_in, "fout-" + std::to_string(guess));
      EXPECT_EQ(wrong.status, 401);
      EXPECT_EQ(wrong.body, error_reply("error.auth.wrong_password"));
    }
    EXPECT_EQ(text("SELECT failed_login_attempts FROM users WHERE id = '" + id + "'"), "0");
    EXPECT_EQ(text("SELECT COALESCE(locked_until, '') FROM users WHERE id = '" + id + "'"), "");

    clock.advance_seconds(60);
    auto refused = send(signed_in, "goed-wachtwoord");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, error_reply("error.auth.rate_limited", "error.rate_limited"));
    EXPECT_EQ(refused.header("retry-after"), "840");  // the first guess ages out 15 minutes after it was made

    // The right sign-in works, the user's own and another's from the same address, and so does
    // the route of the other limit.
    EXPECT_EQ(login("anna", "oud-wachtwoord").status, 200);
    auto signed_in_again = login(name, "goed-wachtwoord");
    ASSERT_EQ(signed_in_again.status, 200) << signed_in_again.body;
    const std::string again = *signed_in_again.json()["session_id"].as_string();
    EXPECT_EQ(other(again, "goed-wachtwoord").status, other_status);
    // The route of the other limit changed the password, unless it was the second factor's.
    const std::string password = route == "change-own-password" ? "goed-wachtwoord" : "nieuw-wachtwoord";

    // Once the first guesses have aged out, the right password passes again.
    clock.advance_seconds(15 * 60);
    EXPECT_EQ(send(again, password).status, right_status);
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

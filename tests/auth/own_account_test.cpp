// A signed-in user changes the own password and locale.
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

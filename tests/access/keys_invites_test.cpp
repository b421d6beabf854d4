// API keys and client invitations over the real server, with a real SMTP server (aiosmtpd) taking
// the invitation mail: a key reaches its own company only and stops at its revocation; an invited
// client accepts once, signs in and reaches its own company only.
#include "fixture.hpp"
#include "mail/smtp_sink.hpp"
#include "storage/settings.hpp"

namespace {

using namespace access_test;
using core::Json;

// Drives the key and invitation endpoints as a caller would, then reads the rows behind them, so a
// right reply with a wrong row fails as well. `client` makes the administrator's calls, while the
// holder of a key or an invited client uses a separate client from the server and passes its own
// header. The order of calls carries the meaning: a key is used before it is revoked or its owner
// deactivated, and a group is deleted between the invitation and its acceptance. The tests of
// refused requests end by counting rows, because a refusal must leave none.
class Keys : public AccessApi {};

TEST_F(Keys, AKeyIsShownOnceReachesItsCompanyAndStopsWhenRevoked) {
  auto created = client.post_json("/api/v1/auth/api-keys", Json::object({{"name", "webshop"}, {"company_id", "acme"}}));
  ASSERT_EQ(created.status, 200) << created.body;
  const auto reply = created.json();
  const std::string key = *reply["api_key"].as_string();
  const std::string id = *reply["id"].as_string();
  // Two UUIDs of 36 characters joined by one dash: 36 + 1 + 36 = 73.
  ASSERT_EQ(key.size(), 73u);
  for (std::size_t i = 0; i < key.size(); ++i) {
    // Positions count from 1. The first UUID has its dashes at 9, 14, 19 and 24, position 37 is
    // the joining dash, and the second UUID repeats the pattern 37 further on: 46, 51, 56 and 61.
    const std::size_t position = i + 1;
    if (position == 9 || position == 14 || position == 19 || position == 24 || position == 37 || position == 46 ||
        position == 51 || position == 56 || position == 61) {
      EXPECT_EQ(key[i], '-') << position;
    } else {
      EXPECT_NE(std::string_view("0123456789abcdef").find(key[i]), std::string_view::npos) << position;
    }
  }
  // The version digit of a random UUID is the first of its third group: index 14 in the first, and
  // 37 + 14 = 51 in the second.
  EXPECT_EQ(key[14], '4');
  EXPECT_EQ(key[51], '4');
  EXPECT_EQ(reply["warning"], Json("Store this API key safely! It will not be shown again."));
  // The request named no user_id, so the key belongs to the administrator who made it. The row's
  // prefix is the first eight characters, the first group of the first UUID.
  EXPECT_EQ(text("SELECT key_prefix || '/' || user_id FROM api_keys WHERE id = '" + id + "'"), key.substr(0, 8) + "/" + admin);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE company_id = 'acme' AND entity_type = 'api_key' AND details = 'webshop'"), 1);

  auto listed = client.get("/api/v1/auth/api-keys?company_id=acme");
  EXPECT_EQ(listed.json()["items"][0]["id"], Json(id));
  // Even the stored prefix stays out of the list: a key is recognised there by its id and name,
  // not by part of its secret.
  EXPECT_EQ(listed.body.find(key.substr(0, 8)), std::string::npos);
  EXPECT_EQ(client.get("/api/v1/auth/api-keys?company_id=beta").body, R"({"items":[]})");

  auto machine = server().client();
  const HeaderList bearer = {{"authorization", "Bearer " + key}};
  for (int i = 0; i < 2; ++i) {  // the second request takes the verified-key path
    EXPECT_EQ(machine.get("/api/v1/groups/list?company_id=acme", bearer).status, 200);
    EXPECT_EQ(machine.get("/api/v1/groups/list?company_id=beta", bearer).status, 403);
    // A request that names no company is refused as well: the key's binding is not filled in as
    // the company meant.
    EXPECT_EQ(machine.get("/api/v1/groups/list", bearer).status, 403);
  }
  EXPECT_EQ(client.del("/api/v1/auth/api-keys/revoke?id=" + id).body, R"({"status":"revoked"})");
  // This key has been verified several times by now, so the 401 also shows that an earlier
  // verification does not outlive the revocation.
  EXPECT_EQ(machine.get("/api/v1/groups/list?company_id=acme", bearer).status, 401);
  // Revoking keeps the row and marks it inactive, so the list still shows that the key existed.
  EXPECT_EQ(client.get("/api/v1/auth/api-keys").json()["items"][0]["active"], Json(false));

  // A key whose owner is deactivated stops as well, verified before or not.
  auto second = client.post_json("/api/v1/auth/api-keys", Json::object({{"name", "b"}, {"company_id", "acme"}}));
  const std::string other_key = *second.json()["api_key"].as_string();
  // Used once before the owner is deactivated, so that the refusal below meets a key that was
  // already verified.
  EXPECT_EQ(machine.get("/api/v1/groups/list?company_id=acme", {{"authorization", "Bearer " + other_key}}).status, 200);
  const std::string owner = add_user({"second", {{"default", "Admin"}}, {}}, "x");
  // Written straight to the table: no handler gets a chance to forget the verified key, so the
  // owner's state has to be noticed when the key is next used.
  server().db().exec("UPDATE users SET active = 0 WHERE id = '" + admin + "'");
  EXPECT_EQ(machine.get("/api/v1/groups/list?company_id=acme", {{"authorization", "Bearer " + other_key}}).status, 401);
  (void)owner;
}

TEST_F(Keys, BadKeyRequestsStoreNothing) {
  // A company or an owner that does not exist is the caller's mistake, named as such.
  auto nowhere = client.post_json("/api/v1/auth/api-keys", Json::object({{"name", "x"}, {"company_id", "nowhere"}}));
  EXPECT_EQ(nowhere.status, 404);
  EXPECT_EQ(nowhere.json()["error_params"]["entity"], Json("Company"));
  // The company is empty, which asks for an installation-wide key, so only the unknown owner is
  // left to refuse.
  auto ghost = client.post_json("/api/v1/auth/api-keys",
                                Json::object({{"name", "x"}, {"company_id", ""}, {"user_id", "ghost"}}));
  EXPECT_EQ(ghost.status, 404);
  EXPECT_EQ(ghost.json()["error_params"]["entity"], Json("User"));
  // Leaving company_id out is not the same as sending it empty: the first is a malformed body, the
  // second a wide key.
  EXPECT_EQ(client.post_json("/api/v1/auth/api-keys", Json::object({{"name", "x"}})).status, 422);
  // Counts cannot be negative, so a sum of 0 means that both tables are without a trace.
  EXPECT_EQ(count("SELECT COUNT(*) FROM api_keys") + count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'api_key'"), 0);
}

// A key is a way for its owner to call: it is made only for a company its owner reaches.
TEST_F(Keys, AKeyIsMadeOnlyForACompanyItsOwnerReaches) {
  const std::string clerk = add_user({"acme-clerk", {{"acme", "Boekhouder"}}, {"acme"}}, "x");
  // Linked to no company at all: what it reaches comes from its Admin group in 'default' alone.
  const std::string wide_admin = add_user({"root-2", {{"default", "Admin"}}, {}}, "x");
  struct Case {
    std::string owner;
    std::string company;
    bool made;
  };
  // The clerk may own a key with an empty company although it reaches only acme, since such a key
  // names no company that its owner lacks. The wide administrator may have one for beta without a
  // link to beta.
  const Case cases[] = {
      {clerk, "beta", false}, {clerk, "default", false}, {clerk, "acme", true},
      {clerk, "", true},      {wide_admin, "beta", true}, {wide_admin, "", true},
  };
  // Keys expected so far. It runs 0, 0, 1, 2, 3, 4 over the cases, so a row left by a refused
  // request shows at that very case.
  std::int64_t made = 0;
  for (const auto& c : cases) {
    auto reply = client.post_json("/api/v1/auth/api-keys",
                                  Json::object({{"name", "k"}, {"company_id", c.company}, {"user_id", c.owner}}));
    const std::string label = c.owner + " in '" + c.company + "': " + reply.body;
    if (c.made) {
      EXPECT_EQ(reply.status, 200) << label;
      ++made;
    } else {
      EXPECT_EQ(reply.status, 400) << label;
      EXPECT_EQ(error_key(reply), "error.api_key.owner_cannot_reach_company") << label;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM api_keys"), made) << label;
    // Flushed before counting, so that an entry still waiting to be written is not missed.
    server().flush_audit();
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'api_key'"), made) << label;
  }
}

// Points the installation's mail settings at a local sink, so an invitation really goes out over
// SMTP and the test can read what arrived.
class Invites : public AccessApi {
 protected:
  void SetUp() override {
    // ASSERT_TRUE returns from this lambda only, so the later settings are still tried after a
    // failure. The failure is fatal all the same, and GoogleTest then skips the test body.
    auto set = [&](const char* key, const std::string& value) {
      ASSERT_TRUE(storage::set_setting(server().pool(), "default", key, value));
    };
    set("smtp_host", "127.0.0.1");
    set("smtp_port", std::to_string(sink.port()));
    set("smtp_tls", "none");
    set("public_base_url", "https://boeken.example.nl//");
    ASSERT_TRUE(storage::set_setting(server().pool(), "acme", "company_name", "Acme BV"));
  }
  // Built with the fixture, so its port is known by the time SetUp stores it.
  testing_support::SmtpSink sink;
};

TEST_F(Invites, AnInvitedClientAcceptsOnceSignsInAndReachesItsOwnCompanyOnly) {
  // The spaces and capitals are deliberate: the mail's recipient, the invite info and the later
  // login all have to show the trimmed, lower-cased address, and the name has to lose its outer
  // spaces.
  auto invited = client.post_json("/api/v1/auth/invite-client", Json::object({{"company_id", "acme"},
                                                                               {"email", "  Klant@Example.NL "},
                                                                               {"display_name", " Karel Klant "}}));
  ASSERT_EQ(invited.status, 200) << invited.body;
  const auto reply = invited.json();
  const std::string token = *reply["token"].as_string();
  // The base URL was stored with two slashes at its end, and the link has exactly one before the
  // page.
  EXPECT_EQ(reply["accept_url"], Json("https://boeken.example.nl/klant-accept.html?token=" + token));
  EXPECT_EQ(reply["mail_status"], Json("sent"));
  // The token exists in the mail and the reply only; the database keeps its digest.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_invites WHERE token = '" + token + "'"), 0);
  // The token column holds the SHA-256 of the token in hex, so a lookup has to hash what the
  // caller sends first.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_invites WHERE token = '" + core::sha256_hex(token) + "'"), 1);

  auto mails = sink.wait_for(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"klant@example.nl"});
  // The body travels quoted-printable (it holds an é): undo the soft line breaks and "=3D".
  std::string body = mails[0].body();
  // Soft breaks go first. Were "=3D" decoded earlier, a real "=" at the end of a line would look
  // like a soft break and be erased.
  for (std::size_t at; (at = body.find("=\r\n")) != std::string::npos;) body.erase(at, 3);
  for (std::size_t at; (at = body.find("=3D")) != std::string::npos;) body.replace(at, 3, "=");
  EXPECT_NE(body.find("Beste Karel Klant,"), std::string::npos);
  EXPECT_NE(body.find("https://boeken.example.nl/klant-accept.html?token=" + token), std::string::npos);

  auto anonymous = server().client();
  auto info = anonymous.get("/api/v1/auth/invite-info?token=" + token);
  EXPECT_EQ(info.json()["email"], Json("klant@example.nl"));
  EXPECT_EQ(info.json()["display_name"], Json("Karel Klant"));

  // Seven characters are too few. The refusal does not use the invitation up: the same token is
  // accepted just below.
  auto short_password = anonymous.post_json("/api/v1/auth/accept-invite", Json::object({{"token", token}, {"password", "7tekens"}}));
  EXPECT_EQ(error_key(short_password), "error.invite.password_too_short");
  auto accepted = anonymous.post_json("/api/v1/auth/accept-invite", Json::object({{"token", token}, {"password", "klant-geheim"}}));
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(accepted.json()["status"], Json("activated"));
  auto again = anonymous.post_json("/api/v1/auth/accept-invite", Json::object({{"token", token}, {"password", "klant-geheim"}}));
  EXPECT_EQ(error_key(again), "error.invite.already_used");
  EXPECT_EQ(error_key(anonymous.get("/api/v1/auth/invite-info?token=" + token)), "error.invite.already_used");
  EXPECT_EQ(error_key(anonymous.get("/api/v1/auth/invite-info?token=nope")), "error.invite.unknown_token");

  auto signed_in = login("klant@example.nl", "klant-geheim");
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  const HeaderList own = {{"x-session-id", *signed_in.json()["session_id"].as_string()}};
  auto keys = anonymous.get("/api/v1/groups/my-permissions?company_id=acme", own);
  // The invitation named no groups, yet the client holds exactly these client and report
  // permissions. The comparison covers the whole list, so an extra permission fails too.
  EXPECT_EQ(keys.json()["permissions"],
            Json::array({"client.tag_private", "client.upload", "client.view", "report.export", "report.view"}));
  EXPECT_EQ(anonymous.get("/api/v1/groups/list?company_id=beta", own).status, 403);
  EXPECT_EQ(anonymous.get("/api/v1/groups/list", own).status, 403);
}

// The client becomes a member of the invitation's groups that still exist when it accepts: a group
// deleted in between leaves no membership of nothing behind.
TEST_F(Invites, AcceptingMakesMembershipsOfTheGroupsThatStillExist) {
  const std::string klant = text("SELECT id FROM groups WHERE company_id = 'acme' AND name = 'Klant'");
  // Has to exist when the invitation is made, since a group that the company does not have is
  // refused there.
  server().db().exec("INSERT INTO groups (id, company_id, name) VALUES ('grp_tijdelijk', 'acme', 'Tijdelijk')");
  auto invited = client.post_json("/api/v1/auth/invite-client",
                                  Json::object({{"company_id", "acme"},
                                                {"email", "k@example.nl"},
                                                {"display_name", "K"},
                                                {"group_ids", Json::array({klant, "grp_tijdelijk"})}}));
  ASSERT_EQ(invited.status, 200) << invited.body;
  server().db().exec("DELETE FROM groups WHERE id = 'grp_tijdelijk'");
  auto accepted = server().client().post_json(
      "/api/v1/auth/accept-invite", Json::object({{"token", *invited.json()["token"].as_string()}, {"password", "klant-geheim"}}));
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  const std::string user = *accepted.json()["user_id"].as_string();
  // group_concat joins all rows with commas, so equality proves a single membership; one for the
  // deleted group would add ",acme:grp_tijdelijk".
  EXPECT_EQ(text("SELECT group_concat(company_id || ':' || group_id) FROM user_groups WHERE user_id = '" + user + "'"),
            "acme:" + klant);
}

TEST_F(Invites, RefusalsStoreNothing) {
  // Repeats whole UTF-8 pieces. For the long address below, 120 times two bytes plus "@e.nl" is
  // 245 bytes as sent, and 120 times three plus 5 is 365 once lower-cased.
  const auto repeat = [](std::string_view piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
  };
  const std::string beta_admin = text("SELECT id FROM groups WHERE company_id = 'beta' AND name = 'Admin'");
  struct Case {
    Json body;
    // The error key expected in the reply; the status is 400 unless a case says otherwise, as the
    // one with the foreign group does.
    std::string key;
    int status = 400;
  };
  const Case cases[] = {
      {Json::object({{"company_id", "acme"}, {"email", "geen-apenstaart"}, {"display_name", "X"}}), "error.invite.invalid_email"},
      // Within the name bound as sent, past it once lower-cased ("\u0130" is two bytes, "i\u0307" three):
      // the address would be a user name no login takes.
      {Json::object({{"company_id", "acme"}, {"email", repeat("\u0130", 120) + "@e.nl"}, {"display_name", "X"}}),
       "error.invite.invalid_email"},
      {Json::object({{"company_id", "acme"}, {"email", "a@b.nl"}, {"display_name", "  "}}), "error.invite.no_name"},
      {Json::object({{"company_id", "nowhere"}, {"email", "a@b.nl"}, {"display_name", "X"}}), "error.invite.no_klant_group"},
      // Another company's administrators' group is no group of the invited company.
      {Json::object({{"company_id", "acme"}, {"email", "a@b.nl"}, {"display_name", "X"}, {"group_ids", Json::array({beta_admin})}}),
       "error.not_found", 404},
  };
  for (const auto& c : cases) {
    auto reply = client.post_json("/api/v1/auth/invite-client", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body.dump();
    EXPECT_EQ(reply.json()["error_key"], Json(c.key)) << reply.body;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_invites"), 0);
  // No mail may leave for a refused invitation either.
  EXPECT_EQ(sink.messages().size(), 0u);
}

}  // namespace

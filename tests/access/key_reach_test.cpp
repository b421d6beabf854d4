// What an API key reaches, over the whole route table of the real server: a key is a way for its
// owner to call, so it reaches a company only where both its own binding and its owner's access
// allow it, on the head, in the handlers' company check and in the company list alike.
#include <gtest/gtest.h>

#include "app/routes.hpp"
#include "fixtures/api_server.hpp"
#include "fixtures/whole_table.hpp"

namespace {

using core::Json;
using testing_support::ApiServer;
using testing_support::whole_table;
using testing_support::HeaderList;


class KeyReach : public ::testing::Test {
 protected:
  KeyReach() : server_(whole_table()) {
    server_.add_company("acme");
    server_.add_company("beta");
    auto& db = server_.db();
    // A row of each company that the reads below show, so a reply that carries it has shown it.
    for (const char* company : {"default", "acme", "beta"}) {
      const std::string id(company);
      db.exec("INSERT INTO relations (company_id, id, name) VALUES ('" + id + "', 'R1', 'relatie-van-" + id + "')");
      db.exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES ('" + id +
              "', '8000', 'omzet-van-" + id + "', 'ProfitLoss')");
    }
    acme_admin_ = server_.add_user({"acme-admin", {{"acme", "Admin"}}, {"acme"}});
    installation_admin_ = server_.add_user({"root", {{"default", "Admin"}}, {}});
  }

  // The replies of a caller to the reads and the capture of `company`: 200 for each that reached
  // it, else the refusal's status.
  std::vector<int> statuses(const HeaderList& who, const std::string& company) {
    auto client = server_.client();
    std::vector<int> out;
    for (const char* path : {"/api/v1/ledger", "/api/v1/transactions", "/api/v1/reports/trial-balance",
                             "/api/v1/relations", "/api/v1/journals"}) {
      auto reply = client.get(std::string(path) + "?company_id=" + company, who);
      if (reply.status == 200 && std::string(path) == "/api/v1/relations") {
        EXPECT_NE(reply.body.find("relatie-van-" + company), std::string::npos) << reply.body;
      }
      out.push_back(reply.status);
    }
    const std::string boundary = "keyReachBoundary";
    const std::string body = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"bon.jpg\"\r\n"
                             "Content-Type: image/jpeg\r\n\r\n\xFF\xD8\xFF bon\r\n--" +
                             boundary + "--\r\n";
    HeaderList multipart = who;
    multipart.emplace_back("content-type", "multipart/form-data; boundary=" + boundary);
    out.push_back(client.post("/api/v1/mobile-capture?company_id=" + company, body, multipart).status);
    return out;
  }

  std::int64_t captures_in(const std::string& company) {
    return server_.db().count("SELECT COUNT(*) FROM mobile_captures WHERE company_id = '" + company + "'");
  }

  static HeaderList bearer(const std::string& key) { return {{"authorization", "Bearer " + key}}; }

  ApiServer server_;
  std::string acme_admin_, installation_admin_;
};

const std::vector<int> kReached(6, 200);
const std::vector<int> kRefused(6, 403);

TEST_F(KeyReach, AKeyReachesOnlyWhatBothItsBindingAndItsOwnerReach) {
  struct Case {
    std::string name;
    std::string owner;
    std::string key_company;  // empty: installation-wide
    std::vector<std::pair<std::string, bool>> targets;
  };
  const Case cases[] = {
      {"installation-wide key of acme's administrator", acme_admin_, "",
       {{"acme", true}, {"beta", false}, {"default", false}}},
      {"acme key of acme's administrator", acme_admin_, "acme", {{"acme", true}, {"beta", false}, {"default", false}}},
      {"installation-wide key of the installation's administrator", installation_admin_, "",
       {{"acme", true}, {"beta", true}, {"default", true}}},
      {"acme key of the installation's administrator", installation_admin_, "acme",
       {{"acme", true}, {"beta", false}, {"default", false}}},
  };
  for (const auto& c : cases) {
    const HeaderList key = bearer(server_.add_api_key(c.owner, c.key_company));
    for (const auto& [target, reached] : c.targets) {
      const std::int64_t before = captures_in(target);
      EXPECT_EQ(statuses(key, target), reached ? kReached : kRefused) << c.name << " -> " << target;
      EXPECT_EQ(captures_in(target), before + (reached ? 1 : 0)) << c.name << " -> " << target;
    }
  }
  // The owner's own session answers the same as its installation-wide key.
  const HeaderList session = {{"x-session-id", server_.add_session(acme_admin_)}};
  EXPECT_EQ(statuses(session, "acme"), kReached);
  EXPECT_EQ(statuses(session, "beta"), kRefused);
}

// The key follows its owner's links as they change, at the next request, as a session does.
TEST_F(KeyReach, AKeyFollowsItsOwnersLinksAtOnce) {
  const HeaderList wide = bearer(server_.add_api_key(acme_admin_, ""));
  const HeaderList bound = bearer(server_.add_api_key(acme_admin_, "acme"));
  auto client = server_.client();
  const auto status = [&](const HeaderList& who, const std::string& company) {
    return client.get("/api/v1/relations?company_id=" + company, who).status;
  };
  EXPECT_EQ(status(wide, "acme"), 200);
  EXPECT_EQ(status(wide, "beta"), 403);
  server_.db().exec("UPDATE user_companies SET company_id = 'beta' WHERE user_id = '" + acme_admin_ + "'");
  EXPECT_EQ(status(wide, "acme"), 403);
  EXPECT_EQ(status(wide, "beta"), 200);
  // A key bound to a company its owner no longer reaches reaches nothing.
  EXPECT_EQ(status(bound, "acme"), 403);
  EXPECT_EQ(status(bound, "beta"), 403);
  // Made an administrator of the installation, the owner opens every company to its wide key.
  server_.db().exec("INSERT INTO user_groups (company_id, user_id, group_id) SELECT 'default', '" + acme_admin_ +
                    "', id FROM groups WHERE company_id = 'default' AND name = 'Admin'");
  EXPECT_EQ(status(wide, "acme"), 200);
  EXPECT_EQ(status(wide, "default"), 200);
}

// A company named in the body or the path is held to the same rule as the query's, and the
// company list shows only what the key reaches.
TEST_F(KeyReach, BodyPathAndListHoldTheOwnersAccessToo) {
  const HeaderList wide = bearer(server_.add_api_key(acme_admin_, ""));
  auto client = server_.client();
  HeaderList json = wide;
  json.emplace_back("content-type", "application/json");
  // A route whose company comes with its body.
  const std::string account = R"({"company_id":"beta","id":"9999","description":"x","account_type":"Balance"})";
  auto by_body = client.post("/api/v1/ledger?company_id=acme", account, json);
  EXPECT_EQ(by_body.status, 403) << by_body.body;
  EXPECT_EQ(server_.db().count("SELECT COUNT(*) FROM ledger_accounts WHERE id = '9999'"), 0);
  // A route whose company is in its path.
  EXPECT_EQ(client.get("/api/v1/companies/beta", wide).status, 403);
  EXPECT_EQ(client.get("/api/v1/companies/acme", wide).status, 200);
  // The list.
  auto listed = client.get("/api/v1/companies", wide);
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.find("\"acme\""), std::string::npos) << listed.body;
  EXPECT_EQ(listed.body.find("\"beta\""), std::string::npos) << listed.body;
  EXPECT_EQ(listed.body.find("\"default\""), std::string::npos) << listed.body;
}

// A what-if scenario is reached as its parent is, by sessions and installation-wide keys alike,
// with the owner's keys in the parent. A key bound to a company reaches that company only, not its
// scenarios: its binding is the one company its maker named. A key bound to the scenario reaches
// the scenario, and not the parent.
TEST_F(KeyReach, AScenarioIsReachedThroughItsParentAndByAKeyBoundToItself) {
  const std::string scenario = "acme__scn_20250101_120000";
  server_.db().exec("INSERT INTO companies (id, name, is_scenario, parent_company_id) VALUES ('" + scenario +
                    "', 'Acme — Wat als', 1, 'acme')");
  server_.db().exec("INSERT INTO relations (company_id, id, name) VALUES ('" + scenario + "', 'R1', 'relatie-van-" +
                    scenario + "')");
  const std::string beta_admin = server_.add_user({"beta-admin", {{"beta", "Admin"}}, {"beta"}});
  struct Case {
    std::string name;
    HeaderList who;
    bool reaches_scenario;
    bool reaches_acme;
  };
  const Case cases[] = {
      {"acme's administrator's session", {{"x-session-id", server_.add_session(acme_admin_)}}, true, true},
      {"installation-wide key of acme's administrator", bearer(server_.add_api_key(acme_admin_, "")), true, true},
      {"acme key of acme's administrator", bearer(server_.add_api_key(acme_admin_, "acme")), false, true},
      {"scenario key of acme's administrator", bearer(server_.add_api_key(acme_admin_, scenario)), true, false},
      {"installation-wide key of beta's administrator", bearer(server_.add_api_key(beta_admin, "")), false, false},
      {"scenario key of beta's administrator", bearer(server_.add_api_key(beta_admin, scenario)), false, false},
  };
  for (const auto& c : cases) {
    for (const auto& [target, reached] : {std::pair{scenario, c.reaches_scenario}, std::pair{std::string("acme"), c.reaches_acme}}) {
      const std::int64_t before = captures_in(target);
      EXPECT_EQ(statuses(c.who, target), reached ? kReached : kRefused) << c.name << " -> " << target;
      EXPECT_EQ(captures_in(target), before + (reached ? 1 : 0)) << c.name << " -> " << target;
    }
  }
}

}  // namespace

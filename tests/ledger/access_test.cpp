// Company boundaries: a caller reaches the accounts and relations of the companies it may
// address only, whether the company is named in the query or in the body; an API key bound to a
// company never reaches another, even when its user could.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace ledger_test {
namespace {

class Access : public LedgerApi {
 protected:
  void SetUp() override {
    LedgerApi::SetUp();
    add_account("acme", "1000", "Kas");
    add_account("beta", "1000", "Kas van beta");
    exec("INSERT INTO relations (company_id, id, name) VALUES ('beta', 'RB', 'Beta relatie')");
  }

  std::string beta_state() {
    auto read = server_->pool().with_connection([](storage::Connection& c) -> core::Result<std::string> {
      auto rows = TRY(c.query_text(
          "SELECT group_concat(row, ';') FROM (SELECT 'acct:' || id || ':' || description AS row FROM "
          "ledger_accounts WHERE company_id = 'beta' UNION ALL SELECT 'rel:' || id || ':' || name FROM relations "
          "WHERE company_id = 'beta' UNION ALL SELECT 'bank:' || account_nr FROM relation_bank_accounts "
          "WHERE company_id = 'beta' ORDER BY 1)"));
      return rows.value_or("");
    });
    EXPECT_TRUE(read.has_value());
    return read.value_or("?");
  }
};

TEST_F(Access, AKeyBoundToOneCompanyNeverReachesAnother) {
  // Bert may work in both companies; his key is bound to acme.
  const HeaderList key = key_of(both_, "acme");
  const std::string before = beta_state();
  ASSERT_EQ(before, "acct:1000:Kas van beta;rel:RB:Beta relatie");

  const std::string beta_account = R"({"company_id":"beta","id":"1000","description":"Overgenomen",)"
                                   R"("account_type":"Balance"})";
  const std::string beta_relation = R"({"company_id":"beta","id":"RB","name":"Overgenomen",)"
                                    R"("tax_registration_country":"NL","street_address":["a","b","c","d"],)"
                                    R"("bank_accounts":[["NL20INGB0001234567",null]]})";
  const std::string denied = R"({"error":"error.access_denied.company","error_key":"error.access_denied",)"
                             R"("error_params":{}})";
  struct Case {
    const char* what;
    std::function<HttpResponse()> call;
  };
  const std::vector<Case> cases = {
      {"list", [&] { return get("/api/v1/ledger?company_id=beta", key); }},
      {"account", [&] { return get("/api/v1/ledger/get?id=1000&company_id=beta", key); }},
      {"balance", [&] { return get("/api/v1/ledger/balance?id=1000&company_id=beta", key); }},
      {"card", [&] { return get("/api/v1/ledger/entries?id=1000&company_id=beta", key); }},
      {"relations", [&] { return get("/api/v1/relations?company_id=beta", key); }},
      {"relation", [&] { return get("/api/v1/relations/get?id=RB&company_id=beta", key); }},
      {"encoded key", [&] { return get("/api/v1/relations/get?id=RB&company%5Fid=beta", key); }},
      {"account delete", [&] { return del("/api/v1/ledger/delete?id=1000&company_id=beta", key); }},
      {"relation delete", [&] { return del("/api/v1/relations/delete?id=RB&company_id=beta", key); }},
      {"account create by body", [&] { return post("/api/v1/ledger?company_id=acme", beta_account, key); }},
      {"account update by body",
       [&] { return put("/api/v1/ledger/update?company_id=acme", beta_account, key); }},
      {"relation create by body",
       [&] { return post("/api/v1/relations?company_id=acme", beta_relation, key); }},
      {"relation update by body",
       [&] { return put("/api/v1/relations/update?company_id=acme", beta_relation, key); }},
      {"body company with blanks",
       [&] {
         return post("/api/v1/ledger?company_id=acme",
                     R"({"company_id":" beta ","id":"2000","description":"X","account_type":"Balance"})", key);
       }},
      {"blank body company means default",
       [&] {
         return post("/api/v1/ledger?company_id=acme",
                     R"({"company_id":"","id":"2000","description":"X","account_type":"Balance"})", key);
       }},
  };
  for (const auto& c : cases) {
    auto reply = c.call();
    EXPECT_EQ(reply.status, 403) << c.what << ": " << reply.body;
    // Whether the query, the key's binding or the body names the company, the refusal is the same.
    EXPECT_EQ(reply.body, denied) << c.what;
  }
  EXPECT_EQ(beta_state(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = 'default'"), 0);

  // The same key works in its own company, and Bert's unbound key reaches beta: the binding of
  // the key is what refused the calls above, not the rights of its user.
  EXPECT_EQ(post("/api/v1/ledger?company_id=acme",
                 R"({"company_id":"acme","id":"2000","description":"Bank","account_type":"Balance"})", key)
                .body,
            R"({"status":"created","id":"2000"})");
  EXPECT_EQ(get("/api/v1/ledger/get?id=1000&company_id=beta", key_of(both_, "")).status, 200);
}

TEST_F(Access, SessionsAndKeysNeedTheRightToChangeMasterData) {
  // Anna is a bookkeeper of acme only.
  EXPECT_EQ(get("/api/v1/relations/get?id=RB&company_id=beta", anna_).status, 403);
  EXPECT_EQ(post("/api/v1/relations?company_id=acme",
                 R"({"company_id":"beta","id":"R2","name":"X","tax_registration_country":"NL",)"
                 R"("street_address":["a","b","c","d"],"bank_accounts":[]})",
                 anna_)
                .status,
            403);

  // A machine user of acme may keep relations but not the chart of accounts, by key or session.
  for (const HeaderList& machine : {key_of(machine_, "acme"), session_of(machine_)}) {
    const std::string id = machine.front().first == "authorization" ? "RK" : "RS";
    EXPECT_EQ(post("/api/v1/relations?company_id=acme",
                   R"({"company_id":"acme","id":")" + id +
                       R"(","name":"Webshop klant","tax_registration_country":"NL",)"
                       R"("street_address":["a","b","c","d"],"bank_accounts":[]})",
                   machine)
                  .body,
              R"({"status":"created","id":")" + id + R"("})");
    auto refused = post("/api/v1/ledger?company_id=acme",
                        R"({"company_id":"acme","id":"2000","description":"X","account_type":"Balance"})", machine);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json()["error_key"], core::Json("error.permission_denied"));
    EXPECT_EQ(del("/api/v1/ledger/delete?id=1000&company_id=acme", machine).status, 400);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = 'acme'"), 1);
}

}  // namespace
}  // namespace ledger_test

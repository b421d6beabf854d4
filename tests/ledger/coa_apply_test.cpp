// Applying a chart-of-accounts template over the real server: one transaction for all journals
// and accounts, nothing created twice, the caller's rights, and the approval engine's say.
#include <gtest/gtest.h>

#include <string>

#include "coa_fixture.hpp"

namespace coa_test {
namespace {

// The authentication layer admits each caller on the query's company; the body names the one to fill.
constexpr const char* kApply = "/api/v1/coa-templates/apply?company_id=acme";
// Spliced unquoted into the expected reply, so the order of the names counts. The built-in
// template test expects the same six widgets for algemeen.
constexpr const char* kAlgemeenWidgets =
    R"(["stats","missing-bookings","liquidity-forecast","monthly-trend","quick-actions","shortcuts"])";

// Builds the complete reply text, so comparing with it also fixes the order of the members and
// rules out extra ones. `widgets` and `held_ids` go in as raw JSON and must be valid arrays. The
// three defaults describe an apply in which no approval rule held anything back.
std::string apply_reply(const std::string& id, int created, int skipped, int journals_created, int journals_skipped,
                        const std::string& widgets, int accounts_held = 0, int journals_held = 0,
                        const std::string& held_ids = "[]") {
  return R"({"status":"applied","template_id":")" + id + R"(","result":{"accounts_created":)" +
         std::to_string(created) + R"(,"accounts_skipped_existing":)" + std::to_string(skipped) +
         R"(,"journals_created":)" + std::to_string(journals_created) + R"(,"journals_skipped_existing":)" +
         std::to_string(journals_skipped) + R"(,"default_widgets":)" + widgets + R"(,"accounts_pending_approval":)" +
         std::to_string(accounts_held) + R"(,"journals_pending_approval":)" + std::to_string(journals_held) +
         R"(,"pending_change_ids":)" + held_ids + "}}";
}

class CoaApply : public CoaApi {
 protected:
  // Counts the rows in the database itself, so a test can hold the reply's own numbers against
  // what was really stored. The company goes into the SQL by concatenation and must be a plain id
  // without quotes.
  std::int64_t accounts(const std::string& company) {
    return count("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = '" + company + "'");
  }
  std::int64_t journals(const std::string& company) {
    return count("SELECT COUNT(*) FROM journals WHERE company_id = '" + company + "'");
  }
};

TEST_F(CoaApply, CreatesEverythingOnceAndReportsWhatItSkipped) {
  // An account the company already has keeps its own description and type.
  exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
       "('acme', '10000', 'Eigen kas', 'ProfitLoss')");

  // The blanks around the company are deliberate: the rows are counted under `acme` below, so the
  // id has to be trimmed before it is used.
  auto first = post(kApply, R"({"company_id":" acme ","template_id":"algemeen"})", anna_);
  ASSERT_EQ(first.status, 200) << first.body;
  // algemeen holds 22 balance and 25 profit and loss accounts, 47 in all. The hand-made 10000 is
  // one of them, which leaves 46 to create and 1 to skip.
  EXPECT_EQ(first.body, apply_reply("algemeen", 46, 1, 4, 0, kAlgemeenWidgets));
  EXPECT_EQ(accounts("acme"), 47);
  EXPECT_EQ(journals("acme"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = 'acme' AND id = '10000' AND "
                  "description = 'Eigen kas' AND account_type = 'ProfitLoss'"),
            1);
  // The Dutch text, the category, no RGS code; the journal with its type.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = 'acme' AND id = '44200' AND "
                  "description = 'Wegenbelasting / verzekering voertuig' AND account_type = 'ProfitLoss' AND "
                  "category = 'Kosten \u2014 Voertuig' AND rgs_code IS NULL"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM journals WHERE company_id = 'acme' AND id = 'MEMO' AND "
                  "description = 'Memoriaal' AND journal_type = 'Memorial'"),
            1);

  // The same request again must find all 47 accounts and 4 journals present. It still answers
  // "applied" with its widgets; a repeat is no error.
  auto second = post(kApply, R"({"company_id":"acme","template_id":"algemeen"})", anna_);
  EXPECT_EQ(second.body, apply_reply("algemeen", 0, 47, 0, 4, kAlgemeenWidgets));
  EXPECT_EQ(accounts("acme"), 47);

  // Another template on top adds only what the company lacks: horeca's KAS journal, its own accounts.
  auto horeca = post(kApply, R"({"company_id":"acme","template_id":"horeca"})", anna_).json()["result"];
  EXPECT_EQ(horeca["journals_created"].as_int64(), 1);
  EXPECT_EQ(horeca["journals_skipped_existing"].as_int64(), 4);
  // An absent count becomes -1, which breaks the sum instead of passing as zero. The sum must be
  // 49, horeca's 24 balance and 25 profit and loss accounts. How many of them overlap with
  // algemeen is left open, and the row count below is checked against the number reported.
  const std::int64_t horeca_created = horeca["accounts_created"].as_int64().value_or(-1);
  EXPECT_EQ(horeca_created + horeca["accounts_skipped_existing"].as_int64().value_or(-1), 49);
  EXPECT_EQ(accounts("acme"), 47 + horeca_created);
  EXPECT_EQ(accounts("beta"), 0);
}

TEST_F(CoaApply, SelectionAndDefaults) {
  // Company absent means "default"; a selection creates only the template's accounts it names.
  EXPECT_EQ(post(kApply, R"({"template_id":"zzp-dienst","selected_account_ids":[]})", root_).json()["result"].dump(),
            R"({"accounts_created":0,"accounts_skipped_existing":0,"journals_created":4,"journals_skipped_existing":0,)"
            R"("default_widgets":["stats","missing-bookings","liquidity-forecast","monthly-trend","ob-deadline",)"
            R"("quick-actions"],"accounts_pending_approval":0,"journals_pending_approval":0,"pending_change_ids":[]})");
  // An empty selection is not the same as none: it creates no accounts, yet the four journals
  // still come. They land in `default` although the query names acme, because the body's company
  // decides where the rows go.
  EXPECT_EQ(accounts("default"), 0);
  EXPECT_EQ(journals("default"), 4);
  // An id the template does not hold selects nothing: the whole apply is refused.
  auto unknown = post(kApply,
                      R"({"company_id":"acme","template_id":"zzp-dienst",)"
                      R"("selected_account_ids":["10000","nope"]})",
                      anna_);
  // 10000 does exist in the template, so creating the valid part would leave one account and four
  // journals. The zero counts show that the selection is refused as a whole, and the error names
  // the offending id.
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_EQ(unknown.json()["error_params"]["id"], core::Json("nope"));
  EXPECT_EQ(accounts("acme"), 0);
  EXPECT_EQ(journals("acme"), 0);
  auto picked = post(kApply,
                     R"({"company_id":"acme","template_id":"zzp-dienst",)"
                     R"("selected_account_ids":["10000","10000"]})",
                     anna_);
  // The id given twice yields one created and none skipped, so a repeat within the selection is
  // not taken for an existing account. All four journals are new here, which confirms that the
  // refused request left none.
  EXPECT_EQ(picked.body, apply_reply("zzp-dienst", 1, 0, 4, 0,
                                     R"(["stats","missing-bookings","liquidity-forecast","monthly-trend",)"
                                     R"("ob-deadline","quick-actions"])"));
  // The positional form; null selects every account.
  auto all = post(kApply, R"(["acme","zzp-dienst",null])", anna_).json()["result"];
  // zzp-dienst has 17 + 22 = 39 accounts. 10000 is there from the previous request, so 38 are
  // created and 1 is skipped.
  EXPECT_EQ(all["accounts_created"].as_int64(), 38);
  EXPECT_EQ(all["accounts_skipped_existing"].as_int64(), 1);
}

TEST_F(CoaApply, AFailingRowLeavesNothingBehind) {
  // A local template whose second account has a type the table refuses.
  write_local("broken.json",
              template_doc("broken",
                           R"([{"id":"1000","description":{"nl":"Kas"},"account_type":"Balance"},)"
                           R"({"id":"8000","description":{"nl":"Omzet"},"account_type":"Revenue"}])",
                           R"([{"id":"MEMO","description":"Memoriaal","journal_type":"Memorial"}])"));
  // Reading a template does not check account types, so this one loads and the failure comes while
  // rows are being inserted. Its first account and its journal are valid and would remain if each
  // row were committed on its own.
  auto refused = post(kApply, R"({"company_id":"acme","template_id":"broken"})", anna_);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(accounts("acme"), 0);
  EXPECT_EQ(journals("acme"), 0);

  // Followed as a path from the templates folder, this id would lead to the broken.json just
  // written. The 404 shows that it is only compared with template ids, and the error returns it
  // unchanged.
  auto missing = post(kApply, R"({"company_id":"acme","template_id":"../templates/broken"})", anna_);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["error_params"].dump(), R"({"entity":"coa-template","id":"../templates/broken"})");

  auto undecodable = post(kApply, R"({"company_id":"acme"})", anna_);
  EXPECT_EQ(undecodable.status, 422);
  EXPECT_TRUE(undecodable.body.starts_with(
      "Failed to deserialize the JSON body into the target type: missing field `template_id`"))
      << undecodable.body;
}

TEST_F(CoaApply, NeedsAccessAndLedgerRightsInTheBodysCompany) {
  struct Case {
    const char* what;
    HeaderList who;
    const char* body;
    int status;
    const char* error_key;
  };
  // The query names acme in each case, so a refusal has to come from the body's company or from
  // the caller's rights. The user behind the key may work in beta, but the key is bound to acme
  // and that binding wins. Lacking the permission gives 400, where lacking access to the company
  // gives 403.
  const std::vector<Case> cases = {
      {"another company", anna_, R"({"company_id":"beta","template_id":"algemeen"})", 403, "error.access_denied"},
      {"key bound to acme names beta", key_of(both_user_, "acme"), R"({"company_id":"beta","template_id":"algemeen"})",
       403, "error.access_denied"},
      {"no ledger.manage", machine_, R"({"company_id":"acme","template_id":"algemeen"})", 400,
       "error.permission_denied"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    auto refused = post(kApply, test.body, test.who);
    EXPECT_EQ(refused.status, test.status) << refused.body;
    EXPECT_EQ(*refused.json()["error_key"].as_string(), test.error_key);
  }
  // Counts cannot be negative, so a sum of zero means that each of the four is zero.
  EXPECT_EQ(accounts("acme") + accounts("beta") + journals("acme") + journals("beta"), 0);
  // The key carries its user's rights in its own company.
  EXPECT_EQ(post(kApply, R"({"company_id":"acme","template_id":"algemeen"})", key_of(both_user_, "acme")).status, 200);
}

TEST_F(CoaApply, HardApprovalRulesHoldCreationsBack) {
  // The rule matches the creation of ledger accounts and nothing else, so the journals of the same
  // apply go through while its accounts are held.
  exec("INSERT INTO approval_rules (id, company_id, name, trigger_json, mode, enabled, sort_order) VALUES "
       "('r1', 'acme', 'Rekeningen', '{\"type\":\"entity_change\",\"entity_type\":\"ledger_account\","
       "\"operation\":\"create\"}', 'hard', 1, 0)");
  auto held = post(kApply,
                   R"({"company_id":"acme","template_id":"algemeen","selected_account_ids":["10000","80000"]})", anna_);
  ASSERT_EQ(held.status, 200) << held.body;
  const core::Json result = held.json()["result"];
  EXPECT_EQ(result["accounts_created"].as_int64(), 0);
  EXPECT_EQ(result["accounts_pending_approval"].as_int64(), 2);
  EXPECT_EQ(result["journals_created"].as_int64(), 4);
  // Asserted rather than expected, as the checks below build on both holds being recorded: one
  // pending change and one approval request for each account.
  ASSERT_EQ(result["pending_change_ids"].size(), 2u);
  EXPECT_EQ(accounts("acme"), 0);
  // Each held account is stored as the payload the engine creates it from once approved.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_changes WHERE company_id = 'acme' AND entity_type = "
                  "'ledger_account' AND operation = 'create' AND status = 'pending' AND payload_json = "
                  "'{\"company_id\":\"acme\",\"id\":\"80000\",\"description\":\"Omzet binnenland\","
                  "\"account_type\":\"ProfitLoss\",\"category\":\"Omzet\",\"rgs_code\":null}'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests WHERE company_id = 'acme' AND status = 'pending'"), 2);

  // When the engine cannot record its hold, nothing of the apply is made.
  exec("DROP TABLE approval_requests");
  // horeca would add KAS as a fifth journal, and journals are not covered by the rule. That the
  // count stays at 4 shows that a failed hold also undoes the rows which needed no approval.
  auto failed = post(kApply, R"({"company_id":"acme","template_id":"horeca"})", anna_);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(journals("acme"), 4);
  EXPECT_EQ(accounts("acme"), 0);
}

}  // namespace
}  // namespace coa_test

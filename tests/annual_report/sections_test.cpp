// Report sections and the placement of accounts under them, over the real server.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace annual_report_test {
namespace {

// Accounts are placed only where the chart has them.
class Sections : public AnnualReportApi {
 protected:
  // The base set-up has to come first, because the insert needs the database of the running
  // server. The accounts go in by SQL, so the tests do not depend on the ledger's own endpoint.
  void SetUp() override {
    AnnualReportApi::SetUp();
    // Ids are text: '1000' and '200' are there to tell text order from number order. Account '1'
    // exists in both companies, which lets the bulk test place the same id in each. Ids such as
    // '3', '9' and '7777' are left out, so they name no account.
    exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES ('acme', '8000', 'Omzet', "
         "'ProfitLoss'), ('acme', '4000', 'Huur', 'ProfitLoss'), ('acme', '1000', 'Kas', 'Balance'), ('acme', '200', "
         "'Lening', 'Balance'), ('acme', '1', 'Een', 'Balance'), ('acme', '2', 'Twee', 'Balance'), ('beta', '1', "
         "'Een', 'Balance')");
  }
};

TEST_F(Sections, CreateListUpdateDeleteWithTheirRefusals) {
  auto created = post(ar("/sections"), R"({"company_id":"acme","parent":"pl_revenue","label":"Netto-omzet"})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.json()["status"], Json("created"));
  // A missing id turns into 0, which the next check refuses.
  const std::int64_t id = created.json()["id"].as_int64().value_or(0);
  EXPECT_GT(id, 0);

  // The parent is compared exactly, case included, and the refusal lists the accepted values.
  auto upper = post(ar("/sections"), R"({"company_id":"acme","parent":"PL_REVENUE","label":"X"})");
  EXPECT_EQ(upper.status, 400);
  EXPECT_EQ(error_text(upper),
            "Invalid parent 'PL_REVENUE' (must be one of: balance_assets, balance_liabilities, pl_revenue, "
            "pl_cost_of_sales, pl_expenses, pl_financial, pl_tax)");
  auto blank = post(ar("/sections"), R"({"company_id":"acme","parent":"pl_tax","label":" \u00a0 "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(error_key(blank), "error.annual_report.label_required");

  // Defaults, spaces kept, and the list order: parent text, sort order, id.
  add_section("acme", "balance_assets", " Kas ", R"(,"sort_order":20)");
  // Created after " Kas " but with the lower sort order, so it must be listed first. The last
  // argument is raw JSON added to the request body, hence its leading comma.
  add_section("acme", "balance_assets", "Bank", R"(,"sort_order":10,"calculated":true)");
  add_section("acme", "pl_cost_of_sales", "Inkoop");
  auto list = get(ar("/sections?company_id=acme"));
  ASSERT_EQ(list.status, 200);
  std::string order;
  // The parsed list gets a name so that it lives as long as the loop, which reads through what
  // as_array() returns.
  const Json listed = list.json();
  for (const auto& section : *listed.as_array()) order += *section["label"].as_string() + "|";
  // Parents sort as text, so pl_cost_of_sales comes before pl_revenue although a profit and loss
  // statement starts with revenue. Within balance_assets, 10 puts Bank before the 20 of " Kas ",
  // whose spaces are still there.
  EXPECT_EQ(order, "Bank| Kas |Inkoop|Netto-omzet|");
  // Comparing the whole text fixes the order of the keys as well as the defaults: sort order 0,
  // detail shown, not calculated and a null formula.
  EXPECT_EQ(list.json()[3].dump(),
            R"({"id":)" + std::to_string(id) +
                R"(,"company_id":"acme","parent":"pl_revenue","sort_order":0,"label":"Netto-omzet",)"
                R"("show_detail":true,"calculated":false,"calculated_formula":null})");
  EXPECT_EQ(get(ar("/sections?company_id=acme&parent=pl_revenue")).json().size(), 1u);
  // An unknown parent is an error when creating a section, but as a filter it simply matches
  // nothing.
  EXPECT_EQ(get(ar("/sections?company_id=acme&parent=nothing")).body, "[]");

  // Update: only what is sent changes; a blank label has its own text; another company's id is 404
  // even with an invalid parent.
  auto updated = put(ar("/sections/update"), "{\"company_id\":\"acme\",\"id\":" + std::to_string(id) +
                                                  R"(,"calculated_formula":"","sort_order":5})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.body, R"({"status":"updated","id":)" + std::to_string(id) + "}");
  auto after = get(ar("/sections?company_id=acme&parent=pl_revenue")).json()[0];
  EXPECT_EQ(after["sort_order"], Json(5));
  // An empty formula that was sent is stored as an empty string and does not turn into null, the
  // value of a section that never had one.
  EXPECT_EQ(after["calculated_formula"], Json(""));
  EXPECT_EQ(after["label"], Json("Netto-omzet"));
  auto no_label = put(ar("/sections/update"), "{\"company_id\":\"acme\",\"id\":" + std::to_string(id) +
                                                  R"(,"label":"  "})");
  EXPECT_EQ(no_label.status, 400);
  // Creating with a blank label answers with a translation key, updating with this plain sentence.
  // Clients see both, so each is pinned down.
  EXPECT_EQ(error_text(no_label), "label is required");
  const std::int64_t foreign = add_section("beta", "pl_revenue", "Omzet");
  auto other = put(ar("/sections/update"), "{\"company_id\":\"acme\",\"id\":" + std::to_string(foreign) +
                                               R"(,"parent":"bad"})");
  // Were the parent checked first, this would be 400. The 404 shows that the section is looked up
  // within the company before its new values are judged.
  EXPECT_EQ(other.status, 404);

  // Delete twice: the placements go with the first.
  place("acme", id, "8000");
  const std::string target = ar("/sections/delete?company_id=acme&id=" + std::to_string(id));
  // The reply gives the id back, and the same request is sent again below to show that a second
  // delete is not taken for a success.
  EXPECT_EQ(del(target).body, R"({"status":"deleted","id":)" + std::to_string(id) + "}");
  auto again = del(target);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.json()["error_params"]["entity"], Json("AnnualReportSection"));
  // Account 8000 was placed under the deleted section, so a row left here would point to a section
  // that no longer exists.
  EXPECT_EQ(count("SELECT COUNT(*) FROM annual_report_section_accounts WHERE account_id = '8000'"), 0);
  // Ids are never given again.
  EXPECT_GT(add_section("acme", "pl_revenue", "Nieuw"), foreign);

  // A path answers only its own methods.
  EXPECT_NE(put(ar("/sections"), "{}").status, 200);
  EXPECT_NE(get(ar("/sections/update")).status, 200);
}

// Three requests go to the same two sections: one with an unknown id, one that succeeds and one
// that the database stops halfway. After each, the sort order of the first section tells whether
// anything was kept.
TEST_F(Sections, ReorderIsAllOrNothing) {
  const auto a = add_section("acme", "pl_expenses", "A", R"(,"sort_order":1)");
  const auto b = add_section("acme", "pl_expenses", "B", R"(,"sort_order":2)");
  // An id that names no section of the company reorders nothing.
  auto unknown = post(ar("/sections/reorder"), R"({"company_id":"acme","items":[{"id":)" + std::to_string(a) +
                                                   R"(,"sort_order":30},{"id":999999,"sort_order":1}]})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json()["error_params"]["id"], Json("999999"));
  // The first item was valid and asked for 30. Still finding 1 shows that it was not kept when the
  // second item was refused.
  EXPECT_EQ(count("SELECT sort_order FROM annual_report_sections WHERE id = " + std::to_string(a)), 1);
  auto ok = post(ar("/sections/reorder"), R"({"company_id":"acme","items":[{"id":)" + std::to_string(a) +
                                              R"(,"sort_order":30},{"id":)" + std::to_string(b) +
                                              R"(,"sort_order":10}]})");
  EXPECT_EQ(ok.body, R"({"status":"reordered","count":2})");
  EXPECT_EQ(count("SELECT sort_order FROM annual_report_sections WHERE id = " + std::to_string(a)), 30);

  // A failing statement in the middle leaves every sort order as it was.
  exec("CREATE TRIGGER refuse_b BEFORE UPDATE ON annual_report_sections WHEN NEW.id = " + std::to_string(b) +
       " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The trigger lets the update of A to 7 through and aborts the one of B. Finding 30 afterwards
  // means the first update was undone with the second, so the items must share one transaction.
  auto failed = post(ar("/sections/reorder"), R"({"company_id":"acme","items":[{"id":)" + std::to_string(a) +
                                                  R"(,"sort_order":7},{"id":)" + std::to_string(b) +
                                                  R"(,"sort_order":8}]})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(count("SELECT sort_order FROM annual_report_sections WHERE id = " + std::to_string(a)), 30);
  // An empty list is a success with nothing to do, not a bad request.
  EXPECT_EQ(post(ar("/sections/reorder"), R"({"company_id":"acme","items":[]})").body,
            R"({"status":"reordered","count":0})");
}

// Placing an account that already has a section moves it. The test follows account 4000 from A to
// B through the endpoint, then tries to break the same rule directly in the database.
TEST_F(Sections, AnAccountLiesUnderOneSectionOnly) {
  const auto a = add_section("acme", "pl_expenses", "A");
  const auto b = add_section("acme", "pl_expenses", "B");
  place("acme", a, "4000");
  auto moved = post(ar("/sections/accounts"),
                    R"({"company_id":"acme","section_id":)" + std::to_string(b) +
                        R"(,"account_id":"4000","sub_label":"Huur","sort_order":3})");
  // A move answers "added", the same as a first placement, so the reply does not tell a caller
  // that the account came from elsewhere.
  EXPECT_EQ(moved.body, R"({"status":"added","section_id":)" + std::to_string(b) + R"(,"account_id":"4000"})");
  // The old section must be empty; otherwise the account's amount would be found under two
  // headings.
  EXPECT_EQ(get(ar("/sections/accounts?company_id=acme&section_id=" + std::to_string(a))).body, "[]");
  EXPECT_EQ(get(ar("/sections/accounts?company_id=acme&section_id=" + std::to_string(b))).body,
            R"([{"section_id":)" + std::to_string(b) +
                R"(,"company_id":"acme","account_id":"4000","sub_label":"Huur","sort_order":3}])");
  // Placed again in its own section without a caption: the caption is cleared.
  place("acme", b, "4000");
  EXPECT_EQ(get(ar("/sections/accounts?company_id=acme&section_id=" + std::to_string(b))).json()[0]["sub_label"],
            Json(nullptr));
  // Text order of account ids within equal sort orders.
  place("acme", b, "200");
  place("acme", b, "1000");
  std::string ids;
  const Json rows = get(ar("/sections/accounts?company_id=acme&section_id=" + std::to_string(b))).json();
  for (const auto& row : *rows.as_array()) {
    ids += *row["account_id"].as_string() + " ";
  }
  // As text "1000" comes before "200", because '1' is less than '2'. By number, 200 would have
  // come first.
  EXPECT_EQ(ids, "1000 200 4000 ");

  auto spaces = post(ar("/sections/accounts"),
                     R"({"company_id":"acme","section_id":)" + std::to_string(b) + R"(,"account_id":"  "})");
  EXPECT_EQ(spaces.status, 400);
  EXPECT_EQ(error_text(spaces), "account_id is required");
  auto unknown = post(ar("/sections/accounts"),
                      R"({"company_id":"acme","section_id":)" + std::to_string(b) + R"(,"account_id":"7777"})");
  // The section exists and belongs to the company, so the 404 is about the account, as the entity
  // in the reply confirms.
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json()["error_params"]["entity"], Json("LedgerAccount"));
  const auto foreign = add_section("beta", "pl_expenses", "B");
  // acme has an account 1 in its chart, so what cannot be found here is the section, which belongs
  // to beta.
  EXPECT_EQ(post(ar("/sections/accounts"),
                 R"({"company_id":"acme","section_id":)" + std::to_string(foreign) + R"(,"account_id":"1"})")
                .status,
            404);

  // Removing twice.
  const std::string target = ar("/sections/accounts/delete?company_id=acme&section_id=" + std::to_string(b) +
                                "&account_id=4000");
  EXPECT_EQ(del(target).body, R"({"status":"removed"})");
  auto again = del(target);
  EXPECT_EQ(again.status, 404);
  // A placement has no id of its own in these replies. The error names it by section and account,
  // joined with a slash.
  EXPECT_EQ(again.json()["error_params"]["id"], Json(std::to_string(b) + "/4000"));
  EXPECT_EQ(again.json()["error_params"]["entity"], Json("AnnualReportSectionAccount"));
  // The database itself refuses a second section for an account.
  auto second = server_->pool().with_connection([&](storage::Connection& c) {
    return c.execute("INSERT INTO annual_report_section_accounts (section_id, company_id, account_id) VALUES (?1, "
                     "'acme', '200')",
                     a);
  });
  // Section A exists and account 200 is in the chart and already under B, so what this row breaks
  // is the rule of one section for each account. The failure comes back as a result without a
  // value.
  EXPECT_FALSE(second.has_value());
}

TEST_F(Sections, BulkPlacementIsAllOrNothing) {
  const auto a = add_section("acme", "pl_expenses", "A");
  const auto b = add_section("acme", "pl_expenses", "B");
  const auto foreign = add_section("beta", "pl_expenses", "Z");
  // The account id goes into the JSON unescaped, so it must not contain quotes or backslashes.
  const auto item = [](std::int64_t section, const std::string& account) {
    return R"({"section_id":)" + std::to_string(section) + R"(,"account_id":")" + account + "\"}";
  };
  auto refused = post(ar("/sections/accounts/bulk"), R"({"company_id":"acme","mappings":[)" + item(a, "1") + "," +
                                                          item(b, "2") + "," + item(foreign, "3") + "]}");
  EXPECT_EQ(refused.status, 404);
  // The first two items could have been placed on their own. None may remain once the third, with
  // beta's section, is refused.
  EXPECT_EQ(count("SELECT COUNT(*) FROM annual_report_section_accounts"), 0);

  auto applied = post(ar("/sections/accounts/bulk"), R"({"company_id":"acme","mappings":[)" + item(a, "1") + "," +
                                                          item(b, "1") + "]}");
  // Both items name account 1 and both are counted, although the second replaces the first. The
  // count is that of the items handled, not of the rows left behind.
  EXPECT_EQ(applied.body, R"({"status":"applied","count":2})");
  // The later item wins. The helper returns the first number of whatever query it is given, so it
  // can read a section id as well.
  EXPECT_EQ(count("SELECT section_id FROM annual_report_section_accounts WHERE account_id = '1'"), b);
  EXPECT_EQ(post(ar("/sections/accounts/bulk"), R"({"company_id":"acme","mappings":[]})").body,
            R"({"status":"applied","count":0})");

  // An item's own company is checked like the body's: anna may not place into beta.
  auto foreign_item = post(ar("/sections/accounts/bulk"),
                           R"({"company_id":"acme","mappings":[{"company_id":"beta","section_id":)" +
                               std::to_string(foreign) + R"(,"account_id":"9"}]})");
  // Account 9 is not in beta's chart either, yet the answer is 403 and not 404, so the company is
  // checked before the account is looked up.
  EXPECT_EQ(foreign_item.status, 403);
  // A caller of both companies may, and the account is placed in that company only.
  auto both = post(ar("/sections/accounts/bulk"),
                   R"({"company_id":"acme","mappings":[{"company_id":"beta","section_id":)" +
                       std::to_string(foreign) + R"(,"account_id":"1"}]})",
                   session_of(both_));
  EXPECT_EQ(both.status, 200) << both.body;
  // One row is acme's, left under B by the earlier request, and the other is the new one in beta.
  // A total of 2 shows that the second placement did not move the first, so the one-section rule
  // holds per company.
  EXPECT_EQ(count("SELECT COUNT(*) FROM annual_report_section_accounts WHERE account_id = '1'"), 2);
}

// Refusals come in two forms here: a company the caller may not address gives 403, while a missing
// permission within a company gives 400 with its own key.
TEST_F(Sections, AccessAndPermissions) {
  const auto beta_section = add_section("beta", "pl_revenue", "Omzet");
  // Query company and body company are each checked.
  EXPECT_EQ(get(ar("/sections?company_id=beta")).status, 403);
  auto body_foreign = post(ar("/sections?company_id=acme"), R"({"company_id":"beta","parent":"pl_tax","label":"X"})");
  EXPECT_EQ(body_foreign.status, 403);
  EXPECT_EQ(error_text(body_foreign), "error.access_denied.company");
  // The section does exist in beta, so the 403 comes from the company check and not from a failed
  // lookup.
  EXPECT_EQ(del(ar("/sections/delete?company_id=beta&id=" + std::to_string(beta_section))).status, 403);
  // An API key bound to acme reaches acme only, whatever its user may address.
  const auto key = key_of(both_, "acme");
  EXPECT_EQ(get(ar("/sections?company_id=acme"), key).status, 200);
  // The key's user has access to both companies, as the bulk test shows, so it is the binding of
  // the key that refuses beta here.
  EXPECT_EQ(post(ar("/sections?company_id=acme"), R"({"company_id":"beta","parent":"pl_tax","label":"X"})", key)
                .status,
            403);
  // A client may read, not change.
  const auto kees = session_of(klant_);
  EXPECT_EQ(get(ar("/sections?company_id=acme"), kees).status, 200);
  auto write = post(ar("/sections"), R"({"company_id":"acme","parent":"pl_tax","label":"X"})", kees);
  // The caller may address acme, so this is not the 403 of a foreign company.
  EXPECT_EQ(write.status, 400);
  EXPECT_EQ(error_key(write), "error.permission_denied");
  // Neither the write with the key nor the one by the client may have left a row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM annual_report_sections WHERE company_id = 'acme'"), 0);
  // Without a company in the body the section goes to "default" (here: the administrator's).
  auto fallback = post(ar("/sections"), R"({"parent":"pl_tax","label":"Belasting"})", session_of(admin_));
  EXPECT_EQ(fallback.status, 200) << fallback.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM annual_report_sections WHERE company_id = 'default'"), 1);
  // A company that does not exist holds no rights for anyone, so nothing is written there.
  EXPECT_EQ(post(ar("/sections"), R"({"company_id":"ghost","parent":"pl_tax","label":"X"})", session_of(admin_))
                .status,
            400);
  // The status alone would not show whether a row had been written before the refusal, so the
  // table is checked too.
  EXPECT_EQ(count("SELECT COUNT(*) FROM annual_report_sections WHERE company_id = 'ghost'"), 0);
}

}  // namespace
}  // namespace annual_report_test

// The budget grid over the real server: read order, amounts kept as sent, the month and amount
// refusals, bulk edits as all or nothing, deletes, and who may write which company's plan.
#include "budgets/fixture.hpp"

namespace budgets_test {
namespace {

// Accounts sort as text, so "1000" comes before "200", where a numeric sort would put 200 first.
// Amounts keep the decimals they were sent with: "1500" and "1500.50" must come back exactly so.
TEST_F(BudgetsApi, GridListsCellsByAccountTextThenMonthAndKeepsAmountsAsSent) {
  EXPECT_EQ(client.get("/api/v1/budgets?company_id=acme&year=2025").json().dump(), R"({"year":2025,"items":[]})");
  // The accounts go in as 8000, 200, 1000 and month 3 before month 1, so a reply in insertion
  // order or in numeric order would fail the comparison below.
  for (const char* account : {"8000", "200", "1000"}) {
    cell(2025, account, 3, "1500.50");
    cell(2025, account, 1, "1500");
  }
  cell(2024, "1000", 1, "7");  // another year stays out of the grid
  EXPECT_EQ(grid(2025), (std::vector<std::string>{"1000/1=1500", "1000/3=1500.50", "200/1=1500", "200/3=1500.50",
                                                  "8000/1=1500", "8000/3=1500.50"}));

  // An upsert replaces amount and note: sent without a note, the note is gone.
  cell(2025, "1000", 1, "-250.5", "huur");
  // The raw item is compared because grid() drops the note. The dump also pins the month as a
  // number and the amount as a string.
  EXPECT_EQ(client.get("/api/v1/budgets?company_id=acme&year=2025").json()["items"][0].dump(),
            R"({"account_id":"1000","month":1,"amount":"-250.5","note":"huur"})");
  // cell() leaves the note key out of the body when none is given, and that alone clears the
  // stored note. The amount "0" is a value like another: the cell stays in the grid, unlike a
  // blank amount in a bulk request, which removes it.
  cell(2025, "1000", 1, "0");
  EXPECT_EQ(client.get("/api/v1/budgets?company_id=acme&year=2025").json()["items"][0].dump(),
            R"({"account_id":"1000","month":1,"amount":"0","note":null})");
}

// The row with month 0 and amount "abc" is wrong twice and must be reported as a month error; that
// row is what fixes the order of the two checks.
TEST_F(BudgetsApi, SingleUpsertRefusesMonthBeforeAmountAndStoresNothing) {
  struct Case {
    Json month;
    std::string amount;
    int status;
    std::string fragment;
  };
  for (const auto& c : std::vector<Case>{
           {13, "10", 400, R"("error_key":"error.invalid_month","error_params":{"month":"13"})"},
           {0, "abc", 400, R"("error_key":"error.invalid_month","error_params":{"month":"0"})"},
           {2, "", 400, R"("error":"invalid amount: )"},
           {2, " 10", 400, R"("error":"invalid amount: )"},
           {2, "1,5", 400, R"("error":"invalid amount: )"},
           {300, "10", 422, "month"},
       }) {
    // upsert() is called directly because cell() would fail the test on a refused write.
    auto reply = upsert(Json::object(
        {{"company_id", "acme"}, {"fiscal_year", 2025}, {"account_id", "4000"}, {"month", c.month}, {"amount", c.amount}}));
    // Only the hundreds are compared, so a row passes on another 4xx status as well. The fragment
    // is what tells one refusal from another.
    EXPECT_EQ(reply.status / 100, c.status / 100) << c.month.dump() << " " << reply.body;
    EXPECT_NE(reply.body.find(c.fragment), std::string::npos) << reply.body;
  }
  // count_rows() gives -1 when the query yields no number, so 0 here means that the table was
  // really counted and is empty.
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM budgets"), 0);
}

// A blank amount means different things per route: the single upsert refuses "", while a bulk item
// with "" or " " deletes its cell. A month out of range differs too: an error there, a skipped
// item here.
TEST_F(BudgetsApi, BulkIsAllOrNothingAndBlankAmountsClearCells) {
  cell(2025, "4000", 2, "50");
  // The fourth item is no decimal: nothing of the request stays, month 2 is not deleted either.
  auto refused = bulk(Json::object({{"company_id", "acme"},
                                    {"fiscal_year", 2025},
                                    {"items", Json::array({Json::object({{"account_id", "4000"}, {"month", 1}, {"amount", "100"}}),
                                                           Json::object({{"account_id", "4000"}, {"month", 13}, {"amount", "5"}}),
                                                           Json::object({{"account_id", "4000"}, {"month", 2}, {"amount", " "}}),
                                                           Json::object({{"account_id", "4000"}, {"month", 3}, {"amount", "abc"}})})}}));
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("invalid amount: "), std::string::npos) << refused.body;
  // Months 1 and 2 stand before the faulty item in the list, so an implementation that wrote item
  // by item without rolling back would show 4000/1=100 here and have lost 4000/2.
  EXPECT_EQ(grid(2025), (std::vector<std::string>{"4000/2=50"}));

  // Without it: month 13 skipped, month 2 deleted, only month 1 counted; the array form too.
  auto saved = bulk(Json::object({{"company_id", "acme"},
                                  {"fiscal_year", 2025},
                                  {"items", Json::array({Json::array({"4000", 1, "100", "plan"}),
                                                         Json::object({{"account_id", "4000"}, {"month", 13}, {"amount", "5"}}),
                                                         Json::object({{"account_id", "4000"}, {"month", 2}, {"amount", ""}})})}}));
  EXPECT_EQ(saved.status, 200) << saved.body;
  // Three items went in and the count is 1: neither the skipped month 13 nor the deletion of month
  // 2 adds to it.
  EXPECT_EQ(saved.json().dump(), R"({"status":"saved","count":1})");
  EXPECT_EQ(grid(2025), (std::vector<std::string>{"4000/1=100"}));

  // An empty list is a valid request that changes nothing; the grid check further down shows that
  // it does not clear the year.
  EXPECT_EQ(bulk(Json::object({{"company_id", "acme"}, {"fiscal_year", 2025}, {"items", Json::array()}})).json().dump(),
            R"({"status":"saved","count":0})");

  // A body that does not decode stores nothing.
  auto garbled = client.post("/api/v1/budgets/bulk?company_id=acme", R"({"company_id":"acme","fiscal_year":2025,"items":[{"account_id":"4000","month":5,"amount":"1"})",
                             {{"content-type", "application/json"}});
  // The text breaks off before the list and the object are closed. Its one item, month 5, is
  // complete in itself and still must not be stored.
  EXPECT_EQ(garbled.status / 100, 4);
  EXPECT_EQ(grid(2025), (std::vector<std::string>{"4000/1=100"}));
}

// A delete names a cell: deleted once, then not found, as is a cell of an account the chart lacks.
TEST_F(BudgetsApi, DeleteRemovesTheCellOnceAndRefusesOneThatIsNotThere) {
  // The account exists in the chart and the cell is present, so the three deletes that follow
  // differ only in what is missing: first nothing, then the cell, then the account.
  cell(2025, "4000", 4, "10");
  auto reply = client.del("/api/v1/budgets/delete?company_id=acme&fiscal_year=2025&account_id=4000&month=4");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json().dump(), R"({"status":"deleted"})");
  auto again = client.del("/api/v1/budgets/delete?company_id=acme&fiscal_year=2025&account_id=4000&month=4");
  EXPECT_EQ(again.status, 404) << again.body;
  // Both refusals are a 404, and the entity tells them apart: "Budget" when the account is known
  // but has no such cell, "LedgerAccount" when the account itself is unknown.
  EXPECT_EQ(again.json()["error_params"]["entity"], Json("Budget"));
  auto unknown = client.del("/api/v1/budgets/delete?company_id=acme&fiscal_year=2025&account_id=7777&month=4");
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_EQ(unknown.json()["error_params"]["entity"], Json("LedgerAccount"));
  EXPECT_TRUE(grid(2025).empty());
  // Without account_id the query string does not decode, so the answer is a 400 about the query
  // and not a 404 about a cell.
  auto missing = client.del("/api/v1/budgets/delete?company_id=acme&fiscal_year=2025&month=4");
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.body.find("Failed to deserialize query string: "), std::string::npos) << missing.body;
}

// A key or user of company acme cannot reach another company's plan by naming it in the body,
// and writing a plan needs ledger.manage where a client (Klant) only reads.
TEST_F(BudgetsApi, BodyCompanyIsCheckedAndWritesNeedLedgerManage) {
  // The second company really exists, so the 403 below is about access and not about an unknown
  // company.
  server.add_company("other");
  const std::string key = server.add_api_key(user, "acme");
  HttpClient keyed = server.client();
  keyed.set_default_header("authorization", "Bearer " + key);
  const Json into_other = Json::object(
      {{"company_id", "other"}, {"fiscal_year", 2025}, {"account_id", "4000"}, {"month", 1}, {"amount", "1"}});
  // The query names acme, which both callers may use, and the body names the other company.
  // Checking only the query would let the write through, for the API key as well as for the
  // session.
  for (HttpClient* caller : {&keyed, &client}) {
    auto refused = caller->post_json("/api/v1/budgets?company_id=acme", into_other);
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_NE(refused.body.find("error.access_denied.company"), std::string::npos) << refused.body;
  }
  // The list is empty on purpose: the company is refused even when there is nothing to write.
  auto bulk_refused = keyed.post_json("/api/v1/budgets/bulk?company_id=acme",
                                      Json::object({{"company_id", "other"}, {"fiscal_year", 2025}, {"items", Json::array()}}));
  EXPECT_EQ(bulk_refused.status, 403);
  auto copy_refused = keyed.post_json("/api/v1/budgets/copy-from?company_id=acme",
                                      Json::object({{"company_id", "other"}, {"source_year", 2024}, {"target_year", 2025}}));
  EXPECT_EQ(copy_refused.status, 403);

  const std::string klant = server.add_user({"klant", {{"acme", "Klant"}}, {"acme"}});
  HttpClient client_user = server.client();
  client_user.set_default_header("x-session-id", server.add_session(klant));
  auto denied = client_user.post_json("/api/v1/budgets?company_id=acme",
                                      Json::object({{"company_id", "acme"}, {"fiscal_year", 2025}, {"account_id", "4000"},
                                                    {"month", 1}, {"amount", "1"}}));
  // A missing permission answers 400 here, where a foreign company answers 403, so the error key
  // in the body has to be checked as well.
  EXPECT_EQ(denied.status, 400) << denied.body;
  EXPECT_NE(denied.body.find("error.permission_denied"), std::string::npos) << denied.body;
  EXPECT_EQ(client_user.get("/api/v1/budgets?company_id=acme&year=2025").status, 200);
  // The count has no company filter, so a row that landed under the other company would show up
  // too.
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM budgets"), 0);

  // The key works for its own company.
  auto own = keyed.post_json("/api/v1/budgets?company_id=acme",
                             Json::object({{"company_id", " acme "}, {"fiscal_year", 2025}, {"account_id", "4000"},
                                           {"month", 1}, {"amount", "1"}}));
  EXPECT_EQ(own.status, 200) << own.body;
  // The body named the company as " acme " with spaces, and the row is found under plain 'acme':
  // the name is trimmed before it is stored.
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM budgets WHERE company_id = 'acme'"), 1);
}

// Worked values of the copy: half to even at cents, never padded below the product's decimals.
TEST_F(BudgetsApi, CopyScalesRoundsHalfEvenAndKeepsOrReplacesTargetCells) {
  // An empty multiplier stands for a request without that field, which copies the amounts as they
  // are.
  struct Case {
    std::string account;
    std::string amount;
    std::string multiplier;
    std::string stored;
  };
  // 30.13 x 0.5 = 15.065 is a tie and goes to the even cent, 15.06; 33.33 x 1.5 = 49.995 goes up
  // to 50.00. 1500 x 1.1 has one decimal and stays 1650.0. A multiplier of 1 rounds too: 30.125
  // becomes 30.12.
  const std::vector<Case> cases = {{"4001", "30.13", "0.5", "15.06"},  {"4002", "33.33", "1.5", "50.00"},
                                   {"4003", "100", "1.05", "105.00"},  {"4004", "-30.13", "0.5", "-15.06"},
                                   {"4005", "1500", "1.1", "1650.0"},  {"4006", "100", "1", "100"},
                                   {"4007", "100.00", "", "100.00"},   {"4008", "30.125", "1", "30.12"}};
  for (const auto& c : cases) {
    // Both years are emptied before each case. A cell left in 2026 by the case before would end up
    // in the grid, which is compared as a whole.
    exec("DELETE FROM budgets WHERE company_id = 'acme'");
    cell(2025, c.account, 1, c.amount);
    Json body = Json::object({{"company_id", "acme"}, {"source_year", 2025}, {"target_year", 2026}});
    if (!c.multiplier.empty()) body.set("multiplier", c.multiplier);
    auto reply = client.post_json("/api/v1/budgets/copy-from?company_id=acme", body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(grid(2026), std::vector<std::string>{c.account + "/1=" + c.stored}) << c.amount << " x " << c.multiplier;
  }

  // A stored amount that is no decimal copies as zero at the product's scale.
  exec("DELETE FROM budgets WHERE company_id = 'acme'");
  // Plain SQL is needed because the routes refuse an amount such as 'xyz'. The target year holds
  // one cell that collides with the source (4000, month 1) and one that has no source (4500, month
  // 5).
  exec("INSERT INTO budgets (company_id, fiscal_year, account_id, month, amount, note) VALUES "
       "('acme', 2025, '4000', 1, 'xyz', 'oud'), ('acme', 2025, '4000', 2, '10', NULL), "
       "('acme', 2026, '4000', 1, '99', 'houden'), ('acme', 2026, '4500', 5, '1', NULL)");
  auto kept = client.post_json("/api/v1/budgets/copy-from?company_id=acme",
                               Json::object({{"company_id", "acme"}, {"source_year", 2025}, {"target_year", 2026},
                                             {"multiplier", "1.050"}}));
  // Two source cells, one copied: the collision keeps the target's 99. The other is 10 x 1.050 =
  // 10.500, stored as 10.50, while the reply repeats the multiplier as it was sent.
  EXPECT_EQ(kept.json().dump(), R"({"status":"copied","source_year":2025,"target_year":2026,"source_count":2,)"
                                R"("copied":1,"multiplier":"1.050"})");
  EXPECT_EQ(grid(2026), (std::vector<std::string>{"4000/1=99", "4000/2=10.50", "4500/5=1"}));

  auto replaced = client.post_json("/api/v1/budgets/copy-from?company_id=acme",
                                   Json::array({"acme", 2025, 2026, "1.05", true}));
  EXPECT_EQ(replaced.json()["copied"], Json(2)) << replaced.body;
  EXPECT_EQ(replaced.json()["multiplier"], Json("1.05"));
  // With the last value true the target year is replaced, not merged: 4500/5 has no source cell
  // and is gone. 'xyz' counts as 0, and 0 x 1.05 gives 0.00.
  EXPECT_EQ(grid(2026), (std::vector<std::string>{"4000/1=0.00", "4000/2=10.50"}));
  // The note travels with the copied cell, so 'oud' has taken the place of 'houden'.
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM budgets WHERE fiscal_year = 2026 AND note = 'oud'"), 1);

  auto same = client.post_json("/api/v1/budgets/copy-from?company_id=acme",
                               Json::object({{"company_id", "acme"}, {"source_year", 2025}, {"target_year", 2025}}));
  EXPECT_EQ(same.status, 400);
  EXPECT_EQ(same.json()["error"], Json("source_year and target_year must differ")) << same.body;
  // Spaces around the multiplier are refused, not trimmed as they are around company_id.
  for (const char* bad : {"abc", " 1.05", "1.05 "}) {
    auto refused = client.post_json("/api/v1/budgets/copy-from?company_id=acme",
                                    Json::object({{"company_id", "acme"}, {"source_year", 2025}, {"target_year", 2027},
                                                  {"multiplier", bad}}));
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(refused.json()["error"].as_string()->rfind("invalid multiplier: ", 0), 0u) << refused.body;
  }
  // The multiplier has to be a JSON string; the number 1.05 is refused although the text "1.05" is
  // accepted.
  auto number = client.post_json("/api/v1/budgets/copy-from?company_id=acme",
                                 Json::object({{"company_id", "acme"}, {"source_year", 2025}, {"target_year", 2027},
                                               {"multiplier", 1.05}}));
  EXPECT_EQ(number.status / 100, 4);
  // None of the refused copies aimed at 2027 may leave a cell there.
  EXPECT_TRUE(grid(2027).empty());
}

}  // namespace
}  // namespace budgets_test

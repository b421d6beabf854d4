// The chart of accounts over the real server: create, read, update and delete with their
// refusals, the filtered and paged list, and changes put to the approval engine.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace ledger_test {
namespace {

// Used as the target of the creating POSTs; the company is named here in the query and again in
// the request body, and the refusal test makes the two differ.
constexpr const char* kAccounts = "/api/v1/ledger?company_id=acme";

// Pastes its arguments into the JSON without escaping, so a caller can pass JSON escapes: "
// \\t\\n" in C++ reaches the server as \t\n inside the string and is decoded there to a tab and a
// newline. The company is fixed to acme. extra lands just before the closing brace, so it has to
// begin with its own comma.
std::string account_json(const std::string& id, const std::string& description, const std::string& type,
                         const std::string& extra = "") {
  return R"({"company_id":"acme","id":")" + id + R"(","description":")" + description + R"(","account_type":")" +
         type + "\"" + extra + "}";
}

// Adds nothing to the fixture; TEST_F takes its first argument as both fixture class and suite
// name, so this gives the tests a suite of their own.
class Accounts : public LedgerApi {};

TEST_F(Accounts, CreateReadUpdateDelete) {
  auto created = post(kAccounts, account_json("8000", "Omzet", "ProfitLoss"), anna_);
  EXPECT_EQ(created.status, 200);
  EXPECT_EQ(created.body, R"({"status":"created","id":"8000"})");
  // Replies are compared as whole text, so member order counts, and the two members the create
  // left out must come back as null rather than be missing.
  EXPECT_EQ(get("/api/v1/ledger/get?id=8000&company_id=acme", anna_).body,
            R"({"company_id":"acme","id":"8000","description":"Omzet","account_type":"ProfitLoss",)"
            R"("category":null,"rgs_code":null})");

  auto updated = put("/api/v1/ledger/update?company_id=acme",
                     account_json("8000", "Omzet hoog", "ProfitLoss", R"(,"category":"Omzet","rgs_code":"WOmzNop")"),
                     anna_);
  EXPECT_EQ(updated.body, R"({"status":"updated"})");
  EXPECT_EQ(get("/api/v1/ledger/get?id=8000&company_id=acme", anna_).body,
            R"({"company_id":"acme","id":"8000","description":"Omzet hoog","account_type":"ProfitLoss",)"
            R"("category":"Omzet","rgs_code":"WOmzNop"})");
  // Members left out of an update clear what was stored.
  put("/api/v1/ledger/update?company_id=acme", account_json("8000", "Omzet hoog", "Balance"), anna_);
  // Reads the table directly because IS NULL tells a cleared value from an empty string, which the
  // list test treats as a category in its own right.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = 'acme' AND id = '8000' AND "
                  "category IS NULL AND rgs_code IS NULL AND account_type = 'Balance'"),
            1);

  // The array form: the last two values may be left off; a seventh is refused.
  EXPECT_EQ(post(kAccounts, R"(["acme","8100","Omzet laag","ProfitLoss"])", anna_).body,
            R"({"status":"created","id":"8100"})");
  // Five values: the fifth is taken as the category and the missing sixth becomes a null rgs_code,
  // as the read below shows.
  EXPECT_EQ(post(kAccounts, R"(["acme","8200","Omzet nul","ProfitLoss","Omzet"])", anna_).status, 200);
  EXPECT_EQ(get("/api/v1/ledger/get?id=8200&company_id=acme", anna_).body,
            R"({"company_id":"acme","id":"8200","description":"Omzet nul","account_type":"ProfitLoss",)"
            R"("category":"Omzet","rgs_code":null})");
  // Too many values and too few are refused with different statuses: seven give 400, while three,
  // which lack the account type, give 422.
  EXPECT_EQ(post(kAccounts, R"(["acme","8300","Omzet","ProfitLoss",null,null,"x"])", anna_).status, 400);
  EXPECT_EQ(post(kAccounts, R"(["acme","8300","Omzet"])", anna_).status, 422);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts WHERE id IN ('8100', '8200')"), 2);

  EXPECT_EQ(del("/api/v1/ledger/delete?id=8000&company_id=acme", anna_).body, R"({"status":"deleted"})");
  auto gone = get("/api/v1/ledger/get?id=8000&company_id=acme", anna_);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, R"({"error":"LedgerAccount '8000' not found","error_key":"error.not_found",)"
                       R"("error_params":{"entity":"LedgerAccount","id":"8000"}})");
}

// Account 1300 gets two lines in booking 1 and one in booking 2, which is where the "3 transaction
// lines" in the expected delete refusal comes from. Account 1000 stays without lines and serves as
// the duplicate id.
TEST_F(Accounts, RefusedChangesLeaveTheChartAsItWas) {
  add_account("acme", "1000", "Kas");
  add_account("acme", "1300", "Debiteuren");
  add_booking("acme", 1, "2025-01-10", 2025, 1, true);
  add_booking("acme", 2, "2025-01-11", 2025, 1, false);  // unposted lines count too
  add_line("acme", 1, 1, "1300", "10.00", "Debit");
  add_line("acme", 1, 2, "1300", "10.00", "Credit");
  add_line("acme", 2, 1, "1300", "5.00", "Debit");

  struct Case {
    const char* what;
    // Holds the request back until the loop runs it, so the calls happen in table order against
    // the one prepared chart.
    std::function<HttpResponse()> call;
    int status;
    // Left empty when the exact reply text is not compared, as for the lower-case account type,
    // where the status alone is checked.
    std::string body;
  };
  const std::vector<Case> cases = {
      {"duplicate id", [&] { return post(kAccounts, account_json("1000", "Tweede kas", "Balance"), anna_); }, 409,
       R"({"error":"LedgerAccount '1000' already exists","error_key":"error.already_exists",)"
       R"("error_params":{"entity":"LedgerAccount","id":"1000"}})"},
      {"blank id", [&] { return post(kAccounts, account_json(" \u00a0 ", "", "Balance"), anna_); }, 400,
       R"({"error":"Account ID cannot be empty","error_key":"error.validation","error_params":{}})"},
      {"blank description", [&] { return post(kAccounts, account_json("1100", " \\t\\n", "Balance"), anna_); }, 400,
       R"({"error":"Account description cannot be empty","error_key":"error.validation","error_params":{}})"},
      {"update of an unknown id",
       [&] { return put("/api/v1/ledger/update?company_id=acme", account_json("9999", "Nieuw", "Balance"), anna_); },
       404,
       R"({"error":"LedgerAccount '9999' not found","error_key":"error.not_found",)"
       R"("error_params":{"entity":"LedgerAccount","id":"9999"}})"},
      {"delete without id", [&] { return del("/api/v1/ledger/delete?company_id=acme", anna_); }, 404,
       R"({"error":"LedgerAccount '' not found","error_key":"error.not_found",)"
       R"("error_params":{"entity":"LedgerAccount","id":""}})"},
      {"delete of a used account", [&] { return del("/api/v1/ledger/delete?id=1300&company_id=acme", anna_); }, 400,
       R"({"error":"Cannot delete account '1300': 3 transaction lines reference it","error_key":"error.validation",)"
       R"("error_params":{}})"},
      {"account type in lower case",
       [&] { return post(kAccounts, account_json("1100", "Bank", "balance"), anna_); }, 422, ""},
      {"a company the session may not address",
       [&] {
         // Written out by hand because account_json fixes the company to acme. The query still
         // says acme, so the 403 has to come from the company in the body.
         return post(kAccounts, R"({"company_id":"beta","id":"1100","description":"Bank","account_type":"Balance"})",
                     anna_);
       },
       403, R"({"error":"error.access_denied.company","error_key":"error.access_denied","error_params":{}})"},
      {"a user without ledger.manage",
       [&] { return post(kAccounts, account_json("1100", "Bank", "Balance"), session_of(machine_)); }, 400,
       R"({"error":"error.permission_denied","error_key":"error.permission_denied","error_params":{}})"},
  };
  for (const auto& c : cases) {
    auto reply = c.call();
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body) << c.what;
    }
  }
  // Counts across all companies, so a stray 1100 under acme or beta would show up here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts"), 2);
  // The duplicate create must not have overwritten the description of the existing account.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts WHERE id = '1000' AND description = 'Kas'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_changes"), 0);
}

TEST_F(Accounts, ListFiltersSortsAndPages) {
  add_account("acme", "1000", "Kas");
  add_account("acme", "1100", "Bank");
  // An id with a letter in the middle separates two searches: "10" does not match it, but "1_0"
  // does, since the underscore stands for any one character. "10" also finds 4000, through its
  // description "Kosten 10".
  add_account("acme", "1a0", "Afwijkend");
  add_account("acme", "4000", "Kosten 10", "ProfitLoss");
  add_account("acme", "8000", "Omzet", "ProfitLoss");
  // Same id and a similar description in another company: if the list were not limited to acme,
  // search=KAS would return two rows instead of one.
  add_account("beta", "1000", "Kas van beta");
  // Stores an empty string, not NULL, so that category= can be seen to match this account and skip
  // those with no category. An empty search, in contrast, filters nothing.
  exec("UPDATE ledger_accounts SET category = '' WHERE company_id = 'acme' AND id = '1100'");
  exec("UPDATE ledger_accounts SET category = 'Omzet' WHERE company_id = 'acme' AND id = '8000'");

  struct Case {
    std::string query;
    std::string ids;  // in reply order
    std::int64_t total;
    // Defaults to the paging reported when the query gives none, so rows that don't test paging
    // leave it out.
    std::string page_and_size = R"("page":1,"per_page":100)";
  };
  // Values that are not recognised are ignored rather than refused: account_type=balance lists all
  // five, and sort_dir=DESC sorts ascending. Paging skips (page - 1) * per_page rows, so page 3 of
  // size 2 skips four and shows 8000. Page 0 and size 0 give no items but keep the total, and an
  // oversized per_page is cut to 1000, which the reply reports.
  const std::vector<Case> cases = {
      {"", "1000,1100,1a0,4000,8000", 5},
      {"account_type=B", "1000,1100,1a0", 3},
      {"account_type=Balance", "1000,1100,1a0", 3},
      {"account_type=P", "4000,8000", 2},
      {"account_type=balance", "1000,1100,1a0,4000,8000", 5},
      {"sort_by=description&sort_dir=desc", "8000,4000,1000,1100,1a0", 5},
      {"sort_by=description&sort_dir=DESC", "1a0,1100,1000,4000,8000", 5},
      {"sort_by=rgs_code&sort_dir=desc", "8000,4000,1a0,1100,1000", 5},
      {"search=10", "1000,1100,4000", 3},
      {"search=1_0", "1000,1100,1a0", 3},
      {"search=", "1000,1100,1a0,4000,8000", 5},
      {"search=KAS", "1000", 1},
      {"category=", "1100", 1},
      {"category=Omzet", "8000", 1},
      {"page=2&per_page=2", "1a0,4000", 5, R"("page":2,"per_page":2)"},
      {"page=%2B3&per_page=2", "8000", 5, R"("page":3,"per_page":2)"},
      {"page=0", "", 5, R"("page":0,"per_page":100)"},
      {"per_page=0", "", 5, R"("page":1,"per_page":0)"},
      {"per_page=4294967295", "1000,1100,1a0,4000,8000", 5, R"("page":1,"per_page":1000)"},
      {"foo=1", "1000,1100,1a0,4000,8000", 5},
  };
  for (const auto& c : cases) {
    auto reply = get("/api/v1/ledger?company_id=acme&" + c.query, anna_);
    // Stops the test on a failure, because the lines below dereference members that an error reply
    // would not have.
    ASSERT_EQ(reply.status, 200) << c.query << ": " << reply.body;
    const core::Json page = reply.json();
    std::string ids;
    // Joins the ids into one string so that a single comparison covers both which accounts came
    // back and their order.
    for (const auto& item : *page["items"].as_array()) ids += (ids.empty() ? "" : ",") + *item["id"].as_string();
    EXPECT_EQ(ids, c.ids) << c.query;
    // The total counts the accounts that match the filter, not those on the page:
    // page=2&per_page=2 shows two and still reports 5.
    EXPECT_EQ(page["total"], core::Json(c.total)) << c.query;
    EXPECT_NE(reply.body.find(c.page_and_size), std::string::npos) << c.query << ": " << reply.body;
  }
  // Every member of an item, and the order of the page's members.
  EXPECT_EQ(get("/api/v1/ledger?company_id=acme&category=Omzet", anna_).body,
            R"({"items":[{"company_id":"acme","id":"8000","description":"Omzet","account_type":"ProfitLoss",)"
            R"("category":"Omzet","rgs_code":null}],"total":1,"page":1,"per_page":100})");

  // 4294967296 is one above the largest 32-bit unsigned value, which the table above shows is
  // still accepted for per_page. An empty or repeated page is refused too, unlike an unknown
  // parameter.
  for (const char* bad : {"page=-1", "page=abc", "page=4294967296", "page=", "page=1&page=2"}) {
    auto reply = get(std::string("/api/v1/ledger?company_id=acme&") + bad, anna_);
    EXPECT_EQ(reply.status, 400) << bad;
    EXPECT_TRUE(reply.body.starts_with("Failed to deserialize query string: ")) << bad << ": " << reply.body;
  }
}

TEST_F(Accounts, HardRuleHoldsTheChangeAndSoftRuleLetsItThrough) {
  // A create matches both rules and the hard one decides; updates and deletes match the soft rule
  // alone.
  add_entity_rule("hard_create", "ledger_account", "create", "hard");
  add_entity_rule("soft_any", "ledger_account", "any", "soft");

  // Held before any check: even an empty id is held, not refused, and nothing is stored.
  auto held = post(kAccounts, account_json("", "Kas", "Balance"), anna_);
  EXPECT_EQ(held.status, 200);
  const core::Json reply = held.json();
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_EQ(reply["status"], core::Json("pending_approval"));
  const std::string pending_id = *reply["pending_change_id"].as_string();
  EXPECT_TRUE(pending_id.starts_with("pc_")) << pending_id;
  // Checks the order of the members in the text, which the lookups by name above cannot show.
  EXPECT_TRUE(held.body.starts_with(R"({"status":"pending_approval","pending_change_id":"pc_)")) << held.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts"), 0);
  // The payload is stored complete, with the omitted category and rgs_code written as null, while
  // entity_id stays NULL.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_changes WHERE id = '" + pending_id +
                  "' AND status = 'pending' AND entity_type = 'ledger_account' AND operation = 'create' AND "
                  "entity_id IS NULL AND payload_json = '{\"company_id\":\"acme\",\"id\":\"\",\"description\":"
                  "\"Kas\",\"account_type\":\"Balance\",\"category\":null,\"rgs_code\":null}'"),
            1);

  // Only the soft rule applies to an update: the change is made and recorded as applied.
  add_account("acme", "1000", "Kas");
  EXPECT_EQ(put("/api/v1/ledger/update?company_id=acme", account_json("1000", "Kas klein", "Balance"), anna_).body,
            R"({"status":"updated"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts WHERE description = 'Kas klein'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_changes WHERE operation = 'update' AND status = 'applied' AND "
                  "entity_id = '1000'"),
            1);

  // A soft-ruled change that then fails leaves no approval record behind it.
  EXPECT_EQ(del("/api/v1/ledger/delete?id=1000&company_id=acme", anna_).status, 200);
  // The delete above removed the account, so it is put back, this time with a line on it that
  // makes the next delete fail.
  add_account("acme", "1000", "Kas");
  add_booking("acme", 1, "2025-01-10", 2025, 1, true);
  add_line("acme", 1, 1, "1000", "1.00", "Debit");
  EXPECT_EQ(del("/api/v1/ledger/delete?id=1000&company_id=acme", anna_).status, 400);
  // The one record belongs to the delete that succeeded; the refused one would have made it two.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_changes WHERE operation = 'delete'"), 1);
  // Four requests: two for the held create, which matches both rules, and one each for the update
  // and the successful delete.
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests WHERE pending_change_id IS NOT NULL"), 4);
}

TEST_F(Accounts, AnEngineFailureStopsTheChange) {
  add_account("acme", "1000", "Kas");
  // Without its rules table the engine cannot tell whether a rule applies.
  exec("DROP TABLE approval_rules");

  EXPECT_EQ(post(kAccounts, account_json("1100", "Bank", "Balance"), anna_).status, 500);
  EXPECT_EQ(put("/api/v1/ledger/update?company_id=acme", account_json("1000", "Kas weg", "Balance"), anna_).status,
            500);
  EXPECT_EQ(del("/api/v1/ledger/delete?id=1000&company_id=acme", anna_).status, 500);
  // One row with its old description shows that neither the update nor the delete took effect; the
  // next count rules out a created 1100.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts WHERE id = '1000' AND description = 'Kas'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts"), 1);
}

}  // namespace
}  // namespace ledger_test

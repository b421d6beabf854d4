// The annual report as data: section groups from the booked lines, the three results, the
// balance check, the result destination, exclusions, the partners' capital and the profit shares.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace annual_report_test {
namespace {

using core::Decimal;

// Reads an amount from a reply. A value that is not text gives zero, so a check against zero
// cannot tell the two apart; text has to be a plain number, as the parse result is used without a
// check.
Decimal dec(const Json& value) {
  const std::string* text = value.as_string();
  return text ? *Decimal::parse_plain(*text) : Decimal{};
}

// Compares the generated report with hand-worked figures and with the trial balance. make_books()
// sets up the company for the first two tests, generate() fetches the report as anna, and
// trial_balance() supplies figures from another route to hold against it. The last two tests build
// smaller books of their own, since they need an account without a placement and partners with
// capital accounts.
class ReportData : public AnnualReportApi {
 protected:
  // A small trading company: capital brought in, a year of sales, purchases, costs and interest,
  // and a little revenue the year before.
  void make_books() {
    add_account("acme", "0500", "Kapitaal", "Balance");
    add_account("acme", "1100", "Bank", "Balance");
    add_account("acme", "4000", "Huur", "ProfitLoss");
    add_account("acme", "7000", "Inkoop", "ProfitLoss");
    add_account("acme", "8000", "Omzet", "ProfitLoss");
    add_account("acme", "8500", "Rentelasten", "ProfitLoss");
    // Its description holds the word that the keyword rule in the exclusion test looks for.
    add_account("acme", "9990", "Tussenrekening uitzoeken", "ProfitLoss");
    place("acme", add_section("acme", "balance_assets", "Liquide middelen"), "1100");
    place("acme", add_section("acme", "balance_liabilities", "Eigen vermogen"), "0500");
    place("acme", add_section("acme", "pl_revenue", "Netto-omzet"), "8000");
    place("acme", add_section("acme", "pl_cost_of_sales", "Inkoopwaarde"), "7000");
    // One section with two accounts: the tests read 4000 as its first and 9990 as its second.
    const auto costs = add_section("acme", "pl_expenses", "Overige bedrijfskosten");
    place("acme", costs, "4000");
    place("acme", costs, "9990");
    place("acme", add_section("acme", "pl_financial", "Rentelasten"), "8500");
    // Sort order 9 puts it behind the costs section, where the test reads it as sections[1].
    add_section("acme", "pl_expenses", "Bruto-marge", R"(,"calculated":true,"sort_order":9)");

    // The only booking in 2024, so the previous-year columns show 1000 for both bank and revenue.
    book("acme", "2024-06-01", {{"1100", "1000.00", "Debit"}, {"8000", "1000.00", "Credit"}});
    book("acme", "2025-01-02", {{"1100", "50000.00", "Debit"}, {"0500", "50000.00", "Credit"}});
    // The 2025 result follows from these lines: 100000 - 40000 = 60000 gross margin, less 35000
    // costs is 25000, less 1500 interest is 23500.
    book("acme", "2025-03-01", {{"1100", "100000.00", "Debit"}, {"8000", "100000.00", "Credit"}});
    book("acme", "2025-04-01", {{"7000", "40000.00", "Debit"}, {"1100", "40000.00", "Credit"}});
    book("acme", "2025-05-01", {{"4000", "35000.00", "Debit"}, {"1100", "35000.00", "Credit"}});
    book("acme", "2025-06-01", {{"8500", "1500.00", "Debit"}, {"1100", "1500.00", "Credit"}});
    // In and out again on 9990: the account has lines and so appears in the report, but it nets to
    // zero and can be excluded without changing the result.
    book("acme", "2025-07-01", {{"9990", "200.00", "Debit"}, {"1100", "200.00", "Credit"}});
    book("acme", "2025-07-02", {{"1100", "200.00", "Debit"}, {"9990", "200.00", "Credit"}});
  }

  // A wrong status is reported but the body is still returned, so checks on it in the test go on
  // and may fail as well.
  Json generate(const std::string& query, int status = 200) {
    auto reply = get(ar("/generate?" + query));
    EXPECT_EQ(reply.status, status) << reply.body;
    return reply.json();
  }

  // Debit minus credit per account in one year, from the trial balance route.
  std::map<std::string, Decimal> trial_balance(int year) {
    auto reply = get("/api/v1/reports/trial-balance?company_id=acme&fiscal_year=" + std::to_string(year));
    EXPECT_EQ(reply.status, 200) << reply.body;
    std::map<std::string, Decimal> balances;
    const Json trial = reply.json();
    for (const auto& line : *trial["lines"].as_array()) {
      balances[*line["account_id"].as_string()] = dec(line["balance"]);
    }
    return balances;
  }
};

TEST_F(ReportData, ResultsChecksAndGroupsEqualTheTrialBalance) {
  make_books();
  const Json doc = generate("company_id=acme&fiscal_year=2025");
  EXPECT_EQ(doc["company_id"], Json("acme"));
  EXPECT_EQ(doc["previous_year"], Json(2024));
  EXPECT_EQ(doc["company_size"], Json("klein"));
  // The parameter was not sent, and the result is then left out of equity.
  EXPECT_EQ(doc["balance"]["post_result_destination"], Json(false));
  const Json& pl = doc["profit_loss"];
  EXPECT_EQ(pl["revenue"]["total_current"], Json("100000.00"));
  EXPECT_EQ(pl["financial"]["total_current"], Json("-1500.00"));
  EXPECT_EQ(pl["gross_margin"].dump(), R"({"current":"60000.00","previous":"1000.00"})");
  EXPECT_EQ(pl["operating_result"]["current"], Json("25000.00"));
  EXPECT_EQ(pl["result_before_tax"].dump(), R"({"current":"23500.00","previous":"1000.00"})");
  // A calculated section shows zeros and adds nothing.
  EXPECT_EQ(pl["expenses"]["sections"][1]["calculated"], Json(true));
  // Amounts are compared as text: the calculated section gives a bare "0", while 9990, with 200.00
  // in and 200.00 out, gives "0.00".
  EXPECT_EQ(pl["expenses"]["sections"][1]["current_total"], Json("0"));
  EXPECT_EQ(pl["expenses"]["sections"][0]["accounts"][1]["current"], Json("0.00"));

  // Every group total is the signed sum of the trial balance over its accounts, in both years.
  const struct {
    const char* key;
    const Json& group;
    // The sign that turns debit minus credit into the figure shown. Costs stay positive here,
    // unlike in the multi-year reply, where cost of sales is negative; the interest debit of 1500
    // under financial becomes -1500.
    int sign;
  } groups[] = {{"assets", doc["balance"]["assets"], 1},          {"liabilities", doc["balance"]["liabilities"], -1},
                {"revenue", pl["revenue"], -1},                   {"cost_of_sales", pl["cost_of_sales"], 1},
                {"expenses", pl["expenses"], 1},                  {"financial", pl["financial"], -1}};
  for (int year : {2025, 2024}) {
    // Not const, because the lookup below uses operator[], which adds a zero for an account
    // without a line in that year.
    auto trial = trial_balance(year);
    for (const auto& g : groups) {
      Decimal sum;
      for (const auto& section : *g.group["sections"].as_array()) {
        for (const auto& account : *section["accounts"].as_array()) sum = *sum.checked_add(trial[*account["account_id"].as_string()]);
      }
      if (g.sign < 0) sum = sum.negated();
      EXPECT_EQ(dec(g.group[year == 2025 ? "total_current" : "total_previous"]), sum) << g.key << " " << year;
    }
  }
  // Without the result in equity the balance does not close; with it, it does.
  EXPECT_EQ(doc["balance"]["check"]["diff_current"], Json("23500.00"));
  // Assets are 50000 + 100000 - 40000 - 35000 - 1500 = 73500 and liabilities only the 50000 of
  // capital. The gap of 23500 is exactly the result before tax.
  EXPECT_EQ(doc["balance"]["check"]["balanced_current"], Json(false));

  const Json with = generate("company_id=acme&fiscal_year=2025&post_result_destination=true");
  const Json& equity = with["balance"]["liabilities"]["sections"][0];
  EXPECT_EQ(equity["label"], Json("Eigen vermogen"));
  // 50000 of capital plus the result of 23500.
  EXPECT_EQ(dec(equity["current_total"]), *Decimal::parse_plain("73500"));
  EXPECT_EQ(equity["post_result_destination"], Json(true));
  EXPECT_EQ(with["balance"]["post_result_destination"], Json(true));
  // The previous year closes in the same way: there was no capital in 2024, so the 1000 of
  // liabilities is that year's result alone.
  EXPECT_EQ(with["balance"]["check"].dump(),
            R"({"assets_current":"73500.00","liabilities_current":"73500.00","assets_previous":"1000.00",)"
            R"("liabilities_previous":"1000.00","diff_current":"0.00","diff_previous":"0.00",)"
            R"("balanced_current":true,"balanced_previous":true})");
}

TEST_F(ReportData, ExcludedAccountsLeaveTheResultGroupsOnly) {
  make_books();
  // Clears the table first, so that just the three rules below are at work.
  exec("DELETE FROM account_exclusion_rules");
  exec("INSERT INTO account_exclusion_rules (scope, company_id, match_type, pattern, target_scope) VALUES "
       "('company', 'acme', 'keyword', 'UITZOEKEN', 'pl_all'), ('company', 'acme', 'prefix', '', 'all'), "
       "('global', NULL, 'prefix', '1100', 'balance_all')");
  // The rules take effect through this parameter. "UITZOEKEN" has to find "uitzoeken" in the
  // description, so case must not matter.
  const Json doc = generate("company_id=acme&fiscal_year=2025&exclude_result_accounts=true");
  const Json& costs = doc["profit_loss"]["expenses"]["sections"][0];
  ASSERT_EQ(costs["accounts"].size(), 1u) << costs.dump();  // the empty prefix removed nothing else
  EXPECT_EQ(costs["accounts"][0]["account_id"], Json("4000"));
  // The bank stays although a global rule names 1100 for the balance: this option touches the
  // result groups only.
  EXPECT_EQ(doc["balance"]["assets"]["sections"][0]["accounts"].size(), 1u);
  // The same figure as without exclusions, because 9990 nets to zero.
  EXPECT_EQ(doc["profit_loss"]["result_before_tax"]["current"], Json("23500.00"));
}

// The refusals at the end run while a broken placement is still in the database, so the order of
// the steps matters: the good report has to be read first.
TEST_F(ReportData, CentDifferencesMissingAccountsAndRefusals) {
  add_account("acme", "0500", "Kapitaal", "Balance");
  // Deliberately given no section, so its cent is booked but stays out of the liabilities.
  add_account("acme", "0600", "Lening", "Balance");
  add_account("acme", "1100", "Bank", "Balance");
  place("acme", add_section("acme", "balance_assets", "Liquide middelen"), "1100");
  const auto equity = add_section("acme", "balance_liabilities", "Eigen vermogen");
  place("acme", equity, "0500");
  book("acme", "2025-02-01", {{"1100", "1000.00", "Debit"}, {"0500", "999.99", "Credit"}, {"0600", "0.01", "Credit"}});
  const Json doc = generate("company_id=acme&fiscal_year=2025");
  // 1000.00 - 999.99 = 0.01: a single cent is enough to call the year unbalanced.
  EXPECT_EQ(doc["balance"]["check"]["diff_current"], Json("0.01"));
  EXPECT_EQ(doc["balance"]["check"]["balanced_current"], Json(false));
  EXPECT_EQ(doc["balance"]["check"]["diff_previous"], Json("0"));
  EXPECT_EQ(doc["balance"]["check"]["balanced_previous"], Json(true));
  EXPECT_EQ(doc["company_name"].is_string(), true);
  // Parts without data come back as empty objects and lists, not as null.
  EXPECT_EQ(doc["texts"].dump(), "{}");
  EXPECT_EQ(doc["stakeholders"].dump(), "[]");
  EXPECT_EQ(doc["fixed_assets"].dump(), R"({"categories":[],"assets":[]})");

  // A placement whose ledger account is gone makes the whole report fail.
  exec("INSERT INTO annual_report_section_accounts (section_id, company_id, account_id, sort_order) VALUES (" +
       std::to_string(equity) + ", 'acme', '0999', 5)");
  // From here on a report for acme with a valid year fails, as one bad placement stops the whole
  // document.
  auto missing = get(ar("/generate?company_id=acme&fiscal_year=2025"));
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_NE(missing.body.find("LedgerAccount"), std::string::npos) << missing.body;

  // The bad placement is still there, so a 400 in place of the 404 above also shows that the year
  // is checked first.
  for (const char* year : {"0", "10000", "-5"}) {
    auto refused = get(ar(std::string("/generate?company_id=acme&fiscal_year=") + year));
    EXPECT_EQ(refused.status, 400) << year;
    EXPECT_EQ(error_text(refused), std::string("Invalid year: ") + year);
  }
  // The year has no default, and the option below does not take "yes" for true.
  EXPECT_EQ(get(ar("/generate?company_id=acme")).status, 400);
  EXPECT_EQ(get(ar("/generate?company_id=acme&fiscal_year=2025&post_result_destination=yes")).status, 400);
  // Another company's report is not open to anna, and a client without report rights sees none.
  EXPECT_EQ(get(ar("/generate?company_id=beta&fiscal_year=2025")).status, 403);
}

TEST_F(ReportData, ProfitSharesDriveTheCapitalMutations) {
  add_account("acme", "0500", "Kapitaal Jan", "Balance");
  add_account("acme", "0510", "Rekening-courant Jan", "Balance");
  add_account("acme", "1100", "Bank", "Balance");
  add_account("acme", "8000", "Omzet", "ProfitLoss");
  // Jan starts with 50 % and a 5 % interest rate; the override saved later for 2025 has to win
  // over both.
  auto jan = post(ar("/stakeholders"), R"({"company_id":"acme","name":"Jan","share_pct":"50",)"
                                       R"("capital_account_id":"0500","current_account_id":"0510","interest_rate_pct":"5"})");
  ASSERT_EQ(jan.status, 200) << jan.body;
  const std::string jan_id = *jan.json()["id"].as_string();
  // Piet has no accounts on purpose. Sort order 1 puts him behind Jan, so Jan is partner 0 and
  // Piet partner 1 below.
  ASSERT_EQ(post(ar("/stakeholders"), R"({"company_id":"acme","name":"Piet","share_pct":"50","sort_order":1})").status,
            200);
  book("acme", "2025-01-01", {{"1100", "10000.00", "Debit"}, {"0500", "10000.00", "Credit"}});
  // Moves the capital booking to period 0, which makes it the opening balance instead of a
  // movement of the year. The update hits every acme booking, so it must run before the next two
  // are made.
  testing_support::exec_on_books(server_->pool(), "acme",
                                 "UPDATE transactions SET period_number = 0 WHERE company_id = 'acme'");
  book("acme", "2025-03-01", {{"1100", "2000.00", "Debit"}, {"8000", "2000.00", "Credit"}});
  // A debit on Jan's current account, which the overview reports as a withdrawal.
  book("acme", "2025-04-01", {{"0510", "300.00", "Debit"}, {"1100", "300.00", "Credit"}});

  // The year's override: 60 % and no interest.
  auto saved = post(ar("/profit-shares"), R"({"company_id":"acme","stakeholder_id":")" + jan_id +
                                              R"(","fiscal_year":2025,"share_pct":"60"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto again = post(ar("/profit-shares"), R"({"company_id":"acme","stakeholder_id":")" + jan_id +
                                              R"(","fiscal_year":2025,"share_pct":"60","notes":"akte"})");
  // The same id shows that a second save for the same partner and year changes the existing row;
  // the list below then holds one item, with the new notes.
  EXPECT_EQ(again.json()["id"], saved.json()["id"]);
  auto list = get(ar("/profit-shares?company_id=acme"));
  ASSERT_EQ(list.json()["items"].size(), 1u);
  // No interest amount was sent in either save, so the default is stored.
  EXPECT_EQ(list.json()["items"][0]["fixed_interest_amount"], Json("0"));
  EXPECT_EQ(list.json()["items"][0]["notes"], Json("akte"));

  auto mutations = get(ar("/capital-mutations?company_id=acme&fiscal_year=2025"));
  ASSERT_EQ(mutations.status, 200) << mutations.body;
  const Json overview = mutations.json();
  EXPECT_EQ(overview["net_result"], Json("2000.00"));
  const Json& entry = overview["partners"][0];
  EXPECT_EQ(entry["share_pct"], Json("60"));
  EXPECT_EQ(entry["opening_balance"], Json("10000.00"));
  EXPECT_EQ(entry["withdrawals"], Json("300.00"));
  // 60 % of the net result of 2000.
  EXPECT_EQ(entry["profit_share_amount"], Json("1200.00"));
  // 10000 opening - 300 withdrawn + 1200 profit share + 0 interest = 10900.
  EXPECT_EQ(entry["closing_balance"], Json("10900.00"));
  // A partner without accounts gets an error text in his own entry; the reply as a whole still
  // succeeds.
  EXPECT_EQ(overview["partners"][1]["error"], Json("geen kapitaal- of rekening-courantrekening gekoppeld"));

  // The report shares its own result; Piet, without accounts, shows zeros.
  const Json doc = get(ar("/generate?company_id=acme&fiscal_year=2025")).json();
  // Zero in spite of Jan's 5 % rate, because the override for 2025 has a fixed interest of 0.
  EXPECT_EQ(doc["stakeholders"][0]["capital_mutation"]["interest"], Json("0"));
  EXPECT_EQ(doc["stakeholders"][1]["capital_mutation"]["opening_balance"], Json("0"));
  EXPECT_EQ(doc["stakeholders"][1]["capital_account_id"], Json());

  // Refusals: another company's partner, a share that is not a number, unknown ids.
  auto beta_partner = post(ar("/stakeholders"), R"({"company_id":"beta","name":"Els"})", session_of(both_));
  const std::string els = *beta_partner.json()["id"].as_string();
  // Els exists, but in beta. For acme the answer is the same 404 as for something that does not
  // exist.
  auto foreign = post(ar("/profit-shares"), R"({"company_id":"acme","stakeholder_id":")" + els +
                                                R"(","fiscal_year":2025,"share_pct":"10"})");
  EXPECT_EQ(foreign.status, 404) << foreign.body;
  EXPECT_NE(foreign.body.find("Stakeholder"), std::string::npos);
  auto bad = post(ar("/profit-shares"), R"({"company_id":"acme","stakeholder_id":")" + jan_id +
                                            R"(","fiscal_year":2025,"share_pct":"abc"})");
  EXPECT_EQ(error_text(bad), "share_pct 'abc' is geen geldig getal");
  // A stakeholder id of spaces alone counts as not filled in.
  EXPECT_EQ(post(ar("/profit-shares"), R"({"company_id":"acme","stakeholder_id":"  ","fiscal_year":2025,"share_pct":"1"})")
                .json()["error"],
            Json("stakeholder_id is verplicht"));
  // The share must be text: the number 50 is refused. The id "x" belongs to nobody, so 422 and not
  // 404 shows that types are checked before the partner is looked up.
  EXPECT_EQ(post(ar("/profit-shares"), R"({"company_id":"acme","stakeholder_id":"x","fiscal_year":2025,"share_pct":50})")
                .status,
            422);
  // An interest amount given as null is refused like any other value of the wrong type; only an
  // absent one takes "0".
  EXPECT_EQ(post(ar("/profit-shares"), R"({"company_id":"acme","stakeholder_id":")" + jan_id +
                                           R"(","fiscal_year":2025,"share_pct":"60","fixed_interest_amount":null})")
                .status,
            422);
  const std::string id = std::to_string(*saved.json()["id"].as_int64());
  // This caller has a role in beta, so the 404 comes from the row belonging to acme and not from a
  // lack of access. The row must survive, or the delete on the next line would fail.
  EXPECT_EQ(del(ar("/profit-shares/delete?company_id=beta&id=" + id), session_of(both_)).status, 404);
  EXPECT_EQ(del(ar("/profit-shares/delete?company_id=acme&id=" + id)).json()["status"], Json("deleted"));
  // Counts over all companies, so it also shows that none of the refused saves left a row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM partner_profit_shares"), 0);
}

}  // namespace
}  // namespace annual_report_test

// Suggested sections, reclassification hints and the automatic placement of unplaced accounts.
#include <gtest/gtest.h>

#include "annual_report/rules.hpp"
#include "fixture.hpp"

namespace annual_report_test {
namespace {

using Suggestions = AnnualReportApi;

// Both lookups are called directly here, without server or database, so a failure points at the
// tables themselves rather than at the endpoints tested below.
TEST(BuiltInTables, MatchTheirReferenceTables) {
  using annual_report::match_rgs_prefix;
  // A fatal check, because the next line dereferences the pointer. The code need only start with
  // the table's prefix: "WAkpAko5" matches "WAkpAko" and the trailing 5 is ignored. "WAko" is no
  // prefix of it, so these two entries do not compete.
  ASSERT_NE(match_rgs_prefix("WAkpAko5"), nullptr);
  EXPECT_EQ(match_rgs_prefix("WAkpAko5")->prefix, "WAkpAko");
  EXPECT_EQ(match_rgs_prefix("WAko7")->prefix, "WAko");
  EXPECT_EQ(match_rgs_prefix("BLimKas01")->section_label, "Liquide middelen");
  // The lookup compares bytes: it neither folds case nor trims. A caller that wants to accept
  // padded codes has to trim first, as the suggestion endpoint does with " BLimKas01 " and
  // automatic placement does not.
  EXPECT_EQ(match_rgs_prefix("blimkas01"), nullptr);
  EXPECT_EQ(match_rgs_prefix(" BLimKas01"), nullptr);
  EXPECT_EQ(annual_report::kRgsSectionPrefixes.size(), 23u);

  // Keywords match anywhere in the description, even inside a word: "automatiseringskosten"
  // contains "auto" and so lands under Vervoerskosten. "huur leaseauto" contains both "huur" and
  // "auto", and the "huur" rule wins, so changing the precedence of the rules changes results.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"automatiseringskosten", "Vervoerskosten", "auto"},
      {"huur leaseauto", "Huisvestingskosten", "huur"},
      {"kilometers zakelijk", "Vervoerskosten", "kilometer"},
      {"cumulatieve afschrijving inventaris", "Afschrijvingen", "afschrijving"},
      {"rente betaald aan bank", "Financiele lasten", "rente betaald"},
      {"polis brand", "Algemene kosten", "polis"},
  };
  for (const auto& [description, label, keyword] : cases) {
    auto match = annual_report::match_keyword_rule(description);
    // Fatal, since the lines below dereference the match; a failure ends the test and skips the
    // remaining cases.
    ASSERT_TRUE(match) << description;
    EXPECT_EQ(match->rule->section_label, label) << description;
    EXPECT_EQ(match->keyword, keyword) << description;
  }
  EXPECT_FALSE(annual_report::match_keyword_rule("diversen"));
  // The index is the leading digit of the account number. Entries 4 and 6 hold the same label,
  // which is why accounts 4300 and 6300 end up in one section in the placement test.
  EXPECT_EQ(annual_report::kAccountNumberFallback[7], "Prive-mutaties");
  EXPECT_EQ(annual_report::kAccountNumberFallback[4], annual_report::kAccountNumberFallback[6]);
}

TEST(BuiltInTables, ExclusionTest) {
  using annual_report::ExclusionMatchRule;
  // Each rule holds a kind, a pattern and a scope. A prefix is compared with the account number, a
  // keyword with the description. The scope is weighed against the last argument of the call,
  // which is true for the profit and loss side.
  const std::vector<ExclusionMatchRule> rules = {{"prefix", "999", "all"},
                                                 {"keyword", "resultaat huidig", "pl_all"},
                                                 {"keyword", "", "balance_all"},
                                                 {"regex", "", "all"}};
  // 99900 starts with 999 and the scope is "all", so the answer is the same for both sides.
  EXPECT_TRUE(annual_report::account_is_excluded(rules, "99900", "Tussenrekening", true));
  EXPECT_TRUE(annual_report::account_is_excluded(rules, "99900", "Tussenrekening", false));
  // The keyword is found whatever the case of the description, and "pl_all" applies because the
  // side is profit and loss.
  EXPECT_TRUE(annual_report::account_is_excluded(rules, "8900", "RESULTAAT HUIDIG BOEKJAAR", true));
  // Only the keyword rule is passed, so the refusal can come from nothing but its scope: the text
  // matches, but this is a balance account.
  EXPECT_FALSE(annual_report::account_is_excluded({rules[1]}, "0900", "Resultaat huidig boekjaar", false));
  // An empty pattern is ignored: it would otherwise remove every account of its side.
  EXPECT_FALSE(annual_report::account_is_excluded(rules, "1000", "Kas", false));
  // Every account number starts with the empty string, so the prefix kind needs the same guard as
  // the keyword kind.
  EXPECT_FALSE(annual_report::account_is_excluded({{"prefix", "", "all"}}, "1000", "Kas", true));
  EXPECT_FALSE(annual_report::account_is_excluded(rules, "4000", "Kas", true));
}

// The sources are tried in a fixed order: RGS code (high), then the account's category (medium),
// then prefix rules (medium for a company rule, low for a global one). The accounts are chosen so
// that each is settled at a different step.
TEST_F(Suggestions, RgsThenCategoryThenTheBestRule) {
  add_section("acme", "balance_assets", "Liquide middelen");
  add_section("acme", "pl_expenses", "huisvestingskosten");
  add_section("acme", "pl_expenses", "Administratie- en advieskosten");
  add_section("acme", "pl_expenses", "Kantoorkosten");
  add_account("acme", "1000", "Kas", "Balance", std::nullopt, std::string(" BLimKas01 "));
  // The lower-case RGS code matches nothing, so the category decides for this account.
  add_account("acme", "1100", "Bank", "Balance", std::string("Huisvestingskosten"), std::string("blimban01"));
  add_account("acme", "4400", "Accountant", "ProfitLoss");
  add_account("acme", "4500", "Telefoon", "ProfitLoss");
  add_account("acme", "4510", "Porto", "ProfitLoss");
  // This account fails at each step: its RGS code is unknown, its category names no section, and
  // the only rule inserted for 91 belongs to beta.
  add_account("acme", "9100", "Vreemd", "ProfitLoss", std::string("Onbekend"), std::string("WXyz"));
  // A company rule 45 beats the global 45; a global 451 beats the company 45.
  exec("INSERT INTO account_suggestion_rules (scope, company_id, prefix, account_type, section_label, priority) "
       "VALUES ('company', 'acme', '45', 'any', 'Kantoorkosten', 0), "
       "('global', NULL, '451', 'ProfitLoss', 'Bestaat niet', 0), "
       "('company', 'beta', '91', 'any', 'Kantoorkosten', 0)");

  auto reply = get(ar("/suggest-mappings?company_id=acme"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json s = reply.json();
  std::string keys;
  for (const auto& member : *s.as_object()) keys += member.key + " ";
  // 4510 and 9100 are absent altogether; an account without a suggestion gets no member, not an
  // empty one.
  EXPECT_EQ(keys, "1000 1100 4400 4500 ");
  EXPECT_EQ(s["1000"]["confidence"], Json("high"));
  EXPECT_EQ(s["1000"]["reason"], Json("RGS BLimKas01 → Liquide middelen"));
  EXPECT_EQ(s["1100"]["confidence"], Json("medium"));
  // The label is spelled as the section stores it, while the reason quotes the category as the
  // account spells it.
  EXPECT_EQ(s["1100"]["section_label"], Json("huisvestingskosten"));
  EXPECT_EQ(s["1100"]["reason"], Json("Categorie 'Huisvestingskosten'"));
  EXPECT_EQ(s["4400"]["confidence"], Json("low"));
  EXPECT_EQ(s["4400"]["reason"], Json("Prefix '44' → Administratie- en advieskosten (global)"));
  EXPECT_EQ(s["4500"]["confidence"], Json("medium"));
  EXPECT_EQ(s["4500"]["reason"], Json("Prefix '45' → Kantoorkosten (company)"));
  // 4510: the best rule (global 451) names no section, and the weaker rule is not tried.
  EXPECT_EQ(s.find("4510"), nullptr);
  // Beta owns a rule but was given no accounts or sections here, and the reply is an empty object
  // rather than an error.
  EXPECT_EQ(get(ar("/suggest-mappings?company_id=beta"), session_of(bert_)).body, "{}");
}

// The keyword found in a description names a section; an account is reported when it is not
// already placed there. Items are sorted by the absolute net balance of the year.
TEST_F(Suggestions, ReclassificationByDescriptionLargestFirst) {
  const auto housing = add_section("acme", "pl_expenses", "Huisvestingskosten");
  // Spelled in lower case on purpose: the keyword table says "Vervoerskosten", so finding this
  // section requires a comparison that ignores case.
  const auto transport = add_section("acme", "pl_expenses", "vervoerskosten");
  add_account("acme", "1100", "Bank", "Balance");
  add_account("acme", "4100", "Huur leaseauto", "ProfitLoss");
  add_account("acme", "4200", "Automatiseringskosten", "ProfitLoss");
  add_account("acme", "4300", "Kilometers zakelijk", "ProfitLoss");
  add_account("acme", "4400", "Brandstof", "ProfitLoss");
  add_account("acme", "4500", "Huur kantoor", "ProfitLoss");
  place("acme", transport, "4100");
  place("acme", housing, "4500");  // already where it belongs: no item
  // Net is debit minus credit: 100 - 350 = -250 for 4100. The bank line of 250 balances the entry.
  book("acme", "2024-03-01", {{"4100", "100", "Debit"}, {"4100", "350", "Credit"}, {"1100", "250", "Debit"}});
  book("acme", "2024-03-02", {{"4300", "1000.50", "Debit"}, {"1100", "1000.50", "Credit"}});
  book("acme", "2024-03-03", {{"4200", "250", "Debit"}, {"1100", "250", "Credit"}});
  // Another year does not count.
  book("acme", "2023-03-03", {{"4400", "70", "Debit"}, {"1100", "70", "Credit"}});

  auto reply = get(ar("/reclassify-suggestions?company_id=acme&fiscal_year=2024"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json r = reply.json();
  EXPECT_EQ(r["fiscal_year"], Json(2024));
  // Five profit and loss accounts minus 4500, which is already in place.
  EXPECT_EQ(r["count"], Json(4));
  std::string order;
  for (const auto& item : *r["items"].as_array()) {
    order += *item["account_id"].as_string() + ":" + *item["net_balance"].as_string() + "/" +
             *item["net_abs"].as_string() + ":" + *item["matched_keyword"].as_string() + " ";
  }
  // 4100 and 4200 tie at 250 and come out in account order, so sign plays no part in the sorting.
  // 4400 is listed with 0, as its only booking lies in 2023. Amounts lose trailing zeros: 1000.50
  // becomes 1000.5.
  EXPECT_EQ(order, "4300:1000.5/1000.5:kilometer 4100:-250/250:huur 4200:250/250:auto 4400:0/0:brandstof ");
  // Comparing the dumped item pins the order of its members and the fact that amounts travel as
  // strings, not numbers.
  EXPECT_EQ(r["items"][1].dump(),
            R"({"account_id":"4100","description":"Huur leaseauto","account_type":"ProfitLoss",)"
            R"("net_balance":"-250","net_abs":"250","current_section_id":)" +
                std::to_string(transport) +
                R"(,"current_section_label":"vervoerskosten","suggested_section_id":)" + std::to_string(housing) +
                R"(,"suggested_section_label":"Huisvestingskosten","suggested_section_parent":"pl_expenses",)"
                R"("matched_keyword":"huur"})");
  // 4300 was never placed, so its current section is null rather than 0 or a missing member.
  EXPECT_EQ(r["items"][0]["current_section_id"], Json(nullptr));
  EXPECT_EQ(r["items"][0]["suggested_section_label"], Json("vervoerskosten"));

  auto empty = get(ar("/reclassify-suggestions?company_id=beta"), session_of(bert_));
  EXPECT_EQ(empty.json()["count"], Json(0));
}

// Placement looks at the RGS code, keywords in the description and the leading digit of the
// account number. Accounts that already have a section are counted but not moved.
TEST_F(Suggestions, AutoAssignPlacesUnplacedAccountsOnce) {
  auto none = post(ar("/auto-assign-mappings"), R"({"company_id":"acme"})");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(error_key(none), "error.annual_report.no_sections");

  const auto liquid = add_section("acme", "balance_assets", "Liquide middelen");
  const auto housing = add_section("acme", "pl_expenses", "Huisvestingskosten");
  const auto other = add_section("acme", "pl_expenses", "Overige bedrijfskosten");
  const auto revenue = add_section("acme", "pl_revenue", "netto-omzet");
  const auto priv = add_section("acme", "balance_liabilities", "Prive-mutaties");
  add_account("acme", "1100", "Bank", "Balance", std::nullopt, std::string("BLimBan01"));
  // The description contains "huur" and a housing section exists, yet the account stays unplaced:
  // the missing section of its RGS match is not made up for by the keyword.
  add_account("acme", "1200", "Huur vooruit", "Balance", std::nullopt, std::string("BVorOva"));  // no such section
  add_account("acme", "1300", "Kas", "Balance", std::nullopt, std::string(" BLimKas"));  // untrimmed: no RGS match
  add_account("acme", "4100", "Huur kantoor", "ProfitLoss");
  add_account("acme", "4300", "Diversen", "ProfitLoss");
  add_account("acme", "6300", "Diversen", "ProfitLoss");
  add_account("acme", "7000", "Opnames", "Balance");
  add_account("acme", "8000", "Omzet", "ProfitLoss");
  add_account("acme", "8100", "Omzet diensten", "ProfitLoss");
  add_account("acme", "A100", "Memo", "Balance");
  add_account("acme", "2000", "Crediteuren", "Balance");  // "Kortlopende schulden": no section
  place("acme", housing, "8100");  // placed by hand: left where it is

  auto first = post(ar("/auto-assign-mappings"), R"({"company_id":"acme"})");
  ASSERT_EQ(first.status, 200) << first.body;
  // Added: 1100, 4100, 4300, 6300, 7000 and 8000. Already mapped: 8100. No match: 1200, 1300, 2000
  // and A100. The three counts add up to the eleven accounts.
  EXPECT_EQ(first.body, R"({"status":"ok","added":6,"skipped_already_mapped":1,"skipped_no_match":4})");
  // MAX over no rows is NULL, which COALESCE turns into 0, so 0 stands for an account without a
  // section.
  const auto section_of = [&](const std::string& account) {
    return count("SELECT COALESCE(MAX(section_id), 0) FROM annual_report_section_accounts WHERE company_id = 'acme' "
                 "AND account_id = '" + account + "'");
  };
  EXPECT_EQ(section_of("1100"), liquid);
  EXPECT_EQ(section_of("1200"), 0);
  EXPECT_EQ(section_of("1300"), 0);  // "1" leads to "Vlottende activa", which acme lacks
  EXPECT_EQ(section_of("4100"), housing);
  EXPECT_EQ(section_of("4300"), other);
  EXPECT_EQ(section_of("6300"), other);
  EXPECT_EQ(section_of("7000"), priv);
  EXPECT_EQ(section_of("8000"), revenue);  // labels match whatever their case
  EXPECT_EQ(section_of("8100"), housing);
  // "A100" does not start with a digit, so the table by leading digit has no entry for it.
  EXPECT_EQ(section_of("A100"), 0);

  auto second = post(ar("/auto-assign-mappings"), R"({"company_id":"acme"})");
  EXPECT_EQ(second.json()["added"], Json(0));
  // The six placed by the first run plus 8100; the four without a match are tried again and still
  // find nothing.
  EXPECT_EQ(second.json()["skipped_already_mapped"], Json(7));
  EXPECT_EQ(post(ar("/auto-assign-mappings"), R"({"company_id":"beta"})").status, 403);
  EXPECT_EQ(post(ar("/auto-assign-mappings"), R"({"company_id":"acme"})", session_of(klant_)).status, 400);
}

}  // namespace
}  // namespace annual_report_test

// Open items and their summary, CSV profiles and match rules over the real server.
#include <set>

#include "bank/fixture.hpp"

namespace bank_test {
namespace {

// Requests go through the HTTP client of BankApi. The two helpers only prepare input: add_line
// writes ledger rows straight into the books, so the open-item test needs no posting route, and
// rule_body builds the JSON for a match rule.
class Routes : public BankApi {
 protected:
  void add_line(std::int64_t transaction, const std::string& account, const std::string& amount, const std::string& side,
                const std::string& relation, const std::string& invoice, const std::string& date = "2024-02-10") {
    const std::string id = std::to_string(transaction);
    // The header always gets period 2 of 2024, whatever the date, so the line of 2024-03-01 sits
    // in period 2 as well. An existing transaction id keeps its first header.
    exec_on_books("INSERT OR IGNORE INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
         "VALUES ('acme', " + id + ", 'VERK', 'x', 2, 2024, '" + date + "')");
    // The side must be spelled exactly "Debit" to get a credit counter line; any other text gives
    // a debit one.
    const std::string counter = side == "Debit" ? "Credit" : "Debit";
    // The counter line has neither relation nor invoice, and the expected listings hold only the
    // items on account 1300.
    exec_on_books("INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, description, "
         "amount, debit_credit, relation_id, invoice_ref) VALUES ('acme', " + id + ", 1, '" + account + "', '" + date +
         "', 'x', '" + amount + "', '" + side + "', '" + relation + "', '" + invoice + "'), ('acme', " + id +
         ", 2, '8000', '" + date + "', 'x', '" + amount + "', '" + counter + "', NULL, NULL)");
  }
  // Members of extra are set over the two defaults, so a case can replace the name or account or
  // add a field. By itself the body holds no condition. extra must be a JSON object, because the
  // result of as_object is dereferenced unchecked. The spaces around the name let a test see that
  // it is stored trimmed.
  Json rule_body(Json extra) {
    Json body = Json::object({{"name", " Bank kosten "}, {"target_account_id", "4000"}});
    for (const auto& member : *extra.as_object()) body.set(member.key, member.value);
    return body;
  }
};

TEST_F(Routes, OpenItemsAndTheirSummary) {
  // This line and the next share relation and invoice, so they net to one item: 121.00 debit less
  // 100.00 credit leaves 21.00 open, dated from the first line to the last.
  add_line(1, "1300", "121.00", "Debit", "REL1", "F-1", "2024-02-10");
  add_line(2, "1300", "100.00", "Credit", "REL1", "F-1", "2024-03-01");
  add_line(3, "1300", "100.50", "Debit", "REL1", "F-2", "2024-02-20");
  // Three decimals in, two out: 12.345 is expected as 12.34 in the item and in the summary.
  // Rounding half up would give 12.35 and fail here.
  add_line(4, "1300", "12.345", "Debit", "REL2", "K-9", "2024-01-05");
  auto list = client.get("/api/v1/bank/open-items?company_id=acme");
  ASSERT_EQ(list.status, 200) << list.body;
  // The whole body is compared as text, which fixes member order, item order and amounts as
  // strings with two decimals. K-9 has the earliest date and still comes last, so the items are
  // not ordered by date. Without a kind parameter the reply says debtor.
  EXPECT_EQ(list.body,
            R"({"kind":"debtor","count":3,"items":[)"
            R"({"account_id":"1300","relation_id":"REL1","relation_name":"Jansen & Zn","invoice_ref":"F-1",)"
            R"("first_date":"2024-02-10","last_date":"2024-03-01","total_debit":"121.00","total_credit":"100.00","open_amount":"21.00"},)"
            R"({"account_id":"1300","relation_id":"REL1","relation_name":"Jansen & Zn","invoice_ref":"F-2",)"
            R"("first_date":"2024-02-20","last_date":"2024-02-20","total_debit":"100.50","total_credit":"0.00","open_amount":"100.50"},)"
            R"({"account_id":"1300","relation_id":"REL2","relation_name":"Koffie Compagnie B.V.","invoice_ref":"K-9",)"
            R"("first_date":"2024-01-05","last_date":"2024-01-05","total_debit":"12.34","total_credit":"0.00","open_amount":"12.34"}]})");
  auto summary = client.get("/api/v1/bank/open-items/summary?company_id=acme");
  // REL1 adds up its two open invoices: 21.00 + 100.50 = 121.50.
  EXPECT_EQ(summary.body,
            R"({"items":[{"relation_id":"REL1","relation_name":"Jansen & Zn","count":2,"total_open":"121.50"},)"
            R"({"relation_id":"REL2","relation_name":"Koffie Compagnie B.V.","count":1,"total_open":"12.34"}]})");
  // An amount of -21 finds the item with 21.00 open, so the sign does not matter here. "Creditor"
  // with a capital is echoed but not treated as creditor: the lowercase query below finds nothing,
  // while this one finds an item.
  auto filtered = client.get("/api/v1/bank/open-items?company_id=acme&amount=-21&kind=Creditor");
  EXPECT_EQ(filtered.json()["kind"], Json("Creditor"));
  EXPECT_EQ(filtered.json()["count"], Json(1)) << filtered.body;
  auto creditors = client.get("/api/v1/bank/open-items?company_id=acme&kind=creditor");
  EXPECT_EQ(creditors.json()["count"], Json(0));
}

TEST_F(Routes, ProfilesAreInstallationWideAndChecked) {
  auto list = client.get("/api/v1/bank/profiles?company_id=acme");
  ASSERT_EQ(list.status, 200) << list.body;
  const Json items = list.json()["items"];
  // Checked before this test saves a profile of its own, and asserted so that the indexing below
  // has rows to read.
  ASSERT_EQ(items.size(), 10U);
  EXPECT_EQ(items[0]["name"], Json("ABN AMRO"));
  EXPECT_EQ(items[0]["delimiter"], Json("\t"));
  EXPECT_EQ(items[0]["is_builtin"], Json(true));
  EXPECT_EQ(items[0]["counterparty_name_column"], Json());
  // The rabo export has a header line, and so says its description, also in a database seeded
  // when the description still said it had none.
  exec("UPDATE bank_profiles SET description = 'Comma-separated, signed amounts, no header' WHERE id = 'rabo'");
  ASSERT_TRUE(app::seed_bank_profiles(server.pool()).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_profiles WHERE id = 'rabo' AND "
                  "description = 'Comma-separated, signed amounts, header line'"),
            1);

  HttpClient admin = as(admin_session);
  // This has to run before the profile "ing" is saved over further down; after that the same
  // request succeeds.
  auto builtin = admin.del("/api/v1/bank/profiles/delete?id=ing");
  EXPECT_EQ(builtin.status, 400);
  EXPECT_EQ(builtin.json()["error_key"], Json("error.bank.builtin_readonly"));

  // Columns count from zero. In the file uploaded below, Datum is column 0, Bedrag 2 and
  // Omschrijving 3, and %d-%m-%Y reads 05-03-2024.
  const Json profile = Json::object({{"id", "mijnbank"}, {"name", "Mijn bank"}, {"delimiter", ";"}, {"has_header", true},
                                     {"date_column", 0}, {"date_format", "%d-%m-%Y"}, {"amount_column", 2},
                                     {"description_column", 3}, {"amount_is_signed", true}});
  // A bookkeeper may import but not change how every company's files are read: that takes
  // admin.settings in company "default".
  auto bookkeeper = post_json("/api/v1/bank/profiles?company_id=acme", profile);
  // The bookkeeper is told admin_only and not builtin_readonly, so the right is checked before the
  // profile itself. A denial is read from "error", a validation failure from "error_key".
  EXPECT_EQ(client.del("/api/v1/bank/profiles/delete?company_id=acme&id=ing").json()["error"],
            Json("error.access_denied.admin_only"));
  EXPECT_EQ(bookkeeper.status, 403);
  EXPECT_EQ(bookkeeper.json()["error"], Json("error.access_denied.admin_only"));
  struct Bad {
    const char* field;
    Json value;
  };
  // Each case spoils one field of a profile that is accepted unchanged further down, so a 400 can
  // be put down to that field alone.
  for (const auto& bad : std::vector<Bad>{{"delimiter", ";;"}, {"delimiter", ""}, {"id", " "}, {"amount_column", -1},
                                         {"date_format", "%Q"}, {"date_format", "datum"}}) {
    // A fresh copy each round keeps one case's bad value out of the next.
    Json body = profile;
    body.set(bad.field, bad.value);
    EXPECT_EQ(post_json("/api/v1/bank/profiles", body, &admin).status, 400) << bad.field;
  }
  auto saved = post_json("/api/v1/bank/profiles", profile, &admin);
  EXPECT_EQ(saved.body, R"({"status":"saved","id":"mijnbank"})");
  // The format is "csv_" followed by the profile's id. The upload takes no admin session, so a
  // profile saved by the administrator serves the company's import. With signed amounts, -12,50
  // becomes a Debit.
  auto read = upload("x.csv", "Datum;Naam;Bedrag;Omschrijving\n05-03-2024;Jansen;-12,50;Koffie\n",
                     "company_id=acme&format=csv_mijnbank");
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.json()["statements"][0]["entries"][0]["credit_debit"], Json("Debit"));
  // Saving under the id of a built-in profile replaces it, and the replacement no longer counts as
  // built in: the delete that was refused above now goes through.
  auto replaced = post_json("/api/v1/bank/profiles", [&] { Json b = profile; b.set("id", "ing"); return b; }(), &admin);
  EXPECT_EQ(replaced.status, 200);
  EXPECT_EQ(admin.del("/api/v1/bank/profiles/delete?id=ing").body, R"({"status":"deleted"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_profiles WHERE id = 'ing'"), 0);
}

TEST_F(Routes, MatchRulesAreValidatedStoredAndApplied) {
  struct Refusal {
    Json body;
    const char* key;
  };
  // Some bodies break several rules at once, which fixes the order of the checks: a blank name is
  // reported before an empty account. Directions and modes are case-sensitive, so "Debit" and
  // "REGEX" are refused. "(a" does not compile, and a back-reference such as (a)\1 is refused with
  // the same key. An empty pattern does not count as a condition.
  const std::vector<Refusal> refusals = {
      {Json::object({{"name", "  "}, {"target_account_id", ""}, {"direction", "debit"}}), "error.bank_rule.name_required"},
      {rule_body(Json::object({{"target_account_id", " "}, {"direction", "debit"}})), "error.bank_rule.account_required"},
      {rule_body(Json::object({{"direction", "Debit"}})), "error.bank_rule.invalid_direction"},
      {rule_body(Json::object({{"match_mode", "REGEX"}, {"direction", "debit"}})), "error.bank_rule.invalid_match_mode"},
      {rule_body(Json::object({{"match_mode", "regex"}, {"description_pattern", "(a"}})), "error.bank_rule.invalid_regex"},
      {rule_body(Json::object({{"match_mode", "regex"}, {"description_pattern", "(a)\\1"}})), "error.bank_rule.invalid_regex"},
      {rule_body(Json::object({{"counterparty_iban_pattern", ""}})), "error.bank_rule.no_condition"},
  };
  for (const auto& r : refusals) {
    auto reply = post_json("/api/v1/bank/match-rules?company_id=acme", r.body);
    EXPECT_EQ(reply.status, 400) << r.body.dump();
    EXPECT_EQ(reply.json()["error_key"], Json(r.key)) << reply.body;
  }
  // None of the refused bodies may leave a row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_match_rules"), 0);

  // The pattern asks for a word starting with koffie, then white space, then maart, as in
  // "koffiebonen maart".
  auto created = post_json("/api/v1/bank/match-rules?company_id=acme",
                           rule_body(Json::object({{"match_mode", "regex"}, {"description_pattern", R"(koffie\w*\s+maart)"},
                                                   {"priority", 5}})));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = *created.json()["id"].as_string();
  // Six characters for "brule_" and 32 after it.
  EXPECT_EQ(id.size(), 38U);
  EXPECT_TRUE(id.starts_with("brule_"));
  EXPECT_EQ(created.json()["status"], Json("created"));

  auto listed = client.get("/api/v1/bank/match-rules?company_id=acme");
  const Json rule = listed.json()["items"][0];
  EXPECT_EQ(rule["name"], Json("Bank kosten"));
  EXPECT_EQ(rule["enabled"], Json(true));
  // The request gave no confidence, so this is the default, held as a string.
  EXPECT_EQ(rule["confidence_override"], Json("0.95"));
  EXPECT_EQ(rule["created_at"], rule["updated_at"]);

  // The rule must exist before the upload, because entries are matched as the statement is read.
  auto statement = upload("afschrift.xml", fixture_file("camt053_shop.xml"));
  ASSERT_EQ(statement.status, 200) << statement.body;
  const Json coffee = statement.json()["statements"][0]["entries"][1];
  EXPECT_EQ(coffee["matched_account_id"], Json("4000"));
  // The name match that follows sets 0.6 over the rule's value.
  EXPECT_EQ(coffee["match_confidence"].dump(), "0.6");
  const Json cash = statement.json()["statements"][0]["entries"][3];
  // The coffee rule does not match the cash entry, so it falls back to the default account 80002.
  EXPECT_EQ(cash["matched_account_id"], Json("80002"));

  auto toggled = client.post("/api/v1/bank/match-rules/" + id + "/toggle?company_id=acme", "");
  EXPECT_EQ(toggled.body, R"({"id":")" + id + R"(","status":"toggled"})");
  EXPECT_EQ(client.get("/api/v1/bank/match-rules?company_id=acme").json()["items"][0]["enabled"], Json(false));
  // A PUT replaces the rule as a whole. The body does not mention enabled, so the rule toggled off
  // above is expected back on. A direction alone is enough of a condition.
  auto replaced = client.put("/api/v1/bank/match-rules/" + id + "?company_id=acme",
                             rule_body(Json::object({{"direction", "credit"}})).dump(), {{"content-type", "application/json"}});
  EXPECT_EQ(replaced.body, R"({"id":")" + id + R"(","status":"updated"})");
  EXPECT_EQ(client.get("/api/v1/bank/match-rules?company_id=acme").json()["items"][0]["enabled"], Json(true));
  EXPECT_EQ(client.del("/api/v1/bank/match-rules/" + id + "?company_id=acme").body,
            R"({"id":")" + id + R"(","status":"deleted"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_match_rules"), 0);
}

// Takes the cash entry that otherwise falls back to 80002. The pattern covers a description of one
// single word that starts with kas and goes on, so "kas" alone or a text with a space would not
// match. No name match follows here, so the rule's 0.95 stands.
TEST_F(Routes, ARegexRuleSetsItsAccountAtItsConfidence) {
  auto created = post_json("/api/v1/bank/match-rules?company_id=acme",
                           rule_body(Json::object({{"match_mode", "regex"}, {"description_pattern", R"(^kas\w+$)"}})));
  ASSERT_EQ(created.status, 200) << created.body;
  auto statement = upload("afschrift.xml", fixture_file("camt053_shop.xml"));
  const Json cash = statement.json()["statements"][0]["entries"][3];
  EXPECT_EQ(cash["matched_account_id"], Json("4000"));
  EXPECT_EQ(cash["match_confidence"].dump(), "0.95");
}

// The default accounts, a rule's and a template's account are suggested only where the company's
// chart has them: a suggestion of another would be booked and refused. A rule whose account is
// missing is passed over for the next one.
TEST_F(Routes, NoSuggestionNamesAnAccountOutsideTheChart) {
  // Both default accounts must be gone before the upload, or unmatched entries would fall back to
  // them.
  exec("DELETE FROM ledger_accounts WHERE company_id = 'acme' AND id IN ('47990', '80002')");
  // The first rule's account is removed from the chart after the rule was made.
  exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
       "('acme', '4999', 'Vervallen', 'ProfitLoss')");
  // Both rules have the same pattern, and priority 1 is tried before 2. Only the missing account
  // 4999 lets the second rule decide.
  for (const auto& [priority, account] : std::vector<std::pair<int, std::string>>{{1, "4999"}, {2, "4000"}}) {
    auto created = post_json("/api/v1/bank/match-rules?company_id=acme",
                             rule_body(Json::object({{"description_pattern", "%koffie%"}, {"priority", priority},
                                                     {"target_account_id", account}})));
    ASSERT_EQ(created.status, 200) << created.body;
  }
  exec("DELETE FROM ledger_accounts WHERE company_id = 'acme' AND id = '4999'");
  exec("INSERT INTO booking_templates (id, company_id, name, journal_id, lines, match_name_contains) VALUES "
       "('t1', 'acme', 'Jansen', 'BANK', '[{\"account_id\":\"4998\",\"amount\":\"1\"}]', 'Jansen')");
  // A line staged before, when the default was suggested whether the chart had it or not.
  exec("INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, description, "
       "suggested_account_id, dedup_hash) VALUES ('acme', '2024-01-02', '5.00', 'Debit', 'Oud', '47990', 'old')");

  auto statement = upload("afschrift.xml", fixture_file("camt053_shop.xml"));
  ASSERT_EQ(statement.status, 200) << statement.body;
  const Json entries = statement.json()["statements"][0]["entries"];
  ASSERT_EQ(entries.size(), 4U);
  // Jansen: the relation by its IBAN, but neither the template's account nor the default.
  EXPECT_EQ(entries[0]["matched_relation_id"], Json("REL1"));
  EXPECT_EQ(entries[0]["matched_account_id"], Json());
  // The confidence belongs to the relation found by IBAN and stays although no account is
  // suggested.
  EXPECT_EQ(entries[0]["match_confidence"].dump(), "0.9");
  // The coffee: the second rule's account.
  EXPECT_EQ(entries[1]["matched_account_id"], Json("4000"));
  EXPECT_EQ(entries[2]["matched_account_id"], Json("4000"));
  // The cash deposit: nothing matched, nothing suggested.
  EXPECT_EQ(entries[3]["matched_account_id"], Json());
  EXPECT_EQ(entries[3]["match_confidence"].dump(), "0.0");

  // The accounts the chart is expected to hold after the deletes above. An account added to the
  // fixture's chart and suggested here has to be added to this list too.
  const std::set<std::string> chart = {"1100", "1300", "1600", "4000", "8000"};
  // No suggestion is acceptable, so null passes. The null test must come first, since as_string is
  // dereferenced after it.
  auto in_chart = [&](const Json& account) { return account.is_null() || chart.contains(*account.as_string()); };
  for (const Json& entry : *entries.as_array()) EXPECT_TRUE(in_chart(entry["matched_account_id"])) << entry.dump();
  const Json items = client.get("/api/v1/bank/staging?company_id=acme").json()["items"];
  // Four entries from the upload and the one staged by hand, whose stored suggestion 47990 must
  // not show while the chart lacks it.
  ASSERT_EQ(items.size(), 5U);
  for (const Json& item : *items.as_array()) EXPECT_TRUE(in_chart(item["suggested_account_id"])) << item.dump();

  // Once the chart has the default, the earlier line suggests it again.
  exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
       "('acme', '47990', 'Te rubriceren', 'Balance')");
  const Json later = client.get("/api/v1/bank/staging?company_id=acme").json()["items"];
  std::size_t defaults = 0;
  for (const Json& item : *later.as_array()) defaults += item["suggested_account_id"] == Json("47990") ? 1 : 0;
  // Only the older line gets the default back, so its stored value was left alone and filtered on
  // reading. The uploaded lines were staged without it and do not gain it afterwards.
  EXPECT_EQ(defaults, 1U);
}

}  // namespace
}  // namespace bank_test

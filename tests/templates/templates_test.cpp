// Templates over the real server: save, list, get, delete, the bank-line suggestions, and
// booking one on request, each as a new user of company acme meets them.
#include "templates/fixture.hpp"

namespace templates_test {
namespace {

// Follows one template through its whole life: saved, listed, booked, read back and deleted.
TEST_F(TemplatesApi, SavedRentTemplateListsAndBooksThroughTheJournal) {
  saved(rent_template("huur"));
  const Json listed = client.get("/api/v1/templates?company_id=acme").json();
  ASSERT_EQ(listed["items"].size(), 1u) << listed.dump();
  // The whole item is compared as text, which pins the field order and requires unset fields to be
  // present as null instead of being left out.
  EXPECT_EQ(listed["items"][0].dump(),
            R"({"id":"huur","name":"Huur kantoor","description":null,"journal_id":"MEMO","lines":[)"
            R"({"account_id":"4000","description":"regel 4000","amount":"1250.00","debit_credit":"Debit","relation_id":null},)"
            R"({"account_id":"1100","description":"regel 1100","amount":"1250.00","debit_credit":"Credit","relation_id":null}],)"
            R"("last_used":null,"relation_id":null,"match_iban":null,"match_name_contains":null,"is_recurring":false,)"
            R"("recurrence_interval":null,"recurring_day":null,"next_run_date":null,"last_run_date":null})");

  auto booked = run_one("huur");
  ASSERT_EQ(booked.status, 200) << booked.body;
  EXPECT_EQ(booked.json()["status"], Json("created"));
  const auto number = booked.json()["transaction_id"].as_int64().value_or(0);
  auto journal = client.get("/api/v1/transactions?company_id=acme");
  EXPECT_NE(journal.body.find("Vaste boeking \u2014 huur"), std::string::npos) << journal.body;
  // The booking date comes from the fixture's clock, not from the template, and the fiscal year
  // and period are those of that date: June 2025 is 2025/6.
  EXPECT_EQ(text_of("SELECT date || ' ' || fiscal_year || '/' || period_number FROM transactions WHERE id = " +
                    std::to_string(number)),
            "2025-06-15 2025/6");
  // The trial balance still answers for the year that now holds the booking.
  EXPECT_EQ(client.get("/api/v1/reports/trial-balance?company_id=acme&fiscal_year=2025").status, 200);

  // Unknown ids: get names the entity "Template", delete and run-one "BookingTemplate".
  auto missing_get = client.get("/api/v1/templates/get?id=nope");
  EXPECT_EQ(missing_get.status, 404);
  EXPECT_NE(missing_get.body.find(R"("entity":"Template")"), std::string::npos) << missing_get.body;
  // Delete and run-one are sent in the order written, and both must answer 404 with the same
  // entity name.
  for (auto reply : {client.del("/api/v1/templates/delete?company_id=acme&id=nope"), run_one("nope")}) {
    EXPECT_EQ(reply.status, 404);
    EXPECT_NE(reply.body.find(R"("entity":"BookingTemplate")"), std::string::npos) << reply.body;
  }
  const Json detail = client.get("/api/v1/templates/get?id=huur").json();
  EXPECT_EQ(detail["journal_id"], Json("MEMO"));
  EXPECT_EQ(detail["lines"].size(), 2u) << detail.dump();
  // The first delete confirms; repeating it finds no row and answers 404, so a delete is not
  // silently repeatable.
  EXPECT_EQ(client.del("/api/v1/templates/delete?company_id=acme&id=huur").json().dump(), R"({"status":"deleted"})");
  EXPECT_EQ(client.del("/api/v1/templates/delete?company_id=acme&id=huur").status, 404);
}

// Covers what save does with an incomplete body: it makes up an id, fills in absent line fields
// and drops unknown ones.
TEST_F(TemplatesApi, SaveStoresCompactLinesAndGeneratesIds) {
  Json body = rent_template("x");
  // Without an id the server has to generate one and give it back in the reply.
  body.erase("id");
  // The line has no amount and carries an unknown field, with a quote and a letter outside ASCII
  // in its description to test the escaping.
  Json lines = Json::array({Json::object({{"account_id", "4000"}, {"description", "a\"b é"}, {"debit_credit", "Debit"},
                                          {"extra", 1}})});
  body.set("lines", lines);
  // The flag is sent as null instead of being left out; the row must then hold 0.
  body.set("is_recurring", Json());
  auto first = save(body);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id = *first.json()["id"].as_string();
  // 36 characters is the length of a UUID in its usual form with hyphens.
  EXPECT_EQ(id.size(), 36u);
  // The absent amount and relation_id are written as null, "extra" is gone, and the quote is
  // escaped while the accented letter is stored as it is.
  EXPECT_EQ(text_of("SELECT lines FROM booking_templates WHERE id = '" + id + "'"),
            R"([{"account_id":"4000","description":"a\"b é","amount":null,"debit_credit":"Debit","relation_id":null}])");
  // IFNULL makes an unset day visible, because joining text with NULL would turn the whole result
  // into NULL.
  EXPECT_EQ(text_of("SELECT is_recurring || '/' || IFNULL(recurring_day, 'empty') FROM booking_templates WHERE id = '" +
                    id + "'"),
            "0/empty");
  // A second save without id is another template; saving under the answered id replaces it.
  ASSERT_EQ(save(body).status, 200);
  body.set("id", id);
  body.set("lines", Json::array());
  ASSERT_EQ(save(body).status, 200);
  // Three saves leave two rows: two with generated ids, and the third replacing the first. The
  // lines below confirm that the replacement took effect, an empty list included.
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM booking_templates"), 2);
  EXPECT_EQ(text_of("SELECT lines FROM booking_templates WHERE id = '" + id + "'"), "[]");

  // A number for an amount refuses the body before anything is stored.
  Json bad = rent_template("bad");
  // Amounts are accepted as text or null, so the bare number 5 fails on its type and the message
  // gives the path of the field.
  bad.set("lines", Json::array({Json::object({{"account_id", "4000"}, {"description", "d"}, {"amount", 5},
                                              {"debit_credit", "Debit"}})}));
  auto refused = save(bad);
  EXPECT_EQ(refused.status, 422) << refused.body;
  EXPECT_NE(refused.body.find("lines[0].amount: invalid type"), std::string::npos) << refused.body;
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM booking_templates WHERE id = 'bad'"), 0);

  // Text in the column that is no JSON lists as null and the row is still listed.
  exec("UPDATE booking_templates SET lines = '[{' WHERE id = '" + id + "'");
  const Json listed = client.get("/api/v1/templates?company_id=acme").json();
  ASSERT_EQ(listed["items"].size(), 2u);
  bool seen_null = false;
  // The results are gathered over both items, so the check does not depend on the order of the
  // list.
  for (const auto& item : *listed["items"].as_array()) seen_null |= item["lines"].is_null();
  EXPECT_TRUE(seen_null) << listed.dump();
}

// Another company's templates never show, and its ids cannot be taken over or booked from acme.
TEST_F(TemplatesApi, CompaniesKeepTheirOwnTemplates) {
  server.add_company("other");
  // This user has a role and access in "other" alone, and nothing in acme.
  const std::string keeper = server.add_user({"other-keeper", {{"other", "Boekhouder"}}, {"other"}});
  // Signed in as that keeper, so the other company's template is saved by a user who may do so.
  HttpClient root = server.client();
  root.set_default_header("x-session-id", server.add_session(keeper));
  // What the other company's template names is its own.
  exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES ('other', 'MEMO', 'Memo', 'Memorial')");
  exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES ('other', '4000', 'Huur', "
       "'ProfitLoss'), ('other', '1100', 'Bank', 'Balance')");
  exec("INSERT INTO relations (company_id, id, name) VALUES ('other', 'R1', 'Verhuurder')");
  Json theirs = rent_template("shared");
  // The helper fills in acme, so the body has to be moved to the company named in the query.
  theirs.set("company_id", "other");
  theirs.set("match_iban", "NL91ABNA0417164300");
  theirs.set("relation_id", "R1");
  ASSERT_EQ(root.post_json("/api/v1/templates?company_id=other", theirs).status, 200);

  // acme saving the same id is refused with 409 and the other company's row stays as it was.
  auto taken = save(rent_template("shared", "1.00"));
  // Template ids are shared between companies: an id held by one company is a conflict for
  // another, not a second row or a replacement.
  EXPECT_EQ(taken.status, 409) << taken.body;
  // Reads the owner together with a field acme's body did not carry, so either kind of overwrite
  // would show.
  EXPECT_EQ(text_of("SELECT company_id || ' ' || match_iban FROM booking_templates WHERE id = 'shared'"),
            "other NL91ABNA0417164300");

  EXPECT_EQ(client.get("/api/v1/templates?company_id=acme").json().dump(), R"({"items":[]})");
  // The shared template carries exactly this relation and the IBAN asked for below, so an empty
  // answer can only come from the company filter.
  EXPECT_EQ(client.get("/api/v1/templates/for-relation?company_id=acme&relation_id=R1").json().dump(),
            R"({"items":[]})");
  EXPECT_EQ(client.get("/api/v1/templates/for-match?company_id=acme&iban=NL91ABNA0417164300").json().dump(),
            R"({"match":null,"template":null})");
  // Booking looks the id up within acme and answers 404, while get and delete find the row and
  // refuse access to it with 403.
  EXPECT_EQ(run_one("shared").status, 404);
  EXPECT_EQ(client.get("/api/v1/templates/get?id=shared").status, 403);
  EXPECT_EQ(client.del("/api/v1/templates/delete?company_id=acme&id=shared").status, 403);
  // Naming the company twice is refused rather than taking the last value.
  EXPECT_EQ(client.get("/api/v1/templates/for-match?company_id=acme&company_id=other&iban=NL91ABNA0417164300").status,
            400);
  // After the refused delete and booking the template is still there, and nothing has reached the
  // journal.
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM booking_templates WHERE id = 'shared'"), 1);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM transactions"), 0);
}

// Suggestions come in two ways: a list by relation, and a single best match for a bank line by
// IBAN or by a part of the name.
TEST_F(TemplatesApi, SuggestionsForRelationAndBankLine) {
  exec("INSERT INTO relations (company_id, id, name) VALUES ('acme', 'R1', 'Verhuurder')");
  // Seven templates for one relation, more than the list gives back. They carry no IBAN or name to
  // match, so they stay out of the bank-line cases below.
  for (int i = 0; i < 7; ++i) {
    Json body = rent_template("rel" + std::to_string(i));
    body.set("relation_id", "R1");
    saved(body);
  }
  // The list stops at five, though seven match.
  EXPECT_EQ(client.get("/api/v1/templates/for-relation?company_id=acme&relation_id=R1").json()["items"].size(), 5u);

  Json by_name = rent_template("by-name");
  // Saved in capitals, accent included, so matching the lower-case name below needs case folding
  // beyond ASCII.
  by_name.set("match_name_contains", "ÉNERGIE");
  saved(by_name);
  Json by_iban = rent_template("by-iban");
  by_iban.set("match_iban", "NL91ABNA0417164300");
  saved(by_iban);

  // An empty match means that no suggestion is expected; the id is then not looked at.
  struct Case {
    std::string query;
    std::string match;
    std::string id;
  };
  // The percent codes are UTF-8: %C3%A9 is the small accented e and %C3%89 its capital. Case is
  // folded but accents are not dropped, so plain "energie" finds nothing. An empty or unmatched
  // IBAN falls through to the name.
  for (const auto& c : std::vector<Case>{
           {"iban=NL91ABNA0417164300&name=Groene%20%C3%A9nergie%20BV", "iban", "by-iban"},  // IBAN first
           {"iban=NL91ABNA0417164300&name=x", "iban", "by-iban"},
           {"iban=nl91abna0417164300&name=Groene%20%C3%A9nergie%20BV", "name", "by-name"},  // exact IBAN only
           {"iban=&name=GROENE%20%C3%89NERGIE", "name", "by-name"},                         // letters outside ASCII
           {"name=energie", "", ""},
           {"", "", ""},
       }) {
    const Json reply = client.get("/api/v1/templates/for-match?company_id=acme&" + c.query).json();
    if (c.match.empty()) {
      EXPECT_EQ(reply.dump(), R"({"match":null,"template":null})") << c.query;
    } else {
      EXPECT_EQ(reply["match"], Json(c.match)) << c.query << " " << reply.dump();
      // The reply holds the template itself, so its id shows which of the two candidates won.
      EXPECT_EQ(reply["template"]["id"], Json(c.id)) << c.query;
    }
  }
}

// Template bookings meet the journal's rules; a refusal stores nothing.
TEST_F(TemplatesApi, RunOneRefusesWhatTheJournalRefuses) {
  // One cent apart. Saving accepts this and the four templates after it; the refusal comes only
  // when they are booked.
  Json unbalanced = rent_template("scheef");
  unbalanced.set("lines", Json::array({line("4000", "10.00", "Debit"), line("1100", "9.99", "Credit")}));
  saved(unbalanced);
  // Both sides are -25.00 and therefore balance, which leaves the sign as the reason to refuse.
  Json negative = rent_template("negatief");
  negative.set("lines", Json::array({line("4000", "-25.00", "Debit"), line("1100", "-25.00", "Credit")}));
  saved(negative);
  Json empty = rent_template("leeg");
  // Zero lines balance trivially, so the journal needs its own rule of at least one line.
  empty.set("lines", Json::array());
  saved(empty);
  Json lower = rent_template("klein");
  // Sides compare exactly: "debit" in lower case is not "Debit".
  lower.set("lines", Json::array({line("4000", "1", "debit"), line("1100", "1", "Credit")}));
  saved(lower);
  Json garbled = rent_template("onzin");
  // An amount that cannot be read is refused by name, not taken as zero.
  garbled.set("lines", Json::array({line("4000", "1,,0", "Debit"), line("1100", "1", "Credit")}));
  saved(garbled);

  struct Case {
    std::string id;
    int status;
    std::string fragment;
  };
  // Each case pairs a template with a part of the message that belongs to its own rule, so a
  // refusal for another reason fails the test.
  for (const auto& c : std::vector<Case>{
           {"scheef", 400, R"("error_key":"error.not_balanced")"},
           {"negatief", 400, "negative amount"},
           {"leeg", 400, "at least one line"},
           {"klein", 400, "invalid debit_credit 'debit' in template klein"},
           {"onzin", 400, "invalid amount in template onzin: "},
       }) {
    auto reply = run_one(c.id);
    // EXPECT instead of ASSERT, so one wrong answer does not hide the remaining cases.
    EXPECT_EQ(reply.status, c.status) << c.id << " " << reply.body;
    EXPECT_NE(reply.body.find(c.fragment), std::string::npos) << c.id << " " << reply.body;
  }

  // A closed period: the date's own period decides.
  saved(rent_template("huur"));
  add_periods(2025);
  // Period 6 holds the clock's day, 2025-06-15, on which run-one books.
  exec("UPDATE fiscal_periods SET status = 'Closed' WHERE company_id = 'acme' AND fiscal_year = 2025 AND "
       "period_number = 6");
  auto closed = run_one("huur");
  // A closed period answers 403, where the faulty templates above gave 400.
  EXPECT_EQ(closed.status, 403) << closed.body;
  EXPECT_NE(closed.body.find("error.period_closed"), std::string::npos) << closed.body;
  // Counted after all six refusals. The lines are counted separately, so a line stored without its
  // transaction would show as well.
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM transactions"), 0);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM transaction_lines"), 0);
}

// Saving, deleting and booking need booking.create; reading needs company access only.
TEST_F(TemplatesApi, WritesNeedBookingCreate) {
  // Saved by the fixture's own user, so run-one and delete below name a template that exists and
  // can be refused only for the missing permission.
  saved(rent_template("huur"));
  // The role "Klant" can read acme's templates but lacks booking.create.
  const std::string klant = server.add_user({"klant", {{"acme", "Klant"}}, {"acme"}});
  HttpClient reader = server.client();
  reader.set_default_header("x-session-id", server.add_session(klant));
  EXPECT_EQ(reader.get("/api/v1/templates?company_id=acme").status, 200);
  // The four write routes are called in turn by the same reader: save, book one, sweep and delete.
  for (auto reply : {save(rent_template("nieuw"), &reader),
                     reader.post_json("/api/v1/templates/run-one?company_id=acme",
                                      Json::object({{"company_id", "acme"}, {"id", "huur"}})),
                     reader.post_json("/api/v1/templates/run-recurring?company_id=acme",
                                      Json::object({{"company_id", "acme"}})),
                     reader.del("/api/v1/templates/delete?company_id=acme&id=huur")}) {
    // A missing permission answers 400 with its own error key, unlike the 403 given for another
    // company's template.
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_NE(reply.body.find("error.permission_denied"), std::string::npos) << reply.body;
  }
  // One row means both that "nieuw" was not stored and that "huur" was not deleted.
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM booking_templates"), 1);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM transactions"), 0);
}

}  // namespace
}  // namespace templates_test

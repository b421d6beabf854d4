// POST /parse, the staged lines and the booking over the real server: the road a new user takes.
#include <set>

#include "bank/fixture.hpp"
#include "core/crypto.hpp"
#include "storage/fiscal_periods.hpp"

namespace bank_test {
namespace {

class Upload : public BankApi {
 protected:
  // An invoice of 121.00 to Jansen & Zn, booked on the debtors' account.
  void add_invoice(const std::string& ref = "F2024-017", const std::string& amount = "121.00",
                   const std::string& relation = "REL1", std::int64_t id = 900) {
    const std::string n = std::to_string(id);
    exec_on_books("INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
         "VALUES ('acme', " + n + ", 'VERK', 'Factuur', 2, 2024, '2024-02-10')");
    exec_on_books("INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, description, "
         "amount, debit_credit, relation_id, invoice_ref) VALUES "
         "('acme', " + n + ", 1, '1300', '2024-02-10', 'Factuur', '" + amount + "', 'Debit', '" + relation + "', '" + ref + "'), "
         "('acme', " + n + ", 2, '8000', '2024-02-10', 'Factuur', '" + amount + "', 'Credit', NULL, NULL)");
  }

  Json staged_items() {
    auto reply = client.get("/api/v1/bank/staging?company_id=acme");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json()["items"];
  }

  // The shop's statement uploaded into acme: its four entries as the reply gives them.
  Json upload_shop() {
    auto reply = upload("afschrift.xml", fixture_file("camt053_shop.xml"));
    EXPECT_EQ(reply.status, 200) << reply.body;
    Json entries = reply.json()["statements"][0]["entries"];
    EXPECT_EQ(entries.size(), 4U) << reply.body;
    return entries;
  }

  static Json book_entry_of(const Json& line, const std::string& counter_account) {
    Json entry = Json::object({{"date", line["date"]},
                               {"amount", line["amount"]},
                               {"credit_debit", line["credit_debit"]},
                               {"description", line["description"]},
                               {"counter_account_id", counter_account}});
    if (line["suggested_relation_id"].as_string()) entry.set("relation_id", line["suggested_relation_id"]);
    if (line["suggested_invoice_ref"].as_string()) entry.set("invoice_ref", line["suggested_invoice_ref"]);
    return entry;
  }
};

TEST_F(Upload, RealCamtStatementIsMatchedStagedOnceBookedAndDismissedAsANewUserWould) {
  add_invoice();
  const std::string statement = fixture_file("camt053_shop.xml");
  auto first = upload("afschrift.xml", statement);
  ASSERT_EQ(first.status, 200) << first.body;
  const Json entries = first.json()["statements"][0]["entries"];
  ASSERT_EQ(entries.size(), 4U);
  EXPECT_EQ(entries[0].dump(),
            R"({"entry_id":"REF-0001","date":"2024-03-05","value_date":"2024-03-05","amount":"121.00",)"
            R"("credit_debit":"Credit","counterparty_name":"Jansen & Zn","counterparty_iban":"NL02RABO0123456789",)"
            R"("counterparty_bic":null,"description":"Betaling factuur F2024-017","reference":null,)"
            R"("transaction_type":"PMNT","matched_relation_id":"REL1","matched_account_id":"1300",)"
            R"("match_confidence":0.95,"booked":false,"staging_id":1,"matched_invoice_ref":"F2024-017",)"
            R"("match_open_item_reason":"Factuur F2024-017 in omschrijving"})");
  EXPECT_EQ(entries[1]["match_confidence"].dump(), "0.6");
  EXPECT_EQ(entries[1]["matched_relation_id"], Json("REL2"));
  EXPECT_EQ(entries[3]["matched_account_id"], Json("80002"));
  EXPECT_EQ(entries[3]["match_confidence"].dump(), "0.1");
  EXPECT_EQ(first.json()["source_format"], Json("Camt053"));
  // Two equal payments of one day are two lines: no payment is lost.
  EXPECT_EQ(staged(), 4);

  auto again = upload("afschrift.xml", statement);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(staged(), 4);

  // Book two suggested lines as they are listed, dismiss one, count what is left.
  const Json items = staged_items();
  ASSERT_EQ(items.size(), 4U);
  const Json* invoice_line = nullptr;
  std::vector<const Json*> coffee;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i]["amount"] == Json("121.00")) invoice_line = &items[i];
    if (items[i]["amount"] == Json("12.50")) coffee.push_back(&items[i]);
  }
  ASSERT_NE(invoice_line, nullptr);
  ASSERT_EQ(coffee.size(), 2U);
  EXPECT_EQ((*invoice_line)["suggested_invoice_ref"], Json("F2024-017"));
  // Booked as suggested, the payment settles the invoice on the debtors account it is open on.
  EXPECT_EQ((*invoice_line)["suggested_account_id"], Json("1300"));
  auto booked = post_json("/api/v1/bank/book?company_id=acme",
                          book_body(Json::array({book_entry_of(*invoice_line, "1300"), book_entry_of(*coffee[0], "4000")})));
  ASSERT_EQ(booked.status, 200) << booked.body;
  EXPECT_EQ(booked.body, R"({"status":"booked","count":2})");
  EXPECT_EQ(staged(), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme' AND journal_id = 'BANK'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'acme' AND account_id = '1100' "
                  "AND debit_credit = 'Debit' AND amount = '121.00'"),
            1);
  // The invoice is paid: no open item is left.
  auto open = client.get("/api/v1/bank/open-items?company_id=acme");
  EXPECT_EQ(open.json()["count"], Json(0)) << open.body;

  // Equal lines are interchangeable: the booking took the first waiting one, so dismiss the
  // 12.50 line that still waits.
  std::int64_t dismiss_id = 0;
  const Json waiting = staged_items();
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    if (waiting[i]["amount"] == Json("12.50")) dismiss_id = waiting[i]["id"].as_int64().value_or(0);
  }
  ASSERT_NE(dismiss_id, 0);
  auto dismissed = post_json("/api/v1/bank/staging/dismiss?company_id=acme",
                             Json::object({{"company_id", "acme"}, {"ids", Json::array({dismiss_id, dismiss_id})}}));
  ASSERT_EQ(dismissed.status, 200) << dismissed.body;
  EXPECT_EQ(dismissed.body, R"({"status":"dismissed","count":1})");
  EXPECT_EQ(staged(), 1);

  // The same line booked a second time is refused and stores nothing.
  auto twice = post_json("/api/v1/bank/book?company_id=acme", book_body(Json::array({book_entry_of(*invoice_line, "1300")})));
  EXPECT_EQ(twice.status, 409) << twice.body;
  EXPECT_EQ(twice.json()["error_key"], Json("error.bank.already_booked"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme' AND journal_id = 'BANK'"), 2);

  // A third upload brings neither the booked nor the dismissed lines back.
  EXPECT_EQ(upload("afschrift.xml", statement).status, 200);
  EXPECT_EQ(staged(), 1);
}

// The user edits a line before booking it (the payer's name added to its description): the
// entry names its staged line by `staging_id`, which the upload's reply and the staging list
// give, and the line is booked once, whatever description a later booking of it sends.
TEST_F(Upload, ALineNamedByItsStagingIdIsBookedOnceWhateverItsDescription) {
  add_invoice();
  const Json entries = upload_shop();
  ASSERT_EQ(entries.size(), 4U);
  // Each entry names its own line: the one the staging list gives with the entry's texts.
  const Json items = staged_items();
  std::set<std::int64_t> named;
  for (const Json& entry : *entries.as_array()) {
    const auto id = entry["staging_id"].as_int64();
    ASSERT_TRUE(id.has_value()) << entry.dump();
    named.insert(*id);
    const Json* line = nullptr;
    for (const Json& item : *items.as_array()) {
      if (item["id"].as_int64() == id) line = &item;
    }
    ASSERT_NE(line, nullptr) << entry.dump();
    for (const char* key : {"date", "amount", "credit_debit", "description"}) {
      EXPECT_EQ((*line)[key], entry[key]) << key;
    }
  }
  EXPECT_EQ(named.size(), 4U);

  const Json& paid = entries[0];
  const std::string id = std::to_string(paid["staging_id"].as_int64().value_or(0));
  const Json edited = Json::object({{"date", paid["date"]},
                                    {"amount", paid["amount"]},
                                    {"credit_debit", paid["credit_debit"]},
                                    {"description", "Betaling factuur F2024-017 Jansen & Zn, Utrecht"},
                                    {"counter_account_id", "1300"},
                                    {"relation_id", "REL1"},
                                    {"invoice_ref", "F2024-017"},
                                    {"staging_id", paid["staging_id"]}});
  auto booked = post_json("/api/v1/bank/book?company_id=acme", book_body(Json::array({edited})));
  ASSERT_EQ(booked.status, 200) << booked.body;
  EXPECT_EQ(staged(), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines l JOIN transactions t ON t.company_id = l.company_id "
                  "AND t.id = l.booked_transaction_id WHERE l.id = " + id +
                  " AND l.status = 'booked' AND t.description = 'Betaling factuur F2024-017 Jansen & Zn, Utrecht'"),
            1);

  // Uploaded again, the line says it is booked, and the invoice it paid is no longer suggested.
  const Json repeated = upload_shop();
  ASSERT_EQ(repeated.size(), 4U);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(repeated[i]["staging_id"], entries[i]["staging_id"]) << i;
    EXPECT_EQ(repeated[i]["booked"], Json(i == 0)) << i;
  }
  EXPECT_EQ(repeated[0].find("matched_invoice_ref"), nullptr) << repeated[0].dump();
  EXPECT_EQ(staged(), 3);

  // A second booking of the line is refused, with or without its id, and stores nothing.
  auto without_id = [](Json entry) {
    entry.erase("staging_id");
    return entry;
  };
  auto described = [](Json entry, const Json& description) {
    entry.set("description", description);
    return entry;
  };
  const std::vector<std::pair<std::string, Json>> again_booked = {
      {"named, edited", edited},
      {"named, as read", described(edited, paid["description"])},
      {"named, another text", described(edited, "Iets anders")},
      {"edited", without_id(edited)},
      {"as read", without_id(described(edited, paid["description"]))},
      {"named twice in one request", Json()},
  };
  for (const auto& [name, entry] : again_booked) {
    // The two coffee lines' first, then the booked one: the request books neither.
    Json coffee = Json::object({{"date", entries[1]["date"]}, {"amount", entries[1]["amount"]},
                                {"credit_debit", "Debit"}, {"description", entries[1]["description"]},
                                {"counter_account_id", "4000"}, {"staging_id", entries[1]["staging_id"]}});
    const Json list = entry.is_null() ? Json::array({coffee, coffee}) : Json::array({coffee, entry});
    auto twice = post_json("/api/v1/bank/book?company_id=acme", book_body(list));
    EXPECT_EQ(twice.status, 409) << name << ": " << twice.body;
    EXPECT_EQ(twice.json()["error_key"], Json("error.bank.already_booked")) << name;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme' AND journal_id = 'BANK'"), 1);
  EXPECT_EQ(staged(), 3);
}

// A `staging_id` names a line of the company with the entry's date, amount and side, or the
// booking is refused; today's bodies, objects and arrays without it, still book by the texts.
TEST_F(Upload, AStagingIdNamesALineOfTheCompanyWithTheEntrysAmount) {
  const Json entries = upload_shop();
  ASSERT_EQ(entries.size(), 4U);
  const Json& cash = entries[3];
  exec("INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, description, dedup_hash) "
       "VALUES ('beta', '2024-03-05', '121.00', 'Credit', 'x', 'beta-line')");
  const std::int64_t beta_line = count("SELECT id FROM bank_staging_lines WHERE company_id = 'beta'");
  auto entry = [&](const Json& staging_id, const std::string& amount) {
    return Json::object({{"date", cash["date"]}, {"amount", amount}, {"credit_debit", cash["credit_debit"]},
                         {"description", cash["description"]}, {"counter_account_id", "8000"},
                         {"staging_id", staging_id}});
  };
  struct Case {
    const char* name;
    Json entry;
    int status;
  };
  const std::vector<Case> cases = {
      {"no such line", entry(Json(999'999), *cash["amount"].as_string()), 404},
      {"another company's line", entry(Json(beta_line), *cash["amount"].as_string()), 404},
      {"another amount", entry(cash["staging_id"], "1.00"), 400},
      {"the other side", [&] { Json e = entry(cash["staging_id"], *cash["amount"].as_string()); e.set("credit_debit", "Debit"); return e; }(), 400},
      {"not a number", entry(Json("12"), *cash["amount"].as_string()), 422},
  };
  for (const auto& c : cases) {
    auto reply = post_json("/api/v1/bank/book?company_id=acme", book_body(Json::array({c.entry})));
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme'"), 0);
  EXPECT_EQ(staged(), 4);

  // The same amount written with another scale is the line's amount.
  auto scaled = post_json("/api/v1/bank/book?company_id=acme",
                          book_body(Json::array({entry(cash["staging_id"], *cash["amount"].as_string() + "0")})));
  EXPECT_EQ(scaled.status, 200) << scaled.body;
  EXPECT_EQ(staged(), 3);
  // A body of before, in the array form: no currency, no id; the coffee line is found by its texts.
  const Json& coffee = entries[1];
  auto positional = post_json(
      "/api/v1/bank/book?company_id=acme",
      Json::array({"acme", "BANK", "1100", 2024,
                   Json::array({Json::array({coffee["date"], coffee["amount"], coffee["credit_debit"],
                                             coffee["description"], "4000", Json(), Json(), Json()})})}));
  EXPECT_EQ(positional.status, 200) << positional.body;
  EXPECT_EQ(staged(), 2);
}

TEST_F(Upload, RefusedBookingsStoreNothing) {
  ASSERT_TRUE(storage::create_fiscal_periods(server.pool(), "acme", 2024).has_value());
  exec("UPDATE fiscal_periods SET status = 'Closed' WHERE company_id = 'acme' AND fiscal_year = 2024 AND period_number = 3");
  const auto entry = [](const std::string& date, const std::string& amount) {
    return Json::object({{"date", date}, {"amount", amount}, {"credit_debit", "Credit"}, {"description", "Betaling"},
                         {"counter_account_id", "1300"}});
  };
  Json split = entry("2024-04-02", "100.00");
  split.set("splits", Json::array({Json::object({{"invoice_ref", "A"}, {"amount", "60.00"}}),
                                   Json::object({{"invoice_ref", "B"}, {"amount", "39.98"}})}));
  Json unknown_account = entry("2024-04-02", "5.00");
  unknown_account.set("counter_account_id", "9999");
  struct Case {
    const char* name;
    Json entries;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"split total", Json::array({entry("2024-04-01", "10.00"), split}), 400,
       R"json({"error":"Som van splits (99.98) klopt niet met bank-regel bedrag (100.00)","error_key":"error.validation","error_params":{}})json"},
      {"closed period", Json::array({entry("2024-04-01", "10.00"), entry("2024-03-07", "12.50")}), 403,
       R"({"error":"Period 3 of year 2024 is closed","error_key":"error.period_closed","error_params":{"year":2024,"period":3}})"},
      {"bad date", Json::array({entry("2024-02-30", "1.00")}), 400, ""},
      {"negative", Json::array({entry("2024-04-01", "-5.00")}), 400, ""},
      {"unknown account", Json::array({unknown_account}), 404, ""},
  };
  for (const auto& c : cases) {
    auto reply = post_json("/api/v1/bank/book?company_id=acme", Upload::book_body(c.entries));
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body) << c.name;
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme'"), 0);
}

TEST_F(Upload, FailedUploadsStoreNothingAndNameWhere) {
  QV_NEEDS_TESTDATA();
  const std::string bad_csv =
      "Datum;Naam;Rekening;Tegenrekening;Code;Af Bij;Bedrag;Mutatiesoort;Mededelingen\n"
      "20240115;Jansen;NL01;NL02;GT;Af;12,50;Overschrijving;Factuur 17\n"
      "20240230;Jansen;NL01;NL02;GT;Af;12,50;Overschrijving;Factuur 18\n";
  auto csv = upload("export.csv", bad_csv, "company_id=acme&format=ing");
  EXPECT_EQ(csv.status, 400);
  EXPECT_TRUE(csv.json()["error"].as_string()->starts_with("Line 3: invalid date '20240230': ")) << csv.body;
  EXPECT_EQ(staged(), 0);

  auto empty = upload("leeg.csv", "");
  EXPECT_EQ(empty.body, R"({"error":"No file uploaded","error_key":"error.import","error_params":{}})");

  // A statement that is not UTF-8 is read as Windows-1252: the byte FF is "\u00FF", no digit.
  auto mt940 = upload("x.sta", ":20:X\n:61:230115C1\xff,00NTRF\n");
  EXPECT_EQ(mt940.status, 400);
  EXPECT_TRUE(mt940.json()["error"].as_string()->starts_with("Invalid amount '1\xC3\xBF.00': ")) << mt940.body;

  auto feb =
      upload("february_30.sta", testing_support::read_testdata("mt940/wolph-mt940/self-provided/february_30.sta"));
  EXPECT_EQ(feb.json()["error"], Json("Invalid date in :61:: 160230")) << feb.body;
  auto camt = upload("afschrift.xml", "<Document><BkToCstmrStmt><Stmt/></BkToCstmrStmt></Document>");
  EXPECT_EQ(camt.json()["error"], Json("CAMT.053 parse error: missing field `Acct`")) << camt.body;
  EXPECT_EQ(staged(), 0);

  auto not_multipart = client.post("/api/v1/bank/parse?company_id=acme", "x", {{"content-type", "text/plain"}});
  EXPECT_EQ(not_multipart.status, 400);
}

TEST_F(Upload, RealMt940AndCsvFilesStageEveryEntryAndRepeatUploadsAddNothing) {
  QV_NEEDS_TESTDATA();
  struct Case {
    std::string file;
    std::string query;
    std::string format;
  };
  const std::vector<Case> cases = {
      {"mt940/zilverline-mt940/abn/abnamro.txt", "", "Mt940"},
      {"mt940/wolph-mt940/jejik/ing.sta", "", "Mt940"},
      {"csv/ofxstatement-dutch/Knab_transactieoverzicht_ok.csv", "&format=csv_knab", "Csv"},
      {"csv/bank2ynab/CSV_A_20180414_112204.csv", "&format=rabo", "Csv"},
  };
  std::int64_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string content = testing_support::read_testdata(c.file);
    const std::string name = std::filesystem::path(c.file).filename().string();
    auto reply = upload(name, content, "company_id=acme" + c.query);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json()["source_format"], Json(c.format));
    const Json reply_json = reply.json();
    for (const auto& statement : *reply_json["statements"].as_array()) {
      expected += static_cast<std::int64_t>(statement["entries"].size());
    }
    EXPECT_EQ(staged(), expected);
    auto again = upload(name, content, "company_id=acme" + c.query);
    EXPECT_EQ(again.body, reply.body);
    EXPECT_EQ(staged(), expected);
  }
  EXPECT_GT(expected, 40);
}

// Rabobank's real statement: the subfields of :86: name the counterparty and the invoice, so the
// matcher finds the relation by name or account and the open invoice in the remittance. Each line
// is staged under the key of the text read before the subfields were (so a statement staged then
// is not staged again), and is booked, once, by the description the staging list gives.
TEST_F(Upload, Mt940SubfieldsFindRelationAndInvoiceAndTheLineIsBookedOnceUnderItsEarlierKey) {
  QV_NEEDS_TESTDATA();
  exec("INSERT INTO relations (company_id, id, name) VALUES ('acme', 'REL3', 'DLN Consulting'), "
       "('acme', 'REL4', 'Koffiebranderij')");
  exec("INSERT INTO relation_bank_accounts (company_id, relation_id, account_nr) VALUES "
       "('acme', 'REL4', 'NL96RBOS0523149468')");
  add_invoice("201303-128", "1640.76", "REL3", 901);
  auto reply = upload("sample3.sta", testing_support::read_testdata("mt940/fruitl00p-php-mt940/Engine/Rabo/sample3"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Without "{4:" blocks each ":20:" begins a statement: one for each day.
  const Json statements = reply.json()["statements"];
  ASSERT_EQ(statements.size(), 2U);
  ASSERT_EQ(statements[0]["entries"].size(), 4U);
  ASSERT_EQ(statements[1]["entries"].size(), 8U);
  const Json& consulting = statements[1]["entries"][1];
  EXPECT_EQ(consulting["counterparty_name"], Json("DLN CONSULTING"));
  EXPECT_EQ(consulting["counterparty_iban"], Json("0117888613"));
  EXPECT_EQ(consulting["description"], Json("factuurnummer 201303-128cursus certified PO"));
  EXPECT_EQ(consulting["matched_relation_id"], Json("REL3"));
  EXPECT_EQ(consulting["matched_invoice_ref"], Json("201303-128"));
  EXPECT_EQ(consulting["matched_account_id"], Json("1300"));
  const Json& coffee = statements[0]["entries"][0];
  EXPECT_EQ(coffee["counterparty_name"], Json("Nespresso Nederland B.V."));
  EXPECT_EQ(coffee["matched_relation_id"], Json("REL4"));
  EXPECT_EQ(staged(), 12);

  // The key of the line is the one computed from the description as the reader gave it before.
  const std::string earlier_key = core::sha256_hex(
      "acme|2013-04-04|1640.76|Credit|/ORDP//NAME/DLN CONSULTING/REMI/factuurnummer 201303-128cursus ce");
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines WHERE dedup_hash = '" + earlier_key +
                  "' AND description = 'factuurnummer 201303-128cursus certified PO' AND counterparty_name = 'DLN "
                  "CONSULTING'"),
            1);
  const std::string sample3 = testing_support::read_testdata("mt940/fruitl00p-php-mt940/Engine/Rabo/sample3");
  EXPECT_EQ(upload("sample3.sta", sample3).status, 200);
  EXPECT_EQ(staged(), 12);

  const Json* line = nullptr;
  const Json items = staged_items();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i]["amount"] == Json("1640.76")) line = &items[i];
  }
  ASSERT_NE(line, nullptr);
  EXPECT_EQ((*line)["suggested_invoice_ref"], Json("201303-128"));
  auto booked = post_json("/api/v1/bank/book?company_id=acme", book_body(Json::array({book_entry_of(*line, "1300")})));
  ASSERT_EQ(booked.status, 200) << booked.body;
  EXPECT_EQ(staged(), 11);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines WHERE dedup_hash = '" + earlier_key +
                  "' AND status = 'booked' AND booked_transaction_id IS NOT NULL"),
            1);
  auto open = client.get("/api/v1/bank/open-items?company_id=acme");
  EXPECT_EQ(open.json()["count"], Json(0)) << open.body;
  auto twice = post_json("/api/v1/bank/book?company_id=acme", book_body(Json::array({book_entry_of(*line, "1300")})));
  EXPECT_EQ(twice.status, 409) << twice.body;
  EXPECT_EQ(twice.json()["error_key"], Json("error.bank.already_booked"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme' AND journal_id = 'BANK'"), 1);
}

// A statement that an earlier version staged, with the description it read then, is known when it
// is uploaded again: nothing is staged twice, and the waiting line keeps its texts.
TEST_F(Upload, AnMt940StatementStagedByTheEarlierReadingIsNotStagedAgain) {
  QV_NEEDS_TESTDATA();
  const std::string earlier = "/TRTP/OVERBOEKING/IBAN/123/BIC/SXPYDEHHXX";
  exec("INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, description, "
       "counterparty_name, dedup_hash) VALUES ('acme', '2020-04-27', '567.42', 'Credit', '" + earlier +
       "', 'STRIPE PAYMENTS UK LTD/REMI/SHOPIFY D3DJ2', '" +
       core::sha256_hex("acme|2020-04-27|567.42|Credit|" + earlier) + "')");
  auto reply = upload("knab.sta", testing_support::read_testdata("mt940/fruitl00p-php-mt940/Engine/Knab/sample2"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["statements"][0]["entries"][0]["description"], Json("SHOPIFY D3DJ2"));
  EXPECT_EQ(staged(), 1);
  EXPECT_EQ(staged_items()[0]["description"], Json(earlier));
}

// Every real MT940 file, uploaded under its own name and without a format, is read as MT940:
// banks open their files with header lines ("940 00", a BIC alone) before the first tag. The
// three made-up files with a 30 February are refused with the line and the date, the seven
// fragments without a ":20:" line as no MT940 file.
TEST_F(Upload, EveryRealMt940FileIsReadAsMt940WithoutAFormat) {
  QV_NEEDS_TESTDATA();
  const std::set<std::string> february_30 = {"february_30.sta", "transaction_details_wrapped.sta",
                                             "wrapped_timestamp.sta"};
  const std::set<std::string> fragments = {"amount_formats.sta", "currency_in_25.sta",      "empty_86.sta",
                                           "empty_entry_date.sta", "missing_crlf_at_end.sta", "empty_non_swift.sta",
                                           "invalid_statement.sta"};
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(testing_support::testdata("mt940"))) {
    if (entry.is_regular_file() && entry.path().extension() != ".yml") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 111u);
  std::size_t read = 0;
  for (const auto& file : files) {
    const std::string name = file.filename().string();
    auto reply = upload(name, read_file(file));
    if (february_30.contains(name)) {
      EXPECT_EQ(reply.status, 400) << file;
      EXPECT_EQ(reply.json()["error"], Json("Invalid date in :61:: 160230")) << file << reply.body;
      continue;
    }
    if (fragments.contains(name)) {
      EXPECT_EQ(reply.status, 400) << file;
      EXPECT_EQ(reply.json()["error"], Json("not an MT940 file")) << file << reply.body;
      continue;
    }
    ASSERT_EQ(reply.status, 200) << file << ": " << reply.body;
    EXPECT_EQ(reply.json()["source_format"], Json("Mt940")) << file;
    ++read;
  }
  EXPECT_EQ(read, 101u);
}

// Statements built to cost the server: each is refused with the reader's error, nothing is
// staged, and the server answers the next upload as before.
TEST_F(Upload, HostileStatementsAreRefusedAndTheServerStays) {
  const std::string real = fixture_file("camt053_shop.xml");
  auto nested = [](std::size_t depth) {
    std::string text;
    text.reserve(depth * 7);
    for (std::size_t i = 0; i < depth; ++i) text += "<a>";
    for (std::size_t i = 0; i < depth; ++i) text += "</a>";
    return text;
  };
  auto after = [&](const std::string& marker, const std::string& insert) {
    std::string text = real;
    const auto at = text.find(marker);
    EXPECT_NE(at, std::string::npos) << marker;
    return text.insert(at + marker.size(), insert);
  };
  std::string many_entries = real.substr(0, real.find("<Ntry>"));
  for (int i = 0; i < 200'001; ++i) {
    many_entries += "<Ntry><Amt>1</Amt><CdtDbtInd>CRDT</CdtDbtInd><BookgDt><Dt>2024-03-05</Dt></BookgDt></Ntry>";
  }
  many_entries += "</Stmt></BkToCstmrStmt></Document>";
  std::string empty_elements = "<Document><BkToCstmrStmt>";
  while (empty_elements.size() < (17u << 20)) empty_elements += "<a/>";
  empty_elements += "</BkToCstmrStmt></Document>";
  std::string utf16 = "\xFF\xFE";
  for (const char c : real) utf16 += std::string{c, '\0'};

  struct Case {
    std::string name;
    std::string file;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"deep under the root", after("<BkToCstmrStmt>", nested(100'000)), "elements nested deeper than 64 levels"},
      {"deep inside an entry", after("<NtryDtls>", nested(100'000)), "elements nested deeper than 64 levels"},
      {"deep inside a text element", after("<Ustrd>", nested(100'000)), "element `Ustrd` holds the element `a`"},
      {"many entries", many_entries, "(too many)"},
      {"many elements", empty_elements, "more than 4000000 elements"},
      {"huge attribute", after("<Amt", " Ccy=\"" + std::string(30u << 20, 'x') + "\""), "a tag longer than 65536 bytes"},
      {"truncated", real.substr(0, real.size() / 2), "the document ends inside "},
      {"wrong encoding", utf16, "(not UTF-8)"},
      {"text before the document", "bank\n" + real, "character data before the document element at line 1"},
      {"text between entries", after("</Ntry>", "tekst"), "character data `tekst` after a list element"},
  };
  for (const auto& c : cases) {
    auto reply = upload_large("afschrift.xml", c.file);
    EXPECT_EQ(reply.status, 400) << c.name << ": " << reply.body.substr(0, 300);
    const Json body = reply.json();
    const std::string* error = body["error"].as_string();
    ASSERT_NE(error, nullptr) << c.name << ": " << reply.body.substr(0, 300);
    const std::string expected = c.error == "(not UTF-8)" ? "Failed to read CAMT.053 file: stream did not contain valid UTF-8"
                                 : c.error == "(too many)" ? "The file holds more than 200000 statements and entries"
                                                           : "CAMT.053 parse error: " + c.error;
    EXPECT_TRUE(error->starts_with(expected)) << c.name << ": " << error->substr(0, 300);
  }
  EXPECT_EQ(staged(), 0);
  EXPECT_EQ(upload("afschrift.xml", real).status, 200);
  EXPECT_EQ(staged(), 4);
}

TEST_F(Upload, CallersOfOtherCompaniesAndClientsAreRefusedBeforeTheFormIsRead) {
  HttpClient klant = as(klant_session);
  auto refused = klant.post("/api/v1/bank/parse?company_id=acme", "--QvBoundary7\r\nbroken",
                            {{"content-type", "multipart/form-data; boundary=QvBoundary7"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json()["error_key"], Json("error.permission_denied")) << refused.body;

  EXPECT_EQ(upload("afschrift.xml", fixture_file("camt053_shop.xml")).status, 200);
  const auto id = staged_items()[0]["id"].as_int64().value_or(0);
  HttpClient beta = as(beta_session);
  auto dismiss = post_json("/api/v1/bank/staging/dismiss?company_id=beta",
                           Json::object({{"company_id", "acme"}, {"ids", Json::array({id})}}), &beta);
  EXPECT_EQ(dismiss.status, 403) << dismiss.body;
  auto stage = upload("afschrift.xml", fixture_file("camt053_shop.xml"), "company_id=acme", &beta);
  EXPECT_EQ(stage.status, 403);
  Json body = Upload::book_body(Json::array({Json::object({{"date", "2024-03-05"}, {"amount", "121.00"},
                                                           {"credit_debit", "Credit"}, {"description", "x"},
                                                           {"counter_account_id", "1300"}})}));
  EXPECT_EQ(post_json("/api/v1/bank/book?company_id=beta", body, &beta).status, 403);
  // Beta's own dismissal of an acme line changes nothing: beta has no such line.
  auto own = post_json("/api/v1/bank/staging/dismiss?company_id=beta", Json::object({{"company_id", "beta"}, {"ids", Json::array({id})}}), &beta);
  EXPECT_EQ(own.status, 404) << own.body;
  EXPECT_EQ(own.json()["error_params"]["entity"], Json("BankStagingLine"));
  EXPECT_EQ(staged(), 4);
}

}  // namespace
}  // namespace bank_test

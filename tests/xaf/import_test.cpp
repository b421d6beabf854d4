// POST /peek and POST /import over the real server, with the real audit files and a round trip
// of books made through the journal routes: export, validate, import elsewhere, compare.
#include "xaf/fixture.hpp"

namespace xaf_test {
namespace {

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  if (const auto* members = object.as_object()) {
    for (const auto& member : *members) keys.push_back(member.key);
  }
  return keys;
}

TEST_F(XafApi, PeekReportsWithoutWriting) {
  QV_NEEDS_TESTDATA();
  const std::int64_t companies = count("SELECT COUNT(*) FROM companies");
  auto peek = upload("/api/v1/xaf/peek", {read_testdata("xaf/official/XmlAuditfileFinancieel3.2_test.xml")});
  ASSERT_EQ(peek.status, 200) << peek.body;
  const Json reply = peek.json();
  EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"fiscal_year", "company_name", "start_date", "end_date",
                                                      "transactions", "ledger_accounts", "relations"}));
  EXPECT_EQ(reply["fiscal_year"], Json(2016));
  EXPECT_EQ(reply["company_name"], Json("Voorbeeldbedrijf"));
  EXPECT_EQ(reply["start_date"], Json("2016-01-01"));
  EXPECT_EQ(reply["transactions"], Json(1));
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies"), companies);

  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string error;
  };
  const std::vector<Case> refusals = {
      {"nothing uploaded", {}, "No file uploaded"},
      {"empty part", {""}, "No file uploaded"},
      {"in an encoding that is not read",
       {std::regex_replace(read_testdata("xaf/official/XmlAuditfileFinancieel3.2_test.xml"),
                           std::regex("encoding=\"UTF-8\""), "encoding=\"Shift_JIS\"")},
       "Failed to read XAF file: the file declares the encoding 'shift_jis', which is not read (UTF-8, Windows-1252 "
       "and ISO-8859-1 are)"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    auto refused = upload("/api/v1/xaf/peek", c.files);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(refused.json()["error_key"], Json("error.import"));
    EXPECT_EQ(refused.json()["error"], Json(c.error));
  }
  // A body that breaks the form (a file past the cap: upload_size_test.cpp).
  auto broken = admin.post("/api/v1/xaf/peek", "--QvXafBoundary42\r\nContent-Disposition: form-data; name=\"file\"",
                           {{"content-type", "multipart/form-data; boundary=QvXafBoundary42"}});
  EXPECT_EQ(broken.status, 400) << broken.body;
  EXPECT_EQ(broken.json()["error"], Json("Failed to read upload: Error parsing `multipart/form-data` request"));

  auto not_multipart = admin.post("/api/v1/xaf/peek", "x", {{"content-type", "text/plain"}});
  EXPECT_EQ(not_multipart.status, 400);
  EXPECT_EQ(not_multipart.body, "Invalid `boundary` for `multipart/form-data` request");
}

TEST_F(XafApi, BananaYearImportsIntoANewCompanyWithItsTrialBalance) {
  QV_NEEDS_TESTDATA();
  const std::string xml = read_testdata("xaf/banana-netherlands/auditfile_v3.2_nl_20180101_20181231.xaf");
  auto reply = upload("/api/v1/xaf/import?company_id=banana", {xml});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json json = reply.json();
  EXPECT_EQ(json["status"], Json("imported"));
  EXPECT_EQ(json["company_id"], Json("banana"));
  EXPECT_EQ(json["fiscal_year"], Json(2018));
  // The file's 44 transactions and its opening balance (1010 D 5 000.00, 0500 C 5 000.00), booked
  // as the year's opening in the company's opening journal, which is made.
  EXPECT_EQ(json["transactions"], Json(45));
  EXPECT_EQ(json["transaction_lines"], Json(123));
  EXPECT_EQ(json["opening_balance_mode_applied"], Json("merge"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM fiscal_periods WHERE company_id = 'banana' AND fiscal_year = 2018"), 12);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'banana'"), 45);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions t JOIN journals j ON j.company_id = t.company_id AND "
                  "j.id = t.journal_id WHERE t.company_id = 'banana' AND t.period_number = 0 AND t.date = '2018-01-01' "
                  "AND j.id = 'BEGIN' AND j.journal_type = 'Opening'"),
            1);
  EXPECT_GT(count("SELECT COUNT(*) FROM groups WHERE company_id = 'banana'"), 0);
  join("banana");
  EXPECT_EQ(trial_balance("banana", 2018), balances_in_file(xml));
  // Every booking keeps the number the file gave it; the opening, which has none, has none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'banana' AND source_ref IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT source_ref) FROM transactions WHERE company_id = 'banana'"), 44);

  // An audit file carries no VAT rate: every code it created is named, in the file's order. The
  // file states 44 transaction lines (its count of transactions) for its 121: named too.
  EXPECT_EQ(json["vat_codes"], Json(24));
  const Json& warnings = json["warnings"];
  ASSERT_EQ(warnings.size(), 25U) << json.dump();
  EXPECT_EQ(warnings[24].dump(), R"({"message_key":"warning.xaf.declared_totals_differ","params":)"
                                 R"({"section":"transactions","figure":"linesCount","declared":"44","lines":"121"}})");
  EXPECT_EQ(warnings[0].dump(), R"({"message_key":"warning.xaf.vat_code_without_rate",)"
                                R"("params":{"vat_code_id":"V21","description":"Leveringen/diensten 21%"}})");
  EXPECT_EQ(warnings[1]["params"]["vat_code_id"], Json("V6"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM vat_codes WHERE company_id = 'banana' AND rate <> '0'"), 0);

  // The same file again: master data is not counted twice; opening bookings stay as they were.
  // A code the company has keeps its rate and is not named; one it lost is made again, and named.
  // The reply says that the company holds the file's 44 transactions already.
  exec("UPDATE vat_codes SET rate = '21' WHERE company_id = 'banana' AND id = 'V21'");
  exec("DELETE FROM vat_codes WHERE company_id = 'banana' AND id = 'V6'");
  auto again = upload("/api/v1/xaf/import?company_id=banana", {xml});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json()["ledger_accounts"], Json(0));
  EXPECT_EQ(again.json()["relations"], Json(0));
  EXPECT_EQ(again.json()["vat_codes"], Json(1));
  ASSERT_EQ(again.json()["warnings"].size(), 3U) << again.body;
  EXPECT_EQ(again.json()["warnings"][0]["params"]["vat_code_id"], Json("V6"));
  EXPECT_EQ(again.json()["warnings"][1]["params"]["figure"], Json("linesCount"));
  EXPECT_EQ(again.json()["warnings"][2].dump(),
            R"({"message_key":"warning.xaf.imported_before","params":{"transactions":44}})");
  EXPECT_EQ(again.json()["opening_balance_rows_skipped"], Json(1));
  EXPECT_EQ(again.json()["transactions"], Json(44));
  EXPECT_EQ(count("SELECT COUNT(*) FROM vat_codes WHERE company_id = 'banana' AND id = 'V21' AND rate = '21'"), 1);
}

// Audit files built to cost the server: real files with one element nested 100 000 deep, under
// the document element and inside a used element, and the other hostile shapes. Each is refused
// with the reader's error and the server goes on answering.
TEST_F(XafApi, HostileAuditFilesAreRefusedAndTheServerStays) {
  QV_NEEDS_TESTDATA();
  const std::string xaf = read_testdata("xaf/official/XmlAuditfileFinancieel3.2_test.xml");
  const std::string clair = read_testdata("clair/banana-netherlands/auditFile.xml");
  std::string deep;
  for (int i = 0; i < 100'000; ++i) deep += "<a>";
  for (int i = 0; i < 100'000; ++i) deep += "</a>";
  auto inserted_after = [](std::string text, std::string_view marker, const std::string& insert) {
    const auto at = text.find(marker);
    EXPECT_NE(at, std::string::npos) << marker;
    return text.insert(text.find('>', at) + 1, insert);
  };
  std::string many_elements;
  for (int i = 0; i < 4'000'001; ++i) many_elements += "<a/>";
  std::string utf16 = "\xFF\xFE";
  for (const char c : xaf) utf16 += std::string{c, '\0'};

  struct Case {
    std::string name;
    std::string file;
    std::string error;  // the start of the reply's error
  };
  const std::vector<Case> cases = {
      {"deep under the root", inserted_after(xaf, "<auditfile", deep), "XAF parse error: elements nested deeper than 64 levels"},
      {"deep in a transaction", inserted_after(xaf, "<transaction>", deep),
       "XAF parse error: elements nested deeper than 64 levels"},
      {"CLAIR deep in a line", inserted_after(clair, "<line>", deep), "CLAIR parse error: elements nested deeper than 64 levels"},
      {"many elements", inserted_after(xaf, "<auditfile", many_elements), "XAF parse error: more than 4000000 elements"},
      {"huge number", inserted_after(xaf, "<fiscalYear", std::string(1'500'000, '9')), "XAF parse error: invalid type"},
      {"truncated", xaf.substr(0, xaf.size() / 2), "XAF parse error: "},
      {"wrong encoding", utf16, "Failed to read XAF file: "},
  };
  for (const auto& c : cases) {
    auto reply = upload("/api/v1/xaf/peek", {c.file});
    EXPECT_EQ(reply.status, 400) << c.name << ": " << reply.body.substr(0, 300);
    const Json body = reply.json();
    const std::string* error = body["error"].as_string();
    ASSERT_NE(error, nullptr) << c.name << ": " << reply.body.substr(0, 300);
    EXPECT_TRUE(error->starts_with(c.error)) << c.name << ": " << error->substr(0, 300);
  }
  EXPECT_EQ(upload("/api/v1/xaf/peek", {xaf}).status, 200);
}

// A relation's name holding a character XML does not allow, as a byte or as a reference, in a
// file of each reader: the peek and the import refuse the file where the character stands, as
// xmllint does, and no company is made. The file without it imports.
TEST_F(XafApi, ARelationNamedWithACharacterXmlForbidsRefusesTheFileWhereItStands) {
  // The relation's name stands on a line of its own, after its element's start tag.
  const auto xaf = [](const std::string& name) {
    return xaf_of_relations("UTF-8", "Acme",
                            "<customerSupplier><custSupID>R1</custSupID><custSupName>\n" + name +
                                "</custSupName></customerSupplier>");
  };
  const auto clair = [](const std::string& name) {
    std::string file = clair_xml({});
    return file.replace(file.find("Jansen B.V."), 11, "\n" + name);
  };
  struct Case {
    std::string name;  // as written after "Toro Rosso BV"
    std::string fault;  // the reason, before where it stands
  };
  const std::vector<Case> cases = {
      {std::string(1, '\0'), "character U+0000 not allowed in XML"},
      {"\x01", "character U+0001 not allowed in XML"},
      {"&#0;", "invalid character reference `&#0;`"},
      {"&#1;", "invalid character reference `&#1;`"},
  };
  int n = 0;
  for (const auto& [reader, file, prefix] :
       {std::tuple{"XAF 3.2", +xaf, "XAF parse error: "}, std::tuple{"CLAIR", +clair, "CLAIR parse error: "}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(reader) + " " + c.fault);
      const std::string bytes = file("Toro Rosso BV" + c.name);
      EXPECT_NE(xmllint_complaint(bytes, ""), "");
      const std::string expected = prefix + c.fault + " at line 3 column 14";
      auto peek = upload("/api/v1/xaf/peek", {bytes});
      EXPECT_EQ(peek.status, 400) << peek.body;
      EXPECT_EQ(peek.json()["error"], Json(expected)) << peek.body;
      const std::string company = "toro" + std::to_string(++n);
      auto imported = upload("/api/v1/xaf/import?company_id=" + company, {bytes});
      EXPECT_EQ(imported.status, 400) << imported.body;
      EXPECT_EQ(imported.json()["error_key"], Json("error.import"));
      EXPECT_EQ(imported.json()["error"], Json(expected)) << imported.body;
      EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = '" + company + "'"), 0);
    }
    const std::string clean = file("Toro Rosso BV");
    EXPECT_EQ(xmllint_complaint(clean, ""), "");
    const std::string company = reader[0] == 'X' ? "cleanxaf" : "cleanclair";
    auto imported = upload("/api/v1/xaf/import?company_id=" + company, {clean});
    EXPECT_EQ(imported.status, 200) << imported.body;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations WHERE company_id LIKE 'clean%' AND name = 'Toro Rosso BV'"), 2);
}

TEST_F(XafApi, OneRefusedBookingLeavesNothingBehind) {
  QV_NEEDS_TESTDATA();
  // The sample's booking 2025-0002 names customer D9999, which the file's master data lacks, and
  // 2025-0003 does not balance: the first refused is named.
  auto refused = upload("/api/v1/xaf/import?company_id=sample",
                        {read_testdata("xaf/auditfile-py/xaf-3.2-sample.xaf")});
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.json()["error_key"], Json("error.import"));
  EXPECT_EQ(refused.json()["error"], Json("Transaction 2025-0002 (journal V): Not found: Relation with id 'D9999'"))
      << refused.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'sample'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = 'sample'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'sample'"), 0);

  // A booking into a closed period of an existing company is refused the same way.
  add_account("acme", "1000", "Kas", "Balance");
  ASSERT_TRUE(storage::create_fiscal_periods(server.pool(), "acme", 2024).has_value());
  exec("UPDATE fiscal_periods SET status = 'Closed' WHERE company_id = 'acme' AND fiscal_year = 2024 "
       "AND period_number = 3");
  const std::string closed =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><auditfile xmlns=\"http://www.auditfiles.nl/XAF/3.2\"><header>"
      "<fiscalYear>2024</fiscalYear><startDate>2024-01-01</startDate><endDate>2024-12-31</endDate><curCode>EUR"
      "</curCode><dateCreated>2025-01-01</dateCreated></header><company><companyName>Acme</companyName>"
      "<taxRegistrationCountry>NL</taxRegistrationCountry><taxRegIdent/><generalLedger><ledgerAccount><accID>1000"
      "</accID><accDesc>Kas</accDesc><accTp>B</accTp></ledgerAccount><ledgerAccount><accID>4000</accID><accDesc>"
      "Kosten</accDesc><accTp>P</accTp></ledgerAccount></generalLedger><transactions><linesCount>2</linesCount>"
      "<totalDebit>5</totalDebit><totalCredit>5</totalCredit><journal><jrnID>MEM</jrnID><desc>Memo</desc><jrnTp>M"
      "</jrnTp><transaction><nr>X-9</nr><periodNumber>3</periodNumber><trDt>2024-03-03</trDt><trLine><nr>1</nr>"
      "<accID>4000</accID><docRef/><effDate>2024-03-03</effDate><amnt>5</amnt><amntTp>D</amntTp></trLine><trLine>"
      "<nr>2</nr><accID>1000</accID><docRef/><effDate>2024-03-03</effDate><amnt>5</amnt><amntTp>C</amntTp>"
      "</trLine></transaction></journal></transactions></company></auditfile>";
  auto into_closed = upload("/api/v1/xaf/import?company_id=acme", {closed});
  EXPECT_EQ(into_closed.status, 400) << into_closed.body;
  EXPECT_NE(into_closed.json()["error"].as_string()->find("X-9"), std::string::npos) << into_closed.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = 'acme' AND id = '4000'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM journals WHERE company_id = 'acme' AND id = 'MEM'"), 0);

  // A bookkeeper may not create a company by importing.
  auto no_admin = upload("/api/v1/xaf/import?company_id=nieuw", {closed}, &bookkeeper);
  EXPECT_EQ(no_admin.status, 403) << no_admin.body;
}

TEST_F(XafApi, RoundTripKeepsEveryAccountsBalance) {
  QV_NEEDS_TESTDATA();
  add_account("acme", "0100", "Inventaris", "Balance");
  add_account("acme", "1100", "Bank", "Balance");
  add_account("acme", "1300", "Debiteuren", "Balance");
  add_account("acme", "4000", "Huur", "ProfitLoss");
  add_account("acme", "8000", "Omzet", "ProfitLoss");
  add_journal("acme", "BEG", "Beginbalans", "Opening");
  add_journal("acme", "VERK", "Verkoop", "Sales");
  add_journal("acme", "BANK", "Bank", "Bank");
  auto relation = admin.post_json("/api/v1/relations?company_id=acme",
                                  Json::object({{"company_id", "acme"},
                                                {"id", "DEB1"},
                                                {"name", "Jansen & Zn"},
                                                {"tax_registration_country", "NL"},
                                                {"street_address", Json::object({{"street", "Dorpsstraat 1"},
                                                                                 {"city", "Ede"},
                                                                                 {"postal_code", "6711AA"},
                                                                                 {"country", "NL"}})},
                                                {"bank_accounts", Json::array()}}));
  ASSERT_EQ(relation.status, 200) << relation.body;
  ASSERT_TRUE(storage::create_fiscal_periods(server.pool(), "acme", 2024).has_value());
  book(booking("acme", "BEG", "2024-01-01", 0, {{"0100", "1000", "Debit"}, {"1100", "1000", "Credit"}}, "Opening"));
  book(booking("acme", "VERK", "2024-02-10", 2,
               {{"1300", "121.5", "Debit", "f", std::string("DEB1")}, {"8000", "121.5", "Credit"}}, "Factuur"));
  book(booking("acme", "BANK", "2024-03-01", 3, {{"4000", "750.00", "Debit"}, {"1100", "750.00", "Credit"}}, "Huur"));
  book(booking("acme", "BANK", "2024-03-20", 3, {{"1100", "121.5", "Debit"}, {"1300", "121.5", "Credit"}}));

  auto exported = admin.get("/api/v1/xaf/export?company_id=acme&year=2024");
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(schema_errors(exported.body), "");

  auto imported = upload("/api/v1/xaf/import?company_id=copy", {exported.body});
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.json()["transactions"], Json(4));
  EXPECT_EQ(imported.json()["relations"], Json(1));
  join("copy");
  EXPECT_EQ(trial_balance("copy", 2024), trial_balance("acme", 2024));
  EXPECT_FALSE(trial_balance("copy", 2024).empty());

  auto again = admin.get("/api/v1/xaf/export?company_id=copy&year=2024");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(schema_errors(again.body), "");

  // Importing the opening again: kept by default, replaced under overwrite.
  auto kept = upload("/api/v1/xaf/import?company_id=copy", {exported.body});
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(kept.json()["opening_balance_overlap_detected"], Json(true));
  EXPECT_EQ(kept.json()["opening_balance_rows_skipped"], Json(1));
  auto overwritten = upload("/api/v1/xaf/import?company_id=copy&opening_balance_mode=overwrite", {exported.body});
  ASSERT_EQ(overwritten.status, 200) << overwritten.body;
  EXPECT_EQ(overwritten.json()["opening_balance_mode_applied"], Json("overwrite"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'copy' AND period_number = 0"), 1);
}

// The one real CLAIR file, written by Banana Accounting: journal type "Transactions", relations
// under the schema's `customerSuppliers`, the schema's account types, every credit written as a
// negative creditAmount, the first booking numbered 0 and one recordID for all lines of a booking.
TEST_F(XafApi, RealClairFileImportsWithItsBalanceAccountsRelationsAndTrialBalance) {
  QV_NEEDS_TESTDATA();
  const std::string xml = read_testdata("clair/banana-netherlands/auditFile.xml");
  ASSERT_EQ(clair_schema_errors(xml), "");

  auto peek = upload("/api/v1/xaf/peek", {xml});
  ASSERT_EQ(peek.status, 200) << peek.body;
  EXPECT_EQ(peek.json()["transactions"], Json(4));
  EXPECT_EQ(peek.json()["ledger_accounts"], Json(7));
  EXPECT_EQ(peek.json()["relations"], Json(4));

  auto reply = upload("/api/v1/xaf/import?company_id=banana", {xml});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json json = reply.json();
  EXPECT_EQ(json["fiscal_year"], Json(2015));
  EXPECT_EQ(json["transactions"], Json(4));
  EXPECT_EQ(json["transaction_lines"], Json(12));
  EXPECT_EQ(json["ledger_accounts"], Json(7));
  EXPECT_EQ(json["relations"], Json(4));
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations WHERE company_id = 'banana'"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM journals WHERE company_id = 'banana' AND id = '1' AND "
                  "journal_type = 'Memorial'"),
            1);
  // Assets and Liabilities are balance accounts; Income and Expenses close into the result.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = 'banana' AND account_type = 'Balance' "
                  "AND id IN ('1000', '1020', '2200', '2201')"),
            4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = 'banana' AND account_type = 'ProfitLoss' "
                  "AND id IN ('3400', '4200', '6500')"),
            3);
  // The lines are numbered by their place in the booking.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'banana' AND line_nr = 5"), 1);

  // The trial balance against the file's own lines, read from the foreign-currency amounts the
  // file writes beside each line: those carry no sign.
  std::map<std::string, core::Decimal> sums;
  static const std::regex line_re("<line>([\\s\\S]*?)</line>");
  static const std::regex account_re("<accountID>([^<]*)</accountID>");
  static const std::regex debit_re("<currencyDebitAmount>([^<]*)</currencyDebitAmount>");
  static const std::regex credit_re("<currencyCreditAmount>([^<]*)</currencyCreditAmount>");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), line_re); it != std::sregex_iterator(); ++it) {
    const std::string block = (*it)[1];
    std::smatch account, debit, credit;
    ASSERT_TRUE(std::regex_search(block, account, account_re) && std::regex_search(block, debit, debit_re) &&
                std::regex_search(block, credit, credit_re));
    const auto balance = core::Decimal::parse_plain(debit[1].str())->sub(*core::Decimal::parse_plain(credit[1].str()));
    sums[account[1]] = *sums[account[1]].add(*balance);
  }
  std::map<std::string, std::string> expected;
  for (const auto& [account, sum] : sums) expected[account] = sum.normalized().to_string();
  EXPECT_EQ(expected.size(), 6u);
  EXPECT_EQ(expected["1000"], "3970");
  join("banana");
  EXPECT_EQ(trial_balance("banana", 2015), expected);
}

// The real CLAIR file with its first line (5000.00 debit on 1000) given a credit as well, of the
// same amount or both negative: the line says two things, and the file is refused before anything
// of it is stored, naming the booking and the line.
TEST_F(XafApi, AClairLineWithBothADebitAndACreditIsRefusedAndNothingIsStored) {
  QV_NEEDS_TESTDATA();
  const std::string xml = read_testdata("clair/banana-netherlands/auditFile.xml");
  const std::string first_line = "<debitAmount>5000.00</debitAmount>\n\t\t\t\t\t<creditAmount>0.00</creditAmount>";
  const auto at = xml.find(first_line);
  ASSERT_NE(at, std::string::npos);
  for (const std::string amount : {"5000.00", "-5000.00"}) {
    SCOPED_TRACE(amount);
    std::string altered = xml;
    altered.replace(at, first_line.size(),
                    "<debitAmount>" + amount + "</debitAmount><creditAmount>" + amount + "</creditAmount>");
    const std::string error = "Transaction 0 (journal 1): line 1 has both a debitAmount (" + amount +
                              ") and a creditAmount (" + amount + ")";
    for (const std::string target : {"/api/v1/xaf/peek", "/api/v1/xaf/import?company_id=banana"}) {
      auto refused = upload(target, {altered});
      EXPECT_EQ(refused.status, 400) << refused.body;
      EXPECT_EQ(refused.json()["error_key"].dump(), Json("error.import").dump());
      EXPECT_EQ(refused.json()["error"].dump(), Json(error).dump());
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'banana'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = 'banana'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'banana'"), 0);
  }
}

// Each form of a schema-valid CLAIR file that was refused or read wrong, in a file of its own.
TEST_F(XafApi, ClairFormsOfItsSchemaImport) {
  QV_NEEDS_TESTDATA();
  struct Case {
    std::string name;
    ClairFile file;
    std::vector<std::pair<std::string, std::int64_t>> counts;  // a query on company "clair" and its count
  };
  ClairFile journal_type;
  journal_type.journal_type = "Transactions";
  ClairFile account_types;
  account_types.accounts = {{"1000", "Assets"}, {"1600", "Liabilities"}, {"0500", "Equity"}, {"1100", "Balans"},
                            {"8000", "Income"},  {"4000", "Expenses"}};
  account_types.lines = {{"1", "1000", "10.00", "0.00"}, {"2", "0500", "0.00", "10.00"}};
  ClairFile negative_credit;
  negative_credit.lines = {{"1", "1000", "10.00", "0.00"}, {"2", "8000", "0.00", "-10.00"}};
  ClairFile negative_debit;
  negative_debit.lines = {{"1", "8000", "-10.00", "0.00"}, {"2", "1000", "0", "-10.00"}};
  ClairFile one_record_id;
  one_record_id.transaction_id = "0";
  one_record_id.lines = {{"0", "1000", "10.00", "0.00"}, {"0", "8000", "0.00", "4.00"}, {"0", "8000", "0.00", "6.00"}};
  const std::string lines_of = "SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'clair' AND ";
  const std::vector<Case> cases = {
      {"journal type outside the table",
       journal_type,
       {{"SELECT COUNT(*) FROM journals WHERE company_id = 'clair' AND id = '1' AND journal_type = 'Memorial'", 1}}},
      {"relations under customerSuppliers",
       ClairFile{},
       {{"SELECT COUNT(*) FROM relations WHERE company_id = 'clair' AND id = '38' AND name = 'Jansen B.V.'", 1}}},
      {"balance account types",
       account_types,
       {{"SELECT COUNT(*) FROM ledger_accounts WHERE company_id = 'clair' AND account_type = 'Balance' AND "
         "id IN ('1000', '1600', '0500', '1100')",
         4},
        {"SELECT COUNT(*) FROM ledger_accounts WHERE company_id = 'clair' AND account_type = 'ProfitLoss' AND "
         "id IN ('8000', '4000')",
         2}}},
      {"negative credit amount",
       negative_credit,
       {{lines_of + "account_id = '8000' AND debit_credit = 'Credit' AND amount = '10.00'", 1},
        {lines_of + "account_id = '1000' AND debit_credit = 'Debit' AND amount = '10.00'", 1}}},
      {"negative debit amount",
       negative_debit,
       {{lines_of + "account_id = '8000' AND debit_credit = 'Debit' AND amount = '10.00'", 1},
        {lines_of + "account_id = '1000' AND debit_credit = 'Credit' AND amount = '10.00'", 1}}},
      {"booking 0 with one recordID for its lines",
       one_record_id,
       {{lines_of + "line_nr IN (1, 2, 3)", 3}, {"SELECT COUNT(*) FROM transactions WHERE company_id = 'clair'", 1}}},
  };
  // Each file into a company of its own, named in the queries for "clair".
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string company = "clair" + std::to_string(++n);
    const std::string xml = clair_xml(c.file);
    EXPECT_EQ(clair_schema_errors(xml), "");
    auto reply = upload("/api/v1/xaf/import?company_id=" + company, {xml});
    EXPECT_EQ(reply.status, 200) << reply.body;
    for (const auto& [sql, expected] : c.counts) {
      const std::string query = std::regex_replace(sql, std::regex("'clair'"), "'" + company + "'");
      EXPECT_EQ(count(query), expected) << query;
    }
    EXPECT_TRUE(testing_support::books_balance(server.pool(), company));
  }
}

// Importing into a company adds bookings and master data: a member needs both keys there.
TEST_F(XafApi, ImportingIntoACompanyAsksBothItsBookingAndItsChartKey) {
  add_account("acme", "1000", "Kas", "Balance");
  add_account("acme", "8000", "Omzet", "ProfitLoss");
  add_journal("acme", "MEM", "Memo", "Memorial");
  ASSERT_TRUE(storage::create_fiscal_periods(server.pool(), "acme", 2024).has_value());
  book(booking("acme", "MEM", "2024-02-01", 2, {{"1000", "10.00", "Debit"}, {"8000", "10.00", "Credit"}}));
  auto exported = admin.get("/api/v1/xaf/export?company_id=acme&year=2024");
  ASSERT_EQ(exported.status, 200) << exported.body;
  // A member of acme in a group of its own holding `keys`.
  auto member = [&](const std::string& name, const std::vector<std::string>& keys) {
    const std::string group = "grp_" + name;
    exec("INSERT INTO groups (id, company_id, name) VALUES ('" + group + "', 'acme', '" + name + "')");
    for (const auto& key : keys) {
      exec("INSERT INTO group_permissions (company_id, group_id, permission_key) VALUES ('acme', '" + group + "', '" +
           key + "')");
    }
    const std::string user = server.add_user({name, {}, {"acme"}});
    exec("INSERT INTO user_groups (company_id, user_id, group_id) VALUES ('acme', '" + user + "', '" + group + "')");
    HttpClient client = server.client();
    client.set_default_header("x-session-id", server.add_session(user));
    return client;
  };
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{"booking.create"}, 400}, {{"ledger.manage"}, 400}, {{"booking.create", "ledger.manage"}, 200}};
  int n = 0;
  for (const auto& [keys, status] : cases) {
    SCOPED_TRACE(keys.size());
    HttpClient client = member("lid" + std::to_string(++n), keys);
    auto reply = upload("/api/v1/xaf/import?company_id=acme", {exported.body}, &client);
    EXPECT_EQ(reply.status, status) << reply.body;
    if (status == 400) {
      EXPECT_EQ(reply.json()["error"], Json("error.permission_denied")) << reply.body;
    }
  }
}

// Replacing a year's opening bookings deletes bookings, which the single and the bulk delete
// leave to holders of booking.delete in company default; keeping the stored opening asks no such key.
TEST_F(XafApi, OverwritingTheOpeningAsksTheDeleteKeyOfCompanyDefault) {
  add_account("acme", "0100", "Inventaris", "Balance");
  add_account("acme", "1100", "Bank", "Balance");
  add_journal("acme", "BEG", "Beginbalans", "Opening");
  ASSERT_TRUE(storage::create_fiscal_periods(server.pool(), "acme", 2024).has_value());
  book(booking("acme", "BEG", "2024-01-01", 0, {{"0100", "1000", "Debit"}, {"1100", "1000", "Credit"}}, "Opening"));
  auto exported = admin.get("/api/v1/xaf/export?company_id=acme&year=2024");
  ASSERT_EQ(exported.status, 200) << exported.body;
  const std::string booking_ids = "SELECT group_concat(id) FROM transactions WHERE company_id = 'acme'";
  auto ids = [&] {
    auto text = server.pool().with_connection([&](storage::Connection& c) { return c.query_text(booking_ids); });
    return text && *text ? **text : std::string();
  };
  const std::string stored = ids();

  // The administrator of acme holds every key there, booking.delete included, and none in default.
  const std::string acme_admin = server.add_user({"acme-beheerder", {{"acme", "Admin"}}, {"acme"}});
  HttpClient acme_client = server.client();
  acme_client.set_default_header("x-session-id", server.add_session(acme_admin));
  auto refused = upload("/api/v1/xaf/import?company_id=acme&opening_balance_mode=overwrite", {exported.body},
                        &acme_client);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(refused.json()["error"], Json("error.access_denied.admin_only")) << refused.body;
  EXPECT_EQ(ids(), stored);

  // Keeping the stored opening deletes nothing and asks no more than the import's keys.
  auto kept = upload("/api/v1/xaf/import?company_id=acme&opening_balance_mode=keep_existing", {exported.body},
                     &acme_client);
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(kept.json()["opening_balance_rows_skipped"], Json(1));
  EXPECT_EQ(ids(), stored);

  // The administrator of the installation replaces it.
  auto overwritten =
      upload("/api/v1/xaf/import?company_id=acme&opening_balance_mode=overwrite", {exported.body});
  ASSERT_EQ(overwritten.status, 200) << overwritten.body;
  EXPECT_EQ(overwritten.json()["opening_balance_mode_applied"], Json("overwrite"));
  EXPECT_NE(ids(), stored);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme' AND period_number = 0"), 1);
}

}  // namespace
}  // namespace xaf_test

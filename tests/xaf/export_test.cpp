// The XAF 3.2 writer's exact bytes, and GET /api/v1/xaf/export over the real server on books made
// through the journal routes, validated by xmllint against the official schema.
#include "core/text.hpp"
#include "xaf/export.hpp"
#include "xaf/fixture.hpp"
#include "xaf/writer.hpp"

namespace xaf_test {
namespace {

using core::Date;
using core::Decimal;

Decimal dec(const char* text) { return *Decimal::parse_plain(text); }

std::size_t count_of(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
  return n;
}

xaf::XafExportData empty_year() {
  xaf::XafExportData data;
  data.fiscal_year = 2024;
  data.start_date = *Date::from_ymd(2024, 1, 1);
  data.end_date = *Date::from_ymd(2024, 12, 31);
  data.date_created = *Date::from_ymd(2025, 3, 1);
  data.company_ident = "acme";
  data.company_name = "Acme";
  return data;
}

TEST(XafWriter, EmptyListsGiveTheExactSkeleton) {
  QV_NEEDS_TESTDATA();
  std::string out;
  ASSERT_TRUE(xaf::write_xaf_audit_file(out, empty_year()).has_value());
  EXPECT_EQ(out,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<auditfile xmlns=\"http://www.auditfiles.nl/XAF/3.2\">\n"
            "  <header>\n"
            "    <fiscalYear>2024</fiscalYear>\n"
            "    <startDate>2024-01-01</startDate>\n"
            "    <endDate>2024-12-31</endDate>\n"
            "    <curCode>EUR</curCode>\n"
            "    <dateCreated>2025-03-01</dateCreated>\n"
            "    <softwareDesc>Quorvane</softwareDesc>\n"
            "    <softwareVersion>0.95.17</softwareVersion>\n"
            "  </header>\n"
            "  <company>\n"
            "    <companyIdent>acme</companyIdent>\n"
            "    <companyName>Acme</companyName>\n"
            "    <taxRegistrationCountry>NL</taxRegistrationCountry>\n"
            "    <taxRegIdent></taxRegIdent>\n"
            "    <streetAddress>\n"
            "      <streetname></streetname>\n"
            "      <city></city>\n"
            "      <postalCode></postalCode>\n"
            "      <country>NL</country>\n"
            "    </streetAddress>\n"
            "    <customersSuppliers>\n"
            "    </customersSuppliers>\n"
            "    <vatCodes>\n"
            "    </vatCodes>\n"
            "    <periods>\n"
            "    </periods>\n"
            "    <transactions>\n"
            "      <linesCount>0</linesCount>\n"
            "      <totalDebit>0</totalDebit>\n"
            "      <totalCredit>0</totalCredit>\n"
            "    </transactions>\n"
            "  </company>\n"
            "</auditfile>");
  EXPECT_EQ(schema_errors(out), "");  // without accounts the general ledger is left out, not empty
}

TEST(XafWriter, NumbersEscapesTotalsAndSchemaLimits) {
  QV_NEEDS_TESTDATA();
  xaf::XafExportData data = empty_year();
  data.ledger_accounts = {{"1000", "Kas & bank", storage::AccountType::Balance},
                          {"8000", "Omzet", storage::AccountType::ProfitLoss}};
  xaf::XafExportCustomerSupplier relation;
  relation.cust_sup_id = "R1";
  relation.cust_sup_name = std::string(60, 'n');  // the schema allows 50
  relation.tax_registration_country = "Nederland";  // not two letters: left out
  relation.street_address = {"Dorpsstraat 1", "Ede", "6711 AA", "nl"};
  relation.bank_accounts = {{"NL91ABNA0417164300", std::nullopt}};
  data.customers_suppliers = {relation};
  const Date day = *Date::from_ymd(2024, 3, 5);
  xaf::XafExportTransaction seven{7, "a&b<c>\"d'e", 3, day, {}};
  seven.lines = {{1, "1000", std::nullopt, day, "bank\x01", dec("100.00"), storage::DebitCredit::Debit,
                  std::nullopt, std::nullopt, std::nullopt},
                 {2, "1000", "F1", day, "btw", dec("21.00"), storage::DebitCredit::Debit, "R1", "F1", std::nullopt},
                 {3, "8000", std::nullopt, day, "omzet", dec("121"), storage::DebitCredit::Credit, std::nullopt,
                  std::nullopt, std::nullopt}};
  xaf::XafExportTransaction big{123456789, "groot", 3, day, {}};
  data.journals = {{"KAS", "Kas", storage::JournalType::Cash, {seven, big}}};

  std::string out;
  ASSERT_TRUE(xaf::write_xaf_audit_file(out, data).has_value());
  EXPECT_NE(out.find("<nr>        7</nr>"), std::string::npos);
  EXPECT_NE(out.find("<nr>123456789</nr>"), std::string::npos);
  EXPECT_NE(out.find("<desc>a&amp;b&lt;c&gt;&quot;d&apos;e</desc>"), std::string::npos);
  EXPECT_NE(out.find("<totalDebit>121.00</totalDebit>"), std::string::npos);
  EXPECT_NE(out.find("<totalCredit>121</totalCredit>"), std::string::npos);
  EXPECT_NE(out.find("<linesCount>3</linesCount>"), std::string::npos);
  EXPECT_NE(out.find("<jrnTp>C</jrnTp>"), std::string::npos);
  EXPECT_NE(out.find("<accTp>P</accTp>"), std::string::npos);
  EXPECT_NE(out.find("<docRef></docRef>"), std::string::npos);
  EXPECT_NE(out.find("<bankIdCd></bankIdCd>"), std::string::npos);
  EXPECT_NE(out.find("<custSupName>" + std::string(50, 'n') + "</custSupName>"), std::string::npos);
  EXPECT_NE(out.find("<country>NL</country>"), std::string::npos);
  EXPECT_EQ(out.find("Nederland"), std::string::npos);
  EXPECT_EQ(out.find('\x01'), std::string::npos);
  EXPECT_TRUE(out.ends_with("</auditfile>"));
  EXPECT_EQ(schema_errors(out), "");

  // An amount beyond two decimals is rounded to cents and the totals follow what is written.
  data.journals[0].transactions[0].lines[0].amnt = dec("100.005");
  out.clear();
  ASSERT_TRUE(xaf::write_xaf_audit_file(out, data).has_value());
  EXPECT_NE(out.find("<amnt>100.00</amnt>"), std::string::npos);
  EXPECT_NE(out.find("<totalDebit>121.00</totalDebit>"), std::string::npos);
  EXPECT_EQ(schema_errors(out), "");
}

// Identifiers and bank account numbers longer than the schema's 35 characters go out in their
// short form, the same in the master record and wherever the file names them (the schema's keys
// check the account and the relation references), and the same in every export.
TEST(XafWriter, LongIdentifiersAreWrittenInOneShortFormEverywhere) {
  QV_NEEDS_TESTDATA();
  const std::string crm_relation = "rel_3ce0285aab67405d934a44c450b97506";  // 36 characters
  const std::string sibling = "rel_3ce0285aab67405d934a44c450b97507";       // differs in the last one
  const std::string account = "Omzet diensten binnenland hoog tarief 21";  // 40 characters
  const std::string iban = "NL91ABNA0417164300 en een te lange aanvulling";

  const std::string relation_form = xaf::xaf_identifier(crm_relation);
  const std::string account_form = xaf::xaf_identifier(account);
  EXPECT_EQ(relation_form, xaf::xaf_identifier(crm_relation));
  // The first 18 characters, "~", and the first 80 bits of the SHA-256 of the whole id in
  // lower-case base32 (worked out with Python's hashlib and base64).
  EXPECT_EQ(relation_form, "rel_3ce0285aab6740~4grrhroe62umkvjf");
  EXPECT_NE(relation_form, xaf::xaf_identifier(sibling));
  for (const auto& id : {crm_relation, sibling, account, iban}) {
    EXPECT_LE(core::utf8_char_count(xaf::xaf_identifier(id)), 35u) << id;
  }
  // A short identifier is written as it is, unless it ends the way a short form ends or holds a
  // character XML cannot carry: those get a short form of their own, so no written identifier
  // stands for two stored ones.
  EXPECT_EQ(xaf::xaf_identifier("8000"), "8000");
  EXPECT_EQ(xaf::xaf_identifier(std::string(35, '9')), std::string(35, '9'));
  EXPECT_EQ(xaf::xaf_identifier(""), "");
  EXPECT_NE(xaf::xaf_identifier(relation_form), relation_form);
  EXPECT_NE(xaf::xaf_identifier("A\x01"), xaf::xaf_identifier("A"));

  xaf::XafExportData data = empty_year();
  data.ledger_accounts = {{"1300", "Debiteuren", storage::AccountType::Balance},
                          {account, "Omzet", storage::AccountType::ProfitLoss}};
  xaf::XafExportCustomerSupplier relation;
  relation.cust_sup_id = crm_relation;
  relation.cust_sup_name = "Acme BV";
  relation.bank_accounts = {{iban, std::string(40, 'B')}};
  data.customers_suppliers = {relation};
  data.vat_codes = {{std::string(36, 'V'), "Hoog", account, account}};
  const Date day = *Date::from_ymd(2024, 3, 5);
  xaf::XafExportTransaction sale{1, "Factuur", 3, day, {}};
  sale.lines = {{1, "1300", std::nullopt, day, "debiteur", dec("121.00"), storage::DebitCredit::Debit, crm_relation,
                 std::nullopt, std::nullopt},
                {2, account, std::nullopt, day, "omzet", dec("121.00"), storage::DebitCredit::Credit, crm_relation,
                 std::nullopt, std::nullopt}};
  data.journals = {{std::string(36, 'J'), "Verkoop", storage::JournalType::Sales, {sale}}};

  std::string out;
  ASSERT_TRUE(xaf::write_xaf_audit_file(out, data).has_value());
  EXPECT_EQ(schema_errors(out), "");
  EXPECT_EQ(out.find(crm_relation), std::string::npos);
  EXPECT_EQ(out.find(account), std::string::npos);
  EXPECT_EQ(count_of(out, "<custSupID>" + relation_form + "</custSupID>"), 3u);  // master and two lines
  EXPECT_EQ(count_of(out, "<accID>" + account_form + "</accID>"), 2u);           // account and line
  EXPECT_NE(out.find("<vatToPayAccID>" + account_form + "</vatToPayAccID>"), std::string::npos);
  EXPECT_NE(out.find("<vatToClaimAccID>" + account_form + "</vatToClaimAccID>"), std::string::npos);
  EXPECT_NE(out.find("<bankAccNr>" + xaf::xaf_identifier(iban) + "</bankAccNr>"), std::string::npos);
  EXPECT_NE(out.find("<jrnID>" + xaf::xaf_identifier(std::string(36, 'J')) + "</jrnID>"), std::string::npos);
}

// Amounts beyond two decimals are rounded so that every transaction's written lines balance: each
// such line to cents half to even, and the remainder to the largest of them (the first of equal
// ones). Amounts of two decimals or fewer keep their digits; the totals are the written sums.
TEST(XafWriter, RoundedLinesOfATransactionStillBalance) {
  QV_NEEDS_TESTDATA();
  struct Case {
    std::vector<std::pair<const char*, storage::DebitCredit>> lines;
    std::vector<const char*> written;
  };
  using enum storage::DebitCredit;
  const std::vector<Case> cases = {
      // Half to even gives 0.00 twice against 0.01: the first of the two equal lines takes the cent.
      {{{"0.005", Debit}, {"0.005", Debit}, {"0.01", Credit}}, {"0.01", "0.00", "0.01"}},
      // 10.01 against 3.33 + 6.67: the largest rounded line gives the cent back.
      {{{"10.006", Debit}, {"3.333", Credit}, {"6.673", Credit}}, {"10.00", "3.33", "6.67"}},
      // The remainder skips lines of two decimals, however large.
      {{{"500.00", Debit}, {"0.333", Debit}, {"0.333", Debit}, {"0.334", Debit}, {"501", Credit}},
       {"500.00", "0.33", "0.33", "0.34", "501"}},
      {{{"1.5", Debit}, {"0.504", Debit}, {"2.004", Credit}}, {"1.5", "0.50", "2.00"}},
      {{{"12.5", Debit}, {"12.50", Credit}}, {"12.5", "12.50"}},
  };
  for (const auto& c : cases) {
    std::vector<xaf::XafExportLine> lines;
    for (const auto& [amount, side] : c.lines) {
      xaf::XafExportLine line;
      line.amnt = dec(amount);
      line.debit_credit = side;
      lines.push_back(line);
    }
    ASSERT_TRUE(xaf::round_written_amounts(lines).has_value());
    std::vector<std::string> written;
    for (const auto& line : lines) written.push_back(line.amnt.to_string());
    EXPECT_EQ(written, std::vector<std::string>(c.written.begin(), c.written.end())) << c.lines[0].first;
  }

  xaf::XafExportData data = empty_year();
  data.ledger_accounts = {{"1000", "Kas", storage::AccountType::Balance},
                          {"4000", "Kosten", storage::AccountType::ProfitLoss}};
  const Date day = *Date::from_ymd(2024, 3, 5);
  xaf::XafExportTransaction dust{1, "Afronding", 3, day, {}};
  dust.lines = {{1, "4000", std::nullopt, day, "a", dec("0.005"), Debit, std::nullopt, std::nullopt, std::nullopt},
                {2, "4000", std::nullopt, day, "b", dec("0.005"), Debit, std::nullopt, std::nullopt, std::nullopt},
                {3, "1000", std::nullopt, day, "c", dec("0.01"), Credit, std::nullopt, std::nullopt, std::nullopt}};
  data.journals = {{"MEM", "Memoriaal", storage::JournalType::Memorial, {dust}}};
  std::string out;
  ASSERT_TRUE(xaf::write_xaf_audit_file(out, data).has_value());
  EXPECT_NE(out.find("<totalDebit>0.01</totalDebit>\n      <totalCredit>0.01</totalCredit>"), std::string::npos);
  EXPECT_EQ(count_of(out, "<amnt>0.01</amnt>"), 2u);
  EXPECT_EQ(schema_errors(out), "");
}

class XafExport : public XafApi {
 protected:
  void SetUp() override {
    add_account("acme", "1100", "Bank", "Balance");
    add_account("acme", "1300", "Debiteuren", "Balance");
    add_account("acme", "8000", "Omzet", "ProfitLoss");
    add_journal("acme", "VERK", "Verkoop", "Sales");
    add_journal("acme", "BANK", "Bank", "Bank");
    add_journal("acme", "LEEG", "Zonder boekingen", "Memorial");
    ASSERT_TRUE(storage::create_fiscal_periods(server.pool(), "acme", 2024).has_value());
  }
};

TEST_F(XafExport, DownloadIsValidNewestFirstAndLeavesEmptyJournalsOut) {
  QV_NEEDS_TESTDATA();
  const auto first = book(booking("acme", "VERK", "2024-02-10", 2,
                                  {{"1300", "121.00", "Debit"}, {"8000", "121.00", "Credit"}}, "Factuur 1"));
  const auto second = book(booking("acme", "VERK", "2024-03-10", 3,
                                   {{"1300", "60.5", "Debit"}, {"8000", "60.5", "Credit"}}, "Factuur 2"));
  book(booking("acme", "BANK", "2024-03-20", 3, {{"1100", "121", "Debit"}, {"1300", "121", "Credit"}}, "Ontvangst"));
  // An unposted booking stays out of the file.
  const auto held = book(booking("acme", "BANK", "2024-04-01", 4, {{"1100", "5", "Debit"}, {"1300", "5", "Credit"}}));
  testing_support::exec_on_books(server.pool(), "acme",
                                 "UPDATE transactions SET is_posted = 0 WHERE company_id = 'acme' AND id = " + std::to_string(held));

  // Only the company's name comes from its record; tax registration and address are fixed.
  exec("UPDATE companies SET name = 'Acme BV', tax_registration_country = 'BE', tax_ident = 'BE0123456789', "
       "street = 'Dorpsstraat 1', city = 'Ede', postal_code = '6711AA', country = 'BE' WHERE id = 'acme'");

  auto reply = bookkeeper.get("/api/v1/xaf/export?company_id=acme&year=2024");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(reply.body.find("    <companyIdent>acme</companyIdent>\n"
                            "    <companyName>Acme BV</companyName>\n"
                            "    <taxRegistrationCountry>NL</taxRegistrationCountry>\n"
                            "    <taxRegIdent></taxRegIdent>\n"
                            "    <streetAddress>\n"
                            "      <streetname></streetname>\n"
                            "      <city></city>\n"
                            "      <postalCode></postalCode>\n"
                            "      <country>NL</country>\n"
                            "    </streetAddress>\n"),
            std::string::npos)
      << reply.body.substr(0, 1200);
  EXPECT_EQ(reply.header("content-type"), "application/xml; charset=utf-8");
  EXPECT_EQ(reply.header("content-disposition"),
            "attachment; filename=\"acme_2024.xaf\"; filename*=UTF-8''acme_2024.xaf");
  EXPECT_EQ(schema_errors(reply.body), "");
  const auto newer = reply.body.find(xaf::xaf_transaction_nr(second));
  const auto older = reply.body.find(xaf::xaf_transaction_nr(first));
  ASSERT_NE(newer, std::string::npos);
  ASSERT_NE(older, std::string::npos);
  EXPECT_LT(newer, older);
  EXPECT_EQ(reply.body.find("<jrnID>LEEG</jrnID>"), std::string::npos);
  EXPECT_EQ(reply.body.find(xaf::xaf_transaction_nr(held)), std::string::npos);
  EXPECT_NE(reply.body.find("<linesCount>6</linesCount>"), std::string::npos);
  EXPECT_NE(reply.body.find("<totalDebit>302.50</totalDebit>"), std::string::npos);
  EXPECT_NE(reply.body.find("<totalCredit>302.50</totalCredit>"), std::string::npos);
  EXPECT_NE(reply.body.find("<startDate>2024-01-01</startDate>"), std::string::npos);
}

// The books may hold a booking that names a journal without a row (stored before a booking had to
// name one that exists): it is in the file all the same, in a memorial journal of its own named by
// its id, and the control figures count it.
TEST_F(XafExport, ABookingInAJournalWithoutARowIsInTheFileAndItsTotals) {
  QV_NEEDS_TESTDATA();  // the file is held to the official schema of the shared test data
  book(booking("acme", "VERK", "2024-02-10", 2, {{"1300", "605.00", "Debit"}, {"8000", "605.00", "Credit"}}));
  book(booking("acme", "VERK", "2024-03-10", 3, {{"1300", "121.00", "Debit"}, {"8000", "121.00", "Credit"}}));
  book(booking("acme", "BANK", "2024-03-20", 3, {{"1100", "249.50", "Debit"}, {"1300", "249.50", "Credit"}}));
  const auto loose = book(booking("acme", "BANK", "2024-04-02", 4, {{"1100", "10.00", "Debit"},
                                                                     {"8000", "10.00", "Credit"}}, "Los"));
  exec("UPDATE transactions SET journal_id = 'XX' WHERE company_id = 'acme' AND id = " + std::to_string(loose));
  ASSERT_EQ(count("SELECT COUNT(*) FROM journals WHERE company_id = 'acme' AND id = 'XX'"), 0);

  auto reply = admin.get("/api/v1/xaf/export?company_id=acme&year=2024");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(schema_errors(reply.body), "");
  EXPECT_EQ(transactions_in_file(reply.body).size(), 4u);
  EXPECT_EQ(element_texts(reply.body, "linesCount"), std::vector<std::string>{"8"});
  EXPECT_EQ(element_texts(reply.body, "totalDebit"), std::vector<std::string>{"985.50"});
  EXPECT_EQ(element_texts(reply.body, "totalCredit"), std::vector<std::string>{"985.50"});
  // Journals in id order; the one without a row carries its id as description and type memorial.
  EXPECT_EQ(element_texts(reply.body, "jrnID"), (std::vector<std::string>{"BANK", "VERK", "XX"}));
  EXPECT_NE(reply.body.find("<jrnID>XX</jrnID>\n        <desc>XX</desc>\n        <jrnTp>M</jrnTp>\n"),
            std::string::npos);
  EXPECT_GT(reply.body.find(xaf::xaf_transaction_nr(loose)), reply.body.find("<jrnID>XX</jrnID>"));

  // The file brings the same books into a new company.
  auto imported = upload("/api/v1/xaf/import?company_id=copy", {reply.body});
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.json()["transactions"], Json(4));
  join("copy");
  const auto original = trial_balance("acme", 2024);
  EXPECT_EQ(original.size(), 3u);
  EXPECT_EQ(trial_balance("copy", 2024), original);
}

TEST_F(XafExport, RefusalsComeBeforeTheFirstByteAndAnyCompanyGetsItsFile) {
  QV_NEEDS_TESTDATA();
  auto bad_year = admin.get("/api/v1/xaf/export?company_id=acme&year=300000");
  EXPECT_EQ(bad_year.status, 400);
  EXPECT_EQ(bad_year.json()["error_key"], Json("error.invalid_date"));
  EXPECT_EQ(bad_year.json()["error_params"]["year"], Json("300000"));
  EXPECT_EQ(bad_year.json()["error_params"]["month"], Json("1"));

  // A company without ledger accounts still gets its file, valid without a general ledger.
  auto no_accounts = admin.get("/api/v1/xaf/export?company_id=default&year=2024");
  ASSERT_EQ(no_accounts.status, 200) << no_accounts.body;
  EXPECT_EQ(no_accounts.body.find("generalLedger"), std::string::npos);
  EXPECT_EQ(schema_errors(no_accounts.body), "");

  // An account id longer than the schema allows is no refusal: it goes out in its short form.
  exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES ('acme', '" +
       std::string(36, '9') + "', 'Te lang', 'Balance')");
  auto long_id = admin.get("/api/v1/xaf/export?company_id=acme&year=2024");
  ASSERT_EQ(long_id.status, 200) << long_id.body;
  EXPECT_NE(long_id.body.find("<accID>" + xaf::xaf_identifier(std::string(36, '9')) + "</accID>"), std::string::npos);
  EXPECT_EQ(schema_errors(long_id.body), "");

  // A bookkeeper of acme may not export another company's books.
  server.add_company("other");
  EXPECT_EQ(bookkeeper.get("/api/v1/xaf/export?company_id=other&year=2024").status, 403);
}

// Bookings the journal accepts with amounts of three decimals come out balanced in the file, the
// control figures are the sums of the written lines, and the file imports again.
TEST_F(XafExport, AmountsBeyondCentsStillBalanceInTheFileAndItsTotals) {
  QV_NEEDS_TESTDATA();
  add_account("acme", "1000", "Kas", "Balance");
  add_account("acme", "4000", "Kosten", "ProfitLoss");
  add_journal("acme", "MEM", "Memoriaal", "Memorial");
  book(booking("acme", "MEM", "2024-02-01", 2, {{"4000", "0.005", "Debit"}, {"4000", "0.005", "Debit"},
                                                {"1000", "0.01", "Credit"}}, "Afronding"));
  book(booking("acme", "MEM", "2024-02-02", 2, {{"1000", "10.006", "Debit"}, {"4000", "3.333", "Credit"},
                                                {"8000", "6.673", "Credit"}}, "Drie decimalen"));
  book(booking("acme", "VERK", "2024-02-03", 2, {{"1300", "12.5", "Debit"}, {"8000", "12.5", "Credit"}}, "Factuur"));

  auto reply = admin.get("/api/v1/xaf/export?company_id=acme&year=2024");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(schema_errors(reply.body), "");
  core::Decimal debit;
  core::Decimal credit;
  std::vector<std::vector<std::string>> written;
  for (const auto& transaction : transactions_in_file(reply.body)) {
    core::Decimal balance;
    auto& amounts = written.emplace_back();
    for (const auto& line : transaction) {
      amounts.push_back(line.amount.to_string() + (line.credit ? " C" : " D"));
      balance = *balance.add(line.credit ? line.amount.negated() : line.amount);
      (line.credit ? credit : debit) = *(line.credit ? credit : debit).add(line.amount);
    }
    EXPECT_TRUE(balance.is_zero()) << reply.body;
  }
  // Journal MEM newest booking first, then VERK: the largest line gives a cent back, the first of
  // two equal lines takes one, and two decimals or fewer keep their digits.
  EXPECT_EQ(written, (std::vector<std::vector<std::string>>{{"10.00 D", "3.33 C", "6.67 C"},
                                                             {"0.01 D", "0.00 D", "0.01 C"},
                                                             {"12.5 D", "12.5 C"}}));
  EXPECT_EQ(element_texts(reply.body, "totalDebit"), std::vector<std::string>{debit.to_string()});
  EXPECT_EQ(element_texts(reply.body, "totalCredit"), std::vector<std::string>{credit.to_string()});
  EXPECT_EQ(debit.to_string(), "22.51");

  // Every booking of the file passes the journal's balance check again, and the copy holds what
  // the file says.
  auto imported = upload("/api/v1/xaf/import?company_id=copy", {reply.body});
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.json()["transactions"], Json(3));
  join("copy");
  EXPECT_EQ(trial_balance("copy", 2024), balances_in_file(reply.body));
}

// The download's producer reads the control figures and the lines in one read transaction, so a
// booking made while it writes is in neither; it gives its connection back with its last piece,
// not only when the reply that owns it is dropped.
TEST_F(XafExport, TheStreamReadsOneMomentAndGivesItsConnectionBackWithItsLastPiece) {
  QV_NEEDS_TESTDATA();
  book(booking("acme", "VERK", "2024-02-10", 2, {{"1300", "121.005", "Debit"}, {"8000", "121.005", "Credit"}}));
  // Enough relations that the first piece ends before the lines are read.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) INSERT INTO relations "
       "(company_id, id, name) SELECT 'acme', printf('R%05d', i), 'Relatie ' || i FROM n");
  storage::PoolOptions options;
  options.max_connections = 1;
  options.acquire_timeout = std::chrono::milliseconds(200);
  auto pool = storage::Pool::connect(server.pool().url(), options);
  ASSERT_TRUE(pool.has_value());
  auto producer = xaf::open_xaf_export_stream(*pool, "acme", 2024);
  ASSERT_TRUE(producer.has_value());
  std::string file;
  for (bool more = true; more;) {
    std::string piece;
    auto next = (*producer)(piece);
    ASSERT_TRUE(next.has_value());
    more = *next;
    if (file.empty()) {
      ASSERT_EQ(piece.find("<trLine>"), std::string::npos);
      book(booking("acme", "VERK", "2024-02-11", 2, {{"1300", "7.50", "Debit"}, {"8000", "7.50", "Credit"}}));
    }
    file += piece;
  }
  EXPECT_EQ(schema_errors(file), "");
  EXPECT_EQ(element_texts(file, "linesCount"), std::vector<std::string>{"2"});
  EXPECT_EQ(element_texts(file, "totalDebit"), std::vector<std::string>{"121.00"});
  EXPECT_EQ(element_texts(file, "amnt"), (std::vector<std::string>{"121.00", "121.00"}));
  EXPECT_TRUE((*pool)->acquire().has_value());
}

TEST_F(XafExport, TheTwentyFirstExportInFiveMinutesIsRefused) {
  for (int i = 0; i < 20; ++i) {
    auto reply = admin.get("/api/v1/xaf/export?company_id=acme&year=2024");
    ASSERT_EQ(reply.status, 200) << i << reply.body;
  }
  auto limited = admin.get("/api/v1/xaf/export?company_id=acme&year=2024");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.json()["error"], Json("error.xaf.rate_limited"));
  // Another client has its own allowance.
  EXPECT_EQ(bookkeeper.get("/api/v1/xaf/export?company_id=acme&year=2024").status, 200);
}

}  // namespace
}  // namespace xaf_test

// The XAF 3.2 writer's exact bytes, and GET /api/v1/xaf/export over the real server on books made
// through the journal routes, validated by xmllint against the official schema.
#include "xaf/fixture.hpp"
#include "xaf/writer.hpp"

namespace xaf_test {
namespace {

using core::Date;
using core::Decimal;

Decimal dec(const char* text) { return *Decimal::parse_plain(text); }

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

  // Amounts beyond two decimals are rounded half to even and the totals follow what is written.
  data.journals[0].transactions[0].lines[0].amnt = dec("100.005");
  out.clear();
  ASSERT_TRUE(xaf::write_xaf_audit_file(out, data).has_value());
  EXPECT_NE(out.find("<amnt>100.00</amnt>"), std::string::npos);
  EXPECT_NE(out.find("<totalDebit>121.00</totalDebit>"), std::string::npos);
  EXPECT_EQ(schema_errors(out), "");

  // An identifier the schema cannot hold is refused before a byte is written.
  data.ledger_accounts[0].acc_id = std::string(36, '1');
  out.clear();
  auto refused = xaf::write_xaf_audit_file(out, data);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), core::ErrorKind::Export);
  EXPECT_NE(refused.error().text().find("accID"), std::string::npos);
  EXPECT_TRUE(out.empty());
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

TEST_F(XafExport, RefusalsComeBeforeTheFirstByteAndACompanyWithoutAccountsGetsItsFile) {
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

  exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES ('acme', '" +
       std::string(36, '9') + "', 'Te lang', 'Balance')");
  auto long_id = admin.get("/api/v1/xaf/export?company_id=acme&year=2024");
  EXPECT_EQ(long_id.status, 400);
  EXPECT_NE(long_id.json()["error"].as_string()->find(std::string(36, '9')), std::string::npos);

  // A bookkeeper of acme may not export another company's books.
  server.add_company("other");
  EXPECT_EQ(bookkeeper.get("/api/v1/xaf/export?company_id=other&year=2024").status, 403);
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

// The quarterly ICP listing over bookings made through the journal route, as JSON and as the CSV
// download, with VAT numbers checked by python-stdnum and the CSV read back by Python's csv.
#include "vat/fixture.hpp"

namespace vat_test {
namespace {

// Gives each relation one trait that the listing has to deal with, so a test picks a case by
// choosing the customer of a sale.
class IcpListing : public VatApi {
 protected:
  void SetUp() override {
    add_chart();
    // The blanks and the empty entry after the comma check that the list is trimmed and split
    // properly. No goods setting is stored, yet sales on 80003 count as goods in the first test,
    // so that account comes from a default.
    exec("INSERT INTO settings (company_id, key, value, description) VALUES "
         "('acme', 'icp_services_accounts', ' 80004 , ', '')");
    add_relation("DE1", "Müller GmbH", "DE", "DE 136695976");
    add_relation("GR1", "Hellas AE", "GR", "EL094259216");
    // Greece appears under both country codes, GR and EL, with the same VAT number. The name holds
    // a semicolon and quotes to test the CSV.
    add_relation("GR2", "Athina; \"Nea\" OE", "EL", "EL094259216");
    add_relation("BE1", "=Brussel bv", "BE", "be 0403.019.261");
    add_relation("FR1", "Paris sarl", "fr", "DE136695976");
    add_relation("US1", "Boston Inc", "US", "US123");
    add_relation("NL1", "Utrecht bv", "NL", "NL001234567B01");
    // AT1 has a country but no number, and XX1 a number but no country, so each leads to a
    // different warning.
    add_relation("AT1", "Wien gmbh", "AT", std::nullopt);
    add_relation("XX1", "Nergens", "", "XX1");
  }

  // Books the debtor on 13000 against the revenue account. A credit note keeps the amount positive
  // and swaps the sides: 200.00 becomes a credit on 13000 and a debit on the revenue account.
  void sale(const std::string& date, const std::string& account, const std::string& amount,
            const std::string& relation, bool credit_note = false) {
    const std::string revenue_side = credit_note ? "Debit" : "Credit";
    const std::string debtor_side = credit_note ? "Credit" : "Debit";
    book(date, "VERKOOP", {{"13000", amount, debtor_side, relation}, {account, amount, revenue_side, relation}});
  }
};

// Books one sale or more for each relation, then checks the JSON, the CSV and the neighbouring
// quarter against the same bookings. DE123456789 is in the first check to show that the reference
// can also answer False.
TEST_F(IcpListing, ListsEuCustomersOfTheCalendarQuarterWithWarnings) {
  // The stored VAT numbers the listing should pass are valid ones (python-stdnum says so).
  EXPECT_EQ(run_python("from stdnum.eu import vat\nimport sys\n"
                       "print(' '.join(str(vat.is_valid(n)) for n in sys.stdin.read().split()))\n",
                       "DE136695976 EL094259216 BE0403019261 DE123456789"),
            "True True True False\n");

  sale("2025-01-15", "80003", "1000.00", "DE1");
  sale("2025-02-10", "80003", "200.00", "DE1", true);  // a credit note
  sale("2025-02-11", "80003", "300.00", "GR1");
  sale("2025-02-12", "80004", "50.00", "GR2");
  // Half a cent of goods and half a cent of services each round to 0.00, but their sum of 0.010
  // gives a row total of 0.01. The total is thus taken before rounding.
  sale("2025-03-01", "80003", "0.005", "BE1");
  sale("2025-03-01", "80004", "0.005", "BE1");
  sale("2025-03-02", "80003", "10.00", "FR1");  // a French customer with a German number
  // US1 lies outside the EU and NL1 is domestic, so both are left out without a warning. AT1 and
  // XX1 are left out as well, but with one.
  sale("2025-03-03", "80003", "99.00", "US1");
  sale("2025-03-03", "80003", "98.00", "NL1");
  sale("2025-03-04", "80003", "97.00", "AT1");
  sale("2025-03-05", "80003", "96.00", "XX1");
  // Neither line names a relation, so the 5.00 can only be reported by account, as the last
  // warning does.
  book("2025-03-06", "VERKOOP", {{"13000", "5.00", "Debit"}, {"80003", "5.00", "Credit"}});
  sale("2025-04-01", "80003", "500.00", "DE1");  // the next quarter

  auto reply = client.get("/api/v1/vat/icp?company_id=acme&year=2025&quarter=1");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json listing = reply.json();
  EXPECT_EQ(listing["period_from"], Json("2025-01-01"));
  EXPECT_EQ(listing["period_to"], Json("2025-03-31"));
  ASSERT_EQ(listing["items"].size(), 5u) << reply.body;
  // By country, then name: BE, DE, FR, GR (Athina before Hellas).
  EXPECT_EQ(listing["items"][0].dump(),
            R"({"relation_id":"BE1","relation_name":"=Brussel bv","country_code":"BE","vat_number":"BE0403.019.261",)"
            R"("amount_goods":"0.00","amount_services":"0.00","total":"0.01"})");
  // The credit note is subtracted: 1000.00 less 200.00 leaves 800.00. The blank in the stored
  // number is gone, while the Belgian number above keeps its dots and only gets its prefix in
  // capitals.
  EXPECT_EQ(listing["items"][1].dump(),
            R"({"relation_id":"DE1","relation_name":"Müller GmbH","country_code":"DE","vat_number":"DE136695976",)"
            R"("amount_goods":"800.00","amount_services":"0.00","total":"800.00"})");
  // A number with the wrong prefix only gives a warning; the sale stays in the listing and in the
  // totals.
  EXPECT_EQ(listing["items"][2]["country_code"], Json("FR"));
  EXPECT_EQ(listing["items"][3]["relation_id"], Json("GR2"));  // stored as EL: still Greece
  EXPECT_EQ(listing["items"][3]["country_code"], Json("GR"));
  EXPECT_EQ(listing["items"][3]["amount_services"], Json("50.00"));
  EXPECT_EQ(listing["items"][4]["relation_id"], Json("GR1"));
  EXPECT_EQ(listing["total_goods"], Json("1110.00"));
  EXPECT_EQ(listing["total_services"], Json("50.00"));
  // This is 1110.00 plus 50.00, the two column totals. The row totals add up to 1160.01, because
  // the Belgian cent appears in its row only.
  EXPECT_EQ(listing["grand_total"], Json("1160.00"));
  EXPECT_EQ(listing["warnings"].dump(),
            R"([{"relation_id":"FR1","issue":"vat_prefix_mismatch","expected":"FR","got":"DE136695976"},)"
            R"({"relation_id":"AT1","issue":"missing_vat_number"},)"
            R"({"relation_id":"XX1","issue":"missing_country"},)"
            R"({"account_id":"80003","issue":"no_relation"}])");

  // The CSV: RFC 4180 quoting, a formula-like name neutralised, read back by Python's csv.
  auto csv = client.get("/api/v1/vat/icp/csv?company_id=acme&year=2025&quarter=1");
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_EQ(csv.header("content-type").value_or(""), "text/csv; charset=utf-8");
  EXPECT_NE(csv.header("content-disposition").value_or("").find("icp-2025-Q1.csv"), std::string::npos);
  // Amounts have a decimal comma. The semicolon in the Greek name becomes a comma, its quotes are
  // doubled, and the name starting with "=" gets an apostrophe in front.
  EXPECT_EQ(csv.body,
            "Land;BTW-nummer;Relatie;Leveringen (EUR);Diensten (EUR);Totaal (EUR)\n"
            "BE;BE0403.019.261;\"'=Brussel bv\";0,00;0,00;0,01\n"
            "DE;DE136695976;\"Müller GmbH\";800,00;0,00;800,00\n"
            "FR;DE136695976;\"Paris sarl\";10,00;0,00;10,00\n"
            "GR;EL094259216;\"Athina, \"\"Nea\"\" OE\";0,00;50,00;50,00\n"
            "GR;EL094259216;\"Hellas AE\";300,00;0,00;300,00\n"
            "TOTAAL;;;1110,00;50,00;1160,00\n");
  // Seven rows are the header, five customers and the total. Row 4 is the Greek name with quotes,
  // row 1 the name with the apostrophe.
  EXPECT_EQ(run_python("import csv, sys\n"
                       "rows = list(csv.reader(sys.stdin, delimiter=';'))\n"
                       "print(len(rows), rows[4][2], rows[1][2], rows[-1][5])\n",
                       csv.body),
            "7 Athina, \"Nea\" OE '=Brussel bv 1160,00\n");

  // The next quarter holds the April sale only; a quarter of 5 is refused, one above 255 too.
  EXPECT_EQ(get_json("/api/v1/vat/icp?company_id=acme&year=2025&quarter=2")["grand_total"], Json("500.00"));
  auto five = client.get("/api/v1/vat/icp?company_id=acme&year=2025&quarter=5");
  EXPECT_EQ(five.status, 400);
  EXPECT_EQ(five.json()["error_params"]["quarter"], Json("5"));
  EXPECT_EQ(client.get("/api/v1/vat/icp/csv?company_id=acme&year=2025&quarter=300").status, 400);
}

TEST_F(IcpListing, NoAccountsConfiguredAnswersAnEmptyListing) {
  exec("INSERT INTO settings (company_id, key, value, description) VALUES ('acme', 'icp_goods_accounts', ' , ,', '')");
  // SetUp already stored this setting, so it is changed here, while the goods setting above is
  // new.
  exec("UPDATE settings SET value = '' WHERE company_id = 'acme' AND key = 'icp_services_accounts'");
  sale("2025-01-15", "80003", "1000.00", "DE1");
  EXPECT_EQ(client.get("/api/v1/vat/icp?company_id=acme&year=2025&quarter=4").body,
            R"({"year":2025,"quarter":4,"period_from":"2025-10-01","period_to":"2025-12-31","items":[],)"
            R"("warnings":[],"total_goods":"0.00","total_services":"0.00","grand_total":"0.00"})");
  // Quarter 1 holds the sale of 1000.00, so the zeros here come from the empty account lists. A
  // setting that is present but names no account does not fall back to the default.
  EXPECT_EQ(client.get("/api/v1/vat/icp/csv?company_id=acme&year=2025&quarter=1").body,
            "Land;BTW-nummer;Relatie;Leveringen (EUR);Diensten (EUR);Totaal (EUR)\nTOTAAL;;;0,00;0,00;0,00\n");
}

}  // namespace
}  // namespace vat_test

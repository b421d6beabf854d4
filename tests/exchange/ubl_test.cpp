// The UBL sales invoice over the real server, checked by the official UBL 2.1 schema (xmllint)
// and the EN 16931 and Dutch CIUS rule sets (Saxon-HE); the Peppol upload on the real example
// invoices and credit notes of the shared test data.
#include <regex>

#include "exchange/fixture.hpp"
#include "core/text.hpp"
#include "exchange/ubl.hpp"

namespace exchange_test {
namespace {

namespace fs = std::filesystem;

// What the official UBL 2.1 schema of the document's root (Invoice or CreditNote) finds wrong in
// the document written at `file`; empty when it is valid.
std::string xsd_errors(const fs::path& file, const std::string& xml) {
  // The search for the root starts at the end of the XML declaration when there is one, else at
  // the beginning, and takes the next "<". Nothing but white space may stand between the
  // declaration and the root. The comparison covers the 11 characters of "<CreditNote", so any
  // other root, a prefixed one included, is checked as an Invoice.
  const auto root = xml.find('<', xml.find("?>") == std::string::npos ? 0 : xml.find("?>"));
  const std::string schema =
      xml.compare(root, 11, "<CreditNote") == 0 ? "UBL-CreditNote-2.1.xsd" : "UBL-Invoice-2.1.xsd";
  // The document stays on disk afterwards: validation_failures counts on finding it there when the
  // rule sets run, and the callers remove the directory.
  write_file(file, xml);
  int status = 0;
  const std::string log = run("xmllint --noout --schema '" +
                                  (testdata_root() / "ubl/oasis-ubl-2.1/xsd/maindoc" / schema).string() + "' '" +
                                  file.string() + "' 2>&1",
                              &status);
  // Any non-zero exit status gives a text, so a run of xmllint that fails for another reason, such
  // as an unreadable schema, does not pass for a valid document.
  return status == 0 ? "" : "XSD: " + log;
}

// Fatal findings of the XSD and both rule sets for every invoice, by file name; empty when valid.
std::map<std::string, std::string> validation_failures(const std::map<std::string, std::string>& invoices) {
  // Two directories, because Saxon gets a whole directory of invoices and writes one report per
  // invoice under the same file name into the other.
  const fs::path dir = scratch("-ubl");
  const fs::path out = scratch("-svrl");
  fs::create_directories(dir);
  std::map<std::string, std::string> failures;
  for (const auto& [name, xml] : invoices) {
    // This loop must come before the rule sets, since xsd_errors is also what writes each invoice
    // into the input directory. Findings are appended, so one invoice can collect messages from
    // the schema and from both rule sets.
    if (std::string errors = xsd_errors(dir / name, xml); !errors.empty()) failures[name] += errors;
  }
  for (const char* xslt : {"ubl/en16931/xslt/EN16931-UBL-validation.xslt", "ubl/nlcius/xsl/si-ubl-2.0.xsl"}) {
    // The output directory is emptied for each rule set. Otherwise a report left by the first
    // could be read as the second's when the second wrote none.
    fs::remove_all(out);
    fs::create_directories(out);
    int status = 0;
    const std::string log = run("java -jar /usr/share/java/Saxon-HE.jar -s:'" + dir.string() + "' -o:'" + out.string() +
                                    "' -xsl:'" + (testdata_root() / xslt).string() + "' 2>&1",
                                &status);
    // A failed run cannot be tied to one invoice, so its log gets a key of its own. The loop goes
    // on to the invoices regardless.
    if (status != 0) failures["saxon"] += log;
    for (const auto& [name, xml] : invoices) {
      const std::string svrl = read_file(out / name);
      // An empty report counts as a failure, because having no findings means something only when
      // the rules were really applied.
      if (svrl.empty()) failures[name] += std::string(xslt) + ": no report\n";
      // Only assertions flagged fatal count; warnings are passed over. [\s\S]*? is used because
      // "." does not match a line break in this regex grammar, and being lazy it stops at the
      // first text element after the assertion. Group 1 is the message. The regex is static so
      // that it is compiled once and not for each report.
      static const std::regex fatal(R"(<svrl:failed-assert[^>]*flag="fatal"[^>]*>[\s\S]*?<svrl:text>([^<]*)</svrl:text>)");
      for (std::sregex_iterator it(svrl.begin(), svrl.end(), fatal), end; it != end; ++it) {
        failures[name] += (*it)[1].str() + "\n";
      }
    }
  }
  fs::remove_all(dir);
  fs::remove_all(out);
  return failures;
}

// Gives the raw text of the first such element in document order, entities left as written. The
// start tag is matched without its ">", so attributes such as currencyID do not get in the way,
// but a longer name with the same beginning would match too. "<missing>" cannot be mistaken for
// text, in which a "<" is always escaped.
std::string xml_value(const std::string& xml, const std::string& element) {
  const auto start = xml.find("<" + element);
  if (start == std::string::npos) return "<missing>";
  const auto open_end = xml.find('>', start);
  const auto close = xml.find("</" + element + ">", open_end);
  return xml.substr(open_end + 1, close - open_end - 1);
}

// xmllint ends its --xpath result with a newline, which would spoil exact comparisons. Only
// trailing newlines and spaces go; leading ones stay.
std::string trimmed_output(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Sets up acme as a seller with everything a sales invoice needs, and K1 as a customer with
// everything a buyer needs. Tests that expect a refusal take something away again or make a
// booking that is not an invoice.
class Ubl : public ExchangeApi {
 protected:
  void SetUp() override {
    small_chart();
    // A second VAT account with its own 9 percent code makes an invoice with two rates possible.
    // The code's to_pay_account_id is what marks credits on 1510 as VAT.
    add_account("1510", "Te betalen BTW laag", "Balance");
    exec("INSERT INTO vat_codes (company_id, id, description, rate, to_pay_account_id) "
         "VALUES ('acme', 'L', 'Laag', '9', '1510')");
    // The ampersand here and the "<B&V>" in the customer's name must come out escaped, or the
    // invoice would not be well-formed XML.
    exec("UPDATE companies SET name = 'Acme & Zn BV', tax_ident = 'NL001234567B01', street = 'Kade 1', "
         "city = 'Delft', postal_code = '2611 AA', country = 'NL' WHERE id = 'acme'");
    exec("INSERT INTO settings (company_id, key, value) VALUES ('acme', 'company_kvk', '12345678'), "
         "('acme', 'company_iban', 'NL91ABNA0417164300')");
    const std::string customer =
        R"({"company_id":"acme","id":"K1","name":"Klant <B&V>","commerce_nr":"87654321","tax_ident":"NL009876543B01",)"
        R"("email":"inkoop@klant.example","tax_registration_country":"NL",)"
        R"("street_address":["Markt 2","Leiden","2311 AB","NL"],"bank_accounts":[]})";
    // The customer is created through the API. A fatal failure in SetUp keeps the test body from
    // running, so no test continues without K1.
    ASSERT_EQ(admin.post("/api/v1/relations?company_id=acme", customer, {{"content-type", "application/json"}}).status,
              200);
  }
  // Returns the body for a refusal as well as for a success, so callers can read either the xml or
  // the error_key. The status check is non-fatal: after a wrong status the test still runs on with
  // whatever body came back.
  Json preview(std::int64_t id, int status = 200) {
    auto reply = admin.get("/api/v1/ubl/preview?company_id=acme&id=" + std::to_string(id));
    EXPECT_EQ(reply.status, status) << reply.body;
    return reply.json();
  }
};

TEST_F(Ubl, SalesInvoicesAreValidForTheReceiversRules) {
  QV_NEEDS_TESTDATA();
  // The plain case: 100.00 net, 21.00 VAT and a reference on the customer's line. The description
  // holds a control character; the hex escape ends at the space after it, while a hex digit there
  // would have become part of it.
  const auto simple = book(booking("VRK", "2024-03-05",
                                   {{"1300", "121.00", "Debit", "K1", "2024/001"},
                                    {"8000", "100.00", "Credit"},
                                    {"1500", "21.00", "Credit"}},
                                   "Advies\x01 maart"));
  // Two revenue lines of 100.00 and one of 9.00 make 209.00, and VAT of 21.00 and 9.00 brings the
  // total to 239.00. The customer's line has no reference, so the invoice number is generated, and
  // INV-2024-000002 is expected for this second booking.
  const auto mixed = book(booking("VRK", "2024-03-06",
                                  {{"1300", "239.00", "Debit", "K1"},
                                   {"8000", "100.00", "Credit"},
                                   {"8000", "100.00", "Credit"},
                                   {"1500", "21.00", "Credit"},
                                   {"1510", "9.00", "Credit"},
                                   {"8000", "9.00", "Credit"}}));
  // The booking balances only at three decimals: 10.004 + 2.004 = 12.008. Written in cents the
  // parts no longer add up to the whole.
  const auto odd = book(booking("VRK", "2024-03-07",
                                {{"1300", "12.008", "Debit", "K1", "R-3"},
                                 {"8000", "10.004", "Credit"},
                                 {"1500", "2.004", "Credit"}}));

  const Json first = preview(simple);
  const std::string xml = *first["xml"].as_string();
  // The slash of the reference 2024/001 becomes an underscore in the file name, while
  // BuyerReference below keeps it as booked.
  EXPECT_EQ(first["filename"], "invoice-2024_001.xml");
  auto download = admin.get("/api/v1/ubl?company_id=acme&id=" + std::to_string(simple));
  ASSERT_EQ(download.status, 200);
  // Preview and download must give the same bytes, and size_bytes must be the length of that body.
  EXPECT_EQ(download.body, xml);
  EXPECT_EQ(first["size_bytes"], static_cast<std::int64_t>(download.body.size()));
  EXPECT_EQ(download.header("content-type"), "application/xml; charset=utf-8");
  EXPECT_NE(xml.find("<cbc:TaxAmount currencyID=\"EUR\">21.00</cbc:TaxAmount>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<cbc:ID>S</cbc:ID>"), std::string::npos);
  EXPECT_EQ(xml_value(xml, "cbc:PayableAmount"), "121.00");
  EXPECT_EQ(xml_value(xml, "cbc:BuyerReference"), "2024/001");
  EXPECT_NE(xml.find("<cbc:EndpointID schemeID=\"0106\">12345678</cbc:EndpointID>"), std::string::npos);
  EXPECT_NE(xml.find("<cbc:Name>Klant &lt;B&amp;V&gt;</cbc:Name>"), std::string::npos);
  EXPECT_NE(xml.find("<cbc:Note>Advies maart</cbc:Note>"), std::string::npos);  // U+0001 cannot stand in XML

  const std::string mixed_xml = *preview(mixed)["xml"].as_string();
  EXPECT_EQ(xml_value(mixed_xml, "cbc:ID"), "INV-2024-000002");
  EXPECT_NE(mixed_xml.find("<cbc:TaxableAmount currencyID=\"EUR\">100.00</cbc:TaxableAmount>"), std::string::npos)
      << mixed_xml;
  // 21 % on 100, 9 % on 100, and the 9.00 that carries no VAT zero-rated: one breakdown per rate.
  EXPECT_NE(mixed_xml.find("<cbc:TaxableAmount currencyID=\"EUR\">9.00</cbc:TaxableAmount>"), std::string::npos);
  EXPECT_NE(mixed_xml.find("<cbc:ID>Z</cbc:ID>"), std::string::npos);
  EXPECT_NE(mixed_xml.find("<cbc:Percent>9.00</cbc:Percent>"), std::string::npos);
  EXPECT_EQ(xml_value(mixed_xml, "cbc:PayableAmount"), "239.00");

  // The customer owes 12.008, which is 12.01 in cents; net and VAT written in cents make 12.00,
  // and the cent between is the payable rounding amount.
  const std::string odd_xml = *preview(odd)["xml"].as_string();
  EXPECT_EQ(xml_value(odd_xml, "cbc:TaxInclusiveAmount"), "12.00");
  EXPECT_EQ(xml_value(odd_xml, "cbc:PayableRoundingAmount"), "0.01");
  EXPECT_EQ(xml_value(odd_xml, "cbc:PayableAmount"), "12.01");
  EXPECT_EQ(xml_value(xml, "cbc:PayableRoundingAmount"), "<missing>");

  // All three invoices go through one call, so Saxon starts once per rule set and not once per
  // invoice. Each entry of the result becomes its own failure, which makes every rejected invoice
  // show up in one run.
  const auto failures = validation_failures({{"simple.xml", xml}, {"mixed.xml", mixed_xml}, {"odd.xml", odd_xml}});
  for (const auto& [name, text] : failures) ADD_FAILURE() << name << ":\n" << text;
}

TEST_F(Ubl, BookingsThatAreNoInvoiceAreRefused) {
  // A balanced booking with a relation on it, but in the purchase journal, so the journal alone is
  // the ground for refusal.
  const auto purchase = book(booking("INK", "2024-03-05", {{"4000", "50.00", "Debit"}, {"1600", "50.00", "Credit", "K1"}}));
  const auto sale = book(booking("VRK", "2024-03-05",
                                 {{"1300", "121.00", "Debit", "K1"}, {"8000", "100.00", "Credit"}, {"1500", "21.00", "Credit"}}));
  auto reversed = admin.post_json("/api/v1/transactions/reverse?company_id=acme",
                                  Json::object({{"company_id", "acme"}, {"id", sale}, {"reason", "fout"}}));
  ASSERT_EQ(reversed.status, 200) << reversed.body;
  // count() returns the one integer a query yields and serves here to fetch an id. That works
  // because only one booking in the company has reverses_id set at this point.
  const auto reversal = count("SELECT id FROM transactions WHERE company_id = 'acme' AND reverses_id IS NOT NULL");
  // The next two bookings each lack one thing: the first has VAT but no revenue line, the second
  // has revenue but no relation on the customer's line.
  const auto vat_only = book(booking("VRK", "2024-03-05", {{"1300", "21.00", "Debit", "K1"}, {"1500", "21.00", "Credit"}}));
  const auto anonymous = book(booking("VRK", "2024-03-05", {{"1300", "100.00", "Debit"}, {"8000", "100.00", "Credit"}}));
  // Lines the invoice cannot show with the booking's own amounts: a credit on a balance account
  // no VAT code pays to, a discount debited to a profit-and-loss account, a debit on a VAT account.
  const auto credit_elsewhere = book(booking(
      "VRK", "2024-03-05",
      {{"1300", "121.00", "Debit", "K1"}, {"8000", "100.00", "Credit"}, {"1600", "21.00", "Credit"}}));
  const auto discount = book(booking(
      "VRK", "2024-03-05",
      {{"1300", "111.00", "Debit", "K1"}, {"4000", "10.00", "Debit"}, {"8000", "100.00", "Credit"},
       {"1500", "21.00", "Credit"}}));
  const auto vat_debit = book(booking(
      "VRK", "2024-03-05",
      {{"1300", "100.00", "Debit", "K1"}, {"1500", "21.00", "Debit"}, {"8000", "121.00", "Credit"}}));
  // account is the ledger account the refusal must name; it stays empty for refusals that do not
  // concern a single line, and is then not checked.
  struct Case {
    std::int64_t id;
    int status;
    std::string key;
    std::string account;
  };
  const Case cases[] = {
      {purchase, 400, "error.ubl.not_sales_journal", ""},
      {reversal, 400, "error.ubl.reversal_not_supported", ""},
      {vat_only, 400, "error.ubl.no_revenue", ""},
      {anonymous, 400, "error.ubl.incomplete", ""},
      {credit_elsewhere, 400, "error.ubl.line_not_invoiceable", "1600"},
      {discount, 400, "error.ubl.line_not_invoiceable", "4000"},
      {vat_debit, 400, "error.ubl.line_not_invoiceable", "1500"},
      {9999, 404, "error.not_found", ""},
  };
  for (const auto& c : cases) {
    const Json reply = preview(c.id, c.status);
    EXPECT_EQ(reply["error_key"], c.key) << c.id << reply.dump();
    if (!c.account.empty()) {
      EXPECT_EQ(reply["error_params"]["account"], c.account) << reply.dump();
    }
  }
  EXPECT_EQ(preview(anonymous, 400)["error_params"]["missing"], "customer");
  // The setting is removed only after the table has run, because the cases above count on a
  // complete seller. The sale used next has been reversed, yet it is not refused for that: it gets
  // as far as the check for missing details.
  exec("DELETE FROM settings WHERE company_id = 'acme' AND key = 'company_kvk'");
  EXPECT_EQ(preview(sale, 400)["error_params"]["missing"], "company_kvk");
}

// The demonstration company's first sale (Debit 13010 121.00, Credit 15020 21.00, Credit 80002
// 100.00): its 21.00 is VAT only when a VAT code pays to 15020; until then the invoice cannot show
// it and is refused, never written asking 100.00.
TEST_F(Ubl, TheDemoSaleAsksWhatTheCustomerOwes) {
  QV_NEEDS_TESTDATA();
  auto seeded = admin.post_json("/api/v1/demo/seed", Json::object());
  ASSERT_EQ(seeded.status, 200) << seeded.body;
  // The seeded booking is found by its description, since its id is not fixed by this test. The id
  // is kept as text because it only goes into the URL.
  const std::string id = text(
      "SELECT id FROM transactions WHERE company_id = 'default' AND description = 'CUST-001 factuur 2025-001'");
  const std::string target = "/api/v1/ubl/preview?company_id=default&id=" + id;
  // The preview is asked twice on the same booking. This first time no VAT code pays to 15020, so
  // the 21.00 has no place on the invoice and the refusal names that account.
  const Json refused = admin.get(target).json();
  EXPECT_EQ(refused["error_key"], "error.ubl.line_not_invoiceable") << refused.dump();
  EXPECT_EQ(refused["error_params"]["account"], "15020");

  // This row is what turns the credit on 15020 into VAT. The statements after it fill in the
  // addresses and numbers of seller and buyer that a complete invoice needs.
  exec("INSERT INTO vat_codes (company_id, id, description, rate, to_pay_account_id) "
       "VALUES ('default', 'H21', 'Hoog', '21', '15020')");
  exec("UPDATE companies SET name = 'Demo BV', tax_ident = 'NL009876543B01', street = 'Kade 1', city = 'Delft', "
       "postal_code = '2611 AA', country = 'NL' WHERE id = 'default'");
  exec("INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('default', 'company_kvk', '12345678'), "
       "('default', 'company_iban', 'NL91ABNA0417164300')");
  exec("UPDATE relations SET commerce_nr = '87654321', street_address_street = 'Markt 2', "
       "street_address_city = 'Leiden', street_address_postal_code = '2311 AB', street_address_country = 'NL' "
       "WHERE company_id = 'default' AND id = 'CUST-001'");
  auto reply = admin.get(target);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string xml = *reply.json()["xml"].as_string();
  EXPECT_EQ(xml_value(xml, "cbc:PayableAmount"), "121.00") << xml;
  EXPECT_EQ(xml_value(xml, "cbc:TaxAmount"), "21.00");
  EXPECT_EQ(xml_value(xml, "cbc:TaxExclusiveAmount"), "100.00");
  EXPECT_EQ(xml_value(xml, "cbc:ID"), "INV-001");
  for (const auto& [name, text] : validation_failures({{"demo.xml", xml}})) ADD_FAILURE() << name << ":\n" << text;
}

class Peppol : public ExchangeApi {};

TEST_F(Peppol, RealExamplesReadAsTheFilesSay) {
  QV_NEEDS_TESTDATA();
  const fs::path root = testdata_root() / "ubl";
  std::vector<fs::path> files;
  for (const char* folder : {"peppol-bis-3/examples", "en16931/examples", "oasis-ubl-2.1/xml"}) {
    for (const auto& entry : fs::directory_iterator(root / folder)) files.push_back(entry.path());
  }
  // At least 20 files are needed for the loop to use up the whole upload allowance; with fewer,
  // the upload after the loop would not be refused. directory_iterator gives no fixed order, so
  // which 20 are uploaded may differ between machines.
  ASSERT_GE(files.size(), 20u);
  // Stored under 'default' while the uploads are for acme: the draft must fall back on the
  // installation's value.
  exec("INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('default', 'default_debit_account', '47990')");
  // Has xmllint read the number, the payable amount, the line count and the root's name
  // independently of the code under test. local-name() makes the expression work whatever prefixes
  // a document uses. The values are joined by "|", so a number with that character in it would
  // fail the check for four parts.
  const std::string xpath_of =
      "concat(string(/*/*[local-name()='ID']), '|', string(/*/*[local-name()='LegalMonetaryTotal']/"
      "*[local-name()='PayableAmount']), '|', count(/*/*[local-name()='InvoiceLine' or local-name()='CreditNoteLine']), "
      "'|', local-name(/*))";
  int uploads = 0;
  for (const auto& file : files) {
    if (++uploads > 20) break;  // the rate limit's allowance; the refusal is tested below
    const std::string expected = trimmed_output(run("xmllint --xpath \"" + xpath_of + "\" '" + file.string() + "'"));
    const auto parts = core::split(expected, '|');
    ASSERT_EQ(parts.size(), 4u) << file;
    auto reply = upload("/api/v1/peppol/upload?company_id=acme", {Part{"file", file.filename().string(), read_file(file)}});
    ASSERT_EQ(reply.status, 200) << file << reply.body;
    const Json json = reply.json();
    const Json& extracted = json["extracted"];
    EXPECT_EQ(extracted["invoice_id"], std::string(parts[0])) << file;
    EXPECT_EQ(extracted["payable_amount"], std::string(parts[1])) << file;
    EXPECT_EQ(extracted["lines"].size(), std::stoul(std::string(parts[2]))) << file;
    const bool credit = parts[3] == "CreditNote";
    EXPECT_EQ(json["document_type"], credit ? "credit_note" : "invoice") << file;
    const Json& lines = json["draft"]["lines"];
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i]["line_nr"], static_cast<std::int64_t>(i + 1));
    // The last draft line is the supplier's and carries the whole payable amount. An invoice
    // credits the supplier and debits the costs; a credit note does the reverse, so both sides
    // flip with the document type.
    const Json& last = lines[lines.size() - 1];
    EXPECT_EQ(last["amount"], std::string(parts[1]));
    EXPECT_EQ(last["debit_credit"], credit ? "Debit" : "Credit") << file;
    if (lines.size() > 1) {
      EXPECT_EQ(lines[0]["debit_credit"], credit ? "Credit" : "Debit") << file;
    }
    if (extracted["lines"].size() > 0) {
      EXPECT_EQ(lines[0]["account_id"], "47990");
    }
  }
  // The loop has made exactly 20 uploads, so this is the 21st. It sends a file that is among the
  // examples, which leaves the rate limit as the ground for refusal.
  const auto refused =
      upload("/api/v1/peppol/upload?company_id=acme", {Part{"file", "x.xml", read_file(files.front())}});
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.json()["error"], "error.peppol.rate_limited");
}

TEST_F(Peppol, MatchesTheSupplierAndRefusesWhatItCannotRead) {
  QV_NEEDS_TESTDATA();
  const std::string base = read_file(testdata_root() / "ubl/peppol-bis-3/examples/base-example.xml");
  // The relation shares the supplier's VAT number but not its name, so a match can only come from
  // the number.
  exec("INSERT INTO relations (company_id, id, name, tax_ident) VALUES ('acme', 'S1', 'Iemand anders', 'GB1232434')");
  auto matched = upload("/api/v1/peppol/upload?company_id=acme", {Part{"file", "f.xml", base}});
  ASSERT_EQ(matched.status, 200) << matched.body;
  EXPECT_EQ(matched.json()["matched_relation"]["id"], "S1");
  EXPECT_TRUE(matched.json()["new_relation_suggestion"].is_null());
  EXPECT_EQ(matched.json()["draft"]["description"], "Factuur: SupplierTradingName Ltd. \u2014 Snippet1");

  std::string comma = base;
  // The search text includes the closing tag, so the comma lands in PayableAmount and not in
  // another element with the same amount. Seven characters are replaced by seven.
  comma.replace(comma.find("1656.25</cbc:PayableAmount>"), 7, "1656,25");
  // Entities built on entities: a is 10 characters, b is eight times a or 80, c is eight times b
  // or 640. The text would stay small, so the refusal does not depend on how far it grows.
  const std::string bomb =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE Invoice [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]>\n<Invoice><ID>&c;</ID></Invoice>";
  // Refers to an entity that is declared nowhere, which is an error in a document without a DTD.
  const std::string hidden_bomb = "<Invoice><ID>&c;</ID></Invoice>";
  struct Case {
    std::string name;
    std::vector<Part> parts;
    std::string key;
    std::string error;  // the whole text when given, else only its start "XML-parsefout: " is fixed
  };
  // An empty file is not reported as a parse error but as lacking its ID, the same as a document
  // that has none. The note in the "no id" case contains a "|", the sign that parts key and text
  // in the error, and must not show up there. In the last case the file is good but sent under
  // another part name.
  const Case cases[] = {
      {"decimal comma", {{"file", "f.xml", comma}}, "error.peppol.parse", "error.peppol.parse|Ongeldig getal: 1656,25"},
      {"entity bomb", {{"file", "f.xml", bomb}}, "error.peppol.parse", ""},
      {"undeclared entity", {{"file", "f.xml", hidden_bomb}}, "error.peppol.parse", ""},
      {"empty file", {{"file", "f.xml", ""}}, "error.peppol.parse", "error.peppol.parse|Ontbrekend veld: ID"},
      {"no id", {{"file", "f.xml", "<Invoice><cbc:Note xmlns:cbc='x'>a|b&amp;c</cbc:Note></Invoice>"}},
       "error.peppol.parse", "error.peppol.parse|Ontbrekend veld: ID"},
      {"wrong part", {{"document", "f.xml", base}}, "error.peppol.no_file", "error.peppol.no_file"},
  };
  for (const auto& c : cases) {
    auto reply = upload("/api/v1/peppol/upload?company_id=acme", c.parts);
    EXPECT_EQ(reply.status, 400) << c.name << reply.body;
    EXPECT_EQ(reply.json()["error_key"], c.key) << c.name << reply.body;
    const std::string error = *reply.json()["error"].as_string();
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error) << c.name;
    } else {
      EXPECT_TRUE(error.starts_with("error.peppol.parse|XML-parsefout: ")) << c.name << ": " << error;
    }
  }
  // A portal client does not read the company's incoming mail.
  auto refused = upload("/api/v1/peppol/upload?company_id=acme", {Part{"file", "f.xml", base}}, &client);
  EXPECT_EQ(refused.json()["error_key"], "error.permission_denied") << refused.body;
}

// Invoices built to take the server down: every real example with one element nested 100 000
// deep, once under the document element and once inside the supplier, and the other hostile
// shapes. Each is refused with the route's own error and the server goes on answering.
TEST_F(Peppol, HostileInvoicesAreRefusedAndTheServerStays) {
  QV_NEEDS_TESTDATA();
  const fs::path root = testdata_root() / "ubl";
  std::vector<std::string> examples;
  for (const char* folder : {"peppol-bis-3/examples", "en16931/examples", "oasis-ubl-2.1/xml"}) {
    for (const auto& entry : fs::directory_iterator(root / folder)) examples.push_back(read_file(entry.path()));
  }
  ASSERT_GE(examples.size(), 20u);
  // 100,000 start tags of 3 bytes and as many end tags of 4 make 700,000 bytes, nested as deep as
  // there are elements.
  std::string deep;
  for (int i = 0; i < 100'000; ++i) deep += "<a>";
  for (int i = 0; i < 100'000; ++i) deep += "</a>";
  // After the start tag that ends at the first ">" following `marker`.
  auto inserted_after = [&](std::string text, std::string_view marker, const std::string& insert) {
    // Takes its text by value, so the example itself stays unchanged for the next case. A marker
    // that is not found gives npos here too and fails the expectation.
    const auto at = text.find('>', text.find(marker));
    EXPECT_NE(at, std::string::npos) << marker;
    return text.insert(at + 1, insert);
  };
  auto document_start = [](const std::string& text) {
    // Walks past the declaration, processing instructions and comments to the root's start tag and
    // returns its first 8 characters, for instance "<Invoice". That is enough for inserted_after
    // to find the tag again, whatever its prefix or attributes.
    std::size_t at = text.find('<');
    while (at != std::string::npos && (text.compare(at, 2, "<?") == 0 || text.compare(at, 4, "<!--") == 0)) {
      at = text.find('<', at + 1);
    }
    return text.substr(at, 8);
  };

  struct Case {
    std::string name;
    std::string file;
    std::string reason;  // the start of error_params.reason
  };
  std::vector<Case> cases;
  // A hundred thousand nested elements are refused for their number before their depth counts.
  for (std::size_t i = 0; i < examples.size(); ++i) {
    const std::string& example = examples[i];
    cases.push_back({"deep under the root " + std::to_string(i), inserted_after(example, document_start(example), deep),
                     "XML-parsefout: "});
    // The marker leaves out the "<" and the prefix, so it fits documents with any prefix. It ends
    // in ">", so the insertion lands directly behind the supplier's start tag.
    cases.push_back({"deep in the supplier " + std::to_string(i),
                     inserted_after(example, "AccountingSupplierParty>", deep), "XML-parsefout: "});
  }
  // 90,000 elements plus those of the example stay under the limit of 100,000, so here it must be
  // the depth that is refused.
  std::string less_deep;
  for (int i = 0; i < 90'000; ++i) less_deep += "<a>";
  for (int i = 0; i < 90'000; ++i) less_deep += "</a>";
  const std::string nesting = "XML-parsefout: elementen dieper genest dan 64 niveaus";
  cases.push_back({"deep within the element budget", inserted_after(examples.front(), "AccountingSupplierParty>", less_deep),
                   nesting});
  // One level past the limit: the root and the supplier are levels 1 and 2, and 1 + 62 nested
  // elements bring the depth to 65. All 63 are closed again, so the document is well-formed and
  // only its depth is wrong.
  cases.push_back({"65 levels", inserted_after(examples.front(), "AccountingSupplierParty>",
                                               std::string("<a>") + [] {
                                                 std::string s;
                                                 for (int i = 0; i < 62; ++i) s += "<a>";
                                                 for (int i = 0; i < 63; ++i) s += "</a>";
                                                 return s;
                                               }()),
                   nesting});
  // Four bytes per element up to 1,900,000 bytes give about 475,000 siblings. They lie side by
  // side, so their number is refused and not their depth.
  std::string many = "<Invoice>";
  while (many.size() < 1'900'000) many += "<a/>";
  many += "</Invoice>";
  const std::string base = read_file(root / "peppol-bis-3/examples/base-example.xml");
  // Builds UTF-16 little-endian by hand: the byte order mark, then each byte of the example
  // followed by a zero byte.
  std::string utf16 = "\xFF\xFE";
  for (const char c : base) utf16 += std::string{c, '\0'};
  cases.push_back({"many elements", many, "XML-parsefout: meer dan 100000 elementen"});
  // One and a half million nines and an "x" go in front of the real amount. Only the start of the
  // reason is compared, because the message may repeat the value.
  cases.push_back({"huge amount", inserted_after(base, "<cbc:PayableAmount", std::string(1'500'000, '9') + "x"),
                   "Ongeldig getal: "});
  cases.push_back({"truncated", base.substr(0, base.size() / 2), "XML-parsefout: "});
  cases.push_back({"wrong encoding", utf16, "XML-parsefout: "});

  // The route allows each caller 20 uploads in five minutes: the cases are spread over callers.
  std::vector<HttpClient> callers;
  // Makes as many callers as the cases need, rounded up: 52 cases would take three. Each is a
  // separate user with a session of its own, since the allowance is counted per caller. Pointers
  // into the vector are taken only after this loop, so its growth does no harm.
  for (std::size_t i = 0; i * 20 < cases.size(); ++i) {
    const std::string user = server.add_user({"beheerder-" + std::to_string(i), {{"acme", "Admin"}}, {"acme"}});
    callers.push_back(server.client());
    callers.back().set_default_header("x-session-id", server.add_session(user));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    auto reply = upload("/api/v1/peppol/upload?company_id=acme", {Part{"file", "f.xml", c.file}}, &callers[i / 20]);
    // A fatal check, which also catches a 429 when the spreading over callers goes wrong. The
    // messages print only the first few hundred characters, as a body may hold a very long value.
    ASSERT_EQ(reply.status, 400) << c.name << ": " << reply.body.substr(0, 300);
    const Json body = reply.json();
    EXPECT_EQ(body["error_key"], "error.peppol.parse") << c.name;
    const std::string* error = body["error"].as_string();
    ASSERT_NE(error, nullptr) << c.name << ": " << reply.body.substr(0, 300);
    EXPECT_TRUE(error->starts_with("error.peppol.parse|" + c.reason)) << c.name << ": " << error->substr(0, 200);
  }
  // Sent by the default caller, who has uploaded nothing in this test and so still has the whole
  // allowance. A good invoice must go through after all the refused ones.
  auto alive = upload("/api/v1/peppol/upload?company_id=acme", {Part{"file", "f.xml", base}});
  EXPECT_EQ(alive.status, 200) << alive.body;
}

// A small UBL 2.1 document under `root` ("Invoice" or "CreditNote") with the default namespace of
// its kind and the usual prefixes of the components.
std::string ubl_document(const std::string& root, const std::string& body) {
  // The namespace prefix is a macro that expands to a string literal, so it joins the literals
  // beside it without a plus sign. The root's name serves three times: as start tag, as end tag
  // and in the default namespace, which for "Invoice" ends in Invoice-2. body goes in as it is and
  // must already be escaped.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + root + " xmlns=\"" QUORVANE_UBL_NAMESPACE_PREFIX + root +
         "-2\" xmlns:cac=\"" QUORVANE_UBL_NAMESPACE_PREFIX "CommonAggregateComponents-2\" xmlns:cbc=\""
         QUORVANE_UBL_NAMESPACE_PREFIX "CommonBasicComponents-2\">\n" + body + "</" + root + ">\n";
}

// The header of a document is its own: the root's children. Each document is valid by the UBL 2.1
// schema, and each holds what a sender writes beside the header's elements: a credit note's
// reference to the invoice it corrects, with that invoice's date; a discount on the whole invoice
// with its own VAT (SI-UBL 1.x); the VAT in the tax currency beside the VAT in the document's; the
// due date of the payment means (UBL 2.0); no currency code but the amounts' own. The draft
// booking of the reply takes the date and the VAT so read.
TEST_F(Peppol, TheHeaderIsTheDocumentsOwnElements) {
  QV_NEEDS_TESTDATA();
  const std::string parties = R"(  <cac:AccountingSupplierParty><cac:Party><cac:PartyName>
    <cbc:Name>Kantoorhuis Delft B.V.</cbc:Name></cac:PartyName><cac:PartyTaxScheme>
    <cbc:CompanyID>NL001234567B01</cbc:CompanyID><cac:TaxScheme><cbc:ID>VAT</cbc:ID></cac:TaxScheme>
    </cac:PartyTaxScheme></cac:Party></cac:AccountingSupplierParty>
  <cac:AccountingCustomerParty><cac:Party><cac:PartyName><cbc:Name>Acme &amp; Zn BV</cbc:Name></cac:PartyName>
    </cac:Party></cac:AccountingCustomerParty>
)";
  // Writes one VAT total with a single breakdown, both showing the same amount, because each
  // document here has one rate. The document's currency is on every amount.
  auto tax_total = [](const std::string& currency, const std::string& vat, const std::string& net,
                      const std::string& rate) {
    return "  <cac:TaxTotal><cbc:TaxAmount currencyID=\"" + currency + "\">" + vat +
           "</cbc:TaxAmount><cac:TaxSubtotal><cbc:TaxableAmount currencyID=\"" + currency + "\">" + net +
           "</cbc:TaxableAmount><cbc:TaxAmount currencyID=\"" + currency + "\">" + vat +
           "</cbc:TaxAmount><cac:TaxCategory><cbc:ID>S</cbc:ID><cbc:Percent>" + rate +
           "</cbc:Percent><cac:TaxScheme><cbc:ID>VAT</cbc:ID></cac:TaxScheme></cac:TaxCategory></cac:TaxSubtotal>"
           "</cac:TaxTotal>\n";
  };
  // payable fills both the inclusive and the payable amount, so these documents have no prepayment
  // or rounding. The discount element is written only when given, and before PayableAmount as the
  // schema's order demands. In the discount case 234.87 - 6.30 = 228.57, and 48.00 VAT makes
  // 276.57.
  auto totals = [](const std::string& currency, const std::string& lines, const std::string& net,
                   const std::string& payable, const std::string& allowance = "") {
    const std::string c = " currencyID=\"" + currency + "\">";
    return "  <cac:LegalMonetaryTotal><cbc:LineExtensionAmount" + c + lines + "</cbc:LineExtensionAmount>"
           "<cbc:TaxExclusiveAmount" + c + net + "</cbc:TaxExclusiveAmount><cbc:TaxInclusiveAmount" + c + payable +
           "</cbc:TaxInclusiveAmount>" +
           (allowance.empty() ? "" : "<cbc:AllowanceTotalAmount" + c + allowance + "</cbc:AllowanceTotalAmount>") +
           "<cbc:PayableAmount" + c + payable + "</cbc:PayableAmount></cac:LegalMonetaryTotal>\n";
  };
  // The element for the quantity depends on the kind of document: a credit note line has
  // CreditedQuantity, and the schema rejects the other name there.
  auto line = [](const std::string& kind, const std::string& currency, const std::string& net, const std::string& item,
                 const std::string& rate) {
    const std::string quantity = kind == "Invoice" ? "InvoicedQuantity" : "CreditedQuantity";
    return "  <cac:" + kind + "Line><cbc:ID>1</cbc:ID><cbc:" + quantity + " unitCode=\"C62\">1</cbc:" + quantity +
           "><cbc:LineExtensionAmount currencyID=\"" + currency + "\">" + net +
           "</cbc:LineExtensionAmount><cac:Item><cbc:Name>" + item +
           "</cbc:Name><cac:ClassifiedTaxCategory><cbc:ID>S</cbc:ID><cbc:Percent>" + rate +
           "</cbc:Percent><cac:TaxScheme><cbc:ID>VAT</cbc:ID></cac:TaxScheme></cac:ClassifiedTaxCategory></cac:Item>"
           "</cac:" + kind + "Line>\n";
  };
  // The dates and the note are Json because they may be absent, and Json() then stands for the
  // null the reply must hold. currency and vat have a value in every case.
  struct Case {
    std::string name;
    std::string xml;
    Json issue_date, due_date;
    std::string currency, vat;
    Json note;
  };
  // Each case plants a second value the reader must pass over. The credit note's own date is
  // 2013-04-10, not the 2013-03-10 of the invoice it names. The discount's 1.32 is not the VAT of
  // 48.00. The first VAT total, 19.42 in EUR, loses to 21.00 because the document is in USD, and
  // the note of the payment terms is not the document's note. Of two payment means the first gives
  // the due date, 2013-05-10. Without a currency code, GBP comes from the amounts.
  const std::vector<Case> cases = {
      {"credit note naming its invoice",
       ubl_document("CreditNote", R"(  <cbc:UBLVersionID>2.1</cbc:UBLVersionID>
  <cbc:ID>CN-2013-017</cbc:ID>
  <cbc:IssueDate>2013-04-10</cbc:IssueDate>
  <cbc:DocumentCurrencyCode>EUR</cbc:DocumentCurrencyCode>
  <cac:BillingReference><cac:InvoiceDocumentReference><cbc:ID>F-2013-112</cbc:ID>
    <cbc:IssueDate>2013-03-10</cbc:IssueDate></cac:InvoiceDocumentReference></cac:BillingReference>
)" + parties + R"(  <cac:PaymentMeans><cbc:PaymentMeansCode>58</cbc:PaymentMeansCode>
    <cbc:PaymentDueDate>2013-04-24</cbc:PaymentDueDate></cac:PaymentMeans>
)" + tax_total("EUR", "21.00", "100.00", "21.00") + totals("EUR", "100.00", "100.00", "121.00") +
                                        line("CreditNote", "EUR", "100.00", "Bureaustoel, retour", "21")),
       Json("2013-04-10"), Json("2013-04-24"), "EUR", "21.00", Json()},
      {"discount on the whole invoice with its own VAT",
       ubl_document("Invoice", R"(  <cbc:UBLVersionID>2.0</cbc:UBLVersionID>
  <cbc:ID>F-2013-200</cbc:ID>
  <cbc:IssueDate>2013-05-02</cbc:IssueDate>
  <cbc:DueDate>2013-06-01</cbc:DueDate>
  <cbc:InvoiceTypeCode>380</cbc:InvoiceTypeCode>
  <cbc:Note>Levering mei</cbc:Note>
  <cbc:DocumentCurrencyCode>EUR</cbc:DocumentCurrencyCode>
)" + parties + R"(  <cac:AllowanceCharge><cbc:ChargeIndicator>false</cbc:ChargeIndicator>
    <cbc:AllowanceChargeReason>Korting</cbc:AllowanceChargeReason><cbc:Amount currencyID="EUR">6.30</cbc:Amount>
    <cac:TaxCategory><cbc:ID>S</cbc:ID><cbc:Percent>21</cbc:Percent><cac:TaxScheme><cbc:ID>VAT</cbc:ID></cac:TaxScheme>
    </cac:TaxCategory><cac:TaxTotal><cbc:TaxAmount currencyID="EUR">1.32</cbc:TaxAmount></cac:TaxTotal>
  </cac:AllowanceCharge>
)" + tax_total("EUR", "48.00", "228.57", "21.00") + totals("EUR", "234.87", "228.57", "276.57", "6.30") +
                                     line("Invoice", "EUR", "234.87", "Kopieerpapier A4", "21")),
       Json("2013-05-02"), Json("2013-06-01"), "EUR", "48.00", Json("Levering mei")},
      {"the VAT in the tax currency first",
       ubl_document("Invoice", R"(  <cbc:UBLVersionID>2.1</cbc:UBLVersionID>
  <cbc:ID>US-5531</cbc:ID>
  <cbc:IssueDate>2024-02-14</cbc:IssueDate>
  <cbc:DueDate>2024-03-15</cbc:DueDate>
  <cbc:InvoiceTypeCode>380</cbc:InvoiceTypeCode>
  <cbc:DocumentCurrencyCode>USD</cbc:DocumentCurrencyCode>
  <cbc:TaxCurrencyCode>EUR</cbc:TaxCurrencyCode>
)" + parties + R"(  <cac:PaymentTerms><cbc:Note>Betaling binnen 30 dagen</cbc:Note></cac:PaymentTerms>
  <cac:TaxTotal><cbc:TaxAmount currencyID="EUR">19.42</cbc:TaxAmount></cac:TaxTotal>
)" + tax_total("USD", "21.00", "100.00", "21.00") + totals("USD", "100.00", "100.00", "121.00") +
                                     line("Invoice", "USD", "100.00", "Licentie", "21")),
       Json("2024-02-14"), Json("2024-03-15"), "USD", "21.00", Json()},
      {"the due date of the payment means",
       ubl_document("Invoice", R"(  <cbc:UBLVersionID>2.0</cbc:UBLVersionID>
  <cbc:ID>2013-0451</cbc:ID>
  <cbc:IssueDate>2013-04-10</cbc:IssueDate>
  <cbc:InvoiceTypeCode>380</cbc:InvoiceTypeCode>
  <cbc:DocumentCurrencyCode>EUR</cbc:DocumentCurrencyCode>
)" + parties + R"(  <cac:PaymentMeans><cbc:PaymentMeansCode>31</cbc:PaymentMeansCode>
    <cbc:PaymentDueDate>2013-05-10</cbc:PaymentDueDate></cac:PaymentMeans>
  <cac:PaymentMeans><cbc:PaymentMeansCode>58</cbc:PaymentMeansCode>
    <cbc:PaymentDueDate>2013-05-24</cbc:PaymentDueDate></cac:PaymentMeans>
)" + tax_total("EUR", "63.00", "300.00", "21.00") + totals("EUR", "300.00", "300.00", "363.00") +
                                     line("Invoice", "EUR", "300.00", "Onderhoud april", "21")),
       Json("2013-04-10"), Json("2013-05-10"), "EUR", "63.00", Json()},
      {"no currency code",
       ubl_document("Invoice", R"(  <cbc:UBLVersionID>2.1</cbc:UBLVersionID>
  <cbc:ID>UK-INV-0099</cbc:ID>
  <cbc:IssueDate>2024-06-03</cbc:IssueDate>
  <cbc:DueDate>2024-07-03</cbc:DueDate>
)" + parties + tax_total("GBP", "40.00", "200.00", "20.00") + totals("GBP", "200.00", "200.00", "240.00") +
                                     line("Invoice", "GBP", "200.00", "Consultancy", "20")),
       Json("2024-06-03"), Json("2024-07-03"), "GBP", "40.00", Json()},
  };
  const fs::path dir = scratch("-header");
  fs::create_directories(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Checks the test's own document first: if it is not valid UBL, what the reader makes of it
    // proves little.
    EXPECT_EQ(xsd_errors(dir / "document.xml", c.xml), "");
    auto reply = upload("/api/v1/peppol/upload?company_id=acme", {Part{"file", "document.xml", c.xml}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Json json = reply.json();
    const Json& extracted = json["extracted"];
    // The values are compared as JSON text, so null and an empty string stay apart and a failure
    // prints both readably. The amounts are strings in the reply, which is why 21.00 keeps its two
    // decimals.
    EXPECT_EQ(extracted["issue_date"].dump(), c.issue_date.dump());
    EXPECT_EQ(extracted["due_date"].dump(), c.due_date.dump());
    EXPECT_EQ(extracted["currency"].dump(), Json(c.currency).dump());
    EXPECT_EQ(extracted["tax_amount"].dump(), Json(c.vat).dump());
    EXPECT_EQ(extracted["note"].dump(), c.note.dump());
    const Json& draft = json["draft"];
    EXPECT_EQ(draft["date"].dump(), c.issue_date.dump());
    EXPECT_EQ(draft["due_date"].dump(), c.due_date.dump());
    // Collects the amounts of all draft lines on 15030, the account the VAT is expected on.
    // Comparing the whole vector requires exactly one such line, so a second VAT amount booked
    // beside the right one fails as well.
    std::vector<std::string> vat_lines;
    for (std::size_t i = 0; i < draft["lines"].size(); ++i) {
      const Json& line = draft["lines"][i];
      if (line["account_id"] == Json("15030")) vat_lines.push_back(*line["amount"].as_string());
    }
    EXPECT_EQ(vat_lines, std::vector<std::string>{c.vat});
  }
  fs::remove_all(dir);
}

// Every real example of the test data against libxml2's reading of the same file: the number, the
// dates, the currency, the VAT, the note and the payable amount, each taken from the root's own
// children as a receiver reads the header (the due date from the first payment means where the
// document has no DueDate, the currency from the payable amount's where it names none).
TEST(UblReader, TheRealExamplesHeadersAreTheirRootsOwnElements) {
  QV_NEEDS_TESTDATA();
  std::vector<fs::path> files;
  for (const char* folder : {"peppol-bis-3/examples", "en16931/examples", "oasis-ubl-2.1/xml"}) {
    for (const auto& entry : fs::directory_iterator(testdata_root() / "ubl" / folder)) files.push_back(entry.path());
  }
  // Sorted so that runs and their messages come in the same order on every machine. The exact
  // number below makes a lost or added example show up, since nothing else here would notice it.
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 23u);
  // The path stops at the root's direct children, so an ID or IssueDate deeper in the document is
  // not picked up. The helper after it goes one level further down from such a path.
  auto child = [](const std::string& name) { return "/*/*[local-name()='" + name + "']"; };
  auto of = [](const std::string& path, const std::string& name) { return path + "/*[local-name()='" + name + "']"; };
  const std::string payable = of(child("LegalMonetaryTotal"), "PayableAmount");
  // A union is ordered by place in the document, not by place in the expression. DueDate stands
  // before PaymentMeans in a UBL invoice, so [1] is the DueDate when there is one, else the date
  // of the first payment means that has one.
  const std::string due = "(" + child("DueDate") + " | " + of(child("PaymentMeans"), "PaymentDueDate") + ")[1]";
  // The notes are counted as well as read, because string() gives the same empty text for a
  // missing note and an empty one. Eight values come back in one run, split at "|" below.
  const std::string xpath = "concat(string(" + child("ID") + "), '|', string(" + child("IssueDate") +
                            "), '|', string(" + due + "), '|', string(" + child("DocumentCurrencyCode") +
                            "), '|', string(" + payable + "/@currencyID), '|', count(" + child("Note") +
                            "), '|', string(" + child("Note") + "[1]), '|', string(" + payable + "))";
  auto trimmed = [](std::string_view text) { return std::string(core::trim(text)); };
  std::size_t fields = 0, differing = 0;
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    const std::string values = trimmed_output(run("xmllint --xpath \"" + xpath + "\" '" + file.string() + "'"));
    const auto parts = core::split(values, '|');
    ASSERT_EQ(parts.size(), 8u);
    const std::string currency = std::string(!parts[3].empty() ? parts[3] : !parts[4].empty() ? parts[4] : "EUR");
    // A second run is needed because the currency from the first decides which VAT total counts.
    // string() takes the first match, and no match gives an empty text, which is expected as "0".
    const std::string tax = trimmed_output(run("xmllint --xpath \"string(" + of(child("TaxTotal"), "TaxAmount") +
                                               "[@currencyID='" + currency + "'])\" '" + file.string() + "'"));
    auto read = exchange::parse_ubl_invoice(read_file(file));
    ASSERT_TRUE(read.has_value()) << read.error().text;
    const Json extracted = exchange::parsed_invoice_to_json(*read);
    auto text_or_null = [](std::string_view text) { return text.empty() ? Json() : Json(std::string(text)); };
    // Absent dates are expected as null, as is the note when the count in parts[5] is 0. A note
    // that is present but empty is expected as an empty string.
    const std::vector<std::pair<std::string, Json>> expected = {
        {"invoice_id", Json(trimmed(parts[0]))},
        {"issue_date", text_or_null(parts[1])},
        {"due_date", text_or_null(parts[2])},
        {"currency", Json(currency)},
        {"tax_amount", Json(tax.empty() ? "0" : tax)},
        {"note", parts[5] == "0" ? Json() : Json(trimmed(parts[6]))},
        {"payable_amount", Json(trimmed(parts[7]))},
    };
    for (const auto& [field, value] : expected) {
      // Counted by hand for the summary line; 23 files with 7 fields each should give 161.
      ++fields;
      if (extracted[field].dump() != value.dump()) ++differing;
      EXPECT_EQ(extracted[field].dump(), value.dump()) << field;
    }
  }
  // For the report: files, fields compared, fields that differ.
  std::cout << "UBL examples: " << files.size() << " files, " << fields << " fields compared, " << differing
            << " differ\n";
}

TEST(UblReader, PrefixesAttachmentsAndLineRules) {
  // The component prefixes are bound to the made-up namespaces 'a' and 'b', so the document can
  // only be read by local names. It also holds things to pass over or fill in: a second note, a
  // note inside a line, a line without quantity, a percentage with a percent sign and an empty
  // attachment.
  const std::string document =
      "<x:Invoice xmlns:x='" QUORVANE_UBL_NAMESPACE_PREFIX "Invoice-2' xmlns:q='b' xmlns:r='a'>"
      "<q:ID>A&amp;B</q:ID><q:IssueDate>2024-01-31</q:IssueDate><q:Note>eerste</q:Note><q:Note>tweede</q:Note>"
      "<r:AdditionalDocumentReference><q:ID>ref</q:ID><r:Attachment>"
      "<q:EmbeddedDocumentBinaryObject mimeCode='application/pdf' filename='a&amp;b.pdf'> QUJD </q:EmbeddedDocumentBinaryObject>"
      "<q:EmbeddedDocumentBinaryObject/></r:Attachment></r:AdditionalDocumentReference>"
      "<r:AccountingSupplierParty><r:Party><r:PartyLegalEntity><q:RegistrationName>Lev</q:RegistrationName>"
      "<q:CompanyID>123</q:CompanyID></r:PartyLegalEntity></r:Party></r:AccountingSupplierParty>"
      "<r:AccountingCustomerParty><r:Party><r:PartyName><q:Name>Koper</q:Name></r:PartyName></r:Party>"
      "</r:AccountingCustomerParty>"
      "<r:TaxTotal><q:TaxAmount>0.00</q:TaxAmount></r:TaxTotal><r:TaxTotal><q:TaxAmount>2.10</q:TaxAmount></r:TaxTotal>"
      "<r:InvoiceLine><q:ID>1</q:ID><q:Note>regelnotitie</q:Note><q:LineExtensionAmount>10.00</q:LineExtensionAmount>"
      "<r:Item><q:Description>Omschrijving</q:Description><q:Name>Naam</q:Name>"
      "<r:ClassifiedTaxCategory><q:Percent>21%</q:Percent></r:ClassifiedTaxCategory></r:Item></r:InvoiceLine>"
      "</x:Invoice>";
  auto parsed = exchange::parse_ubl_invoice(document);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
  EXPECT_EQ(parsed->invoice_id, "A&B");
  // The supplier has no PartyName, so the name comes from the registration name of its legal
  // entity, and the number beside it is the company's registration number.
  EXPECT_EQ(parsed->supplier_name, "Lev");
  EXPECT_EQ(parsed->supplier_reg_number, "123");
  EXPECT_EQ(parsed->note, "eerste");
  // The first VAT total is 0.00 and neither has a currency; the zero must not hide the 2.10 after
  // it.
  EXPECT_EQ(parsed->tax_amount.to_string(), "2.10");
  ASSERT_EQ(parsed->lines.size(), 1u);
  // A line's Description goes before its Name when both are there. Without a quantity the line
  // counts as 1, and "21%" is not a number, so the rate is left unset and the invoice is still
  // accepted.
  EXPECT_EQ(parsed->lines[0].description, "Omschrijving");
  EXPECT_EQ(parsed->lines[0].quantity.to_string(), "1");
  EXPECT_FALSE(parsed->lines[0].vat_percent.has_value());
  // The spaces around the base64 text are dropped, the file name is unescaped to a&b.pdf, and the
  // second, empty object gives no attachment at all.
  EXPECT_EQ(exchange::parsed_attachments_to_json(parsed->attachments).dump(),
            R"([{"filename":"a&b.pdf","mime_code":"application/pdf","data_base64":"QUJD"}])");
}

}  // namespace
}  // namespace exchange_test

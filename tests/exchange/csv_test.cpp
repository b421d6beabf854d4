// The master-data CSV files over the real server: the exact bytes of the exports, the import
// dialect, the row checks, the dry run, permissions, and the round trip of an exported file.
#include "exchange/fixture.hpp"
#include "exchange/text.hpp"

namespace exchange_test {
namespace {

const std::string kBom = "\xEF\xBB\xBF";

TEST(CsvDialect, SplitsAsTheImportsRead) {
  using Rows = std::vector<std::vector<std::string>>;
  struct Case {
    const char* name;
    std::string text;
    Rows rows;
  };
  const Case cases[] = {
      {"empty text", "", {}},
      {"header only, final line break", "id;naam\n", {{"id", "naam"}}},
      {"BOM and CRLF read like plain LF", kBom + "id;naam\r\n1;A\r\n", {{"id", "naam"}, {"1", "A"}}},
      {"lone CR ends nothing", "id;naam\r1;A\r", {{"id", "naam1", "A"}}},
      {"quoted semicolon and doubled quote", "\"a;b\";\"say \"\"hi\"\"\"\n", {{"a;b", "say \"hi\""}}},
      {"quote inside an unquoted cell is a character", "ab\"c;d\n", {{"ab\"c", "d"}}},
      {"text after a closing quote joins the cell", "\"ab\"cd;e\n", {{"abcd", "e"}}},
      {"trailing semicolon gives an empty cell", "a;\n", {{"a", ""}}},
      {"empty line is a row of its own", "h\n1\n\n2\n", {{"h"}, {"1"}, {""}, {"2"}}},
      {"quoted line break stays in the cell", "\"a\nb\";c\n", {{"a\nb", "c"}}},
      {"neutralised formula loses its quote mark", "\"'=SUM(A1)\";\"'-5\";'x\n", {{"=SUM(A1)", "-5", "'x"}}},
      {"unquoted quote mark is kept", "'=1\n", {{"'=1"}}},
      {"unterminated quote runs to the end", "\"abc;def", {{"abc;def"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange::parse_csv(c.text), c.rows) << c.name;
}

TEST(CsvDialect, HeaderMatchAndTextForms) {
  const std::vector<std::string> header = {"ID", " naam", "Naam"};
  EXPECT_EQ(exchange::find_csv_column(header, "id"), 0u);
  EXPECT_EQ(exchange::find_csv_column(header, "naam"), 2u);  // " naam" is not trimmed
  EXPECT_EQ(exchange::find_csv_column(header, "plaats"), std::nullopt);
  EXPECT_EQ(exchange::lossy_utf8("caf\xE9!"), "caf\xEF\xBF\xBD!");
  EXPECT_EQ(exchange::format_decimal_comma(*core::Decimal::parse_plain("10.999")), "10,99");
  EXPECT_EQ(exchange::format_decimal_comma(*core::Decimal::parse_plain("-0.004")), "-0,00");
  EXPECT_EQ(exchange::format_decimal_comma(*core::Decimal::parse_plain("1234.5")), "1234,50");
  EXPECT_EQ(exchange::sanitize_entry_name("scan/2024\\bon.pdf"), "scan_2024_bon.pdf");
  EXPECT_EQ(exchange::sanitize_entry_name(".."), "_..");
  EXPECT_EQ(exchange::sanitize_invoice_number("2024/001 \xC3\xA9-x"), "2024_001__-x");
}

class CsvFiles : public ExchangeApi {};

TEST_F(CsvFiles, RelationsExportIsExactAndReadsBackWithoutLoss) {
  const std::string jansen =
      R"({"company_id":"acme","id":"R1","name":"Jansen; \"de\" Bakker","contact":"Piet","telephone":"+31 10 1234567",)"
      R"("fax":"010-7654321","email":"info@jansen.example","website":null,"commerce_nr":"12345678",)"
      R"("tax_registration_country":"NL","tax_ident":"NL001234567B01",)"
      R"("street_address":{"street":"  Dorpsstraat 1","city":"Ons Dorp","postal_code":"1234 AB","country":"NL"},)"
      R"("postal_address":{"street":"Postbus 12","city":"Ons Dorp","postal_code":"1230 AA","country":"NL"},)"
      R"("bank_accounts":[{"account_nr":"NL02ABNA0123456789","bank_id":"ABNANL2A"}]})";
  ASSERT_EQ(admin.post("/api/v1/relations?company_id=acme", jansen, {{"content-type", "application/json"}}).status, 200);
  const std::string formula =
      R"J({"company_id":"acme","id":"R2","name":"=HYPERLINK(\"x\")","tax_registration_country":"BE",)J"
      R"J("street_address":["Kade 2","Delft","2611 AA","BE"],"bank_accounts":[]})J";
  ASSERT_EQ(admin.post("/api/v1/relations?company_id=acme", formula, {{"content-type", "application/json"}}).status,
            200);

  auto exported = admin.get("/api/v1/exports/csv/relations?company_id=acme");
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(exported.header("content-type"), "text/csv; charset=utf-8");
  EXPECT_EQ(exported.header("content-disposition"),
            "attachment; filename=\"relaties.csv\"; filename*=UTF-8''relaties.csv");
  EXPECT_EQ(exported.body,
            kBom +
                "id;naam;contact;telefoon;email;website;kvk;btw_land;btw_nummer;straat;postcode;plaats;land\n"
                "R1;\"Jansen; \"\"de\"\" Bakker\";Piet;\"'+31 10 1234567\";info@jansen.example;;12345678;NL;"
                "NL001234567B01;  Dorpsstraat 1;1234 AB;Ons Dorp;NL\n"
                "R2;\"'=HYPERLINK(\"\"x\"\")\";;;;;;BE;;Kade 2;2611 AA;Delft;BE\n");

  // Edited in a spreadsheet (a new relation added) and imported again.
  const std::string edited = exported.body + "R3;Nieuw BV;;;;;;;;;;;\n";
  auto imported = upload_csv("/api/v1/imports/csv/relations?company_id=acme", edited);
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.json(), Json::parse(R"({"imported":3,"skipped":0,"errors":[],"dry_run":false})", 1000).value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM relation_bank_accounts WHERE company_id = 'acme' AND relation_id = 'R1'"), 1);
  EXPECT_EQ(text("SELECT fax || '|' || postal_address_street || '|' || name || '|' || telephone || '|' || "
                 "street_address_street FROM relations WHERE company_id = 'acme' AND id = 'R1'"),
            "010-7654321|Postbus 12|Jansen; \"de\" Bakker|+31 10 1234567|  Dorpsstraat 1");
  EXPECT_EQ(text("SELECT name FROM relations WHERE company_id = 'acme' AND id = 'R2'"), "=HYPERLINK(\"x\")");
  EXPECT_EQ(text("SELECT tax_registration_country || street_address_country || street_address_street || "
                 "coalesce(contact, 'NULL') FROM relations WHERE company_id = 'acme' AND id = 'R3'"),
            "NLNLNULL");
  // The export is unchanged by its own round trip; the new relation shows the defaults it got.
  auto again = admin.get("/api/v1/exports/csv/relations?company_id=acme");
  EXPECT_EQ(again.body, exported.body + "R3;Nieuw BV;;;;;;NL;;;;;NL\n");
}

TEST_F(CsvFiles, OtherExportsHoldTheirColumnsAndOrder) {
  exec("INSERT INTO vat_codes (company_id, id, description, rate, to_pay_account_id) VALUES "
       "('acme', 'V9', 'Laag', '9', '1510'), ('acme', 'H21', 'Hoog', '21.0', NULL)");
  exec("DELETE FROM exchange_rates");
  exec("INSERT INTO exchange_rates (date, from_currency, to_currency, rate) VALUES "
       "('2024-01-01', 'USD', 'EUR', '0.91'), ('2024-02-01', 'USD', 'EUR', '0.92'), ('2024-02-01', 'GBP', 'EUR', '1.17')");
  exec("INSERT INTO booking_templates (id, company_id, name, journal_id, lines, is_recurring) VALUES "
       "('t1', 'acme', 'B huur', 'MEM', '[{},{},{}]', 1), ('t2', 'acme', 'A fout', 'MEM', '{\"a\":1}', 0)");
  exec("DELETE FROM currencies");
  exec("INSERT INTO currencies (code, name, symbol, decimals, active) VALUES ('EUR', 'Euro', '€', 2, 1), "
       "('XXX', 'Test', '', 'abc', 0)");
  struct Case {
    std::string target;
    std::string body;
  };
  const Case cases[] = {
      {"/api/v1/exports/csv/vat-codes?company_id=acme",
       "code;omschrijving;percentage;rekening_te_betalen;rekening_te_vorderen\nH21;Hoog;21.0;;\nV9;Laag;9;1510;\n"},
      {"/api/v1/exports/csv/exchange-rates",
       "datum;van;naar;koers\n2024-02-01;GBP;EUR;1.17\n2024-02-01;USD;EUR;0.92\n2024-01-01;USD;EUR;0.91\n"},
      {"/api/v1/exports/csv/templates?company_id=acme",
       "id;naam;omschrijving;dagboek;aantal_regels;terugkerend;interval;laatste_gebruik\n"
       "t2;A fout;;MEM;0;nee;;\nt1;B huur;;MEM;3;ja;;\n"},
      {"/api/v1/exports/csv/currencies", "code;naam;symbool;decimalen;actief\nEUR;Euro;€;2;ja\nXXX;Test;;2;nee\n"},
      {"/api/v1/exports/csv/vat-codes?company_id=default",
       "code;omschrijving;percentage;rekening_te_betalen;rekening_te_vorderen\n"},
  };
  for (const auto& c : cases) {
    auto reply = admin.get(c.target);
    EXPECT_EQ(reply.status, 200) << c.target << reply.body;
    EXPECT_EQ(reply.body, kBom + c.body) << c.target;
  }
}

TEST_F(CsvFiles, RowChecksDryRunAndRefusals) {
  exec("INSERT INTO vat_codes (company_id, id, description, rate) VALUES ('acme', 'H', 'Hoog', '21')");
  exec("INSERT INTO vat_rate_periods (company_id, vat_code_id, rate, valid_from) VALUES ('acme', 'H', '19', '2000-01-01')");
  const std::string vat = "code;omschrijving;percentage;rekening_te_betalen\n"
                          "H;Hoog tarief;21.00;1500\n"
                          "L;Laag;9,0;\n"
                          ";leeg;1\n"
                          "X;;\n"
                          "\n"
                          "Y;Geen;\n";
  auto dry = upload_csv("/api/v1/imports/csv/vat-codes?company_id=acme&dry_run=true", vat);
  ASSERT_EQ(dry.status, 200) << dry.body;
  const Json expected_errors = Json::parse(
      R"([{"row":3,"message":"BTW-code L: percentage '9,0' is geen geldig getal"},)"
      R"({"row":5,"message":"BTW-code X: omschrijving leeg"},{"row":7,"message":"BTW-code Y: percentage leeg"}])",
      10000).value();
  EXPECT_EQ(dry.json()["imported"], 1);
  EXPECT_EQ(dry.json()["skipped"], 2);
  EXPECT_EQ(dry.json()["errors"], expected_errors);
  EXPECT_EQ(dry.json()["dry_run"], true);
  EXPECT_EQ(text("SELECT description || rate FROM vat_codes WHERE company_id = 'acme' AND id = 'H'"), "Hoog21");

  auto real = upload_csv("/api/v1/imports/csv/vat-codes?company_id=acme", vat);
  ASSERT_EQ(real.status, 200) << real.body;
  EXPECT_EQ(real.json()["errors"], expected_errors);
  EXPECT_EQ(text("SELECT description || rate || to_pay_account_id FROM vat_codes WHERE company_id = 'acme' AND id = 'H'"),
            "Hoog tarief21.001500");
  EXPECT_EQ(count("SELECT COUNT(*) FROM vat_rate_periods WHERE vat_code_id = 'H'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vat_codes WHERE company_id = 'acme'"), 1);

  struct Refusal {
    std::string target;
    std::string csv;
    HttpClient* as;
    int status;
    std::string key;
    std::string cols;
  };
  Refusal refusals[] = {
      {"/api/v1/imports/csv/relations?company_id=acme", "id;name\n1;A\n", &admin, 400,
       "error.csv_missing_required_columns", "id naam"},
      {"/api/v1/imports/csv/relations?company_id=acme", kBom + "id;naam\r\n", &admin, 400, "error.csv_no_data_rows", ""},
      {"/api/v1/imports/csv/relations?company_id=acme", "id;naam\n1;A\n", &client, 400, "error.permission_denied", ""},
      {"/api/v1/imports/csv/currencies?company_id=acme", "code;naam\nABC;A\n", &bookkeeper, 403, "error.access_denied.admin_only", ""},
  };
  for (auto& r : refusals) {
    auto reply = upload_csv(r.target, r.csv, r.as);
    EXPECT_EQ(reply.status, r.status) << r.target << reply.body;
    const Json json = reply.json();
    EXPECT_TRUE(json["error_key"] == r.key || json["error"] == r.key) << reply.body;
    if (!r.cols.empty()) {
      EXPECT_EQ(json["error_params"]["cols"], r.cols);
    }
  }
  auto wrong_part = upload("/api/v1/imports/csv/relations?company_id=acme", {Part{"upload", "x.csv", "id;naam\n1;A\n"}});
  EXPECT_EQ(wrong_part.json()["error_key"], "error.no_csv_uploaded");
  EXPECT_EQ(admin.post("/api/v1/imports/csv/relations?dry_run=yes", "x", {{"content-type", "text/csv"}}).status, 400);
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations WHERE company_id = 'acme'"), 0);
}

TEST_F(CsvFiles, SharedTablesParseWhatIsReadLater) {
  exec("DELETE FROM exchange_rates");
  auto rates = upload_csv("/api/v1/imports/csv/exchange-rates",
                          "datum;van;naar;koers\n2024-01-02;USD;EUR;0.91\n2024-01-02;USD;EUR;0.93\n"
                          "02-01-2024;GBP;EUR;1.1\n2024-01-02;GBP;EUR;-1\n;USD;EUR;1\n;;;\n"
                          "2024-01-03;gbp;eur;1.15\n2024-01-03;US$;EUR;1\n2024-01-03;USD;E;1\n");
  ASSERT_EQ(rates.status, 200) << rates.body;
  EXPECT_EQ(rates.json()["imported"], 3);
  EXPECT_EQ(rates.json()["skipped"], 1);
  EXPECT_EQ(rates.json()["errors"].size(), 5u);
  EXPECT_EQ(rates.json()["errors"][2]["message"], "datum/van/naar/koers leeg");
  // Codes are three letters, lower case taken as upper case.
  EXPECT_EQ(rates.json()["errors"][3]["message"], "wisselkoers US$: valuta 'US$' is geen valutacode van drie letters");
  EXPECT_EQ(rates.json()["errors"][4]["message"], "wisselkoers USD: valuta 'E' is geen valutacode van drie letters");
  EXPECT_EQ(text("SELECT group_concat(from_currency || to_currency || rate) FROM exchange_rates"),
            "USDEUR0.93,GBPEUR1.15");

  // The number of decimals is stored as written, without a range; a cell that is no whole number
  // stores 2.
  auto currencies = upload_csv("/api/v1/imports/csv/currencies",
                               "code;naam;symbool;decimalen;actief\nAAA;Een; € ;;Nee\nBBB;Twee;;0;JA\nCCC;Drie;;7;\n"
                               "DDD;Vier;;-1;\nEEE;Vijf;;abc;\nFFF;Zes;; +3 ;\nGGG;Zeven;;+-1;\nhhh;Acht\n<B>X;Negen\n");
  ASSERT_EQ(currencies.status, 200) << currencies.body;
  EXPECT_EQ(currencies.json()["imported"], 8);
  ASSERT_EQ(currencies.json()["errors"].size(), 1u);
  EXPECT_EQ(currencies.json()["errors"][0]["message"], "valuta <B>X: geen valutacode van drie letters");
  EXPECT_EQ(text("SELECT name FROM currencies WHERE code = 'HHH'"), "Acht");
  EXPECT_EQ(text("SELECT symbol || '|' || decimals || active FROM currencies WHERE code = 'AAA'"), " € |20");
  EXPECT_EQ(text("SELECT group_concat(code || '=' || decimals, ',') FROM (SELECT * FROM currencies WHERE code IN "
                 "('BBB', 'CCC', 'DDD', 'EEE', 'FFF', 'GGG') ORDER BY code)"),
            "BBB=0,CCC=7,DDD=-1,EEE=2,FFF=3,GGG=2");
}

}  // namespace
}  // namespace exchange_test

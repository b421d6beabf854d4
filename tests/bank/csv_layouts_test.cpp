// The other layouts the banks write, through the real server: ING's English and savings exports,
// bunq's seven columns and its rows written as one quoted field, Triodos's BIC beside the IBAN;
// what each statement says of its own account and balances; the side words; and what `format`
// takes. The fixtures are our own, written to each bank's layout.
#include <array>

#include "bank/fixture.hpp"

namespace bank_test {
namespace {

using Text = std::optional<std::string>;

Json json_of(const Text& text) { return text ? Json(*text) : Json(); }

struct Entry {
  std::string date;
  std::string amount;  // signed, as the bank moves the money
  Text name;
  Text iban;
  Text bic;
  std::string description;
};

struct Statement {
  std::string account;
  Text opening, closing;  // absent: null
  std::vector<Entry> entries;
};

struct Export {
  std::string fixture;
  std::string format;
  std::vector<Statement> statements;
};

class CsvLayouts : public BankApi {
 protected:
  // Compares the reply to what the file holds, field by field, counting the fields compared.
  void expect_statements(const Json& file, const std::vector<Statement>& expected, std::size_t& fields) {
    const auto compare = [&](const Json& got, const Json& want) {
      ++fields;
      EXPECT_EQ(got.dump(), want.dump());
    };
    EXPECT_EQ(file["statements"].size(), expected.size());
    for (std::size_t s = 0; s < expected.size() && s < file["statements"].size(); ++s) {
      SCOPED_TRACE("statement " + std::to_string(s));
      const Json& statement = file["statements"][s];
      const Statement& want = expected[s];
      compare(statement["account_iban"], Json(want.account));
      compare(statement["opening_balance"], json_of(want.opening));
      compare(statement["closing_balance"], json_of(want.closing));
      ASSERT_EQ(statement["entries"].size(), want.entries.size());
      for (std::size_t i = 0; i < want.entries.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        const Entry& e = want.entries[i];
        const Json& got = statement["entries"][i];
        const bool debit = e.amount.starts_with('-');
        compare(got["date"], Json(e.date));
        compare(got["amount"], Json(debit ? e.amount.substr(1) : e.amount));
        compare(got["credit_debit"], Json(debit ? "Debit" : "Credit"));
        compare(got["counterparty_name"], json_of(e.name));
        compare(got["counterparty_iban"], json_of(e.iban));
        compare(got["counterparty_bic"], json_of(e.bic));
        compare(got["description"], Json(e.description));
      }
    }
  }
  // The text of a fixture without its line `index` (0 is the first line).
  static std::string without_line(const std::string& text, std::size_t index) {
    std::string out;
    std::size_t start = 0;
    for (std::size_t line = 0; start < text.size(); ++line) {
      const std::size_t end = std::min(text.find('\n', start), text.size() - 1) + 1;
      if (line != index) out += text.substr(start, end - start);
      start = end;
    }
    return out;
  }
};

const std::vector<Export>& exports() {
  static const std::vector<Export> list = {
      // ING's English export: "Debit"/"Credit", newest first, the balance after each entry.
      {"csv_ing_english.csv",
       "ing",
       {{"NL20INGB0001234567",
         "2257.25",
         "1487.50",
         {{"2024-03-12", "-12.50", "Eetcafe De Hoek", "NL44RABO0123456789", {},
           "Card sequence no.: 001 12/03/2024 19:02 Transaction: A1B2C3 Term: TT123456"},
          {"2024-03-08", "250.00", "Bakkerij de Molen", "NL91RABO0315273637", {},
           "Name: Bakkerij de Molen Description: Factuur 2024-031 IBAN: NL91RABO0315273637 Value date: 08/03/2024"},
          {"2024-03-05", "-1000.00", "J. Jansen", "NL02ABNA0123456789", {},
           "Name: J. Jansen Description: Huur maart IBAN: NL02ABNA0123456789 Value date: 05/03/2024"},
          {"2024-03-01", "-7.25", "Kosten Zakelijk Betalingsverkeer", {}, {},
           "1 feb t/m 29 feb 2024 ING BANK N.V. Value date: 01/03/2024"}}}}},
      // ING's savings export: comma-separated, dates 2024-03-20, its own columns.
      {"csv_ing_savings.csv",
       "ing",
       {{"V12345678",
         "3987.66",
         "4500.00",
         {{"2024-03-20", "-500.00", "Naar Zakelijke Rekening NL20INGB0001234567", "NL20INGB0001234567", {},
           "Overboeking naar betaalrekening"},
          {"2024-03-01", "1000.00", "Van Zakelijke Rekening NL20INGB0001234567", "NL20INGB0001234567", {},
           "Maandelijkse spaaropdracht"},
          {"2024-01-01", "12.34", "Rente", {}, {}, "Rente over 2023"}}}}},
      // bunq's seven columns in English (dates 21/10/2018) and in Dutch, and the rows written as
      // one quoted field each. bunq gives no balance.
      {"csv_bunq_english.csv",
       "bunq",
       {{"NL12BUNQ2025123456",
         {},
         {},
         {{"2018-10-21", "-12.34", "Bakker BV", "NL44RABO0123456789", {}, "Bakker BV UTRECHT, NL"},
          {"2018-10-22", "250.00", "Stichting Groen", "NL91RABO0315273637", {}, "Terugbetaling voorschot"},
          {"2018-10-23", "-3.10", "bunq", {}, {}, "Kosten oktober"}}}}},
      {"csv_bunq_dutch.csv",
       "bunq",
       {{"NL12BUNQ2025123456",
         {},
         {},
         {{"2020-06-01", "-45.00", "J. Jansen", "NL02ABNA0123456789", {}, "Huur juni"},
          {"2020-06-02", "120.50", "Bakkerij de Molen", "NL91RABO0315273637", {}, "Factuur 2020-017"},
          {"2020-06-03", "-8.99", "Boekhandel Jansen", {}, {}, "Boekhandel Jansen DEN HAAG, NL"}}}}},
      {"csv_bunq_one_field_rows.csv",
       "bunq",
       {{"NL12BUNQ2025123456",
         {},
         {},
         {{"2020-06-01", "-12.34", "Bakker BV", {}, {}, "Bakker BV UTRECHT, NL"},
          {"2020-06-05", "300.00", "Stichting Groen", "NL91RABO0315273637", {}, "Voorschot \"juni\""},
          {"2020-06-08", "-2.50", "Molen De Hoop", "NL44RABO0123456789", {}, "Meel"}}}}},
      // Triodos: the counterparty field holds the BIC and the IBAN, or the IBAN alone, or nothing.
      {"csv_triodos_bic.csv",
       "triodos",
       {{"NL06TRIO0123456789",
         {},
         {},
         {{"2024-02-05", "-45.50", "Eetcafe de Hoek", "NL91INGB0001234567", "INGBNL2A", "Lunch 5 februari"},
          {"2024-02-06", "250.00", "Stichting Groen", "NL91RABO0315273637", "RABONL2U", "Gift februari"},
          {"2024-02-07", "-80.00", "Boulangerie Martin", "FR7630004000031234567890143", "BNPAFRPPXXX",
           "Brood en banket"},
          {"2024-02-08", "12.00", "A. de Vries", "NL95TRIO0123456789", {}, "Terugbetaling"},
          {"2024-02-09", "-7.50", {}, {}, {}, "Kosten betaalrekening"}}}}},
      // Rabobank: two own accounts in one file, a statement each in the order met.
      {"csv_rabobank.csv",
       "rabo",
       {{"NL44RABO0123456789",
         "1000.00",
         "1192.55",
         {{"2024-02-01", "-45.00", "J. Jansen", "NL02ABNA0123456789", {}, "Huur februari"},
          {"2024-02-02", "250.00", "Stichting Groen", "NL91RABO0315273637", {}, "Factuur 2024-031"},
          {"2024-02-05", "-12.45", {}, {}, {}, "Betaalautomaat Molen De Hoop"}}},
        {"NL55RABO0987654321",
         "500.00",
         "580.00",
         {{"2024-02-01", "-20.00", "Bakkerij de Molen", "NL44RABO0123456789", {}, "Brood"},
          {"2024-02-03", "100.00", "J. Jansen", "NL02ABNA0123456789", {}, "Terug"}}}}},
  };
  return list;
}

TEST_F(CsvLayouts, EachLayoutGivesEveryEntryAndItsStatementsOwnAccountAndBalances) {
  std::size_t fields = 0;
  for (const Export& x : exports()) {
    SCOPED_TRACE(x.fixture);
    exec("DELETE FROM bank_staging_lines");
    auto reply = upload(x.fixture, fixture_file(x.fixture), "company_id=acme&format=" + x.format);
    ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 400);
    expect_statements(reply.json(), x.statements, fields);
    // Each line is staged under its own statement's account.
    for (const Statement& s : x.statements) {
      EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines WHERE bank_account_iban = '" + s.account + "'"),
                static_cast<std::int64_t>(s.entries.size()));
    }
  }
  std::cout << "bank CSV layouts: " << exports().size() << " fixtures, " << fields << " fields compared\n";
}

// Every built-in layout with a balance column answers the balance before its first entry and after
// its last, whichever way the file runs; a layout without one answers null, and so does a file
// whose balances do not follow from one line to the next.
TEST_F(CsvLayouts, BalancesComeFromTheFileOrAreNull) {
  QV_NEEDS_TESTDATA();
  struct Case {
    std::string name, text, format;
    std::vector<std::array<Text, 3>> statements;  // account, opening, closing
  };
  const std::string asn =
      testing_support::read_testdata("csv/ofxstatement-dutch/transactie-historie_NL00ASNB9999999999_20220717204133.csv");
  const std::vector<Case> cases = {
      {"ABN AMRO", fixture_file("csv_abn_amro.tab"), "abn", {{"123456789", "1000.00", "1187.55"}}},
      {"SNS", fixture_file("csv_volksbank.csv"), "sns", {{"NL12SNSB0123456789", "1000.00", "1202.80"}}},
      {"ASN", asn, "asn", {{"NL00ASNB9999999999", "130.44", "84.24"}}},
      {"RegioBank", fixture_file("csv_volksbank.csv"), "regiobank", {{"NL12SNSB0123456789", "1000.00", "1202.80"}}},
      {"Knab", fixture_file("csv_knab.csv"), "knab", {{"NL99KNAB0123456789", {}, {}}}},
      {"Triodos", fixture_file("csv_triodos.csv"), "triodos", {{"NL06TRIO0123456789", {}, {}}}},
      {"ING without its balance column",
       testing_support::read_testdata("csv/ofxstatement-dutch/ing_ok.csv"), "ing", {{"NL99INGB9999999999", {}, {}}}},
      // A line taken out of the middle: its neighbours' balances no longer follow.
      {"ING, a line out", without_line(fixture_file("csv_ing_english.csv"), 3), "ing", {{"NL20INGB0001234567", {}, {}}}},
      {"SNS, a line out", without_line(fixture_file("csv_volksbank.csv"), 1), "sns", {{"NL12SNSB0123456789", {}, {}}}},
      {"ABN AMRO, a line out", without_line(fixture_file("csv_abn_amro.tab"), 2), "abn", {{"123456789", {}, {}}}},
      // Each account's own lines: the other account keeps its balances.
      {"Rabobank, a line out",
       without_line(fixture_file("csv_rabobank.csv"), 3),
       "rabo",
       {{"NL44RABO0123456789", {}, {}}, {"NL55RABO0987654321", "500.00", "580.00"}}},
      // The default profile names no account and no balance: the query's account, no balances.
      {"the default profile", "datum,bedrag,omschrijving\n2024-01-15,-12.50,Koffie\n", "csv", {{"", {}, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = upload("export.csv", c.text, "company_id=acme&format=" + c.format);
    ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 400);
    const Json file = reply.json();
    ASSERT_EQ(file["statements"].size(), c.statements.size());
    for (std::size_t s = 0; s < c.statements.size(); ++s) {
      const Json& statement = file["statements"][s];
      EXPECT_EQ(statement["account_iban"].dump(), json_of(c.statements[s][0]).dump());
      EXPECT_EQ(statement["opening_balance"].dump(), json_of(c.statements[s][1]).dump());
      EXPECT_EQ(statement["closing_balance"].dump(), json_of(c.statements[s][2]).dump());
    }
  }
}

// A statement of one day gives no order by its dates: it runs the way its balances add up, newest
// first as ING writes every export or oldest first, and its balances are null where they add up
// neither way, or both ways to different balances (a payment and its return on one day).
TEST_F(CsvLayouts, AStatementOfOneDayRunsTheWayItsBalancesAddUp) {
  const std::string ing_header =
      "\"Datum\";\"Naam / Omschrijving\";\"Rekening\";\"Tegenrekening\";\"Code\";\"Af Bij\";\"Bedrag (EUR)\";"
      "\"Mutatiesoort\";\"Mededelingen\";\"Saldo na mutatie\";\"Tag\"\n";
  const auto ing = [&](const std::vector<std::array<std::string, 3>>& lines) {
    std::string text = ing_header;
    for (const auto& [side, amount, balance] : lines) {
      text += "\"20240312\";\"Bakkerij de Molen\";\"NL20INGB0001234567\";\"\";\"OV\";\"" + side + "\";\"" + amount +
              "\";\"Overschrijving\";\"Factuur\";\"" + balance + "\";\"\"\n";
    }
    return text;
  };
  // De Volksbank writes the balance before each entry.
  const auto sns = [](const std::vector<std::array<std::string, 2>>& lines) {
    std::string text;
    for (const auto& [balance, amount] : lines) {
      text += "02-01-2024,NL12SNSB0123456789,,Molen,,,,EUR," + balance + ",EUR," + amount +
              ",02-01-2024,02-01-2024,2754,OVB,1,,'Brood',1\n";
    }
    return text;
  };
  struct Case {
    std::string name, text, format;
    Text opening, closing;
  };
  const std::vector<Case> cases = {
      {"ING, newest first", ing({{"Af", "7,25", "1230,25"}, {"Af", "12,50", "1237,50"}, {"Bij", "250,00", "1250,00"}}),
       "ing", "1000.00", "1230.25"},
      {"ING, oldest first", ing({{"Bij", "250,00", "1250,00"}, {"Af", "12,50", "1237,50"}, {"Af", "7,25", "1230,25"}}),
       "ing", "1000.00", "1230.25"},
      {"ING, one line", ing({{"Af", "7,25", "1230,25"}}), "ing", "1237.50", "1230.25"},
      {"ING, neither way", ing({{"Af", "7,25", "1230,25"}, {"Af", "12,50", "1200,00"}, {"Bij", "250,00", "1250,00"}}),
       "ing", {}, {}},
      {"ING, both ways", ing({{"Bij", "50,00", "1000,00"}, {"Af", "50,00", "950,00"}}), "ing", {}, {}},
      {"SNS, oldest first", sns({{"1000.00", "250.00"}, {"1250.00", "-25.00"}, {"1225.00", "-2.20"}}), "sns", "1000.00",
       "1222.80"},
      {"SNS, newest first", sns({{"1225.00", "-2.20"}, {"1250.00", "-25.00"}, {"1000.00", "250.00"}}), "sns", "1000.00",
       "1222.80"},
      {"SNS, neither way", sns({{"1225.00", "-2.20"}, {"1250.00", "-25.00"}, {"999.00", "250.00"}}), "sns", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM bank_staging_lines");
    auto reply = upload("export.csv", c.text, "company_id=acme&format=" + c.format);
    ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 400);
    const Json statement = reply.json()["statements"][0];
    EXPECT_EQ(statement["opening_balance"].dump(), json_of(c.opening).dump());
    EXPECT_EQ(statement["closing_balance"].dump(), json_of(c.closing).dump());
  }
}

// The file's own account wins; the query's fills in where the file names none, and one that
// differs from the file's is refused with both named and nothing staged.
TEST_F(CsvLayouts, TheQuerysAccountFillsInWhereTheFileNamesNone) {
  const std::string ing = fixture_file("csv_ing_english.csv");
  auto same = upload("export.csv", ing, "company_id=acme&format=ing&account_iban=NL20INGB0001234567");
  ASSERT_EQ(same.status, 200) << same.body.substr(0, 300);
  EXPECT_EQ(same.json()["statements"][0]["account_iban"], Json("NL20INGB0001234567"));
  exec("DELETE FROM bank_staging_lines");

  auto other = upload("export.csv", ing, "company_id=acme&format=ing&account_iban=NL91ABNA0417164300");
  EXPECT_EQ(other.status, 400);
  const std::string error = other.json()["error"].as_string() ? *other.json()["error"].as_string() : "";
  EXPECT_NE(error.find("NL91ABNA0417164300"), std::string::npos) << error;
  EXPECT_NE(error.find("NL20INGB0001234567"), std::string::npos) << error;
  EXPECT_EQ(staged(), 0);

  auto filled = upload("export.csv", "datum,bedrag,omschrijving\n2024-01-15,-12.50,Koffie\n",
                       "company_id=acme&format=csv&account_iban=NL91ABNA0417164300");
  ASSERT_EQ(filled.status, 200) << filled.body;
  EXPECT_EQ(filled.json()["statements"][0]["account_iban"], Json("NL91ABNA0417164300"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines WHERE bank_account_iban = 'NL91ABNA0417164300'"), 1);
}

// A side word that is none of the debit and credit words refuses its line by number, and the file
// stages nothing.
TEST_F(CsvLayouts, AnUnknownSideWordRefusesItsLine) {
  std::string text = fixture_file("csv_ing_english.csv");
  const auto at = text.find("\"Credit\"");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 8, "\"Misschien\"");
  auto reply = upload("export.csv", text, "company_id=acme&format=ing");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.json()["error"].dump(), Json("Line 3: invalid debit/credit 'Misschien': expected D, Af, Debet, "
                                                "Debit or C, Bij, Credit").dump());
  EXPECT_EQ(staged(), 0);
}

// `format` takes camt053, mt940, csv, a profile's id or csv_ and one; any other value is refused
// before the file is read, with the values it takes. A file that its profile cannot read at its
// first data line says so and names the profiles.
TEST_F(CsvLayouts, FormatTakesTheReadersAndTheProfilesAndNamesThemWhenTheFileDoesNotRead) {
  const std::string ing = fixture_file("csv_ing_english.csv");
  for (const std::string format : {"nosuch", "CAMT053", "", "csv_", "csv_nosuch", "MT940"}) {
    SCOPED_TRACE(format);
    auto reply = upload("export.csv", ing, "company_id=acme&format=" + format);
    EXPECT_EQ(reply.status, 400);
    const Json body = reply.json();
    EXPECT_EQ(body["error_key"], Json("error.bank.unknown_format")) << reply.body;
    EXPECT_EQ(body["error_params"]["parameter"], Json("format"));
    EXPECT_EQ(body["error_params"]["value"], Json(format));
    EXPECT_EQ(body["error_params"]["values"].dump(),
              Json::array({"camt053", "mt940", "csv", "abn", "asn", "bunq", "ing", "knab", "rabo", "regiobank", "sns",
                           "triodos"})
                  .dump());
    const std::string* error = body["error"].as_string();
    ASSERT_NE(error, nullptr);
    EXPECT_NE(error->find("format"), std::string::npos) << *error;
    EXPECT_NE(error->find("csv_"), std::string::npos) << *error;
  }
  EXPECT_EQ(staged(), 0);
  for (const std::string format : {"ing", "csv_ing"}) {
    EXPECT_EQ(upload("export.csv", ing, "company_id=acme&format=" + format).status, 200) << format;
  }
  exec("DELETE FROM bank_staging_lines");

  // Without a format, and with the default profile named, the ING export is read by the default
  // profile, which takes its first line cut by a comma ("12,50"), line 2, for the header and cannot
  // read the line after it; the refusal names both.
  for (const std::string query : {"", "&format=csv"}) {
    SCOPED_TRACE(query);
    auto reply = upload("export.csv", ing, "company_id=acme" + query);
    EXPECT_EQ(reply.status, 400);
    const Json body = reply.json();
    const std::string* error = body["error"].as_string();
    ASSERT_NE(error, nullptr) << reply.body;
    EXPECT_TRUE(error->starts_with("Line 3: invalid date '20240308;\"Bakkerij de Molen\";")) << *error;
    EXPECT_NE(error->find(". The profile csv took line 2 as its header and cannot read this file at its first data "
                          "line, line 3: name the profile"),
              std::string::npos)
        << *error;
    EXPECT_NE(error->find("abn, asn, bunq, ing, knab, rabo, regiobank, sns, triodos"), std::string::npos) << *error;
  }
  EXPECT_EQ(staged(), 0);
}

}  // namespace
}  // namespace bank_test

// The bank CSV reader on real exports of Dutch banks, through the built-in profiles as seeded.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "app/seeding.hpp"
#include "bank/builtin_profiles.hpp"
#include "bank/fixture.hpp"
#include "bank/readers.hpp"

namespace bank_test {
namespace {

using bank::CreditDebit;

bank::CsvProfile builtin(const std::string& id) {
  for (const auto& seed : app::builtin_bank_profiles()) {
    if (seed.id == id) return bank_test::csv_profile_of(seed);
  }
  ADD_FAILURE() << "no built-in profile " << id;
  return {};
}

struct Row {
  std::string date;
  std::string amount;
  CreditDebit side;
};

std::vector<Row> rows_of(const std::string& file, const std::string& profile) {
  auto read = bank::parse_bank_csv(bank::utf8_or_windows_1252(read_testdata(file)), builtin(profile), "");
  EXPECT_TRUE(read.has_value()) << file << ": " << (read ? "" : read.error().display());
  std::vector<Row> rows;
  if (!read) return rows;
  EXPECT_EQ(read->statements.size(), 1U);
  for (const auto& e : read->statements[0].entries) rows.push_back({e.date.to_string(), e.amount.to_string(), e.credit_debit});
  return rows;
}

void expect_rows(const std::string& file, const std::string& profile, const std::vector<Row>& expected) {
  SCOPED_TRACE(file);
  const auto rows = rows_of(file, profile);
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].date, expected[i].date) << i;
    EXPECT_EQ(rows[i].amount, expected[i].amount) << i;
    EXPECT_EQ(rows[i].side, expected[i].side) << i;
  }
}

constexpr auto C = CreditDebit::Credit;
constexpr auto D = CreditDebit::Debit;

// The tables are read from the files by hand.
TEST(CsvRealFiles, IngSemicolonAndCommaExports) {
  QV_NEEDS_TESTDATA();
  const std::vector<Row> ing = {{"2020-02-13", "1.25", D},  {"2020-02-13", "1.25", C}, {"2020-02-13", "0.00", C},
                                {"2019-12-13", "20.00", C}, {"2019-12-13", "0.31", D}, {"2019-12-13", "0.31", D}};
  for (const std::string name : {"ing_ok_Mutatiesoort_Extra.csv", "ing_ok_Mutatiesoort_Extra_Unquoted.csv",
                                 "ing_ok.csv", "ing_ok_Mutatiesoort.csv"}) {
    expect_rows("csv/ofxstatement-dutch/" + name, "ing", ing);
  }
}

std::vector<std::string> cells_of(const std::string& line) {
  std::vector<std::string> cells;
  std::size_t start = 0;
  while (true) {
    const auto amp = line.find(" & ", start);
    std::string cell = line.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    while (!cell.empty() && (cell.back() == '\\' || cell.back() == ' ')) cell.pop_back();
    while (!cell.empty() && cell.front() == ' ') cell.erase(0, 1);
    cells.push_back(cell);
    if (amp == std::string::npos) break;
    start = amp + 3;
  }
  return cells;
}

// The rows of an expected-results file, a table whose head names the columns ("Date & DateValue &
// Doc & Description & Income & Expenses\\"), as "date in amount" or "date out amount".
std::multiset<std::string> expected_rows(const std::string& file) {
  std::multiset<std::string> expected;
  std::istringstream in(read_testdata(file));
  std::string line;
  std::vector<std::string> head;
  while (std::getline(in, line)) {
    if (line.starts_with("Date & ")) head = cells_of(line);
    if (line.size() < 10 || !std::isdigit(static_cast<unsigned char>(line[0])) || line[4] != '-') continue;
    const std::vector<std::string> cells = cells_of(line);
    EXPECT_EQ(cells.size(), head.size()) << line;
    if (cells.size() != head.size()) continue;
    const auto column = [&](std::string_view name) {
      return static_cast<std::size_t>(std::find(head.begin(), head.end(), name) - head.begin());
    };
    const std::string income = cells.at(column("Income"));
    const std::string expense = cells.at(column("Expenses"));
    expected.insert(cells[0] + (income.empty() ? " out " + expense : " in " + income));
  }
  return expected;
}

// ING's layouts of 2009 and 2015 (comma-separated, Af/Bij column), Belgium's of 2010 (semicolon,
// signed amounts) and the 2023 one: each file's rows equal its expected rows as a multiset.
// The 2009 file writes a thousands separator ("2.000.132,35") and its dates as 02-02-2009; it is
// read through the built-in profile and through one of its columns as a user saves it. Belgium's
// layout has no built-in profile.
TEST(CsvRealFiles, IngExportsEqualTheExpectedRowsAsAMultiset) {
  QV_NEEDS_TESTDATA();
  bank::CsvProfile ing2009 = builtin("ing");
  ing2009.delimiter = ',';
  ing2009.date_format = "%d-%m-%Y";
  bank::CsvProfile belgium;
  belgium.delimiter = ';';
  belgium.date_format = "%d-%m-%Y";
  belgium.amount_column = 3;
  belgium.description_column = 2;
  struct Case {
    std::string name;
    bank::CsvProfile profile;
    std::size_t rows;
  };
  const std::vector<Case> cases = {{"csv_ing_example_format1_20090202", ing2009, 5},
                                   {"csv_ing_example_format1_20090202", builtin("ing"), 5},
                                   {"csv_ing_example_format1_20150224", builtin("ing"), 3},
                                   {"csv_ing_example_format2_20100910", belgium, 12},
                                   {"csv_ing_example_format3_20230418", builtin("ing"), 304}};
  std::size_t fields = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = "csv/banana-netherlands/testcases/" + c.name + ".csv";
    auto read = bank::parse_bank_csv(bank::utf8_or_windows_1252(read_testdata(file)), c.profile, "");
    ASSERT_TRUE(read.has_value()) << read.error().display();
    std::multiset<std::string> ours;
    for (const auto& e : read->statements.at(0).entries) {
      ours.insert(e.date.to_string() + (e.credit_debit == C ? " in " : " out ") + e.amount.to_string());
    }
    const auto expected = expected_rows("csv/banana-netherlands/testexpected/" + c.name + ".txt");
    EXPECT_EQ(expected.size(), c.rows);
    EXPECT_EQ(ours, expected);
    fields += 3 * expected.size() + 1;
  }
  std::cout << "banana testexpected: " << cases.size() << " files, " << fields << " fields compared, 0 differ\n";
}

TEST(CsvRealFiles, KnabAsnBunqRabobankExports) {
  QV_NEEDS_TESTDATA();
  expect_rows("csv/ofxstatement-dutch/Knab_transactieoverzicht_ok.csv", "knab",
              {{"2019-06-21", "827.75", D}, {"2019-06-21", "827.75", C}, {"2019-06-19", "2500", D},
               {"2019-06-19", "2500", C},   {"2019-06-18", "2500", D},   {"2019-06-18", "2500", C},
               {"2019-06-09", "1000", D},   {"2019-06-10", "2500", D},   {"2019-06-10", "1000", C},
               {"2019-06-10", "2500", C},   {"2019-06-06", "1500", D},   {"2019-06-06", "1500", C},
               {"2019-05-31", "2000", D},   {"2019-05-31", "2000", C},   {"2019-05-28", "1000", D},
               {"2019-05-27", "500", D},    {"2019-05-27", "2000", D},   {"2019-05-27", "3500", C},
               {"2019-05-02", "1500", D},   {"2019-05-02", "1500", C},   {"2019-02-18", "1000", D},
               {"2019-02-18", "1000", C},   {"2019-02-06", "1000", D},   {"2019-02-06", "1000", C},
               {"2019-01-07", "0.01", D},   {"2019-01-07", "1000", D},   {"2019-01-07", "1000", C},
               {"2019-01-07", "7.02", C}});
  EXPECT_TRUE(rows_of("csv/ofxstatement-dutch/Knab_transactieoverzicht_no_lines.csv", "knab").empty());
  EXPECT_TRUE(rows_of("csv/ofxstatement-dutch/Knab_transactieoverzicht_no_header2.csv", "knab").empty());

  expect_rows("csv/ofxstatement-dutch/transactie-historie_NL00ASNB9999999999_20220717204133.csv", "asn",
              {{"2022-06-17", "223.77", C}, {"2022-06-17", "200.00", D}, {"2022-06-25", "2.20", D},
               {"2022-06-27", "503.15", C}, {"2022-06-28", "22.95", D},  {"2022-06-28", "400.00", D},
               {"2022-07-05", "147.97", D}, {"2022-07-07", "2560.00", C}, {"2022-07-08", "1000.00", D},
               {"2022-07-09", "1000.00", D}, {"2022-07-11", "560.00", D}});
  expect_rows("csv/bank2ynab/2018-04-14_10-52-13_bunq-transactieoverzicht.csv", "bunq",
              {{"2018-03-01", "2.56", D}, {"2018-03-09", "750.00", C}, {"2018-03-09", "18.90", D}});
  expect_rows("csv/bank2ynab/2019-03-02_11-50-46_bunq-statement.csv", "bunq",
              {{"2018-12-06", "8.78", D}, {"2018-12-07", "7.08", D}, {"2018-12-06", "8.78", C},
               {"2018-12-06", "8.76", D}, {"2018-12-07", "7.08", C}, {"2018-12-07", "7.07", D},
               {"2018-12-17", "7.99", D}});
  expect_rows("csv/bank2ynab/CSV_A_20180414_112204.csv", "rabo",
              {{"2018-03-01", "337.49", D}, {"2018-03-14", "50.00", C}, {"2018-03-16", "750.00", D}});
}

TEST(CsvReader, QuotesEncodingAndRefusalsNameTheLine) {
  const auto ing = builtin("ing");
  auto quoted = bank::parse_bank_csv(
      "Datum;Naam / Omschrijving;Rekening;Tegenrekening;Code;Af Bij;Bedrag;Mutatiesoort;Mededelingen\n20240115;\"Jansen; en zn\";NL01;NL02;GT;Af;\"1,25\";Overschrijving;\"Factuur \"\"17\"\"\"\n", ing, "NL01");
  ASSERT_TRUE(quoted.has_value()) << quoted.error().display();
  const auto& e = quoted->statements[0].entries.at(0);
  EXPECT_EQ(e.counterparty_name, "Jansen; en zn");
  EXPECT_EQ(e.amount.to_string(), "1.25");
  EXPECT_EQ(e.description, "Factuur \"17\"");
  EXPECT_EQ(quoted->statements[0].account_iban, "NL01");

  EXPECT_EQ(bank::utf8_or_windows_1252("initi\xebrende \x80"), "initi\u00ebrende \u20ac");

  const std::string header = "Datum;Naam;Rekening;Tegenrekening;Code;Af Bij;Bedrag;Mutatiesoort;Mededelingen\n";
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {header + "20240115;a;b;c;d;Af;12,50;x;y\n\n20240230;a;b;c;d;Af;1;x;y\n", "Line 4: invalid date '20240230': "},
      {header + "20240115;a;b;c;d;Af;1.23,45;x;y\n", "Line 2: invalid amount '1.23.45': "},
      {header + "20240115;a;b;c;d;Af;1.2345,00;x;y\n", "Line 2: invalid amount '1.2345.00': "},
      {header + "20240115;a;b;c;d;Af;12,50\n", "Line 2: column 8 not found"},
  };
  for (const auto& [text, message] : refusals) {
    auto read = bank::parse_bank_csv(text, ing, "");
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_TRUE(read.error().text().starts_with(message)) << read.error().text() << " / " << message;
  }
}

// With a decimal comma, points between groups of three digits before it are thousands
// separators; a point anywhere else still refuses the amount (above).
TEST(CsvReader, ThousandsSeparatorsBeforeADecimalComma) {
  const auto ing = builtin("ing");
  const std::string header = "Datum;Naam;Rekening;Tegenrekening;Code;Af Bij;Bedrag;Mutatiesoort;Mededelingen\n";
  const std::vector<std::pair<std::string, std::string>> amounts = {
      {"2.000.132,35", "2000132.35"}, {"1.234,56", "1234.56"}, {"999,00", "999.00"},
      {"12.345.678,9", "12345678.9"}, {"1.234", "1.234"},       {"-1.234,50", "1234.50"}};
  for (const auto& [written, read] : amounts) {
    auto file = bank::parse_bank_csv(header + "20240115;a;b;c;d;Bij;" + written + ";x;y\n", ing, "");
    ASSERT_TRUE(file.has_value()) << written << ": " << file.error().display();
    EXPECT_EQ(file->statements[0].entries.at(0).amount.to_string(), read) << written;
  }
  auto debit = bank::parse_bank_csv("datum,bedrag,omschrijving\n2024-01-15,\"-1.234,50\",x\n", bank::default_csv_profile(), "");
  ASSERT_TRUE(debit.has_value()) << debit.error().display();
  EXPECT_EQ(debit->statements[0].entries.at(0).credit_debit, D);
  EXPECT_EQ(debit->statements[0].entries.at(0).amount.to_string(), "1234.50");
}

// De Volksbank writes its texts between single quotes: with its three profiles, a field that
// begins and ends with one loses that pair, and a quote inside the text stays. Other profiles
// keep the text as written. The staging key is computed from the text as read with its quotes.
TEST(CsvReader, DeVolksbankQuotesAroundATextAreNoPartOfIt) {
  QV_NEEDS_TESTDATA();
  const std::vector<std::string> descriptions = {
      "",
      "000000000000000000000000000000000 1111111111111111 Betaling aan ICS 99999999999 ICS Referentie: 2022-06-17 "
      "14:21 000000000000000",
      "Kosten gebruik betaalrekening inclusief 1 betaalpas",
      "DIVIDEND 27/06/2022",
      "0000000000000000 ABONNR 00000000 DE VOLKSKRANT VANAF 03/07/2022 4 KRANTEN INCL 9 PCT BTW 1 89 "
      "203NL00ASNB9999999999",
      "",
      "000000000000000000000000000000000 0000000000000000 Betaling aan ICS 00000000000 ICS Referentie: 2022-07-05 "
      "09:45 000000000000000",
      "Virement de Compte Commun",
      "AAAAAA",
      "",
      ""};
  for (const std::string id : {"asn", "sns", "regiobank"}) {
    SCOPED_TRACE(id);
    auto read = bank::parse_bank_csv(
        read_testdata("csv/ofxstatement-dutch/transactie-historie_NL00ASNB9999999999_20220717204133.csv"), builtin(id),
        "NL00ASNB9999999999");
    ASSERT_TRUE(read.has_value()) << read.error().display();
    const auto& entries = read->statements.at(0).entries;
    ASSERT_EQ(entries.size(), descriptions.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].description, descriptions[i]) << i;
      EXPECT_EQ(entries[i].dedup_description,
                descriptions[i].empty() ? std::nullopt : std::optional<std::string>("'" + descriptions[i] + "'"))
          << i;
    }
    EXPECT_EQ(entries[1].counterparty_name, "International Card Services B V");
  }
  const std::string line = "17-06-2022,NL00ASNB9999999999,NL11ABNA0000000000,'t Hoekje,,,,EUR,354.21,EUR,-20.00,"
                           "17-06-2022,17-06-2022,9856,IDM,51402299,,'Huur 't Hoekje juni',26\n";
  auto asn = bank::parse_bank_csv(line, builtin("asn"), "");
  ASSERT_TRUE(asn.has_value()) << asn.error().display();
  EXPECT_EQ(asn->statements[0].entries.at(0).description, "Huur 't Hoekje juni");
  EXPECT_EQ(asn->statements[0].entries.at(0).counterparty_name, "'t Hoekje");
  bank::CsvProfile other = builtin("asn");
  other.single_quoted_texts = false;
  auto kept = bank::parse_bank_csv(line, other, "");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->statements[0].entries.at(0).description, "'Huur 't Hoekje juni'");
  EXPECT_EQ(kept->statements[0].entries.at(0).dedup_description, std::nullopt);
}

// ABN AMRO's description names the counterparty as subfields or labelled, the labels in mixed case
// or in capitals; where it names none, or the profile is another's, it stays as written. The key
// stays that of the field as written.
TEST(CsvReader, AbnAmroDescriptionsNameTheirCounterpartyInEitherForm) {
  struct Case {
    std::string description;
    std::optional<std::string> name, iban, bic;
    std::string read;
  };
  const std::vector<Case> cases = {
      {"/TRTP/SEPA OVERBOEKING/IBAN/NL91RABO0315273637/BIC/RABONL2U/NAME/Molen/REMI/Factuur 7/EREF/NOTPROVIDED",
       "Molen", "NL91RABO0315273637", "RABONL2U", "Factuur 7"},
      // Subfields without a remittance: no description, as the MT940 reader gives it.
      {"/TRTP/SEPA OVERBOEKING/IBAN/NL91RABO0315273637/BIC/RABONL2U/NAME/Molen", "Molen", "NL91RABO0315273637",
       "RABONL2U", ""},
      {"SEPA OVERBOEKING                 IBAN: NL56CHAS0101010101        BIC: CHASNL2XXXX                 "
       "NAAM: AA NETHERLANDS B.V.      OMSCHRIJVING: 1412DEC 2015 CONSULTING  KENMERK: 7541410",
       "AA NETHERLANDS B.V.", "NL56CHAS0101010101", "CHASNL2XXXX", "1412DEC 2015 CONSULTING KENMERK: 7541410"},
      {"SEPA Overboeking IBAN: NL02ABNA0123456789 BIC: ABNANL2A Naam: J. Jansen  Omschrijving: Huur", "J. Jansen",
       "NL02ABNA0123456789", "ABNANL2A", "Huur"},
      {"BEA   NR:AB1234   04.01.24/12.00 Albert Heijn 1234 AMSTERDAM,PAS123", {}, {}, {},
       "BEA   NR:AB1234   04.01.24/12.00 Albert Heijn 1234 AMSTERDAM,PAS123"},
      {"ABN AMRO Bank N.V.               Debitrente         Omschrijving: rente", {}, {}, {},
       "ABN AMRO Bank N.V.               Debitrente         Omschrijving: rente"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const std::string line = "123456789\tEUR\t20240103\t1250,00\t1225,00\t20240103\t-25,00\t" + c.description + "\n";
    auto read = bank::parse_bank_csv(line, builtin("abn"), "");
    ASSERT_TRUE(read.has_value()) << read.error().display();
    const auto& e = read->statements.at(0).entries.at(0);
    EXPECT_EQ(e.date.to_string(), "2024-01-03");
    EXPECT_EQ(e.credit_debit, D);
    EXPECT_EQ(e.counterparty_name, c.name);
    EXPECT_EQ(e.counterparty_iban, c.iban);
    EXPECT_EQ(e.counterparty_bic, c.bic);
    EXPECT_EQ(e.description, c.read);
    EXPECT_EQ(e.dedup_description.value_or(e.description), c.description);

    bank::CsvProfile other = builtin("abn");
    other.abn_amro_descriptions = false;
    auto as_written = bank::parse_bank_csv(line, other, "");
    ASSERT_TRUE(as_written.has_value());
    EXPECT_EQ(as_written->statements.at(0).entries.at(0).description, c.description);
    EXPECT_EQ(as_written->statements.at(0).entries.at(0).counterparty_name, std::nullopt);
  }
}

// The side column's words are read in any case and without the blanks around them; any other text,
// an empty field, a line without the column and an unsigned profile without one refuse the line,
// for a user's profile as for a built-in one.
TEST(CsvReader, SideWordsInAnyCaseAndNothingElse) {
  bank::CsvProfile profile;  // a user's: no built-in readings
  profile.delimiter = ';';
  profile.date_format = "%d-%m-%Y";
  profile.amount_is_signed = false;
  profile.credit_debit_column = 3;
  const std::string header = "Datum;Bedrag;Omschrijving;Af Bij\n05-03-2024;1,00;Eerste;Bij\n";
  const std::vector<std::pair<std::string, CreditDebit>> words = {
      {"D", D},     {"d", D},      {"Af", D},     {"AF", D},  {"\" af \"", D}, {"Debet", D},  {"DEBET", D},
      {"Debit", D}, {"debit", D},  {"C", C},      {"c", C},   {"Bij", C},      {"bij", C},    {"Credit", C},
      {"CREDIT", C}};
  for (const auto& [word, side] : words) {
    auto read = bank::parse_bank_csv(header + "06-03-2024;12,50;Rente;" + word + "\n", profile, "");
    ASSERT_TRUE(read.has_value()) << word << ": " << read.error().display();
    EXPECT_EQ(read->statements[0].entries.at(1).credit_debit, side) << word;
  }
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"06-03-2024;12,50;Rente;Misschien\n", "Line 3: invalid debit/credit 'Misschien': "},
      {"06-03-2024;12,50;Rente;\n", "Line 3: invalid debit/credit '': "},
      {"06-03-2024;12,50;Rente;Debits\n", "Line 3: invalid debit/credit 'Debits': "},
      {"06-03-2024;12,50;Rente\n", "Line 3: column 3 not found"},
  };
  for (const auto& [line, message] : refused) {
    auto read = bank::parse_bank_csv(header + line, profile, "");
    ASSERT_FALSE(read.has_value()) << line;
    EXPECT_TRUE(read.error().text().starts_with(message)) << read.error().text();
  }
  profile.credit_debit_column.reset();
  auto without = bank::parse_bank_csv(header, profile, "");
  ASSERT_FALSE(without.has_value());
  EXPECT_TRUE(without.error().text().starts_with("Line 2: the profile names no debit/credit column"))
      << without.error().text();
}

// A fixed number of leading lines is skipped whatever they hold, blank ones and the header among
// them, with the profile's own delimiter; without one a header is looked for as before.
TEST(CsvReader, AFixedNumberOfLeadingLinesIsSkipped) {
  bank::CsvProfile profile;
  profile.delimiter = ';';
  profile.date_format = "%d-%m-%Y";
  const std::string text = "Overzicht;;\n\nDatum;Bedrag;Omschrijving\n05-03-2024;12,50;Rente\n06-03-2024;-1;Kosten\n";
  struct Case {
    bool has_header;
    std::int64_t skip_lines;
    std::string text;
    std::vector<std::string> descriptions;
  };
  const std::vector<Case> cases = {
      {true, 3, text, {"Rente", "Kosten"}},
      {false, 3, text, {"Rente", "Kosten"}},
      {true, 4, text, {"Kosten"}},
      {true, 9, text, {}},
      // Without a fixed number the header search finds the header line below the preamble.
      {true, 0, text, {"Rente", "Kosten"}},
      {false, 1, "05-03-2024;12,50;Rente\n06-03-2024;-1;Kosten\n", {"Kosten"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.skip_lines) + (c.has_header ? " with a header" : ""));
    profile.has_header = c.has_header;
    profile.skip_lines = c.skip_lines;
    auto read = bank::parse_bank_csv(c.text, profile, "");
    ASSERT_TRUE(read.has_value()) << read.error().display();
    std::vector<std::string> descriptions;
    for (const auto& e : read->statements.at(0).entries) descriptions.push_back(e.description);
    EXPECT_EQ(descriptions, c.descriptions);
  }
  // The delimiter is the profile's: a comma file under a semicolon profile with a fixed number is
  // read as one field a line, and refused at its first entry.
  profile.has_header = true;
  profile.skip_lines = 1;
  auto comma = bank::parse_bank_csv("Datum,Bedrag,Omschrijving\n05-03-2024,12.50,Rente\n", profile, "");
  ASSERT_FALSE(comma.has_value());
  EXPECT_TRUE(comma.error().text().starts_with("Line 2: invalid date '05-03-2024,12.50,Rente': "))
      << comma.error().text();
}

// Through the real server: a statement runs from its earliest to its latest entry date, in
// whatever order the bank lists them (ING newest first, Knab mixed, de Volksbank oldest first);
// ING's 2009 export, dated 02-02-2009, reads whole through the built-in profile.
class CsvUpload : public BankApi {};

TEST_F(CsvUpload, AStatementRunsFromItsEarliestToItsLatestEntryDate) {
  QV_NEEDS_TESTDATA();
  struct Case {
    std::string file, format, from, to;
    std::size_t entries;
  };
  const std::vector<Case> cases = {
      {"csv/banana-netherlands/testcases/csv_ing_example_format1_20090202.csv", "ing", "2009-01-29", "2009-02-02", 5},
      {"csv/banana-netherlands/testcases/csv_ing_example_format1_20150224.csv", "ing", "2015-02-20", "2015-02-24", 3},
      {"csv/ofxstatement-dutch/ing_ok.csv", "ing", "2019-12-13", "2020-02-13", 6},
      {"csv/banana-netherlands/testcases/csv_ing_example_format3_20230418.csv", "ing", "2023-01-01", "2023-04-11", 304},
      {"csv/ofxstatement-dutch/Knab_transactieoverzicht_ok.csv", "knab", "2019-01-07", "2019-06-21", 28},
      {"csv/ofxstatement-dutch/transactie-historie_NL00ASNB9999999999_20220717204133.csv", "asn", "2022-06-17",
       "2022-07-11", 11},
  };
  std::size_t fields = 0, differ = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto reply = upload(std::filesystem::path(c.file).filename().string(), read_testdata(c.file),
                        "company_id=acme&format=" + c.format);
    ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 300);
    const Json file = reply.json();
    const Json& s = file["statements"][0];
    const std::vector<std::pair<std::string, std::string>> compared = {
        {s["from_date"].dump(), Json(c.from).dump()},
        {s["to_date"].dump(), Json(c.to).dump()},
        {std::to_string(s["entries"].size()), std::to_string(c.entries)}};
    for (const auto& [got, expected] : compared) {
      ++fields;
      if (got == expected) continue;
      ++differ;
      ADD_FAILURE() << got << " where " << expected << " was expected";
    }
  }
  std::cout << "CSV statement periods: " << cases.size() << " files, " << fields << " fields compared, " << differ
            << " differ\n";
}

// ING's exports sent without a format are read by the default profile, which cannot read them;
// the refusal names, by the file's own numbers, the line the profile took as its header and the
// line it read as the first data line. The semicolon export's header is not cut by the default
// comma, but its second line is, at its amounts' decimal commas, so line 2 is taken as the header.
TEST_F(CsvUpload, ARefusalAtTheFirstDataLineNamesTheHeaderLineAndTheDataLine) {
  QV_NEEDS_TESTDATA();
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"csv/ofxstatement-dutch/ing_ok.csv", "Line 2: invalid date '20200213': ", "took line 1 as its header"},
      {"csv/banana-netherlands/testcases/csv_ing_example_format1_20090202.csv", "Line 2: invalid date '02-02-2009': ",
       "took line 1 as its header"},
      {"csv/banana-netherlands/testcases/csv_ing_example_format3_20230418.csv", "Line 3: invalid date '20230407;",
       "took line 2 as its header"},
  };
  for (const auto& [file, start, header] : cases) {
    SCOPED_TRACE(file);
    auto reply = upload("export.csv", read_testdata(file), "company_id=acme");
    EXPECT_EQ(reply.status, 400);
    const Json body = reply.json();
    const std::string* error = body["error"].as_string();
    ASSERT_NE(error, nullptr) << reply.body;
    EXPECT_TRUE(error->starts_with(start)) << *error;
    const std::string data_line = start.substr(5, start.find(':') - 5);
    EXPECT_NE(error->find(". The profile csv " + header + " and cannot read this file at its first data line, line " +
                          data_line + ": name the profile of its bank in the format parameter, one of abn, "),
              std::string::npos)
        << *error;
  }
  EXPECT_EQ(staged(), 0);
}

// A profile without a header names no header line, and one that skips its leading lines names them.
TEST(CsvReader, ARefusalAtTheFirstDataLineNamesWhatTheProfileSkipped) {
  struct Case {
    bool has_header;
    std::int64_t skip_lines;
    std::string starts, ends;
  };
  const std::vector<Case> cases = {
      {false, 0, "Line 1: invalid date 'Export;;': ",
       ". The profile mine reads no header and cannot read this file at its first data line, line 1"},
      {false, 1, "Line 2: invalid date '05-03-2024': ",
       ". The profile mine skipped line 1 and cannot read this file at its first data line, line 2"},
      {true, 1, "Line 2: invalid date '05-03-2024': ",
       ". The profile mine took line 1 as its header and cannot read this file at its first data line, line 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ends);
    bank::CsvProfile profile;
    profile.has_header = c.has_header;
    profile.skip_lines = c.skip_lines;
    auto read = bank::parse_bank_csv("Export;;\n05-03-2024,12.50,Rente\n", profile, "", {"mine", {}});
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().text().starts_with(c.starts)) << read.error().text();
    EXPECT_TRUE(read.error().text().ends_with(c.ends)) << read.error().text();
  }
}

// One field and the fields of one row are bounded: past either bound the file is refused with the
// line it stands on, and nothing of it is staged; at the bounds it reads.
TEST_F(CsvUpload, AnOverlongFieldOrRowIsRefusedAndStagesNothing) {
  const std::string header = "datum,bedrag,omschrijving,naam,iban\n";
  const std::string line = "2024-01-15,12.50,Factuur 7,Jansen & Zn,NL02RABO0123456789";
  struct Case {
    std::string name, body, format, error;
  };
  const std::vector<Case> cases = {
      {"a row of commas", header + std::string(2'000'000, ',') + "\n", "csv", "Line 2: more than 500 fields in a row"},
      {"a row of commas as the first line", std::string(2'000'000, ','), "csv",
       "Line 1: more than 500 fields in a row"},
      {"a row of semicolons to the ING profile", std::string(2'000'000, ';'), "ing",
       "Line 1: more than 500 fields in a row"},
      {"one long field", header + line + "\n2024-01-16,1.00," + std::string(1'000'000, 'x') + "\n", "csv",
       "Line 3: a field longer than 4096 bytes"},
      {"a quoted field over many lines", header + line + "\n2024-01-16,1.00,\"" + std::string(5000, '\n') + "\"\n",
       "csv", "Line 3: a field longer than 4096 bytes"},
      {"an unterminated quote", header + "2024-01-16,1.00,\"" + std::string(1'000'000, 'y'), "csv",
       "Line 2: a field longer than 4096 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = upload("export.csv", c.body, "company_id=acme&format=" + c.format);
    EXPECT_EQ(reply.status, 400) << reply.body.substr(0, 300);
    EXPECT_EQ(reply.json()["error"].dump(), Json(c.error).dump());
    EXPECT_EQ(staged(), 0);
  }
  // At the bounds: a field of 4096 bytes, a row of 500 fields.
  const std::string at_bounds = header + "2024-01-15,12.50," + std::string(4096, 'x') + ",Jansen,NL02RABO0123456789" +
                                std::string(495, ',') + "\n";
  auto reply = upload("export.csv", at_bounds, "company_id=acme&format=csv");
  ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 300);
  EXPECT_EQ(reply.json()["statements"][0]["entries"][0]["description"], Json(std::string(4096, 'x')));
  EXPECT_EQ(staged(), 1);
}

}  // namespace
}  // namespace bank_test

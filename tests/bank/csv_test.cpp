// The bank CSV reader on real exports of Dutch banks, through the built-in profiles as seeded.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "app/seeding.hpp"
#include "bank/readers.hpp"
#include "bank/testdata.hpp"
#include "bank/builtin_profiles.hpp"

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
  const std::vector<Row> ing = {{"2020-02-13", "1.25", D},  {"2020-02-13", "1.25", C}, {"2020-02-13", "0.00", C},
                                {"2019-12-13", "20.00", C}, {"2019-12-13", "0.31", D}, {"2019-12-13", "0.31", D}};
  for (const std::string name : {"ing_ok_Mutatiesoort_Extra.csv", "ing_ok_Mutatiesoort_Extra_Unquoted.csv",
                                 "ing_ok.csv", "ing_ok_Mutatiesoort.csv"}) {
    expect_rows("csv/ofxstatement-dutch/" + name, "ing", ing);
  }
}

TEST(CsvRealFiles, Ing2023ExportEqualsTheExpectedRowsAsAMultiset) {
  const auto rows = rows_of("csv/banana-netherlands/testcases/csv_ing_example_format3_20230418.csv", "ing");
  EXPECT_EQ(rows.size(), 304U);
  std::multiset<std::string> ours;
  for (const auto& r : rows) ours.insert(r.date + (r.side == C ? " in " : " out ") + r.amount);
  // Expected rows: "date & & & description & income & expenses\\".
  std::multiset<std::string> expected;
  std::istringstream in(read_testdata("csv/banana-netherlands/testexpected/csv_ing_example_format3_20230418.txt"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 10 || !std::isdigit(static_cast<unsigned char>(line[0])) || line[4] != '-') continue;
    std::vector<std::string> cells;
    std::size_t start = 0;
    while (true) {
      const auto amp = line.find(" & ", start);
      cells.push_back(line.substr(start, amp == std::string::npos ? std::string::npos : amp - start));
      if (amp == std::string::npos) break;
      start = amp + 3;
    }
    ASSERT_EQ(cells.size(), 6U) << line;
    auto strip = [](std::string s) {
      while (!s.empty() && (s.back() == '\\' || s.back() == ' ')) s.pop_back();
      while (!s.empty() && s.front() == ' ') s.erase(0, 1);
      return s;
    };
    const std::string income = strip(cells[4]);
    const std::string expense = strip(cells[5]);
    expected.insert(strip(cells[0]) + (income.empty() ? " out " + expense : " in " + income));
  }
  EXPECT_EQ(expected.size(), 304U);
  EXPECT_EQ(ours, expected);
}

TEST(CsvRealFiles, KnabAsnBunqRabobankExports) {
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
      "Datum;Naam;Rekening;Tegenrekening;Code;Af Bij;Bedrag;Mutatiesoort;Mededelingen\n20240115;\"Jansen; en zn\";NL01;NL02;GT;Af;\"1,25\";Overschrijving;\"Factuur \"\"17\"\"\"\n", ing, "NL01");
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
      {header + "20240115;a;b;c;d;Af;1.234,56;x\n", "Line 2: invalid amount '1.234.56': "},
      {header + "20240115;a;b;c;d;Af;12,50\n", "Line 2: column 8 not found"},
  };
  for (const auto& [text, message] : refusals) {
    auto read = bank::parse_bank_csv(text, ing, "");
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_TRUE(read.error().text().starts_with(message)) << read.error().text() << " / " << message;
  }
}

}  // namespace
}  // namespace bank_test

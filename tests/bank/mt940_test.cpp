// The MT940 reader on real statements of Dutch banks: held to the results that the test data
// keeps beside its files, to the values written in the files themselves, and on the line forms
// that matter.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "bank/fixture.hpp"
#include "bank/readers.hpp"
#include "core/crypto.hpp"
#include "support/testdata.hpp"

namespace bank_test {
namespace {

using bank::CreditDebit;

// A file found by walking a folder of the shared test data, whole.
std::string read_path(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// ---- the results kept beside the files of one source ----------------------------------------

// Base64 of the four date bytes the other reader writes: year high, year low, month, day.
std::string date_of_binary(const std::string& base64) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<int> bytes;
  int buffer = 0;
  int bits = 0;
  for (char c : base64) {
    const auto at = alphabet.find(c);
    if (at == std::string::npos) break;
    buffer = (buffer << 6) | static_cast<int>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back((buffer >> bits) & 0xFF);
    }
  }
  if (bytes.size() < 4) return "";
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", bytes[0] * 256 + bytes[1], bytes[2], bytes[3]);
  return text;
}

std::string trimmed(const std::string& line) {
  const auto start = line.find_first_not_of(" ");
  return start == std::string::npos ? "" : line.substr(start);
}

std::string unquoted(std::string text) {
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') text = text.substr(1, text.size() - 2);
  return text;
}

struct OracleEntry {
  std::string amount;     // signed, as the other reader writes it
  std::string date;       // YYYY-MM-DD
  std::string status;     // C, D, RC, RD
  std::string currency;   // of the statement it stands in
  std::string statement;  // the ":20:" reference of that statement
};
struct OracleBalance {
  std::string amount;  // unsigned; the status says the side
  std::string status;
  std::string currency;
};
struct Oracle {
  std::vector<OracleEntry> entries;
  std::optional<OracleBalance> opening, closing;  // of the last statement
};

// The parts of a .yml oracle the statement model has: per transaction its amount, value date,
// status, currency and statement reference, and the last statement's two balances.
Oracle read_oracle(const std::string& yml) {
  Oracle oracle;
  std::istringstream in(yml);
  std::string line;
  enum class Part { Head, Tags, Transactions } part = Part::Head;
  enum class Want { Nothing, Amount, Date } want = Want::Nothing;
  OracleBalance* balance = nullptr;
  std::optional<OracleEntry> current;
  auto flush = [&] {
    if (current) oracle.entries.push_back(*current);
    current.reset();
  };
  while (std::getline(in, line)) {
    const std::string text = trimmed(line);
    if (line == "tags:") {
      part = Part::Tags;
    } else if (line.starts_with("transactions:")) {
      part = Part::Transactions;
    } else if (part == Part::Head) {
      if (line.starts_with("  final_opening_balance:")) {
        balance = &oracle.opening.emplace();
      } else if (line.starts_with("  final_closing_balance:")) {
        balance = &oracle.closing.emplace();
      } else if (line.starts_with("  ") && !line.starts_with("   ")) {
        balance = nullptr;
      } else if (balance != nullptr && line == "      amount: !!python/object/apply:decimal.Decimal") {
        want = Want::Amount;
      } else if (balance != nullptr && want == Want::Amount && text.starts_with("- '")) {
        balance->amount = text.substr(3, text.size() - 4);
        want = Want::Nothing;
      } else if (balance != nullptr && line.starts_with("      currency: ")) {
        balance->currency = line.substr(16);
      } else if (balance != nullptr && line.starts_with("    status: ")) {
        balance->status = line.substr(12);
      }
    } else if (part == Part::Transactions) {
      if (line.starts_with("- !!python/object:mt940.models.Transaction")) {
        flush();
        current.emplace();
        want = Want::Nothing;
      } else if (!current) {
        continue;
      } else if (line == "      amount: !!python/object/apply:decimal.Decimal" && current->amount.empty()) {
        want = Want::Amount;
      } else if (want == Want::Amount && text.starts_with("- '")) {
        current->amount = text.substr(3, text.size() - 4);
        want = Want::Nothing;
      } else if (line == "    date: !!python/object/apply:mt940.models.Date") {
        want = Want::Date;
      } else if (want == Want::Date && !text.starts_with("- !!binary")) {
        current->date = date_of_binary(text);
        want = Want::Nothing;
      } else if (line.starts_with("    status: ")) {
        current->status = line.substr(12);
      } else if (line.starts_with("    currency: ")) {
        current->currency = line.substr(14);
      } else if (line.starts_with("    transaction_reference: ")) {
        current->statement = unquoted(line.substr(27));
      }
    }
  }
  flush();
  return oracle;
}

std::string signed_text(const core::Decimal& amount, CreditDebit side) {
  return (side == CreditDebit::Debit ? amount.negated() : amount).to_string();
}

// Equal as numbers: the oracle writes 500 where the file has "500,".
bool same_amount(const std::string& a, const std::string& b) {
  const auto x = core::Decimal::parse_plain(a);
  const auto y = core::Decimal::parse_plain(b);
  return x && y && *x == *y;
}

// Every file of that source with its oracle: the entries in order with their dates, amounts and
// sides, the statement each stands in (where the oracle's statement reference changes, so does
// ours), the currency, and the last statement's balances with their signs. Each difference
// left is listed with its reason.
TEST(Mt940Oracles, EveryFileOfTheSourceWithOraclesAgreesWithThem) {
  QV_NEEDS_TESTDATA();
  // What the other reader gives and ours does not, and why.
  const std::map<std::string, std::string> differences = {
      // A 30 February is no date: the file is refused, naming the date; the other reader moves it.
      {"self-provided/february_30", "refused: Invalid date in :61:: 160230"},
      {"self-provided/transaction_details_wrapped", "refused: Invalid date in :61:: 160230"},
      {"self-provided/wrapped_timestamp", "refused: Invalid date in :61:: 160230"},
      // Fragments of a statement without a ":20:" line, and lines of digits: no MT940 file. The
      // other reader reads what it finds.
      {"betterplace/amount_formats", "refused: not an MT940 file"},
      {"betterplace/currency_in_25", "refused: not an MT940 file"},
      {"betterplace/empty_86", "refused: not an MT940 file"},
      {"betterplace/empty_entry_date", "refused: not an MT940 file"},
      {"betterplace/missing_crlf_at_end", "refused: not an MT940 file"},
      {"self-provided/empty_non_swift", "refused: not an MT940 file"},
      {"self-provided/invalid_statement", "refused: not an MT940 file"},
  };
  std::size_t files = 0, fields = 0, differing = 0;
  std::vector<std::filesystem::path> ymls;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(testing_support::testdata("mt940/wolph-mt940"))) {
    if (entry.path().extension() == ".yml") ymls.push_back(entry.path());
  }
  std::sort(ymls.begin(), ymls.end());
  ASSERT_EQ(ymls.size(), 29U);
  for (const auto& yml : ymls) {
    const std::string name = yml.parent_path().filename().string() + "/" + yml.stem().string();
    SCOPED_TRACE(name);
    ++files;
    const Oracle oracle = read_oracle(read_path(yml));
    auto read = bank::parse_mt940(read_path(std::filesystem::path(yml).replace_extension(".sta")));
    const auto listed = differences.find(name);
    if (!read) {
      ++fields;
      ++differing;
      ASSERT_NE(listed, differences.end()) << read.error().text();
      EXPECT_EQ("refused: " + read.error().text(), listed->second);
      continue;
    }
    EXPECT_EQ(listed, differences.end());
    struct Ours {
      const bank::BankEntry* entry;
      std::size_t statement;
    };
    std::vector<Ours> ours;
    for (std::size_t s = 0; s < read->statements.size(); ++s) {
      for (const auto& e : read->statements[s].entries) ours.push_back({&e, s});
    }
    ++fields;
    ASSERT_EQ(ours.size(), oracle.entries.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
      SCOPED_TRACE(i);
      const OracleEntry& o = oracle.entries[i];
      const bank::BankEntry& e = *ours[i].entry;
      EXPECT_TRUE(same_amount(signed_text(e.amount, e.credit_debit), o.amount)) << e.amount.to_string() << " " << o.amount;
      EXPECT_EQ(e.date.to_string(), o.date);
      const bool debit = o.status == "D" || o.status == "RC";
      EXPECT_EQ(e.credit_debit, debit ? CreditDebit::Debit : CreditDebit::Credit);
      fields += 3;
      // A file without balances names no currency; ours is then the euro.
      if (o.currency != "null") {
        EXPECT_EQ(read->statements[ours[i].statement].currency, o.currency);
        ++fields;
      }
      if (i > 0 && o.statement != oracle.entries[i - 1].statement) {
        EXPECT_NE(ours[i].statement, ours[i - 1].statement) << "a statement of its own from " << o.statement;
        ++fields;
      }
    }
    if (read->statements.empty()) continue;
    // The oracle keeps the balances of the last ":60F:" and ":62F:": in jejik/abnamro the second
    // statement has intermediate balances only (":60M:", ":62M:"), so its final ones are the first's.
    const bank::BankStatement& last = name == "jejik/abnamro" ? read->statements.front() : read->statements.back();
    for (const auto& [balance, value] : {std::pair{&oracle.opening, &last.opening_balance},
                                         std::pair{&oracle.closing, &last.closing_balance}}) {
      if (!*balance) continue;
      // Signed as the other reader keeps it: a "D" balance is negative.
      EXPECT_TRUE(same_amount(value->to_string(), (*balance)->amount)) << value->to_string() << " " << (*balance)->amount;
      EXPECT_EQ((*balance)->status, value->is_negative() ? "D" : "C");
      EXPECT_EQ(last.currency, (*balance)->currency);
      fields += 3;
    }
  }
  // For the report: files, fields compared, fields that differ (each listed above).
  std::cout << "wolph-mt940 oracles: " << files << " files, " << fields << " fields compared, " << differing
            << " differ\n";
  EXPECT_EQ(differing, differences.size());
}

// ---- statements of files without "{4:" blocks, read from the files by hand -----------------

struct StatementRow {
  std::string account;
  std::string currency;
  std::string opening;
  std::string closing;
  std::size_t entries;
};

void expect_statements(const std::string& file, const std::vector<StatementRow>& rows) {
  SCOPED_TRACE(file);
  auto read = bank::parse_mt940(testing_support::read_testdata("mt940/" + file));
  ASSERT_TRUE(read.has_value()) << read.error().display();
  ASSERT_EQ(read->statements.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& s = read->statements[i];
    EXPECT_EQ(s.account_iban, rows[i].account);
    EXPECT_EQ(s.currency, rows[i].currency);
    EXPECT_EQ(s.opening_balance.to_string(), rows[i].opening);
    EXPECT_EQ(s.closing_balance.to_string(), rows[i].closing);
    EXPECT_EQ(s.entries.size(), rows[i].entries);
  }
}

// Rabobank's older export writes one ":20:" block per account and day, 39 in this file, each
// with its own account, currency and balances; a "D" balance is an overdrawn account.
TEST(Mt940Statements, EveryStatementOfAFileWithoutBlocksHasItsOwnAccountAndBalances) {
  QV_NEEDS_TESTDATA();
  expect_statements(
      "fruitl00p-php-mt940/Engine/Rabo/sample",
      {{"0800003200000001610722", "EUR", "0.00", "2145.00", 0},  {"0800003200000001610722", "EUR", "2145.00", "2145.00", 0},
       {"0800003200000001610722", "EUR", "2145.00", "2145.00", 0}, {"1017.490.554", "EUR", "0.00", "20000.00", 0},
       {"1017.490.554", "EUR", "20000.00", "20500.00", 2},         {"1017.490.554", "EUR", "20500.00", "20366.00", 1},
       {"1700.32.841", "EUR", "0.00", "10500.00", 0},              {"1700.32.841", "EUR", "10500.00", "10100.00", 0},
       {"1700.32.841", "EUR", "10100.00", "10000.00", 3},          {"1700.59.286", "EUR", "0.00", "-3550.00", 0},
       {"1700.59.286", "EUR", "-3550.00", "-3550.00", 0},          {"1700.59.286", "EUR", "-3550.00", "-3550.00", 0},
       {"1700.59.286", "USD", "0.00", "482.41", 0},                {"1700.59.286", "USD", "482.41", "165282.41", 0},
       {"1700.59.286", "USD", "165282.41", "165490.41", 4},        {"1700.59.308", "EUR", "22345.10", "34160.25", 5},
       {"1700.59.308", "EUR", "1000.00", "22345.10", 1},           {"1700.59.308", "EUR", "61914.51", "22345.10", 5},
       {"1700.59.308", "EUR", "22345.10", "1000.00", 0},           {"1700.59.308", "EUR", "1000.00", "61914.51", 0},
       {"1700.59.308", "EUR", "61914.51", "61914.51", 11},         {"1700.59.308", "EUR", "22345.10", "390838.66", 0},
       {"1700.59.308", "EUR", "1000.00", "381467.01", 0},          {"1700.59.308", "EUR", "61914.51", "381544.01", 0},
       {"1700.59.308", "JPY", "0", "-115351", 0},                  {"1700.59.308", "JPY", "-115351", "10", 0},
       {"1700.59.308", "JPY", "10", "192", 4},                     {"1700.59.308", "USD", "0.00", "1500.00", 0},
       {"1700.59.308", "USD", "1500.00", "1500.00", 0},            {"1700.59.308", "USD", "1500.00", "1500.00", 0},
       {"3000.91.494", "EUR", "0.00", "-65499.34", 0},             {"3000.91.494", "EUR", "-65499.34", "-64254.34", 0},
       {"3000.91.494", "EUR", "-64254.34", "-126631.51", 3},       {"4324567-0000081", "EUR", "0.00", "2545.00", 0},
       {"4324567-0000081", "EUR", "2545.00", "2545.00", 0},        {"4324567-0000081", "EUR", "2545.00", "2545.00", 0},
       {"8888.888.888", "EUR", "0.00", "5500.00", 0},              {"8888.888.888", "EUR", "5500.00", "5500.00", 0},
       {"8888.888.888", "EUR", "5500.00", "5500.00", 0}});
  expect_statements("fruitl00p-php-mt940/Engine/Rabo/sample2",
                    {{"0800003200000001610722", "EUR", "-1000.12", "2145.23", 0}});
  expect_statements("zilverline-mt940/rabobank_with_debet_previous_balance.txt",
                    {{"1291.99.348", "EUR", "-12.00", "-12.00", 0}});
  // Four accounts; the fourth ":20:" follows a DOS end-of-file byte on its line.
  expect_statements("zilverline-mt940/two_accounts.txt", {{"1567.50.961", "EUR", "9265.12", "2666.37", 2},
                                                          {"9914.30.727", "EUR", "352.84", "352.84", 0},
                                                          {"3462.483.153", "EUR", "5000.00", "5000.00", 0},
                                                          {"1325.76.155", "EUR", "-12.00", "238.00", 1}});
  auto two = bank::parse_mt940(testing_support::read_testdata("mt940/zilverline-mt940/two_accounts.txt"));
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->statements[0].entries[0].amount.to_string(), "6098.75");
  EXPECT_EQ(two->statements[0].entries[1].amount.to_string(), "500.00");
  EXPECT_EQ(two->statements[3].entries[0].amount.to_string(), "250.00");
  EXPECT_EQ(two->statements[3].entries[0].credit_debit, CreditDebit::Credit);
  EXPECT_EQ(two->statements[3].from_date->to_string(), "2012-10-28");
  // Files with "{4:" blocks keep one statement a block, whatever ":20:" lines they hold.
  expect_statements("zilverline-mt940/knab/knab_two_blocks.txt",
                    {{"0222222222", "EUR", "0", "50", 1}, {"0222222222", "EUR", "50", "1060", 2}});
}

TEST(Mt940RealFiles, RefusedFilesNameTheField) {
  QV_NEEDS_TESTDATA();
  auto february = bank::parse_mt940(testing_support::read_testdata("mt940/wolph-mt940/self-provided/february_30.sta"));
  ASSERT_FALSE(february.has_value());
  EXPECT_EQ(february.error().text(), "Invalid date in :61:: 160230");

  // "CR" and "DR" followed by the funds code letter "R": the letter is read, not taken for an
  // empty amount.
  auto snippet = bank::parse_mt940(testing_support::read_testdata("mt940/wolph-mt940/betterplace/sepa_snippet.sta"));
  ASSERT_TRUE(snippet.has_value()) << snippet.error().display();
  std::vector<bank::BankEntry> entries;
  for (const auto& statement : snippet->statements) entries.insert(entries.end(), statement.entries.begin(), statement.entries.end());
  ASSERT_EQ(entries.size(), 11U);
  EXPECT_EQ(entries[0].amount.to_string(), "50990.05");
  EXPECT_EQ(entries[0].credit_debit, CreditDebit::Credit);
  EXPECT_EQ(entries[10].amount.to_string(), "3572569.03");
  EXPECT_EQ(entries[10].credit_debit, CreditDebit::Debit);
  EXPECT_EQ(entries[6].amount.to_string(), "15000");
}

TEST(Mt940RealFiles, EveryBankSampleReads) {
  QV_NEEDS_TESTDATA();
  std::size_t files = 0;
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(testing_support::testdata("mt940/fruitl00p-php-mt940/Engine"))) {
    if (!entry.is_regular_file() || entry.path().filename().string().find("sample") == std::string::npos) continue;
    SCOPED_TRACE(entry.path().string());
    ++files;
    auto file = bank::parse_mt940(read_path(entry.path()));
    ASSERT_TRUE(file.has_value()) << file.error().display();
    for (const auto& statement : file->statements) entries += statement.entries.size();
  }
  EXPECT_GT(files, 5U);
  EXPECT_GT(entries, 50U);
}

// Entry by entry, what the statements of each bank give, read from the files by hand: the
// counterparty from "/NAME/" (or the name in ING's and Triodos' "/CNTP/"), the account from
// "/IBAN/", "/ACCW/", "/BBAN/", "/CNTP/" or Rabobank's line after ":61:", its bank from "/BIC/"
// or "/CNTP/", the description from "/REMI/"; in fields without subfields, what each bank labels or places as the counterparty,
// and the rest as the description. `key` is the text the duplicate key is computed from where it
// is not the description: the description as the reader gave it when it read the field line by
// line, so that a statement staged then is known.
TEST(Mt940Details, TheRealStatementsOfEveryBankEntryByEntry) {
  QV_NEEDS_TESTDATA();
  struct Row {
    std::string file;
    std::size_t index;
    std::optional<std::string> name;
    std::optional<std::string> iban;
    std::optional<std::string> bic;
    std::string description;
    std::optional<std::string> key;
  };
  const std::vector<Row> rows = {
      // fruitl00p-php-mt940/Engine/Abn/issue48: 2 entries
      {"fruitl00p-php-mt940/Engine/Abn/issue48", 0, "HR K XXXXXXX EN/OF MW H XXXXXXX", "NL75INGB0001234567", "INGBNL2A", "RES.NR 00042", "/TRTP/SEPA OVERBOEKING/IBAN/NL75INGB0001234567/BIC/INGBNL2A/NAME/"},
      {"fruitl00p-php-mt940/Engine/Abn/issue48", 1, "XXXXXXXX B.V.", "NL37DEUT0123456789", "DEUTNL2AXXX", "/INV/1511682351 1.12.2016", "/TRTP/SEPA INCASSO ALGEMEEN DOORLOPEND/CSID/NL36ZZZ123456780000"},
      // zilverline-mt940/abn/abn_structured_sepa_ideal.txt: 1 entry
      {"zilverline-mt940/abn/abn_structured_sepa_ideal.txt", 0, "ABC POPPIEKLAMNAET", "NL30ABNA0122365478", "ABNANL2A", "K00023345Mq235234 0045623157461347 FACTUUR 10530 000848KLAOCFTUIOMFND", "/TRTP/IDEAL/IBAN/NL30ABNA0122365478/BIC/ABNANL2A/NAME/ABC POPPIE"},
      // zilverline-mt940/abn/abnamro_structured.txt: 10 entries. ABN AMRO labels the counterparty
      // ("IBAN:", "BIC:", "NAAM:") and the description ("OMSCHRIJVING:"); without a description
      // label the rest of the field is the description.
      {"zilverline-mt940/abn/abnamro_structured.txt", 0, std::nullopt, std::nullopt, std::nullopt, "BEA   NR:MA1402   11.01.14/12.00 XXX XX XXXXXX AMSTERDAM ,PAS123", std::nullopt},
      {"zilverline-mt940/abn/abnamro_structured.txt", 1, std::nullopt, std::nullopt, std::nullopt, "BEA   NR:NND130   13.01.14/11.00 XXXXX 99 XXXXXX BV AMSTE,PAS123", std::nullopt},
      {"zilverline-mt940/abn/abnamro_structured.txt", 2, "FOOBAR", "NL25ABNA0987654321", "ABNANL2A", "SAVINGS", "/TRTP/SEPA OVERBOEKING/IBAN/NL25ABNA0987654321/BIC/ABNANL2A/NAME/"},
      {"zilverline-mt940/abn/abnamro_structured.txt", 3, "NS GROEP INZAKE NSR IDEA", "NL70ABNA0888888888", "ABNANL2A", "4851430136 0030000 735822580 NS E-TICKET(S) KENMERK: 26-01-2014 18:14 003000 0735822580", "SEPA IDEAL                       IBAN: NL70ABNA0888888888"},
      {"zilverline-mt940/abn/abnamro_structured.txt", 4, std::nullopt, std::nullopt, std::nullopt, "54.49.42.108 ABC BOOM KK", std::nullopt},
      {"zilverline-mt940/abn/abnamro_structured.txt", 5, "BELASTINGDIENST", "NL86INGB0002445588", "INGBNL2A", "SEPA ACCEPTGIROBETALING BETALINGSKENM.: 1234567890098876 ID DEBITEUR: 777777777", "SEPA ACCEPTGIROBETALING          IBAN: NL86INGB0002445588"},
      {"zilverline-mt940/abn/abnamro_structured.txt", 6, "BELASTINGDIENST", "NL86INGB0002445588", "INGBNL2A", "SEPA ACCEPTGIROBETALING BETALINGSKENM.: 1234567890098876 ID DEBITEUR: 777777777", "SEPA ACCEPTGIROBETALING          IBAN: NL86INGB0002445588"},
      {"zilverline-mt940/abn/abnamro_structured.txt", 7, "BELASTINGDIENST", "NL86INGB0002445588", "INGBNL2A", "SEPA ACCEPTGIROBETALING BETALINGSKENM.: 1234567890098876 ID DEBITEUR: 777777777", "SEPA ACCEPTGIROBETALING          IBAN: NL86INGB0002445588"},
      {"zilverline-mt940/abn/abnamro_structured.txt", 8, "BELASTINGDIENST", "NL86INGB0002445588", "INGBNL2A", "SEPA ACCEPTGIROBETALING BETALINGSKENM.: 1234567890098876 ID DEBITEUR: 777777777", "SEPA ACCEPTGIROBETALING          IBAN: NL86INGB0002445588"},
      {"zilverline-mt940/abn/abnamro_structured.txt", 9, "BELASTINGDIENST", "NL86INGB0002445588", "INGBNL2A", "SEPA ACCEPTGIROBETALING BETALINGSKENM.: 1234567890098876 ID DEBITEUR: 777777777", "SEPA ACCEPTGIROBETALING          IBAN: NL86INGB0002445588"},
      // fruitl00p-php-mt940/Engine/Asn/sample: 3 entries; a blank line ends a text
      {"fruitl00p-php-mt940/Engine/Asn/sample", 0, "j blom", "NL29INGB0006475121", std::nullopt, "Salaris december 2019", "NL29INGB0006475121 j blom"},
      {"fruitl00p-php-mt940/Engine/Asn/sample", 1, "MULTI TANK CARD BV", "NL44ABNA0548041814", "ABNANL2A", "Relatienummer 1755481/Factuurnr.7903792-07-01-2020/B.t.w. bedrag 10.73/Inzake geleverde diensten", "NL44ABNA0548041814 multi tank card bv"},
      {"fruitl00p-php-mt940/Engine/Asn/sample", 2, "paypal (europe) s.a.r.l. et", "DE88500700100175526303", std::nullopt, "Europese incasso: 1007661686629 PAYPAL-Incassant ID: LU96ZZZ0000000000000000058-Kenmerk Machtiging: 5AL2224WXTEZC-1007661686629 PP AFSCHRIJVING", "DE88500700100175526303 paypal (europe) s.a.r.l. et"},
      // fruitl00p-php-mt940/Engine/Bunq/sample: 111 entries, the first 12 (each form of the file)
      {"fruitl00p-php-mt940/Engine/Bunq/sample", 0, "P.C. Wacki", "NL65BUNQ2206724936", std::nullopt, "", "/IBAN/NL65BUNQ2206724936/NAME/P.C. Wacki/REMI/"},
      {"fruitl00p-php-mt940/Engine/Bunq/sample", 1, "P.C. Wacki", "NL69BUNQ2032180154", std::nullopt, "", "/IBAN/NL69BUNQ2032180154/NAME/P.C. Wacki/REMI/"},
      {"fruitl00p-php-mt940/Engine/Bunq/sample", 2, "www.thomann.de", std::nullopt, std::nullopt, "www.thomann.de Burgebrach, DE", "/NAME/www.thomann.de/REMI/www.thomann.de Burgebrach, DE"},
      {"fruitl00p-php-mt940/Engine/Bunq/sample", 3, "SRMF WILLEMS", "NL97ABNA0479445079", std::nullopt, "Proficiat", "/IBAN/NL97ABNA0479445079/NAME/SRMF WILLEMS/REMI/Proficiat"},
      {"fruitl00p-php-mt940/Engine/Bunq/sample", 4, "Leon", "NL14BUNQ2034340752", std::nullopt, "P.C. Wacki", "/IBAN/NL14BUNQ2034340752/NAME/Leon/REMI/P.C. Wacki"},
      {"fruitl00p-php-mt940/Engine/Bunq/sample", 5, "P.C. Wacki", "NL26BUNQ2033414477", std::nullopt, "", "/IBAN/NL26BUNQ2033414477/NAME/P.C. Wacki/REMI/"},
      {"fruitl00p-php-mt940/Engine/Bunq/sample", 6, "P.C. Wacki", "NL26BUNQ2206725541", std::nullopt, "", "/IBAN/NL26BUNQ2206725541/NAME/P.C. Wacki/REMI/"},
      {"fruitl00p-php-mt940/Engine/Bunq/sample", 7, "P.C. Wacki", "NL26BUNQ2206725541", std::nullopt, "", "/IBAN/NL26BUNQ2206725541/NAME/P.C. Wacki/REMI/"},
      {"fruitl00p-php-mt940/Engine/Bunq/sample", 8, "Stichting Test Payments collecting for mr-joy", "NL30ABNA0524590958", std::nullopt, "M2438111M122IZHS 0030003724612388 Order ORD171882 mr-joy.nl mr-joy", "/IBAN/NL30ABNA0524590958/NAME/Stichting Test Payments collecting for mr-joy/REMI/M2438111M122IZHS 0030003724612388 Order ORD171882 mr-joy.nl mr-joy"},
      {"fruitl00p-php-mt940/Engine/Bunq/sample", 9, "P.C. Wacki", "NL26BUNQ2033414477", std::nullopt, "", "/IBAN/NL26BUNQ2033414477/NAME/P.C. Wacki/REMI/"},
      {"fruitl00p-php-mt940/Engine/Bunq/sample", 10, "ALBERT HEIJN 1016", std::nullopt, std::nullopt, "ALBERT HEIJN 1016 ARNHEM, NL", "/NAME/ALBERT HEIJN 1016/REMI/ALBERT HEIJN 1016 ARNHEM, NL"},
      {"fruitl00p-php-mt940/Engine/Bunq/sample", 11, "P.C. Wacki", "NL26BUNQ2033414477", std::nullopt, "", "/IBAN/NL26BUNQ2033414477/NAME/P.C. Wacki/REMI/"},
      // oca-bank-statement-import/test-ing.940: 8 entries, wrapped inside codes ("REM\nI/") and values
      // (the last wraps "ING" and "BANK NV" at the line's 65th byte without a space).
      {"oca-bank-statement-import/test-ing.940", 0, "ING BANK NV INZAKE WEB", "NL32INGB0000012345", "INGBNL2A", "EV10001REP1000000T1000", "/EREF/EV12341REP1231456T1234//CNTP/NL32INGB0000012345/INGBNL2"},
      {"oca-bank-statement-import/test-ing.940", 1, std::nullopt, std::nullopt, std::nullopt, "TOTAAL 1 VZ", "/PREF/M000000003333333//REMI/USTD//TOTAAL 1 VZ/"},
      {"oca-bank-statement-import/test-ing.940", 2, "J.Janssen", "NL32INGB0000012345", "INGBNL2A", "Factuurnr 123456 Klantnr 00123", "/RTRN/MS03//EREF/20120123456789//CNTP/NL32INGB0000012345/INGB"},
      {"oca-bank-statement-import/test-ing.940", 3, "ING Bank N.V. inzake WeB", "NL32INGB0000012345", "INGBNL2A", "EV123REP123412T1234", "/EREF/EV123R"},
      {"oca-bank-statement-import/test-ing.940", 4, std::nullopt, std::nullopt, std::nullopt, "TOTAAL 1 POSTEN", "USTD//"},
      {"oca-bank-statement-import/test-ing.940", 5, "J.Janssen", "NL32INGB0000012345", "INGBNL2A", "CONTRIBUTIE FEB 2014", "/RTRN/MS03//EREF/20120501P0123478//MARF/MND"},
      {"oca-bank-statement-import/test-ing.940", 6, "J.Janssen", "NL32INGB0000012345", "INGBNL2A", "9001123412341234", "/EREF/15814016000676480//CNTP/NL32INGB0000012345/INGBNL2A/J.J"},
      {"oca-bank-statement-import/test-ing.940", 7, "INGBANK NV", "NL32INGB0000012345", "INGBNL2A", "1070123412341234", "/SUM/4/4/134,46/36,58/"},
      // zilverline-mt940/ing/ing_00_00.txt: 1 entry
      {"zilverline-mt940/ing/ing_00_00.txt", 0, "RAAMEN NV", "NL88INGB0999999999", "INGBNL2A", "KASSA VERZAMELFACTUUR DINSDAG 2 ABC-654321 05/31/2017 00:00:00", "/SUM/1/1/100,00/100,00/"},
      // zilverline-mt940/ing/ing_purp.txt: 1 entry
      {"zilverline-mt940/ing/ing_purp.txt", 0, "T-Mobile Netherlands BV", "NL21BASN0272727272", "COBANL2XXXX", "Factuurnummer 858585858585", "/SUM/2/0/10,00/0,00/"},
      // zilverline-mt940/ing/cntp_without_description.txt: 1 entry
      {"zilverline-mt940/ing/cntp_without_description.txt", 0, std::nullopt, "0001234500", std::nullopt, "", "/SUM/18/1/4445,32/9998,43/"},
      // fruitl00p-php-mt940/Engine/Knab/sample: 5 entries. Knab labels account and name ("REK:", "NAAM:"); the
      // description wraps inside a word at the line's 65th character.
      {"fruitl00p-php-mt940/Engine/Knab/sample", 0, std::nullopt, std::nullopt, std::nullopt, "", std::nullopt},
      {"fruitl00p-php-mt940/Engine/Knab/sample", 1, "SOME NAME", "NL52RABO0326203011", std::nullopt, "61385002542767281000000000000000000 6676341986995664 TEST PURCHAS567890", "61385002542767281000000000000000000 6676341986995664 TEST PURCHAS"},
      {"fruitl00p-php-mt940/Engine/Knab/sample", 2, "ATM (DESCRIPTION)", std::nullopt, std::nullopt, "03-12-2015 16:04 PAS: 1122", std::nullopt},
      {"fruitl00p-php-mt940/Engine/Knab/sample", 3, "POS", std::nullopt, std::nullopt, "03-12-2015 16:04 PAS: 1122", std::nullopt},
      {"fruitl00p-php-mt940/Engine/Knab/sample", 4, "ACHMEA SCHADEVERZEKERINGEN N.V.", "NL83ABNA0437015300", "ABNANL2AXXX", "EERSTE MAAND, MAART VERZEKERING 5002100023 310160", "/TRTP/SEPA ACCEPTGIRO/IBAN/NL83ABNA0437015300/BIC/ABNANL2AXXX /NAME/ACHMEA SCHADEVERZEKERINGEN N.V./EREF/5002100023310160 /REMI/EERSTE MAAND, MAART VERZEKERING 5002100023 310160"},
      // fruitl00p-php-mt940/Engine/Knab/sample2: 1 entry
      {"fruitl00p-php-mt940/Engine/Knab/sample2", 0, "STRIPE PAYMENTS UK LTD", "123", "SXPYDEHHXXX", "SHOPIFY D3DJ2", "/TRTP/OVERBOEKING/IBAN/123/BIC/SXPYDEHHXX"},
      // fruitl00p-php-mt940/Engine/Knab/sample3: 1 entry
      {"fruitl00p-php-mt940/Engine/Knab/sample3", 0, "NAMENAME B.V.", "53851317", "KNABNL2HXXX", "OPNAME", "/TRTP/SEPA OVERBOEKING/BBAN/53851317/BIC/KNABNL2HXXX/NAME/NAMENAM"},
      // zilverline-mt940/knab/knab_sepa_acceptgiro.txt: 1 entry
      {"zilverline-mt940/knab/knab_sepa_acceptgiro.txt", 0, "BELASTINGDIENST", "NL86INGB0002445588", "INGBNL2AXXX", "AANGIFTE LOONHEFFINGEN APRIL 1234 5678 1234 5678                                 6767676767676766", "/TRTP/SEPA ACCEPTGIRO/IBAN/NL86INGB0002445588/BIC/INGBNL2AXXX"},
      // fruitl00p-php-mt940/Engine/Rabo/sample3: 12 entries, the account on the line after ":61:";
      // "Wehkamp BV" is followed by a line "04" in the file.
      {"fruitl00p-php-mt940/Engine/Rabo/sample3", 0, "Nespresso Nederland B.V.", "NL96RBOS0523149468", std::nullopt, "674725433 1120000153447185 14144467636004962", "/EREF/02-04-2013 22:56 1120000153447185/BENM//NAME/Nespresso Nede"},
      {"fruitl00p-php-mt940/Engine/Rabo/sample3", 1, "Bedrijf B.V.", "0663616476", std::nullopt, "NR.201303-111/11.3.2013NR.201303-112/11.3.2013", "/ORDP//NAME/Bedrijf B.V./REMI/NR.201303-111/11.3.2013"},
      {"fruitl00p-php-mt940/Engine/Rabo/sample3", 2, "Hr R Kuil en/of Mw A Kuil-Germain", "NL02INGB0002447973", std::nullopt, "861835-574631143", "/ORDP//NAME/Hr R Kuil en/of Mw A Kuil-Germain/REMI/861835-5746311"},
      {"fruitl00p-php-mt940/Engine/Rabo/sample3", 3, "D VAN WAARD CJ", "0444656227", std::nullopt, "/IBS.00008908/ 1001680-P796142 KINDEROPVANG", "/ORDP//NAME/D VAN WAARD CJ/REMI//IBS.00008908/ 1001680-P796142 KI"},
      {"fruitl00p-php-mt940/Engine/Rabo/sample3", 4, "DIVV afd parkeergebouwewn", "P004500018", std::nullopt, "Factuur 307472", "/BENM//NAME/DIVV afd parkeergebouwewn/REMI/Factuur 307472/ISDT/20"},
      {"fruitl00p-php-mt940/Engine/Rabo/sample3", 5, "DLN CONSULTING", "0117888613", std::nullopt, "factuurnummer 201303-128cursus certified PO", "/ORDP//NAME/DLN CONSULTING/REMI/factuurnummer 201303-128cursus ce"},
      {"fruitl00p-php-mt940/Engine/Rabo/sample3", 6, "INFRACOM INTERNET BV", "P004238192", std::nullopt, "BETALINGSKENM. 231732INCASSO FACTUUR 231732INCASSO 02-04-2013INFRACOM INTERNET BV*ZWOLLE", "/BENM//NAME/INFRACOM INTERNET BV/REMI/BETALINGSKENM. 231732INCASS"},
      {"fruitl00p-php-mt940/Engine/Rabo/sample3", 7, std::nullopt, std::nullopt, std::nullopt, "KostenPeriode 01-01-2013 t/m 31-03-2013", "/REMI/KostenPeriode 01-01-2013 t/m 31-03-2013/ISDT/2013-04-01"},
      {"fruitl00p-php-mt940/Engine/Rabo/sample3", 8, "Wehkamp BV04", "0691765731", std::nullopt, "", "/ORDP//NAME/Wehkamp BV"},
      {"fruitl00p-php-mt940/Engine/Rabo/sample3", 9, "BEDRIJF NV", "NL82RBOS0602069890", std::nullopt, "Ref: 201302-080", "/EREF/1134027115/ORDP//NAME/BEDRIJF NV/ADDR/STRAATWEG 68 123"},
      {"fruitl00p-php-mt940/Engine/Rabo/sample3", 10, "EVEREST BV", "0477502946", std::nullopt, "12420/20001512 201303-088 XX201303-088XX ZILVERLINE TRAINING1098 TW AMSTERDAM", "/ORDP//NAME/EVEREST BV/REMI/12420/20001512 201303-088 XX201303-08"},
      {"fruitl00p-php-mt940/Engine/Rabo/sample3", 11, "Hr A B Huibers en/of Mw S L Huibers-Huveneers", "NL54INGB0006752576", std::nullopt, "1000122-P5549161", "/ACCW/NL54INGB0006752576,INGBNL2A/ORDP//NAME/Hr A B Huibers en/of"},
      // fruitl00p-php-mt940/Engine/Rabo/sample4: 3 entries
      {"fruitl00p-php-mt940/Engine/Rabo/sample4", 0, "Rabobank RCKV", "NL44RABO0123456789", std::nullopt, "20151208123123987 0030001100999991 Rabobank.nl - Order 347347", "/EREF/08-12-2015 10:22 0030001100999991/BENM//NAME/Rabobank RCKV/"},
      {"fruitl00p-php-mt940/Engine/Rabo/sample4", 1, std::nullopt, std::nullopt, std::nullopt, "/PREF/PmtInfId-20151208-987", std::nullopt},
      {"fruitl00p-php-mt940/Engine/Rabo/sample4", 2, std::nullopt, std::nullopt, std::nullopt, "/PREF/PmtInfId-20151208-987/SOMETHING ELSE", std::nullopt},
      // zilverline-mt940/rabobank/fix_rabo_twice_remi.txt: 1 entry
      {"zilverline-mt940/rabobank/fix_rabo_twice_remi.txt", 0, "STG. KLANTGELDEN SEPAY", "NL55RABO044444444", std::nullopt, "AFREK. BETAALAUTOMAAT MaestroREFNR. H6MJV5DAT. 20170601 AANT. 11", "/EREF/201700101-2222222/ORDP//NAME/STG. KLANTGELDEN SEPAY/ADDR/Dr."},
      // zilverline-mt940/rabobank_mt940_structured_dutch_tax.txt: 1 entry
      {"zilverline-mt940/rabobank_mt940_structured_dutch_tax.txt", 0, "Belastingdienst", "NL86INGB0002445588", std::nullopt, "1234567899874563", "/EREF/123456789/BENM//NAME/Belastingdienst/REMI//CDTRREFTP//CD/SC"},
      // zilverline-mt940/rabobank/dash_as_start_of_line.txt: 1 entry
      {"zilverline-mt940/rabobank/dash_as_start_of_line.txt", 0, "Delta Lloyd Zorgverzekeringen", "NL55RABO044444444", std::nullopt, "kenmerk 4082412175836145 Rel.nr. 8888888900 Periode 01-01-2018/31-01-2018 Arrap xxxxx yyyyyyyyyyyyyy --", "/MARF/64646464646464646/EREF/3434343434343/ORDP//NAME/Delta Lloy"},
      // zilverline-mt940/sns/sns_customer_reference.txt: 1 entry
      {"zilverline-mt940/sns/sns_customer_reference.txt", 0, "belastingdienst", std::nullopt, std::nullopt, "0002445588 belastingdienst AAN BELASTINGDIENST,NL86INGB0002445588,SCT2015011343210000000000944", "0002445588 belastingdienst"},
      // zilverline-mt940/triodos_iban_2.txt: 4 entries
      {"zilverline-mt940/triodos_iban_2.txt", 0, "G-AAAAA N.V.", "NL21RABO0999999999", "RABONL2U", "201801001", "/CNTP/NL21RABO0999999999/RABONL2U/G-AAAAA N.V./3000AA WESTBEE"},
      {"zilverline-mt940/triodos_iban_2.txt", 1, "G-AAAAA N.V.", "NL21RABO0999999999", "RABONL2U", "Factuurnummer 201801-001", "/CNTP/NL21RABO0999999999/RABONL2U/G-AAAAA N.V./3000AA WESTBEE"},
      {"zilverline-mt940/triodos_iban_2.txt", 2, std::nullopt, "DE83700111109999999999", std::nullopt, "Ordernummer QWERTY   Transactienummer 000000000000002   27-02-18 19:59   TommyFoo Website verwerkt door Tommy Baat", "/CNTP/DE83700111109999999999///REMI/USTD//Ordernummer QWERTY   T"},
      {"zilverline-mt940/triodos_iban_2.txt", 3, std::nullopt, std::nullopt, std::nullopt, "Ordernummer WERTY33   Transactienummer 000000000000003   27-02-18 23:52   Tommy INV02828401 verwerkt door Tommy Baat", "/CNTP////EREF/27"},
      // zilverline-mt940/triodos.txt: 2 entries; Triodos' pieces ">20" to ">29" are the text, ">10"
      // the account.
      {"zilverline-mt940/triodos.txt", 0, std::nullopt, "0987654321", std::nullopt, "ALGEMENE TUSSENREKENING KOSTEN VAN 01-10-2010 TOT EN MET 31-12-2010", "000>100987654321"},
      {"zilverline-mt940/triodos.txt", 1, std::nullopt, "0133967858", std::nullopt, "HUUR KANTOOR - FEB 2010", "000>100133967858"},
      // zilverline-mt940/van_lanschot/van_lanschot.txt: 4 entries
      {"zilverline-mt940/van_lanschot/van_lanschot.txt", 0, "ABDFGEKSLJFN ASLDJDKE B.V", "NL81RABO0444444444", "RABONL2U", "201400-001", "D000000C000001D0,00C2716,76"},
      {"zilverline-mt940/van_lanschot/van_lanschot.txt", 1, "belastingdienst", "NL86INGB0002445588", "INGBNL2A", "2222.44.111.B.02.444.0", "/TRTP/SEPA Overboeking/IBAN/NL86INGB0002445588/BIC/INGBNL2A/NAME/"},
      {"zilverline-mt940/van_lanschot/van_lanschot.txt", 2, "belastingdienst", "NL86INGB0002445588", "INGBNL2A", "7777 4444 2222 0000", "D000002C000000D2104,00C0,00"},
      {"zilverline-mt940/van_lanschot/van_lanschot.txt", 3, "BEN", "NL80RABO0676767676", "RABONL2U", "Kenmerk: 1234.4321.0000.5555 Omschrijving: 123123444 01-01-2014  3 MND 8888888888 Servicecontract", "D000001C000000D816,75C0,00"},
      // zilverline-mt940/van_lanschot/to_private_account_86.txt: 1 entry
      {"zilverline-mt940/van_lanschot/to_private_account_86.txt", 0, std::nullopt, std::nullopt, std::nullopt, "0111111110 A.B.C NAME declaratie 2014", "D000001C000000D153,14C0,00"},
      // zilverline-mt940/two_accounts.txt: 3 entries; Rabobank's older layout names the account and the
      // name on the ":61:" line after the transaction type.
      {"zilverline-mt940/two_accounts.txt", 0, "Belastingdienst Apeldoor", "P002445588", std::nullopt, "BETALINGSKENM.  0189827218201120", std::nullopt},
      {"zilverline-mt940/two_accounts.txt", 1, "Arvato Fin Serv Ltd", "0266050522", std::nullopt, "BETALINGSKENM.  3010675705 GOOGLE GOOG6291713437 1402786401", "1402786401"},
      {"zilverline-mt940/two_accounts.txt", 2, "ZILVERLINE B.V. /FREEMLE", "0156750961", std::nullopt, "Saldo aanvullen", std::nullopt},
      // zilverline-mt940/rabobank.txt: 11 entries, the older layout as above
      {"zilverline-mt940/rabobank.txt", 0, "J. DOE", "1313131319", std::nullopt, "Incasso deposit Savings Account", std::nullopt},
      {"zilverline-mt940/rabobank.txt", 1, "Kosten", std::nullopt, std::nullopt, "Periode 01-07-2012 t/m 30-09-2012", std::nullopt},
      {"zilverline-mt940/rabobank.txt", 2, "INSURRANCE", "0101000731", std::nullopt, "BETALINGSKENM.  490022201282 ARBEIDS ONG. VERZ. 00333333333 PERIODE 06.10.2012 - 06.11.2012", "PERIODE 06.10.2012 - 06.11.2012"},
      {"zilverline-mt940/rabobank.txt", 3, "NEWPAPER", "0121212122", std::nullopt, "L20129999 741", std::nullopt},
      {"zilverline-mt940/rabobank.txt", 4, "NEWPAPER", "0121212122", std::nullopt, "L20119999 741", std::nullopt},
      {"zilverline-mt940/rabobank.txt", 5, "Accountant", "0454545454", std::nullopt, "factuur 201232621", std::nullopt},
      {"zilverline-mt940/rabobank.txt", 6, "COMPANY B.V.", "0987654321", std::nullopt, "Invoice", std::nullopt},
      {"zilverline-mt940/rabobank.txt", 7, "J. DOE EO", "0767676767", std::nullopt, "salaris", std::nullopt},
      {"zilverline-mt940/rabobank.txt", 8, "Belastingdienst", "P002445588", std::nullopt, "BETALINGSKENM.  2828282828282828", std::nullopt},
      {"zilverline-mt940/rabobank.txt", 9, "Belastingdienst", "P002445588", std::nullopt, "BETALINGSKENM.  3838383838383838", std::nullopt},
      {"zilverline-mt940/rabobank.txt", 10, "J. DOE Holding B.V.", "6666666666", std::nullopt, "", std::nullopt},
      // fruitl00p-php-mt940/Engine/Rabo/sample: 39 entries, the first 18
      {"fruitl00p-php-mt940/Engine/Rabo/sample", 0, std::nullopt, std::nullopt, std::nullopt, "Demo gebruiker Spaarpot kantine", "Spaarpot kantine"},
      {"fruitl00p-php-mt940/Engine/Rabo/sample", 1, std::nullopt, std::nullopt, std::nullopt, "Contante storting Overige", std::nullopt},
      {"fruitl00p-php-mt940/Engine/Rabo/sample", 2, std::nullopt, std::nullopt, std::nullopt, "OVERBOEKING", std::nullopt},
      {"fruitl00p-php-mt940/Engine/Rabo/sample", 3, "ROBECO", "1173113681", std::nullopt, "AANKOOP FONDSEN", std::nullopt},
      {"fruitl00p-php-mt940/Engine/Rabo/sample", 4, "ROBECO", "1173113681", std::nullopt, "AANKOOP FONDSEN", std::nullopt},
      {"fruitl00p-php-mt940/Engine/Rabo/sample", 5, "ROBECO", "1173113681", std::nullopt, "VERKOOP FONDSEN", std::nullopt},
      {"fruitl00p-php-mt940/Engine/Rabo/sample", 6, "MR AND MRS DAVIDS", std::nullopt, std::nullopt, "INV. 18", std::nullopt},
      {"fruitl00p-php-mt940/Engine/Rabo/sample", 7, "GALAXY SHIPPING LTD", std::nullopt, std::nullopt, "47575,68584-84", std::nullopt},
      {"fruitl00p-php-mt940/Engine/Rabo/sample", 8, "CHIPPER FOODS", std::nullopt, std::nullopt, "REFUND ON 23-12-99", std::nullopt},
      {"fruitl00p-php-mt940/Engine/Rabo/sample", 9, "CHIPPER FOODS", std::nullopt, std::nullopt, "INVOICE 38", std::nullopt},
      {"fruitl00p-php-mt940/Engine/Rabo/sample", 10, "P.D.VAN BINSBERGEN", "P1901950", std::nullopt, "VOLGENS AFSPRAAK", std::nullopt},
      {"fruitl00p-php-mt940/Engine/Rabo/sample", 11, "STG. DEHON INTERNATIONAL", "230346979", std::nullopt, "FAKTUUR 3549", std::nullopt},
      {"fruitl00p-php-mt940/Engine/Rabo/sample", 12, "SHANG-FI PRODUCTS", "527423068", std::nullopt, "KLANTNUMMER 3691/ FAKTUUR 49459", std::nullopt},
      {"fruitl00p-php-mt940/Engine/Rabo/sample", 13, "DE LUXE BV", "151500134", std::nullopt, "FAKTUUR 605670-009", std::nullopt},
      {"fruitl00p-php-mt940/Engine/Rabo/sample", 14, "AFREK. BETAALAUTOMATEN", std::nullopt, std::nullopt, "BANKENTRANS 8F  772,55 POSTBANKTR. 0F    0,00 J. VAN DE BRUSSELSEPOORT", "J. VAN DE BRUSSELSEPOORT"},
      {"fruitl00p-php-mt940/Engine/Rabo/sample", 15, "AFREK. BETAALAUTOMATEN", std::nullopt, std::nullopt, "BANKENTRANS  41  F  2505,37 POSTBANKTR.  13  F   783,49", "POSTBANKTR.  13  F   783,49"},
      {"fruitl00p-php-mt940/Engine/Rabo/sample", 16, "MIJ.INTERCOMM GASVOORZ O", "P1730480", std::nullopt, "717.76.000.09 BTW F 611,53 EMMASTR 100 TELESTAD TERMYN MAART 2000", "TERMYN MAART 2000"},
      {"fruitl00p-php-mt940/Engine/Rabo/sample", 17, "INSTANT-LOTERY, STG.NAT", "644530030", std::nullopt, "AFREKENING T/M 17-09-2002 NAT.INSTANTLOTERY 130095 NR. AGENT KRASLOTERIJ", "130095 NR. AGENT KRASLOTERIJ"},
      // zilverline-mt940/triodos_iban.txt: 3 entries; where ">20" is a BIC, ">21" is the IBAN; ">31" is
      // the statement's own account.
      {"zilverline-mt940/triodos_iban.txt", 0, std::nullopt, "NL12RABO0888888888", "RABONL2U", "METSELAARBAASIK PAARDENA POSTBUS 969 8888BB UTRETRECHNEDERLAND STORTING AANDELENKAPITAAL ZAAK NR 40000", "000>100000000000"},
      {"zilverline-mt940/triodos_iban.txt", 1, std::nullopt, "NL08TRIO0373737373", "TRIONL2U", "INTERNET BETAALREKENING", "000>100000000000"},
      {"zilverline-mt940/triodos_iban.txt", 2, std::nullopt, std::nullopt, std::nullopt, "NS-DKDKDKFJFJFLS 201 \\KLKLKLFOOBAR \\ BETAALAUTOMAAT 22-09-14 12:00 PASNR. 009", "000>100000000000"},
      // zilverline-mt940/triodos_multiline_bug.txt: 1 entry
      {"zilverline-mt940/triodos_multiline_bug.txt", 0, std::nullopt, "NL13RABO0123456789", "RABONL2U", "RABO BETAALVERZOEK ORDERNUMMER NL26RABO1234567890 / TRANSACTIENUMMER 0012345678903456 / 16-11-20 19:02 / T.P. DEN EO X. TUI-SXDCF:VOORGESCH:", "000>100000000000"},
      // fruitl00p-php-mt940/Engine/Triodos/sample: 8 entries
      {"fruitl00p-php-mt940/Engine/Triodos/sample", 0, std::nullopt, "0555555555", std::nullopt, "TENAAMSTELLING TEGENREKENING EN ADRES TEGENREKENING EN PLAATS TEGENREKENING EN EEN LANGE OMSCHRIJVING VAN DE TRANSACTIE", "000>100555555555"},
      {"fruitl00p-php-mt940/Engine/Triodos/sample", 1, std::nullopt, "0555555555", std::nullopt, "TENAAMSTELLING TEGENREKENING 1111222233334444", "000>100555555555"},
      {"fruitl00p-php-mt940/Engine/Triodos/sample", 2, std::nullopt, "AA99BBBB0555555555", "BBBBAA2U", "TENAAMSTELLING TEGENREKENING EN ADRES TEGENREKENING EN PLAATS TEGENREKENING EN EEN LANGE OMSCHRIJVING VAN DE TRANSACTIE", "000>100000000000"},
      {"fruitl00p-php-mt940/Engine/Triodos/sample", 3, std::nullopt, "AA99BBBB0555555555", "BBBBAA2U", "TENAAMSTELLING TEGENREKENING EN ADRES TEGENREKENING EN PLAATS TEGENREKENING EN EEN LANGE OMSCHRIJVING VAN DE TRANSACTIE 1111222233334444", "000>100000000000"},
      {"fruitl00p-php-mt940/Engine/Triodos/sample", 4, std::nullopt, "0888888888", std::nullopt, "TENAAMSTELLING TEGENREKENING EN ADRES TEGENREKENING EN PLAATS TEGENREKENING EN EEN LANGE OMSCHRIJVING VAN DE TRANSACTIE", "000>100888888888"},
      {"fruitl00p-php-mt940/Engine/Triodos/sample", 5, std::nullopt, "0888888888", std::nullopt, "TENAAMSTELLING TEGENREKENING 1111222233334444", "000>100888888888"},
      {"fruitl00p-php-mt940/Engine/Triodos/sample", 6, std::nullopt, "AA99BBBB0888888888", "BBBBAA2U", "TENAAMSTELLING TEGENREKENING EN ADRES TEGENREKENING EN PLAATS TEGENREKENING EN EEN LANGE OMSCHRIJVING VAN DE TRANSACTIE", "000>100000000000"},
      {"fruitl00p-php-mt940/Engine/Triodos/sample", 7, std::nullopt, "AA99BBBB0888888888", "BBBBAA2U", "TENAAMSTELLING TEGENREKENING EN ADRES TEGENREKENING EN PLAATS TEGENREKENING EN EEN LANGE OMSCHRIJVING VAN DE TRANSACTIE 1111222233334444", "000>100000000000"},
      // zilverline-mt940/ing_structured.txt: 7 entries; ING's older layout opens with the IBAN and BIC, and
      // "NOTPROVIDED" (no end-to-end reference) marks where the name ends.
      {"zilverline-mt940/ing_structured.txt", 0, std::nullopt, std::nullopt, std::nullopt, "RC afrekening betalingsverkeer Factuurnr. 123456 Betreft rekening 12.34.567 Periode: 01-04-2013 / 30-06-2013", " RC afrekening betalingsverkeer"},
      {"zilverline-mt940/ing_structured.txt", 1, std::nullopt, std::nullopt, std::nullopt, "0001234567 VAN Zkl Kwartaal Spaarrekening", std::nullopt},
      {"zilverline-mt940/ing_structured.txt", 2, "J AAP", "NL57ABNA0987654321", "ABNANL2A", "kilometervergoeding 2e kwartaal 2013", "NL57ABNA0987654321 ABNANL2A J AAP NOTPROVIDED kilometervergoed"},
      {"zilverline-mt940/ing_structured.txt", 3, "J AAP / FOO B.V.", "NL57ABNA0987654321", "ABNANL2A", "parkeren", "NL57ABNA0987654321 ABNANL2A J AAP / FOO B.V. NOTPROVIDED parkeren"},
      {"zilverline-mt940/ing_structured.txt", 4, std::nullopt, "NL86INGB0002445588", "INGBNL2A", "BELASTINGDIENST BTW 2e kwartaal 2013SCOR/CUR/8850426741301240", "NL86INGB0002445588 INGBNL2A BELASTINGDIENST BTW 2e kwartaal 2013"},
      {"zilverline-mt940/ing_structured.txt", 5, std::nullopt, std::nullopt, std::nullopt, "0001234567 VAN Zkl Kwartaal Spaarrekening", std::nullopt},
      {"zilverline-mt940/ing_structured.txt", 6, std::nullopt, "NL57ABNA0987654321", "ABNANL2A", "J AAP kilometervergoeding 3e kwartaal", "D000046C000017D10000,18C20000,00"},
      // zilverline-mt940/knab/knab.txt: 2 entries
      {"zilverline-mt940/knab/knab.txt", 0, "BEDRIJF VOF", "NL26ABNA0999999999", std::nullopt, "", "REK: NL26ABNA0999999999/NAAM: BEDRIJF VOF"},
      {"zilverline-mt940/knab/knab.txt", 1, "STICHTING DERDEN JAAP JANSSEN", "NL76INGB0444444444", std::nullopt, "DIT IS EEN OMSCHRIJVING DIE BEST WEL LANG IS", std::nullopt},
      // zilverline-mt940/knab/knab_two_blocks.txt: 3 entries
      {"zilverline-mt940/knab/knab_two_blocks.txt", 0, "KNAB", "90000014", std::nullopt, "AAAAA BDBDNDKDKASDF, BETALINGSKENMERK: 00111111111, REFERENTIBC0101111111, 22-10-2014 15:01", "AAAAA BDBDNDKDKASDF, BETALINGSKENMERK: 00111111111, REFERENTI"},
      {"zilverline-mt940/knab/knab_two_blocks.txt", 1, "BEDRIJF VOF", "NL26ABNA0888888888", std::nullopt, "", "REK: NL26ABNA0888888888/NAAM: BEDRIJF VOF"},
      {"zilverline-mt940/knab/knab_two_blocks.txt", 2, "NAAM REKENINGHOUDER", "NL76INB05555555555", std::nullopt, "BLA BLA BLA EEN OMSCHRIJVING IN HET OMSCHRIJVING VELD", std::nullopt},
      // zilverline-mt940/knab/knab_pin.txt: 1 entry
      {"zilverline-mt940/knab/knab_pin.txt", 0, "JAAPAAPJE FREKEL & J", std::nullopt, std::nullopt, "DERTGA FF ASR 01-01-2018 12:12 PAS: 1111", std::nullopt},
      // wolph-mt940/jejik/knab.sta: 3 entries; a line that ends short of the width was ended by the bank
      {"wolph-mt940/jejik/knab.sta", 0, std::nullopt, std::nullopt, std::nullopt, "HIER EEN MOOIE OMSCHRIJVING IN HOOFDLETTERS WANT DAT IS ZOALS DE NEDERLANDSE BANKEN COMMUNICEREN", "HIER EEN MOOIE OMSCHRIJVING IN HOOFDLETTERS"},
      {"wolph-mt940/jejik/knab.sta", 1, "PICQER", "NL65INGB0123456789", std::nullopt, "FACTUUR 201403110, 201403113", std::nullopt},
      {"wolph-mt940/jejik/knab.sta", 2, "MMS ONLINE NEDERLAND B.V.", "NL84INGB0234561789", std::nullopt, "12160475 0050001631430920 ORDERID: 264267 MEDIA MARKT ONLINE NE", std::nullopt},
      // zilverline-mt940/abn/abn_sepa_overboeking.txt: 1 entry
      {"zilverline-mt940/abn/abn_sepa_overboeking.txt", 0, "AA GHGHGH NETHERLANDS B.V.", "NL56CHAS0101010101", "CHASNL2XXXX", "1412DEC 2015 CONSU LTING KENMERK: 7541410", "SEPA OVERBOEKING                 IBAN: NL56CHAS0101010101"},
      // zilverline-mt940/abn/abn_sepa_incasso_doorlopend.txt: 1 entry; a name ends at its column, a value wraps
      // at the line's 65th character
      {"zilverline-mt940/abn/abn_sepa_incasso_doorlopend.txt", 0, "BHBBAAA B.V.", "NL83RABO0353535355", std::nullopt, "MAANDTERMIJN JANUA RI KENMERK: AA 2014-11-11 10:20:47/0000000007", "SEPA INCASSO ALGEMEEN DOORLOPEND INCASSANT: NL40ZZZ878787780000"},
      // zilverline-mt940/abn/abn_sepa_periodieke_overboeking.txt: 1 entry
      {"zilverline-mt940/abn/abn_sepa_periodieke_overboeking.txt", 0, "B C DE MAN", "NL52ABNA0777777777", "ABNANL2A", "SALARIS G.G. DE MAN", "SEPA PERIODIEKE OVERB.           IBAN: NL52ABNA0777777777"},
      // zilverline-mt940/abn/anb_sepa_overboeking_belastingdienst.txt: 2 entries
      {"zilverline-mt940/abn/anb_sepa_overboeking_belastingdienst.txt", 0, "XXX YYYYYYYS B.V.", "NL88DEUT0123456789", "DEUTNL2A", "987654321 2251099132899546 FACTUURNUMMER E-02315467 HBM FOOBAR", "/TRTP/IDEAL/IBAN/NL88DEUT0123456789/BIC/DEUTNL2A/NAME/XXX YYYYYYY"},
      {"zilverline-mt940/abn/anb_sepa_overboeking_belastingdienst.txt", 1, "BELASTINGDIENST APELDOORN", "NL86INGB0002445588", "INGBNL2A", "SEPA OVERBOEKING BETALINGSKENM.: 1234123412345678", "SEPA OVERBOEKING                 IBAN: NL86INGB0002445588"},
      // zilverline-mt940/abn/abnamro.txt: 10 entries
      {"zilverline-mt940/abn/abnamro.txt", 0, std::nullopt, std::nullopt, std::nullopt, "GIRO   428428 KPN - DIGITENNE    BETALINGSKENM.  0000000421886595314606715                       BETREFT FACTUUR D.D. 20-05-2011INCL. 1,44 BTW", "GIRO   428428 KPN - DIGITENNE    BETALINGSKENM.  000000042188659"},
      {"zilverline-mt940/abn/abnamro.txt", 1, std::nullopt, std::nullopt, std::nullopt, "BEA   NR:XXX1234   21.05.11/12.54 DIRCKIII FIL2500 KATWIJK,PAS999", std::nullopt},
      {"zilverline-mt940/abn/abnamro.txt", 2, std::nullopt, std::nullopt, std::nullopt, "BEA   NR:XXX1234   23.05.11/09.08 DIGROS FIL1015 KATWIJK Z,PAS999", std::nullopt},
      {"zilverline-mt940/abn/abnamro.txt", 3, std::nullopt, std::nullopt, std::nullopt, "BEA   NR:XXX1234   22.05.11/14.25 MC DONALDS A44 LEIDEN,PAS999", std::nullopt},
      {"zilverline-mt940/abn/abnamro.txt", 4, std::nullopt, std::nullopt, std::nullopt, "BEA   NR:XXX1234   21.05.11/12.09 PRINCE FIL. 55 KATWIJK Z,PAS999", std::nullopt},
      {"zilverline-mt940/abn/abnamro.txt", 5, std::nullopt, std::nullopt, std::nullopt, "BEA   NR:XXX1234   21.05.11/12.55 DIRX FIL6017 KATWIJK ZH ,PAS999", std::nullopt},
      {"zilverline-mt940/abn/abnamro.txt", 6, std::nullopt, std::nullopt, std::nullopt, "BEA   NR:XXX1234   21.05.11/12.04 HANS ANDERS OPT./056 KAT,PAS999", std::nullopt},
      {"zilverline-mt940/abn/abnamro.txt", 7, std::nullopt, std::nullopt, std::nullopt, "BEA   NR:XXX1234   22.05.11/13.45 MYCOM DEN HAAG  S-GRAVEN,PAS999", std::nullopt},
      {"zilverline-mt940/abn/abnamro.txt", 8, std::nullopt, std::nullopt, std::nullopt, "BEA   NR:XXX1234   24.05.11/09.18 PETS PLACE KATWIJK KATWI,PAS999", std::nullopt},
      {"zilverline-mt940/abn/abnamro.txt", 9, std::nullopt, std::nullopt, std::nullopt, "52.89.39.882 MYCOM DEN HAAG  S-GRAVEN,PAS999", std::nullopt},
      // zilverline-mt940/sns/sns.txt: 4 entries
      {"zilverline-mt940/sns/sns.txt", 0, std::nullopt, std::nullopt, std::nullopt, "creditrente                     01-01-13 tot 01-01-14", ""},
      {"zilverline-mt940/sns/sns.txt", 1, "f. spark bedrijf n.v.", "NL11RABO0987654321", std::nullopt, "358857495-nl11rabo0987654321-f. spark bedrijf n.v.", "NL11RABO0987654321 f. spark bedrijf n.v."},
      {"zilverline-mt940/sns/sns.txt", 2, "f. spark bedrijf n.v.", "NL11RABO0987654321", std::nullopt, "362249636-nl11rabo0987654321-f. spark bedrijf n.v.", "NL11RABO0987654321 f. spark bedrijf n.v."},
      {"zilverline-mt940/sns/sns.txt", 3, "f. spark bedrijf n.v.", "NL11RABO0987654321", std::nullopt, "366919158-nl11rabo0987654321-f. spark bedrijf n.v.", "NL11RABO0987654321 f. spark bedrijf n.v."},
      // oca-bank-statement-import/test-sns.940: 8 entries
      {"oca-bank-statement-import/test-sns.940", 0, "gerrits glas en schilderwerk", "NL49RABO0166416932", std::nullopt, "Factuur 17227/248/20", "NL49RABO0166416932 gerrits glas en schilderwerk"},
      {"oca-bank-statement-import/test-sns.940", 1, std::nullopt, std::nullopt, std::nullopt, "Jumbo Wijchen B.V.    >WIJCHEN  27.12.2017 13U38 KV005 4XZJ4Z   MCC:5411 Contactloze betaling", ""},
      {"oca-bank-statement-import/test-sns.940", 2, "vitens nv", "NL94INGB0000869000", std::nullopt, "Europese incasso door:VITENS NV NL-Factuurnr 072304597540 VNKlantnr 00000000000 BTW 0,77PC 6605 DW 6223, DEC-Incassant ID: NL84ZZZ050695810000-Kenmerk Machtiging: bla", "NL94INGB0000869000 vitens nv"},
      {"oca-bank-statement-import/test-sns.940", 3, std::nullopt, std::nullopt, std::nullopt, "Albert Heijn 1370     >WIJCHEN  27.12.2017 19U13 KV006 70X708   MCC:5411", ""},
      {"oca-bank-statement-import/test-sns.940", 4, "antagonist b.v.", "NL40RABO0127859497", std::nullopt, "Europese incasso door:ANTAGONIST B.V. NL-DDWPN954156 AI529942Cwebshare.nl-Incassant ID: NL65ZZZ091364410000-Kenmerk Machtiging: bla", "NL40RABO0127859497 antagonist b.v."},
      {"oca-bank-statement-import/test-sns.940", 5, std::nullopt, std::nullopt, std::nullopt, "Mobiel betalen is vanaf nu      niet meer mogelijk voor         BERG M A VAN DEN                met Lenovo P2", ""},
      {"oca-bank-statement-import/test-sns.940", 6, "florius", "NL19ABNA0427093546", std::nullopt, "Europese incasso door:FLORIUS NL-Verschuldigde bedragen PERIODE 12-2017-Incassant ID: NL42ZZZ080242850000-Kenmerk Machtiging: bla", "NL19ABNA0427093546 florius"},
      {"oca-bank-statement-import/test-sns.940", 7, "stichting derdengelden bucka", "NL28DEUT0265186439", std::nullopt, "Europese incasso door:STICHTING DERDENGELDEN BUCKAROO-T-Mobile Thuis B.V.: Rekening dec 2017. Bekijk je rekening op thuismy.t-mobile.nl-Incassant ID: NL39ZZZ302317620000-Kenmerk Machtiging: bla", "NL28DEUT0265186439 stichting derdengelden bucka"},
  };
  std::map<std::string, std::vector<bank::BankEntry>> files;
  std::map<std::string, std::size_t> checked;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file + " #" + std::to_string(row.index));
    auto [at, added] = files.try_emplace(row.file);
    if (added) {
      auto file = bank::parse_mt940(testing_support::read_testdata("mt940/" + row.file));
      ASSERT_TRUE(file.has_value()) << file.error().display();
      for (const auto& statement : file->statements) {
        at->second.insert(at->second.end(), statement.entries.begin(), statement.entries.end());
      }
    }
    ASSERT_EQ(row.index, checked[row.file]++) << "rows follow the file";
    ASSERT_LT(row.index, at->second.size());
    const bank::BankEntry& entry = at->second[row.index];
    EXPECT_EQ(entry.counterparty_name, row.name);
    EXPECT_EQ(entry.counterparty_iban, row.iban);
    EXPECT_EQ(entry.counterparty_bic, row.bic);
    EXPECT_EQ(entry.description, row.description);
    EXPECT_EQ(entry.dedup_description, row.key);
  }
  for (const auto& [file, entries] : files) {
    EXPECT_EQ(checked[file], file.ends_with("Bunq/sample") ? 12U : file.ends_with("Rabo/sample") ? 18U : entries.size())
        << file;
  }
  EXPECT_EQ(files["fruitl00p-php-mt940/Engine/Bunq/sample"].size(), 111U);
}

TEST(Mt940Lines, StatementLineForms) {
  struct Case {
    std::string line;
    std::string date;
    CreditDebit side;
    std::string amount;
    std::optional<std::string> reference;
  };
  const std::vector<Case> cases = {
      {":61:230115C100,00NTRFNONREF//REF1", "2023-01-15", CreditDebit::Credit, "100.00", "REF1"},
      {":61:2301150116D25,5NMSC", "2023-01-15", CreditDebit::Debit, "25.5", std::nullopt},
      {":61:230115RD10,00NTRF//X", "2023-01-15", CreditDebit::Credit, "10.00", "X"},
      {":61:230115RC10,00NTRF//X", "2023-01-15", CreditDebit::Debit, "10.00", "X"},
      {":61:991231C1,00NTRFNONREF", "2099-12-31", CreditDebit::Credit, "1.00", std::nullopt},
      // The funds code letter after the mark is no part of the amount.
      {":61:1601010101CR100,00NTRFNONREF", "2016-01-01", CreditDebit::Credit, "100.00", std::nullopt},
      {":61:110523D9,N192NONREF", "2011-05-23", CreditDebit::Debit, "9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto file = bank::parse_mt940(":20:X\n:25:NL00BANK0123456789EUR\n" + c.line + "\n:86:omschrijving\n");
    ASSERT_TRUE(file.has_value()) << file.error().display();
    ASSERT_EQ(file->statements.size(), 1U);
    EXPECT_EQ(file->statements[0].account_iban, "NL00BANK0123456789");
    ASSERT_EQ(file->statements[0].entries.size(), 1U);
    const auto& e = file->statements[0].entries[0];
    EXPECT_EQ(e.date.to_string(), c.date);
    EXPECT_EQ(e.credit_debit, c.side);
    EXPECT_EQ(e.amount.to_string(), c.amount);
    EXPECT_EQ(e.reference, c.reference);
    EXPECT_EQ(e.description, "omschrijving");
  }
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {":61:230115C100", "MT940 :61: line too short: 230115C100"},
      {":61:230230C100,00NTRFNONREF", "Invalid date in :61:: 230230"},
      {":61:230115X100,00NTRFNONREF", "No C/D indicator in :61:: 230115X100,00NTRFNONREF"},
      {":60F:C230101", "MT940 balance too short: C230101"},
  };
  for (const auto& [line, text] : refusals) {
    auto file = bank::parse_mt940(":20:X\r\n" + line + "\r\n");
    ASSERT_FALSE(file.has_value()) << line;
    EXPECT_EQ(file.error().text(), text);
  }
}

TEST(Mt940Lines, BalancesContinuationLinesAndMessages) {
  const std::string text =
      "{1:F01}{2:O940}{4:\r\n:20:A\r\n:25:123456789\r\n:60F:D230101EUR1234,56\r\n"
      ":61:230102D5,00NTRFNONREF\r\n:86:first\r\n/NAME/Jansen\r\nx/IBAN/NL12RABO0123456789/BIC/RABONL2U\r\n"
      ":62F:C230102EUR1229,56\r\n-}{4:\r\n:25:NL00BANK\r\n:61:230103C1,00NTRFNONREF\r\nplain name\r\nsecond plain\r\n-}";
  auto file = bank::parse_mt940(text);
  ASSERT_TRUE(file.has_value()) << file.error().display();
  ASSERT_EQ(file->statements.size(), 2U);
  const auto& first = file->statements[0];
  EXPECT_EQ(first.account_iban, "123456789");
  EXPECT_EQ(first.opening_balance.to_string(), "-1234.56");  // the debit mark: overdrawn
  EXPECT_EQ(first.closing_balance.to_string(), "1229.56");
  // The lines of one :86: field are one text, wrapped at any byte: the "x" continues the name.
  EXPECT_EQ(first.entries[0].counterparty_name, "Jansenx");
  EXPECT_EQ(first.entries[0].description, "first");
  EXPECT_EQ(first.entries[0].counterparty_iban, "NL12RABO0123456789");
  EXPECT_EQ(file->statements[1].entries[0].counterparty_name, "plain name");
  EXPECT_TRUE(bank::looks_like_mt940("\r\n:940:\r\n:20:X\r\n"));
  EXPECT_TRUE(bank::looks_like_mt940("ABNANL2A\r\n940\r\nABNANL2A\r\n:20:ABN AMRO BANK NV\r\n"));
  EXPECT_FALSE(bank::looks_like_mt940("Datum;Naam\r\n"));
}

// A file without "{4:" blocks: a statement at each ":20:", also one that stands after a DOS
// end-of-file byte. The duplicate key of a statement's last entry is computed from the text an
// earlier reading gave it, when the whole file was one message: the ":86:" fields and "/REMI/"
// lines that follow it up to the next ":61:", in whichever statement they stand.
TEST(Mt940Lines, StatementsWithoutBlocksAndTheKeysOfTheirLastEntries) {
  const std::string text =
      ":20:A\n:25:111\n:60F:C230101EUR10,00\n:61:230102C5,00NTRFNONREF\n:86:own text\n:62F:C230102EUR15,00\n"
      ":86:closing of A\n:20:B\n:25:222\n:86:header of B\n/REMI/a remittance line\n:60F:D230102EUR3,00\n"
      ":61:230103D1,00N0620266050522      Arvato Fin Serv Ltd\n:86:second\n:62F:D230103EUR4,00\n"
      "\x1A:20:C\n:25:333USD\n:60F:C230103USD0,00\n:61:230104D2,00NOVBNL47INGB9999999999\nhr jansen\n"
      ":61:230104D3,00NMSCNONREF          AFREK. BETAALAUTOMATEN\n:62F:C230103USD0,00\n\x1A";
  auto file = bank::parse_mt940(text);
  ASSERT_TRUE(file.has_value()) << file.error().display();
  ASSERT_EQ(file->statements.size(), 3U);
  const auto& a = file->statements[0];
  EXPECT_EQ(a.account_iban, "111");
  EXPECT_EQ(a.opening_balance.to_string(), "10.00");
  EXPECT_EQ(a.closing_balance.to_string(), "15.00");
  ASSERT_EQ(a.entries.size(), 1U);
  EXPECT_EQ(a.entries[0].description, "own text");
  EXPECT_EQ(a.entries[0].dedup_description, "a remittance line");
  const auto& b = file->statements[1];
  EXPECT_EQ(b.account_iban, "222");
  EXPECT_EQ(b.opening_balance.to_string(), "-3.00");
  EXPECT_EQ(b.closing_balance.to_string(), "-4.00");
  ASSERT_EQ(b.entries.size(), 1U);
  EXPECT_EQ(b.entries[0].description, "second");
  EXPECT_EQ(b.entries[0].dedup_description, std::nullopt);
  // Rabobank's older ":61:": the account in a field of sixteen after the type, then the name.
  EXPECT_EQ(b.entries[0].counterparty_name, "Arvato Fin Serv Ltd");
  EXPECT_EQ(b.entries[0].counterparty_iban, "0266050522");
  const auto& c = file->statements[2];
  EXPECT_EQ(c.account_iban, "333");
  EXPECT_EQ(c.currency, "USD");
  ASSERT_EQ(c.entries.size(), 2U);
  // ASN's IBAN as the customer reference, with the name on the next line.
  EXPECT_EQ(c.entries[0].counterparty_name, "hr jansen");
  EXPECT_EQ(c.entries[0].counterparty_iban, "NL47INGB9999999999");
  EXPECT_EQ(c.entries[1].counterparty_name, "AFREK. BETAALAUTOMATEN");
  EXPECT_EQ(c.entries[1].counterparty_iban, std::nullopt);

  // With "{4:" blocks a message is one statement, whatever ":20:" lines it holds.
  auto blocks = bank::parse_mt940("{4:\n:20:A\n:25:111\n:20:B\n:25:222\n-}");
  ASSERT_TRUE(blocks.has_value());
  ASSERT_EQ(blocks->statements.size(), 1U);
  EXPECT_EQ(blocks->statements[0].account_iban, "222");
}


// ---- through the server: what the banks write, read as they mean it --------------------------

class Mt940Upload : public BankApi {
 protected:
  Json upload_text(const std::string& content, const std::string& query = "&format=mt940") {
    auto reply = upload("afschrift.sta", content, "company_id=acme" + query);
    EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 300);
    return reply.json();
  }
  // Every entry of the reply, in file order.
  static std::vector<Json> entries_of(const Json& reply) {
    std::vector<Json> entries;
    for (std::size_t s = 0; s < reply["statements"].size(); ++s) {
      const Json& list = reply["statements"][s]["entries"];
      for (std::size_t e = 0; e < list.size(); ++e) entries.push_back(list[e]);
    }
    return entries;
  }
  static std::string key(const Json& entry, const std::string& text) {
    return core::sha256_hex("acme|" + *entry["date"].as_string() + "|" + *entry["amount"].as_string() + "|" +
                            *entry["credit_debit"].as_string() + "|" + text);
  }
};

// The mark of a statement line is C, D, RC (a credit reversed: money out) or RD (a debit reversed:
// money in), each may be followed by the funds code letter; German banks set a space between the
// amount and the transaction type.
TEST_F(Mt940Upload, ReversalMarksFundsCodesAndASpaceBeforeTheTypeGiveTheirSidesAndAmounts) {
  struct Case {
    std::string line;
    std::string date;
    std::string side;
    std::string amount;
    Json reference;
  };
  const std::vector<Case> cases = {
      {":61:1412051205RC15,67NTRFNONREF", "2014-12-05", "Debit", "15.67", Json()},
      {":61:0709040904RCR204,88NRTINONREF", "2007-09-04", "Debit", "204.88", Json()},
      {":61:1412051205RD15,68NTRFNONREF", "2014-12-05", "Credit", "15.68", Json()},
      {":61:0709040904RDR204,89NRTINONREF", "2007-09-04", "Credit", "204.89", Json()},
      {":61:230115RC10,00NTRF//X", "2023-01-15", "Debit", "10.00", Json("X")},
      {":61:2006080608D12,35 NRTIKREF+//2016021783252833", "2020-06-08", "Debit", "12.35", Json("2016021783252833")},
      {":61:2006080608CR12,36 NMSCNONREF", "2020-06-08", "Credit", "12.36", Json()},
  };
  std::string file = ":20:STARTUMS\n:25:NL91ABNA0417164300\n:28C:1/1\n:60F:C230101EUR0,00\n";
  for (std::size_t i = 0; i < cases.size(); ++i) file += cases[i].line + "\n:86:regel " + std::to_string(i) + "\n";
  file += ":62F:C230101EUR0,00\n";
  const std::vector<Json> entries = entries_of(upload_text(file));
  ASSERT_EQ(entries.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].line);
    EXPECT_EQ(entries[i]["date"], Json(cases[i].date));
    EXPECT_EQ(entries[i]["credit_debit"], Json(cases[i].side));
    EXPECT_EQ(entries[i]["amount"], Json(cases[i].amount));
    EXPECT_EQ(entries[i]["reference"], cases[i].reference);
    EXPECT_EQ(entries[i]["description"], Json("regel " + std::to_string(i)));
  }
  EXPECT_EQ(staged(), static_cast<std::int64_t>(cases.size()));
}

// The texts of real statements that the reader left unread or read wrong, entry by entry. `key`
// is the text the line was staged under before, where the text read now differs: the line keeps
// its duplicate key, so a statement staged then stages nothing again.
TEST_F(Mt940Upload, TheBanksTextsOfRealStatementsGiveTheirCounterpartiesAndDescriptions) {
  QV_NEEDS_TESTDATA();
  struct Row {
    std::string file;
    std::size_t index;
    std::string amount;
    Json name;
    Json iban;
    Json bic;
    std::string description;
    std::string key;
  };
  const std::vector<Row> rows = {
      // de Volksbank: the counterparty's IBAN after the transaction type of ":61:" and again at the
      // head of ":86:", before its name.
      {"mt940/zilverline-mt940/sns/sns.txt", 1, "15000.00", Json("f. spark bedrijf n.v."), Json("NL11RABO0987654321"),
       Json(), "358857495-nl11rabo0987654321-f. spark bedrijf n.v.", "NL11RABO0987654321 f. spark bedrijf n.v."},
      {"mt940/wolph-mt940/ASNB/mt940.txt", 0, "65.00", Json("hr gjlm paulissen"), Json("NL47INGB9999999999"), Json(),
       "Betaling sieraden", "NL47INGB9999999999 hr gjlm paulissen"},
      // ING's older layout of a SEPA direct debit: the kind of payment, the creditor's IBAN, BIC and
      // name, its creditor identifier and "SEPA", then the mandate and the text.
      {"mt940/zilverline-mt940/ing/eu_incasso.txt", 0, "50.00", Json("JAAPJAAP FIETS PAPIER QWDFDFGGASDFGDSFGS NV"),
       Json("NL58INGB0000003000"), Json("INGBNL2A"),
       "Europese Incasso, doorlopend 0100000000000 000000000000-AAAA12345678 Premie xxxxxxxxxxxxxxxxxxxxxxx",
       "D000046C000017D10000,18C20000,00"},
      {"mt940/zilverline-mt940/ing/eu_incasso_with_spaces_in_sepa.txt", 0, "50.00",
       Json("JAAPJAAP FIETS PAPIER QWDFDFGGASDFGDSFGS NV"), Json("NL58INGB0000003000"), Json("INGBNL2A"),
       "Europese Incasso, doorlopend 0100000000000 000000000000-AAAA12345678 Premie xxxxxxxxxxxxxxxxxxxxxxx",
       "D000046C000017D10000,18C20000,00"},
      {"mt940/zilverline-mt940/ing/eu_incasso_foreign_transaction.txt", 0, "50.97", Json("Google Ireland Limited"),
       Json("BB123456789876567898"), Json("CITIATWX"),
       "Europese Incasso, doorlopend 9087653421 NL0001MKXD ADWORDS:3455667788:NL0001MKXD",
       "D000046C000017D10000,18C20000,00"},
      {"mt940/zilverline-mt940/ing/failing.txt", 0, "50.00", Json("BOB"), Json("NL80RABO0123456789"), Json("RABONL2U"),
       "Europese Incasso, doorlopend BOB213654789387485940392049 1234567898765432 Kenmerk: 3333.1111.2222.3333 "
       "Omschrijving: 987654321 01-01-2012 3 MND 9878878787 Servicecontract",
       "D000046C000017D10000,18C20000,00"},
      // Rabobank's older export writes one entry's text in three ":86:" tags.
      {"mt940/zilverline-mt940/rabobank.txt", 2, "190.14", Json("INSURRANCE"), Json("0101000731"), Json(),
       "BETALINGSKENM.  490022201282 ARBEIDS ONG. VERZ. 00333333333 PERIODE 06.10.2012 - 06.11.2012",
       "PERIODE 06.10.2012 - 06.11.2012"},
      // Subfields that name the payer and give no remittance: no description.
      {"mt940/zilverline-mt940/rabobank_mt940_structured.txt", 6, "2050.95", Json("Wehkamp BV04"),
       Json("0691765731"), Json(), "", "/ORDP//NAME/Wehkamp BV"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file + " #" + std::to_string(row.index));
    exec("DELETE FROM bank_staging_lines");
    const Json reply = upload_text(testing_support::read_testdata(row.file));
    const std::vector<Json> entries = entries_of(reply);
    ASSERT_LT(row.index, entries.size());
    const Json& e = entries[row.index];
    EXPECT_EQ(e["amount"].dump(), Json(row.amount).dump());
    EXPECT_EQ(e["counterparty_name"].dump(), row.name.dump());
    EXPECT_EQ(e["counterparty_iban"].dump(), row.iban.dump());
    EXPECT_EQ(e["counterparty_bic"].dump(), row.bic.dump());
    EXPECT_EQ(e["description"].dump(), Json(row.description).dump());
    const std::vector<std::string> keys = staged_keys();
    ASSERT_EQ(keys.size(), entries.size());
    EXPECT_EQ(keys[row.index], key(e, row.key));
  }
}

// A statement as a bank's software writes it: in ISO-8859-1 or Windows-1252 rather than UTF-8, with
// lines ended by a line feed, a carriage return and a line feed, or a carriage return alone, each
// read the same; every line that begins with a field tag ends the field before it, also a tag the
// reader does not use (":23E:", a bank's own ":NS:"), and that field is skipped. Each line keeps
// the duplicate key it was staged under when the reader knew only the line feed and its own tags.
TEST_F(Mt940Upload, EncodingsLineEndsAndForeignTagsReadAsTheBankWroteThem) {
  const std::string lf =
      ":20:STARTUMS\n:25:50010517/0123456789\n:28C:00001/001\n:60F:C230102EUR1000,00\n"
      ":61:2301030103CR250,00NTRFNONREF//B3C0103\n:86:GUTSCHRIFT M\xDCLLER STRA\xDF""E 5 BERLIN BETRAG 250,00 \x80\n"
      ":61:2301030103D12,50NTRFNONREF\n:86:CREDIT TRANSFER\n:23E:PROPRIETARY EXTENSION\n"
      ":61:2301030103D7,50NMSCNONREF\n:86:KONTOFUEHRUNG\n:NS:22ENTGELT\nQUARTAL 1\n"
      ":61:2301030103C1,00NTRFNONREF\nDE12500105170648489890\n:NS:01\nRUECKUEBERWEISUNG\n:86:ZINSEN\n"
      ":62F:C230103EUR1231,00\n";
  auto with_ends = [&](std::string_view end) {
    std::string text;
    for (const char c : lf) c == '\n' ? text.append(end) : text.append(1, c);
    return text;
  };
  const std::string muller = "GUTSCHRIFT M\xC3\x9CLLER STRA\xC3\x9F""E 5 BERLIN BETRAG 250,00 \xE2\x82\xAC";
  // Each round stages the lines anew, under new ids: the replies agree in everything else.
  auto without_staging_ids = [](std::string text) {
    const std::string_view name = "\"staging_id\":";
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
      std::size_t end = at + name.size();
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      text.erase(at + name.size(), end - at - name.size());
      at += name.size();
    }
    return text;
  };
  std::optional<std::string> first_reply;
  std::vector<std::string> first_keys;
  for (const std::string_view end : {"\n", "\r\n", "\r"}) {
    SCOPED_TRACE(end == "\n" ? "LF" : end == "\r" ? "CR" : "CR LF");
    exec("DELETE FROM bank_staging_lines");
    for (const std::string query : {"&format=mt940", ""}) {
      const Json reply = upload_text(with_ends(end), query);
      ASSERT_EQ(reply["statements"].size(), 1U) << reply.dump();
      const Json& statement = reply["statements"][0];
      EXPECT_EQ(statement["account_iban"].dump(), Json("50010517/0123456789").dump());
      EXPECT_EQ(statement["opening_balance"].dump(), Json("1000.00").dump());
      EXPECT_EQ(statement["closing_balance"].dump(), Json("1231.00").dump());
      const std::vector<Json> entries = entries_of(reply);
      ASSERT_EQ(entries.size(), 4U);
      EXPECT_EQ(entries[0]["description"].dump(), Json(muller).dump());
      EXPECT_EQ(entries[0]["reference"].dump(), Json("B3C0103").dump());
      EXPECT_EQ(entries[1]["description"].dump(), Json("CREDIT TRANSFER").dump());
      EXPECT_EQ(entries[2]["description"].dump(), Json("KONTOFUEHRUNG").dump());
      EXPECT_EQ(entries[3]["description"].dump(), Json("ZINSEN").dump());
      // The :61: field ends at ":NS:": what follows is no counterparty.
      EXPECT_EQ(entries[3]["counterparty_iban"].dump(), Json("DE12500105170648489890").dump());
      EXPECT_EQ(entries[3]["counterparty_name"].dump(), Json().dump());
      const std::vector<std::string> keys = staged_keys();
      ASSERT_EQ(keys.size(), entries.size());
      EXPECT_EQ(keys[0], key(entries[0], muller));
      EXPECT_EQ(keys[1], key(entries[1], "CREDIT TRANSFER"));
      EXPECT_EQ(keys[2], key(entries[2], "KONTOFUEHRUNG"));
      EXPECT_EQ(keys[3], key(entries[3], "ZINSEN"));
      if (!first_reply) {
        first_reply = without_staging_ids(reply.dump());
        first_keys = keys;
      }
      EXPECT_EQ(without_staging_ids(reply.dump()), *first_reply);
      EXPECT_EQ(keys, first_keys);
    }
  }

  // A carriage return alone inside a file of line feeds ends a line as well; the line that the
  // reader took whole before keeps the key of its whole text.
  exec("DELETE FROM bank_staging_lines");
  const Json mixed = upload_text(":20:X\n:25:NL91ABNA0417164300\n:61:230115C5,00NTRFNONREF\n"
                                 ":86:eerste regel\r:23E:EXTRA\r\n:62F:C230115EUR5,00\n");
  const std::vector<Json> entries = entries_of(mixed);
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0]["description"].dump(), Json("eerste regel").dump());
  EXPECT_EQ(mixed["statements"][0]["closing_balance"].dump(), Json("5.00").dump());
  EXPECT_EQ(staged_keys(), std::vector<std::string>{key(entries[0], "eerste regel\r:23E:EXTRA")});
}

// ING's layout of a transfer before 2014: the counterparty's account number, IBAN, BIC and name
// on the first line of ":86:", the description on the lines after it. The line keeps the key of
// the whole text the reader gave it before.
TEST_F(Mt940Upload, IngsOlderTransferLayoutNamesTheCounterparty) {
  const std::string head = "0000 01INGBNL2AXXXX00001\n940 00\n:20:P120123000000001\n:25:NL77INGB0574908765EUR\n"
                           ":28C:0000\n:60F:C120122EUR100,00\n";
  const Json reply = upload_text(
      head +
      ":61:1201230123C25,00NTRF20120123456789//00000000001005\n/TRCD/00100/\n"
      ":86:0123456789 NL69INGB0123456789 INGBNL2A J. Janssen\n20120123456789 Factuurnr 123456 Klantnr 00123\n"
      ":61:1201230123D10,00NTRFNONREF//00000000001006\n"
      ":86:0987654321 NL20RABO0987654321 RABONL2U  Stichting De Lange Naam  \nContributie 2012\nlid 42\n"
      ":61:1201230123D1,00NTRFNONREF//00000000001007\n:86:0987654321 NL20RABO0987654321 RABONL2U\n"
      ":62F:C120123EUR114,00\n",
      "");
  const std::vector<Json> entries = entries_of(reply);
  ASSERT_EQ(entries.size(), 3U);
  struct Row {
    Json name, iban, bic;
    std::string description, key;
  };
  const std::vector<Row> rows = {
      {Json("J. Janssen"), Json("NL69INGB0123456789"), Json("INGBNL2A"),
       "20120123456789 Factuurnr 123456 Klantnr 00123", "0123456789 NL69INGB0123456789 INGBNL2A J. Janssen"},
      {Json("Stichting De Lange Naam"), Json("NL20RABO0987654321"), Json("RABONL2U"), "Contributie 2012 lid 42",
       "0987654321 NL20RABO0987654321 RABONL2U  Stichting De Lange Naam"},
      {Json(), Json("NL20RABO0987654321"), Json("RABONL2U"), "", "0987654321 NL20RABO0987654321 RABONL2U"},
  };
  const std::vector<std::string> keys = staged_keys();
  ASSERT_EQ(keys.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i]["counterparty_name"].dump(), rows[i].name.dump());
    EXPECT_EQ(entries[i]["counterparty_iban"].dump(), rows[i].iban.dump());
    EXPECT_EQ(entries[i]["counterparty_bic"].dump(), rows[i].bic.dump());
    EXPECT_EQ(entries[i]["description"].dump(), Json(rows[i].description).dump());
    EXPECT_EQ(keys[i], key(entries[i], rows[i].key));
  }
}

// ING's statements of its business banking name the counterparty after "/BENM/" (the beneficiary)
// or "/ORDP/" (the ordering party) as "account/BIC/name/place/", and wrap the field at its 65th
// character wherever that falls, here inside the first IBAN. Where an entry names both, the
// counterparty is the party on the other side of the entry. Read as sent and recognised unsent,
// and the relation of the account is found.
TEST_F(Mt940Upload, IngsBusinessLayoutNamesTheBeneficiaryOfADebitAndTheOrderingPartyOfACredit) {
  exec("INSERT INTO relations (company_id, id, name) VALUES ('acme', 'REL-KZ', 'Leverancier 17')");
  exec("INSERT INTO relation_bank_accounts (company_id, relation_id, account_nr) VALUES "
       "('acme', 'REL-KZ', 'NL91ABNA0417164300')");
  const std::string file =
      "{1:F01INGBNL2ABXXX0000000000}\n{2:I940INGBNL2AXXXN}\n{4:\n:20:P240315000000001\n"
      ":25:NL69INGB0123456789EUR\n:28C:00000\n:60F:C240314EUR1000,00\n"
      ":61:2403150315D250,00NTRFEREF//00000000001005\n/TRCD/00100/\n"
      ":86:/EREF/E2E-2024-0311-KANTOORMEUBELEN-042//BENM/NL91ABNA0417164\n"
      "300/ABNANL2A/Kantoormeubelen Zuid B.V./UTRECHT//REMI/USTD//Factuu\nr 2024-0311/\n"
      ":61:2403150315C1210,00NTRFEREF//00000000001006\n/TRCD/00100/\n"
      ":86:/EREF/NOTPROVIDED//ORDP/NL93RABO0987654321/RABONL2U/Bakkerij \n"
      "De Korenaar/ZWOLLE//REMI/USTD//Factuur 2024-017 en 2024-018, met \ndank/\n"
      ":61:2403150315D45,00NTRFEREF//00000000001007\n/TRCD/00100/\n"
      ":86:/EREF/DRUK-77//ORDP/NL69INGB0123456789/INGBNL2A/Acme Kantoor \n"
      "B.V./AMSTERDAM//BENM/NL30ABNA0602417938/ABNANL2A/Drukkerij Noord/\nGRONINGEN//REMI/USTD//Drukwerk maart/\n"
      ":61:2403150315C1500,00NTRFEREF//00000000001008\n/TRCD/00100/\n"
      ":86:/EREF/NOTPROVIDED//BENM/NL69INGB0123456789/INGBNL2A/Acme Kant\n"
      "oor B.V./AMSTERDAM//ORDP/NL49TRIO0390123456/TRIONL2U/Stichting He\nt Groene Dak/ZEIST//REMI/USTD//Huur april/\n"
      ":62F:C240315EUR3415,00\n:64:C240315EUR3415,00\n-}\n";
  struct Row {
    std::string side, amount, name, iban, bic, description;
  };
  const std::vector<Row> rows = {
      {"Debit", "250.00", "Kantoormeubelen Zuid B.V.", "NL91ABNA0417164300", "ABNANL2A", "Factuur 2024-0311"},
      {"Credit", "1210.00", "Bakkerij De Korenaar", "NL93RABO0987654321", "RABONL2U",
       "Factuur 2024-017 en 2024-018, met dank"},
      {"Debit", "45.00", "Drukkerij Noord", "NL30ABNA0602417938", "ABNANL2A", "Drukwerk maart"},
      {"Credit", "1500.00", "Stichting Het Groene Dak", "NL49TRIO0390123456", "TRIONL2U", "Huur april"},
  };
  for (const std::string query : {"&format=mt940", ""}) {
    SCOPED_TRACE(query.empty() ? "recognised" : "sent as MT940");
    exec("DELETE FROM bank_staging_lines");
    const Json reply = upload_text(file, query);
    ASSERT_EQ(reply["statements"].size(), 1U) << reply.dump();
    EXPECT_EQ(reply["statements"][0]["closing_balance"].dump(), Json("3415.00").dump());
    const std::vector<Json> entries = entries_of(reply);
    ASSERT_EQ(entries.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(entries[i]["credit_debit"].dump(), Json(rows[i].side).dump());
      EXPECT_EQ(entries[i]["amount"].dump(), Json(rows[i].amount).dump());
      EXPECT_EQ(entries[i]["counterparty_name"].dump(), Json(rows[i].name).dump());
      EXPECT_EQ(entries[i]["counterparty_iban"].dump(), Json(rows[i].iban).dump());
      EXPECT_EQ(entries[i]["counterparty_bic"].dump(), Json(rows[i].bic).dump());
      EXPECT_EQ(entries[i]["description"].dump(), Json(rows[i].description).dump());
    }
    EXPECT_EQ(entries[0]["matched_relation_id"].dump(), Json("REL-KZ").dump());
  }
}

// A file that holds no ":20:" line is no statement, whatever it was sent as; ":20:" blocks
// without entries are statements without entries.
TEST_F(Mt940Upload, AFileWithoutA20LineIsRefusedAndOneWithEmptyBlocksIsRead) {
  const std::string pdf =
      "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n:25:NL91ABNA0417164300\n"
      ":61:230115C100,00NTRFNONREF\n:86:geen afschrift\ntrailer << /Root 1 0 R >>\n%%EOF\n";
  for (const std::string query : {"&format=mt940", ""}) {
    auto refused = upload("afschrift.sta", pdf, "company_id=acme" + query);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(refused.json()["error"], Json("not an MT940 file")) << refused.body;
  }
  EXPECT_EQ(staged(), 0);

  const Json empty = upload_text(":20:940S230101\n:25:NL91ABNA0417164300EUR\n:28C:1/1\n:60F:C230101EUR12,50\n"
                                 ":62F:C230101EUR12,50\n\x1A:20:940S230102\n");
  ASSERT_EQ(empty["statements"].size(), 1U);
  EXPECT_EQ(empty["statements"][0]["account_iban"], Json("NL91ABNA0417164300"));
  EXPECT_EQ(empty["statements"][0]["closing_balance"], Json("12.50"));
  EXPECT_EQ(empty["statements"][0]["entries"].size(), 0U);
  EXPECT_EQ(empty["statements"][0]["from_date"], Json());
  EXPECT_EQ(upload_text("{1:F01}{4:\n:20:X\n-}")["statements"].size(), 0U);
  // Saved by a text editor with a byte order mark before the first tag.
  EXPECT_EQ(upload_text("\xEF\xBB\xBF:20:X\n:25:NL91ABNA0417164300\n")["statements"].size(), 1U);
  EXPECT_EQ(staged(), 0);
}

// A statement runs from its earliest entry to its latest, in whatever order the bank lists them.
TEST_F(Mt940Upload, AStatementsPeriodRunsFromItsEarliestToItsLatestEntry) {
  const Json reply = upload_text(
      ":20:X\n:25:NL91ABNA0417164300\n:61:230110D1,00NTRFNONREF\n:86:b\n:61:230103D2,00NTRFNONREF\n:86:a\n"
      ":61:230131C3,00NTRFNONREF\n:86:d\n:61:230115C4,00NTRFNONREF\n:86:c\n");
  ASSERT_EQ(reply["statements"].size(), 1U);
  EXPECT_EQ(reply["statements"][0]["from_date"], Json("2023-01-03"));
  EXPECT_EQ(reply["statements"][0]["to_date"], Json("2023-01-31"));
}

// One line, and one field of several lines or tags, is bounded: a bank writes lines of 65 to about
// 90 characters. Past the bound the file is refused and nothing is staged.
TEST_F(Mt940Upload, ALineOrAFieldPastItsBoundIsRefusedAndStagesNothing) {
  const std::string head = ":20:X\n:25:NL91ABNA0417164300\n:61:230115C100,00NTRFNONREF\n";
  auto labels = [](std::size_t bytes) {
    std::string text;
    while (text.size() + 6 <= bytes) text += "NAAM: ";
    return text + std::string(bytes - text.size(), 'x');
  };
  const std::size_t line_max = bank::kMt940LineBytesMax;
  // At the bound the line is read: its labels give no name, and nothing of it is lost.
  const Json at_bound = upload_text(head + ":86:" + labels(line_max - 4) + "\n");
  ASSERT_EQ(entries_of(at_bound).size(), 1U);
  EXPECT_EQ(staged(), 1);
  exec("DELETE FROM bank_staging_lines");

  std::string many_lines = head + ":86:omschrijving\n";
  while (many_lines.size() < bank::kMt940FieldBytesMax + head.size() + 100) many_lines += labels(60) + "\n";
  std::string many_tags = head;
  for (std::size_t field = 0; field <= bank::kMt940FieldBytesMax; field += 61) many_tags += ":86:" + labels(60) + "\n";
  struct Case {
    std::string name;
    std::string file;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a :86: line", head + ":86:" + labels(line_max - 3) + "\n",
       fmt::format("MT940 line 4 is longer than {} bytes", line_max)},
      {"a line of no field", std::string(line_max + 1, ' ') + "x\n" + head,
       fmt::format("MT940 line 1 is longer than {} bytes", line_max)},
      {"a :86: field of many lines", many_lines,
       fmt::format("MT940 :86: field of the entry on line 3 is longer than {} bytes", bank::kMt940FieldBytesMax)},
      {"a :86: field of many tags", many_tags,
       fmt::format("MT940 :86: field of the entry on line 3 is longer than {} bytes", bank::kMt940FieldBytesMax)},
  };
  for (const auto& c : cases) {
    auto reply = upload("afschrift.sta", c.file, "company_id=acme&format=mt940");
    EXPECT_EQ(reply.status, 400) << c.name;
    EXPECT_EQ(reply.json()["error"].dump(), Json(c.error).dump()) << c.name << ": " << reply.body.substr(0, 300);
  }
  EXPECT_EQ(staged(), 0);
}

}  // namespace
}  // namespace bank_test

// The MT940 reader on real statements of Dutch banks and on the line forms that matter.
#include <gtest/gtest.h>

#include <algorithm>

#include "bank/readers.hpp"
#include "bank/testdata.hpp"

namespace bank_test {
namespace {

using bank::CreditDebit;

struct Expected {
  std::string amount;  // signed, as the other reader writes it
  std::string date;    // YYYY-MM-DD
  std::string status;  // C, D, RC, RD
};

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

// The transactions of a .yml oracle: amount, value date and status of each, in file order.
std::vector<Expected> read_oracle(const std::string& yml) {
  std::vector<Expected> result;
  std::istringstream in(yml);
  std::string line;
  bool in_transactions = false;
  Expected current;
  enum class Want { Nothing, Amount, Date } want = Want::Nothing;
  bool have_amount = false;
  bool have_date = false;
  while (std::getline(in, line)) {
    if (line == "transactions:") {
      in_transactions = true;
      continue;
    }
    if (!in_transactions) continue;
    const std::string text = trimmed(line);
    if (line.starts_with("- !!python/object:mt940.models.Transaction")) {
      current = Expected{};
      have_amount = have_date = false;
      continue;
    }
    if (want == Want::Amount && text.starts_with("- '")) {
      current.amount = text.substr(3, text.size() - 4);
      have_amount = true;
      want = Want::Nothing;
    } else if (want == Want::Date && !text.starts_with("- !!binary")) {
      current.date = date_of_binary(text);
      have_date = true;
      want = Want::Nothing;
    } else if (line == "      amount: !!python/object/apply:decimal.Decimal" && !have_amount) {
      want = Want::Amount;
    } else if (line == "    date: !!python/object/apply:mt940.models.Date" && !have_date) {
      want = Want::Date;
    } else if (line.starts_with("    status: ")) {
      current.status = line.substr(12);
      result.push_back(current);
    }
  }
  return result;
}

TEST(Mt940RealFiles, EveryEntryOfTheDutchBanksFilesReadsWithItsDateAmountAndSide) {
  for (const std::string name : {"abnamro", "ing", "knab", "rabobank-iban", "rabobank", "sns", "triodos"}) {
    SCOPED_TRACE(name);
    const auto expected = read_oracle(read_testdata("mt940/wolph-mt940/jejik/" + name + ".yml"));
    ASSERT_FALSE(expected.empty());
    auto file = bank::parse_mt940(read_testdata("mt940/wolph-mt940/jejik/" + name + ".sta"));
    ASSERT_TRUE(file.has_value()) << file.error().display();
    std::vector<bank::BankEntry> entries;
    for (const auto& statement : file->statements) {
      entries.insert(entries.end(), statement.entries.begin(), statement.entries.end());
    }
    ASSERT_EQ(entries.size(), expected.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      SCOPED_TRACE(i);
      const auto oracle = core::Decimal::parse_plain(expected[i].amount);
      ASSERT_TRUE(oracle.has_value());
      EXPECT_EQ(entries[i].amount, oracle->abs());
      EXPECT_EQ(entries[i].date.to_string(), expected[i].date);
      const bool debit = expected[i].status == "D" || expected[i].status == "RC";
      EXPECT_EQ(entries[i].credit_debit, debit ? CreditDebit::Debit : CreditDebit::Credit);
    }
  }
}

TEST(Mt940RealFiles, RefusedFilesNameTheField) {
  auto february = bank::parse_mt940(read_testdata("mt940/wolph-mt940/self-provided/february_30.sta"));
  ASSERT_FALSE(february.has_value());
  EXPECT_EQ(february.error().text(), "Invalid date in :61:: 160230");

  // "CR" and "DR" followed by the funds code letter "R": the letter is read, not taken for an
  // empty amount.
  auto snippet = bank::parse_mt940(read_testdata("mt940/wolph-mt940/betterplace/sepa_snippet.sta"));
  ASSERT_TRUE(snippet.has_value()) << snippet.error().display();
  const auto& entries = snippet->statements.at(0).entries;
  ASSERT_EQ(entries.size(), 11U);
  EXPECT_EQ(entries[0].amount.to_string(), "50990.05");
  EXPECT_EQ(entries[0].credit_debit, CreditDebit::Credit);
  EXPECT_EQ(entries[10].amount.to_string(), "3572569.03");
  EXPECT_EQ(entries[10].credit_debit, CreditDebit::Debit);
  EXPECT_EQ(entries[6].amount.to_string(), "15000");
}

TEST(Mt940RealFiles, TwoAccountsInOneFileMergeIntoOneStatementAsSplittingOnlyAtBlockFourDoes) {
  auto file = bank::parse_mt940(read_testdata("mt940/zilverline-mt940/two_accounts.txt"));
  ASSERT_TRUE(file.has_value()) << file.error().display();
  EXPECT_EQ(file->statements.size(), 1U);
}

TEST(Mt940RealFiles, EveryBankSampleReads) {
  std::size_t files = 0;
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(testdata("mt940/fruitl00p-php-mt940/Engine"))) {
    if (!entry.is_regular_file() || entry.path().filename().string().find("sample") == std::string::npos) continue;
    SCOPED_TRACE(entry.path().string());
    ++files;
    auto file = bank::parse_mt940(read_file(entry.path()));
    ASSERT_TRUE(file.has_value()) << file.error().display();
    for (const auto& statement : file->statements) entries += statement.entries.size();
  }
  EXPECT_GT(files, 5U);
  EXPECT_GT(entries, 50U);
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
    auto file = bank::parse_mt940(":25:NL00BANK0123456789EUR\n" + c.line + "\n:86:omschrijving\n");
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
  EXPECT_EQ(first.opening_balance.to_string(), "1234.56");  // the debit mark is not read
  EXPECT_EQ(first.closing_balance.to_string(), "1229.56");
  EXPECT_EQ(first.entries[0].counterparty_name, "Jansen");
  EXPECT_EQ(first.entries[0].counterparty_iban, "NL12RABO0123456789");
  EXPECT_EQ(file->statements[1].entries[0].counterparty_name, "plain name");
  EXPECT_TRUE(bank::looks_like_mt940("\r\n:940:\r\n:20:X\r\n"));
  EXPECT_TRUE(bank::looks_like_mt940("ABNANL2A\r\n940\r\nABNANL2A\r\n:20:ABN AMRO BANK NV\r\n"));
  EXPECT_FALSE(bank::looks_like_mt940("Datum;Naam\r\n"));
}

}  // namespace
}  // namespace bank_test

// POST /parse over the real server with what tests the way a statement is kept from its reading to
// its reply: every real statement of the shared test data answered exactly as its reader and the
// matcher read it, files that fail far into their entries (or while they are staged) staging
// nothing, and the bound on statements and entries, one figure for the three readers.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "app/seeding.hpp"
#include "bank/builtin_profiles.hpp"
#include "bank/fixture.hpp"
#include "bank/matcher.hpp"
#include "bank/readers.hpp"
#include "core/time.hpp"

namespace bank_test {
namespace {

namespace fs = std::filesystem;

class LargeUpload : public BankApi {
 protected:
  // What the route matches against in company acme, as the fixture and add_invoice() store it.
  static bank::MatchInputs acme_inputs() {
    bank::MatchInputs inputs;
    inputs.relations = {{"REL1", "Jansen & Zn", {"NL02RABO0123456789"}}, {"REL2", "Koffie Compagnie B.V.", {}}};
    inputs.open_items = {{"REL1", "F2024-017", *core::Decimal::parse_plain("121.00"), "1300"}};
    return inputs;
  }
  void add_invoice() {
    exec_on_books(
        "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
        "VALUES ('acme', 900, 'VERK', 'Factuur', 2, 2024, '2024-02-10')");
    exec_on_books(
        "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, description, "
        "amount, debit_credit, relation_id, invoice_ref) VALUES "
        "('acme', 900, 1, '1300', '2024-02-10', 'Factuur', '121.00', 'Debit', 'REL1', 'F2024-017'), "
        "('acme', 900, 2, '8000', '2024-02-10', 'Factuur', '121.00', 'Credit', NULL, NULL)");
  }

  // The reply the route gives, once it has staged the file, for what a reader made of it: the
  // file matched, each entry naming the staged line of its key, written as one JSON value; or the
  // reader's refusal.
  std::pair<int, std::string> expected_reply(const core::Result<bank::BankStatementFile>& read) {
    if (!read) {
      return {400, Json::object({{"error", read.error().text()}, {"error_key", "error.import"}, {"error_params", Json::object()}})
                       .dump()};
    }
    bank::BankStatementFile file = *read;
    const bank::MatchInputs inputs = acme_inputs();
    bank::PatternCache patterns;
    bank::StagingKeys keys("acme");
    auto named = server.pool().with_connection([&](storage::Connection& c) -> core::Result<void> {
      for (auto& statement : file.statements) {
        bank::match_bank_entries(statement.entries, inputs, patterns);
        bank::match_open_items(statement.entries, inputs.open_items);
        for (auto& entry : statement.entries) {
          auto line = TRY(c.prepare("SELECT id, status FROM bank_staging_lines WHERE company_id = 'acme' AND dedup_hash = ?1"));
          line.bind_all(keys.next(entry));
          if (!TRY(line.step())) continue;
          entry.staging_id = line.int64_at(0);
          entry.booked = line.text_at(1) == "booked";
        }
      }
      return {};
    });
    EXPECT_TRUE(named.has_value()) << named.error().display();
    return {200, bank::to_json(file).dump()};
  }

  void expect_reply(const std::string& name, const std::string& bytes, const std::string& query,
                    const core::Result<bank::BankStatementFile>& read) {
    auto reply = upload(name, bytes, "company_id=acme" + query);
    const auto [status, body] = expected_reply(read);
    EXPECT_EQ(reply.status, status) << name << query;
    EXPECT_EQ(reply.body, body) << name << query;
  }

  static std::vector<fs::path> files_under(const std::string& folder, bool (*keep)(const fs::path&)) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(testing_support::testdata(folder))) {
      if (entry.is_regular_file() && keep(entry.path())) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
  }
};

TEST_F(LargeUpload, EveryRealStatementIsAnsweredAsItsReaderAndTheMatcherReadIt) {
  QV_NEEDS_TESTDATA();
  add_invoice();
  const core::Date today =
      core::Date::parse(core::format_local(core::now(), "%Y-%m-%d")).value_or(core::today_utc());
  std::size_t answered = 0;

  // The statements, and the oracles' files without an extension.
  const auto camt = [](const fs::path& p) { return p.extension() == ".xml" || p.extension().empty(); };
  for (const auto& path : files_under("camt053", camt)) {
    const std::string bytes = read_file(path);
    expect_reply("statement.xml", bytes, "", bank::parse_camt053(bytes, today));
    ++answered;
  }
  for (const auto& path : files_under("mt940", [](const fs::path& p) { return p.extension() != ".yml"; })) {
    const std::string bytes = read_file(path);
    expect_reply("statement.sta", bytes, "", bank::parse_mt940(bytes));
    ++answered;
  }
  // Every export with every built-in profile, with and without an account of the query's, and with
  // the default one. A file that a profile cannot read at its first data line names the profiles
  // a user may choose instead: the stored ones, in id order, but the one named after CAMT.053.
  const auto names = [](std::string_view id) {
    bank::CsvReadNames named{id, {}};
    for (const auto& seed : app::builtin_bank_profiles()) {
      if (seed.id != "camt053") named.profile_ids.emplace_back(seed.id);
    }
    std::sort(named.profile_ids.begin(), named.profile_ids.end());
    return named;
  };
  for (const auto& path : files_under("csv", [](const fs::path& p) { return p.extension() == ".csv"; })) {
    const std::string bytes = read_file(path);
    const std::string text = bank::utf8_or_windows_1252(bytes);
    expect_reply("export.csv", bytes, "", bank::parse_bank_csv(text, bank::default_csv_profile(), "", names("csv")));
    for (const auto& seed : app::builtin_bank_profiles()) {
      expect_reply("export.csv", bytes, fmt::format("&format=csv_{}&account_iban=NL91ABNA0417164300", seed.id),
                   bank::parse_bank_csv(text, csv_profile_of(seed), "NL91ABNA0417164300", names(seed.id)));
      expect_reply("export.csv", bytes, fmt::format("&format=csv_{}", seed.id),
                   bank::parse_bank_csv(text, csv_profile_of(seed), "", names(seed.id)));
    }
    ++answered;
  }
  EXPECT_EQ(answered, 16u + 111u + 18u);
  EXPECT_GT(staged(), 1000);
}

// Generated statements of `entries` entries for the three readers; `bad` marks the entry that its
// reader refuses (none when it is past the last).
std::string camt_statement(std::size_t entries, std::size_t bad) {
  std::string xml =
      "<?xml version=\"1.0\"?><Document xmlns=\"urn:iso:std:iso:20022:tech:xsd:camt.053.001.02\"><BkToCstmrStmt>"
      "<Stmt><Acct><Id><IBAN>NL91ABNA0417164300</IBAN></Id></Acct>";
  for (std::size_t i = 0; i < entries; ++i) {
    xml += fmt::format(
        "<Ntry><Amt Ccy=\"EUR\">{}.50</Amt><CdtDbtInd>CRDT</CdtDbtInd><BookgDt><Dt>{}</Dt></BookgDt><NtryDtls><TxDtls>"
        "<RmtInf><Ustrd>entry {}</Ustrd></RmtInf></TxDtls></NtryDtls></Ntry>",
        i % 1000, i == bad ? "2024-02-30" : "2024-03-05", i);
  }
  return xml + "</Stmt></BkToCstmrStmt></Document>";
}

std::string mt940_statement(std::size_t entries, std::size_t bad) {
  std::string text = ":20:X\n:25:NL91ABNA0417164300EUR\n:60F:C240301EUR0,00\n";
  for (std::size_t i = 0; i < entries; ++i) {
    text += fmt::format(":61:{}C{},50NTRF//R{}\n:86:entry {}\n", i == bad ? "240230" : "240305", i % 1000, i, i);
  }
  return text + ":62F:C240331EUR0,00\n";
}

std::string csv_statement(std::size_t entries, std::size_t bad) {
  std::string text = "datum,bedrag,omschrijving\n";
  for (std::size_t i = 0; i < entries; ++i) text += fmt::format("2024-03-05,{}.50{},entry {}\n", i % 1000, i == bad ? "x" : "", i);
  return text;
}

TEST_F(LargeUpload, AFileThatFailsFarIntoItsEntriesOrWhileItIsStagedStagesNothing) {
  constexpr std::size_t kEntries = 30'000;
  constexpr std::size_t kBad = 29'000;
  std::string truncated = camt_statement(kEntries, kEntries);
  truncated.resize(truncated.size() - 100);
  struct Case {
    std::string name;
    std::string file;
    std::string error;  // the start of the refusal
  };
  const std::vector<Case> cases = {
      {"statement.xml", camt_statement(kEntries, kBad), "Invalid date '2024-02-30': "},
      {"statement.xml", truncated, "CAMT.053 parse error: the document ends inside "},
      {"statement.sta", mt940_statement(kEntries, kBad), "Invalid date in :61:: 240230"},
      {"statement.csv", csv_statement(kEntries, kBad), fmt::format("Line {}: invalid amount '", kBad + 2)},
  };
  for (const auto& c : cases) {
    auto reply = upload_large(c.name, c.file);
    EXPECT_EQ(reply.status, 400) << c.name;
    const Json body = reply.json();
    const std::string* error = body["error"].as_string();
    ASSERT_NE(error, nullptr) << c.name << reply.body.substr(0, 300);
    EXPECT_TRUE(error->starts_with(c.error)) << c.name << ": " << *error;
  }
  EXPECT_EQ(staged(), 0);

  // A file that fails while its lines are written leaves none of them behind: three statements of
  // the same 10 000 entries (so each entry is staged three times over, numbered), failing at the
  // 5 001st line.
  std::string good;
  for (int i = 0; i < 3; ++i) good += "{4:\n" + mt940_statement(kEntries / 3, kEntries) + "-}";
  exec("CREATE TRIGGER fail_midway BEFORE INSERT ON bank_staging_lines WHEN NEW.description = 'entry 5000' "
       "BEGIN SELECT RAISE(ABORT, 'the disk is full'); END");
  auto failed = upload_large("statement.sta", good);
  EXPECT_EQ(failed.status, 500) << failed.body.substr(0, 300);
  EXPECT_EQ(staged(), 0);
  exec("DROP TRIGGER fail_midway");
  // Its reply, made piece by piece from the packed entries (and spooled whole by the server
  // before it is sent), is the file as its reader and the matcher read it.
  auto whole = upload_large("statement.sta", good);
  EXPECT_EQ(whole.header("content-length"), std::to_string(whole.body.size()));
  const auto [status, body] = expected_reply(bank::parse_mt940(good));
  EXPECT_EQ(whole.status, status);
  const auto differs = std::mismatch(whole.body.begin(), whole.body.end(), body.begin(), body.end());
  EXPECT_TRUE(whole.body == body) << "the reply of " << whole.body.size() << " bytes differs from the "
                                  << body.size() << " expected at byte " << (differs.first - whole.body.begin());
  EXPECT_EQ(staged(), static_cast<std::int64_t>(kEntries));
}

// A statement of `entries` entries on `account` in `currency`: every third entry names relation
// REL1 by its IBAN with its open invoice, every fifth is equal to the one before it.
std::string mt940_block(const std::string& account, const std::string& currency, std::size_t entries,
                        std::size_t first) {
  std::string text = fmt::format("{{4:\n:20:S{}\n:25:{}{}\n:60F:C240301{}0,00\n", first, account, currency, currency);
  for (std::size_t n = first; n < first + entries; ++n) {
    const std::size_t i = n % 5 == 4 ? n - 1 : n;
    const std::string party =
        i % 3 == 0 ? "/NAME/Jansen en zonen/IBAN/NL02RABO0123456789" : "/NAME/Klant " + std::to_string(i);
    text += fmt::format(":61:2403{:02}{}{},{:02}NTRF//R{}\n:86:{}/REMI/betaling {}{}\n", 1 + i % 28,
                        i % 2 == 0 ? 'C' : 'D', i % 3 == 0 ? 121 : 10 + i % 900, i % 3 == 0 ? 0 : i % 100, i, party, i,
                        i % 3 == 0 ? " F2024-017" : "");
  }
  return text + fmt::format(":62F:C240331{}0,00\n-}}", currency);
}

// The staged lines are the reply's entries in file order, each with its own statement's account
// and currency and the suggestions of the reply, however many statements and lines the file holds
// and whichever of them were staged before.
TEST_F(LargeUpload, StagedLinesAreTheRepliesEntriesInFileOrderUnderTheirStatements) {
  add_invoice();
  const std::string a = mt940_block("NL91ABNA0417164300", "EUR", 1'100, 0);
  const std::string b = mt940_block("NL44RABO0307681028", "USD", 7, 5'000);
  const std::string c = mt940_block("NL20INGB0001234567", "EUR", 640, 10'000);
  auto earlier = upload_large("b.sta", b);
  ASSERT_EQ(earlier.status, 200) << earlier.body.substr(0, 300);
  ASSERT_EQ(staged(), 7);
  exec("UPDATE bank_staging_lines SET status = 'dismissed' WHERE id % 2 = 0");

  auto whole = upload_large("whole.sta", a + b + c);
  ASSERT_EQ(whole.status, 200) << whole.body.substr(0, 300);
  // Every line as the reply gives it; b's lines were staged by the earlier upload, first.
  auto text = [](const Json& value) { return value.is_null() ? std::string("-") : *value.as_string(); };
  std::vector<std::string> expected_b, expected;
  const Json reply = whole.json();
  ASSERT_EQ(reply["statements"].size(), 3u);
  for (std::size_t s = 0; s < 3; ++s) {
    const Json& statement = reply["statements"][s];
    for (const Json& e : *statement["entries"].as_array()) {
      (s == 1 ? expected_b : expected)
          .push_back(fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", text(e["date"]), text(e["amount"]),
                                 text(e["credit_debit"]), text(e["description"]), text(e["counterparty_name"]),
                                 text(e["counterparty_iban"]), text(statement["account_iban"]),
                                 text(e["matched_account_id"]), text(e["matched_relation_id"]),
                                 text(e["matched_invoice_ref"]), text(statement["currency"])));
    }
  }
  expected.insert(expected.begin(), expected_b.begin(), expected_b.end());
  ASSERT_EQ(expected.size(), 1'100u + 7u + 640u);
  std::vector<std::string> rows;
  auto read = server.pool().with_connection([&](storage::Connection& conn) -> core::Result<void> {
    auto row = TRY(conn.prepare(
        "SELECT statement_date, amount, debit_credit, description, COALESCE(counterparty_name, '-'), "
        "COALESCE(counterparty_iban, '-'), COALESCE(bank_account_iban, '-'), COALESCE(suggested_account_id, '-'), "
        "COALESCE(suggested_relation_id, '-'), COALESCE(suggested_invoice_ref, '-'), COALESCE(currency, '-') "
        "FROM bank_staging_lines WHERE company_id = 'acme' ORDER BY id"));
    while (TRY(row.step())) {
      std::string line;
      for (int column = 0; column < 11; ++column) line += (column == 0 ? "" : "|") + row.text_at(column);
      rows.push_back(std::move(line));
    }
    return {};
  });
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT dedup_hash) FROM bank_staging_lines"), 1'747);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines WHERE suggested_invoice_ref = 'F2024-017'"), 1'747 / 3 + 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines WHERE status = 'dismissed'"), 3);

  // Again: nothing more.
  EXPECT_EQ(upload_large("whole.sta", a + b + c).status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines"), 1'747);
}

TEST_F(LargeUpload, EveryReaderTakesAtMostTheSameNumberOfStatementsAndEntries) {
  constexpr std::size_t kMost = bank::kStatementRecordsMax;
  const std::string refusal = fmt::format("The file holds more than {} statements and entries", kMost);
  std::string accounts;  // statements without entries
  for (std::size_t i = 0; i <= kMost; ++i) accounts += "{4:\n:20:X\n:25:NL91ABNA0417164300\n-}";
  struct Case {
    std::string name;
    std::string file;
  };
  // One statement and as many entries as the bound: one more than it takes (CAMT.053: the hostile
  // statements of Upload).
  const std::vector<Case> cases = {
      {"statement.sta", mt940_statement(kMost, kMost)},
      {"statement.csv", csv_statement(kMost, kMost)},
      {"accounts.sta", accounts},
  };
  for (const auto& c : cases) {
    auto reply = upload_large(c.name, c.file);
    EXPECT_EQ(reply.status, 400) << c.name;
    EXPECT_EQ(reply.body, Json::object({{"error", refusal}, {"error_key", "error.import"}, {"error_params", Json::object()}})
                              .dump())
        << c.name;
  }
  EXPECT_EQ(staged(), 0);

  // One entry less fits.
  auto taken = upload_large("statement.csv", csv_statement(kMost - 1, kMost));
  ASSERT_EQ(taken.status, 200) << taken.body.substr(0, 300);
  EXPECT_EQ(taken.json()["statements"][0]["entries"].size(), kMost - 1);
  EXPECT_EQ(staged(), static_cast<std::int64_t>(kMost - 1));
}

}  // namespace
}  // namespace bank_test

// The CAMT.053 reader on real statements (with the oracles beside them), on our own fixture that
// the ISO schema accepts, and on the decoding rules and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <regex>

#include "bank/fixture.hpp"
#include "bank/readers.hpp"
#include "core/json.hpp"

namespace bank_test {
namespace {

using bank::CreditDebit;
using core::Json;

// The day handed to the reader is fixed, so a result that falls back on it, such as the to_date of
// the statement without entries further down, does not change with the clock.
const core::Date kToday = *core::Date::from_ymd(2026, 1, 2);

// The direct calls of the reader go through here and so share one fixed day; the CamtUpload tests
// reach it over the server instead.
core::Result<bank::BankStatementFile> read(const std::string& text) { return bank::parse_camt053(text, kToday); }

// A file that reads gives the marker "(read)", which is no start of a refusal. A case that expects
// a refusal therefore fails with a readable text instead of asking a good result for its error.
std::string error_of(const std::string& text) {
  auto file = read(text);
  return file ? std::string("(read)") : file.error().text();
}

// Joins the entries of all statements in file order, as copies. The oracle test compares the
// length of this list with the number of Ntry elements in the whole file.
std::vector<bank::BankEntry> all_entries(const bank::BankStatementFile& file) {
  std::vector<bank::BankEntry> entries;
  for (const auto& s : file.statements) entries.insert(entries.end(), s.entries.begin(), s.entries.end());
  return entries;
}

// The counterparty the oracle's related parties give by the rule of sides: of a credit entry the
// debtor, of a debit entry the creditor, the other only where the entry names no party of that
// side; the parties' types are the oracle's.
struct OracleParty {
  // An absent field means that the oracle gives no such value. It is compared as it is with the
  // optional of our entry, so a value that only the reader gives is a difference too.
  std::optional<std::string> name, iban, bic;
};
// Works in two passes: the related parties first, then the related agents. The order matters,
// because a party replaces its whole side, and a BIC stored before it would be lost; an agent only
// adds its BIC to what is there.
OracleParty oracle_counterparty(const Json& details, bool credit) {
  // The outer optional tells a side that is not named from one that is named without a name or
  // account. The choice at the end depends on that difference.
  std::optional<OracleParty> debtor, creditor;
  if (const auto* parties = details["getRelatedParties"].as_array()) {
    for (const Json& party : *parties) {
      const std::string* type = party["getRelatedPartyType"]["__CLASS__"].as_string();
      if (type == nullptr) continue;
      // The backslash belongs to the test: a class name that ends in \UltimateDebtor also ends in
      // Debtor, but not in \Debtor, and so it falls through to the skip below.
      const bool is_debtor = type->ends_with("\\Debtor");
      if (!is_debtor && !type->ends_with("\\Creditor")) continue;  // ultimate parties are not read
      OracleParty p;
      if (const std::string* name = party["getRelatedPartyType"]["getName"].as_string()) p.name = *name;
      if (const std::string* iban = party["getAccount"]["getIban"]["getIban"].as_string()) p.iban = *iban;
      (is_debtor ? debtor : creditor) = p;
    }
  }
  if (const auto* agents = details["getRelatedAgents"].as_array()) {
    for (const Json& agent : *agents) {
      const std::string* type = agent["getRelatedAgentType"]["__CLASS__"].as_string();
      const std::string* bic = agent["getRelatedAgentType"]["getBIC"].as_string();
      // An agent without a BIC is passed over before its side is made. Otherwise it would name an
      // empty side, and the other side could no longer stand in.
      if (type == nullptr || bic == nullptr) continue;
      // An agent that is not the debtor's is taken as the creditor's; there is no third case here.
      auto& side = type->ends_with("\\DebtorAgent") ? debtor : creditor;
      // An agent alone is enough to name its side, with the name and the IBAN left absent.
      if (!side) side.emplace();
      side->bic = *bic;
    }
  }
  // Money received comes from the debtor, money paid goes to the creditor, so the counterparty's
  // own side follows from the entry's side.
  const auto& own = credit ? debtor : creditor;
  const auto& other = credit ? creditor : debtor;
  // The other side stands in as a whole or not at all: single fields that the chosen side lacks
  // are not filled from it. With neither side named, all three fields are absent.
  return own ? *own : other.value_or(OracleParty{});
}

// The oracle's balance of a type, signed, in cents; the first of its type counts.
std::optional<core::Decimal> oracle_balance(const Json& record, std::string_view type) {
  const auto* balances = record["getBalances"].as_array();
  if (balances == nullptr) return std::nullopt;
  for (const Json& b : *balances) {
    const std::string* t = b["getType"].as_string();
    const std::string* minor = b["getAmount"]["getAmount"].as_string();
    // The oracle writes whole cents, so an opening balance of 18.15 stands there as 1815. The
    // callers multiply our balance by 100 before they compare, which keeps the comparison in exact
    // decimals.
    if (t != nullptr && minor != nullptr && *t == type) return core::Decimal::parse_plain(*minor).value();
  }
  // The callers turn a missing balance into zero, so a statement without a balance of this type
  // must read as zero.
  return std::nullopt;
}

// For each file the entries are counted against the raw XML, then each entry of the oracle is
// looked up among ours and compared, together with the account and balances of the statement it
// stands in.
TEST(CamtRealFiles, GenkgoStatementsMatchTheirOracles) {
  QV_NEEDS_TESTDATA();
  // The first two counts only feed the line printed at the end. The third is asserted there, over
  // all files together.
  std::size_t files = 0, fields = 0, account_differences = 0;
  for (const std::string name : {"camt053.v2.minimal", "camt053.v2.minimal.ultimate", "camt053.v2.multi.statement",
                                 "camt053.v2.five.decimals", "camt053.v2.all-balance-types",
                                 "camt053.v2.with-account-name", "camt053.v2.with-party-ids", "camt053.v3",
                                 "camt053.v4", "camt053.v8", "camt53.only-Dt-with-DtTm"}) {
    SCOPED_TRACE(name);
    ++files;
    const std::string xml = read_testdata("camt053/genkgo-camt/" + name + ".xml");
    auto file = read(xml);
    ASSERT_TRUE(file.has_value()) << file.error().display();
    const auto entries = all_entries(*file);
    std::size_t ntry = 0;
    // Counts the entries in the raw text, independently of the reader. The closing bracket in the
    // search text keeps NtryDtls and NtryRef from being counted as entries.
    for (std::size_t at = xml.find("<Ntry>"); at != std::string::npos; at = xml.find("<Ntry>", at + 1)) ++ntry;
    EXPECT_EQ(entries.size(), ntry);

    auto oracle = Json::parse(read_testdata("camt053/genkgo-camt/" + name + ".json"), 64 * 1024 * 1024);
    ASSERT_TRUE(oracle.has_value());
    ASSERT_NE((*oracle)["getRecords"].as_array(), nullptr);
    EXPECT_EQ(file->statements.size(), (*oracle)["getRecords"].size());
    ++fields;
    const auto* expected = (*oracle)["getEntries"].as_array();
    ASSERT_NE(expected, nullptr);
    ASSERT_LE(expected->size(), entries.size());
    // The oracle lists the entries of one of the statements: find each among ours.
    for (std::size_t i = 0; i < expected->size(); ++i) {
      const Json& e = (*expected)[i];
      const std::string* id = e["getAccountServicerReference"].as_string();
      const std::string* minor = e["getAmount"]["getAmount"].as_string();
      ASSERT_NE(minor, nullptr);
      // The oracle counts cents, signed by the side.
      const auto cents = core::Decimal::parse_plain(*minor);
      // Checked before the search below, which dereferences the value for each candidate.
      ASSERT_TRUE(cents.has_value());
      const bank::BankStatement* statement = nullptr;
      // Both pointers point into the file read above, which must stay unchanged while they are in
      // use.
      const bank::BankEntry* ours = nullptr;
      for (const auto& s : file->statements) {
        for (const auto& candidate : s.entries) {
          // Our amounts carry no sign and the oracle's do, hence the absolute value: -1250 cents
          // finds an amount of 12.50. The reference must agree as well, and two absent ones agree.
          // The first match wins. The side is no part of the search, so a wrong side shows as a
          // failed comparison below and not as an entry that was not found.
          if (ours == nullptr && *candidate.amount.mul(core::Decimal::from_int(100)) == cents->abs() &&
              candidate.entry_id == (id ? std::optional<std::string>(*id) : std::nullopt)) {
            ours = &candidate;
            statement = &s;
          }
        }
      }
      ASSERT_NE(ours, nullptr) << *minor;
      const std::string* indicator = e["getCreditDebitIndicator"].as_string();
      ASSERT_NE(indicator, nullptr);
      const bool credit = *indicator == "CRDT";
      EXPECT_EQ(ours->credit_debit, credit ? CreditDebit::Credit : CreditDebit::Debit);
      // The oracle's date comes with a time behind it. Its first ten characters are the year,
      // month and day as to_string writes them.
      const std::string* booked = e["getBookingDate"]["0"].as_string();
      ASSERT_NE(booked, nullptr);
      EXPECT_EQ(ours->date.to_string(), booked->substr(0, 10));
      // The side passed on is the oracle's, not the one we read, so the expected counterparty does
      // not depend on the reader.
      const OracleParty party = oracle_counterparty(e["getTransactionDetail"], credit);
      EXPECT_EQ(ours->counterparty_name, party.name);
      EXPECT_EQ(ours->counterparty_iban, party.iban);
      EXPECT_EQ(ours->counterparty_bic, party.bic);
      fields += 6;
      // The statement the entry stands in: its account and its balances with their signs.
      const Json& record = e["getRecord"];
      // An account identified otherwise than by an IBAN (Othr/Id) has no account_iban: the oracle
      // gives that identification, the statement model takes an IBAN only.
      const bool by_iban = record["getAccount"]["__CLASS__"].as_string()->ends_with("IbanAccount");
      // For an account without an IBAN the expected text is empty: the oracle's other
      // identification must not turn up in account_iban.
      EXPECT_EQ(statement->account_iban, by_iban ? *record["getAccount"]["getIdentification"].as_string() : "");
      // Counted once per compared entry, not once per account or file.
      if (!by_iban) ++account_differences;
      const auto cents_of = [](const core::Decimal& d) { return *d.mul(core::Decimal::from_int(100)); };
      // The decimal made by default is zero, the value expected of us where the oracle lists no
      // opening balance.
      EXPECT_EQ(cents_of(statement->opening_balance), oracle_balance(record, "opening").value_or(core::Decimal()));
      EXPECT_EQ(cents_of(statement->closing_balance), oracle_balance(record, "closing").value_or(core::Decimal()));
      fields += 3;
    }
  }
  std::cout << "genkgo-camt oracles: " << files << " files, " << fields << " fields compared, " << account_differences
            << " differ (accounts without an IBAN)\n";
  // The count depends on the oracle files alone. Another number means that the test data or the
  // list of names above changed, not that the reader reads an account differently.
  EXPECT_EQ(account_differences, 4U);
}

// The payer of a received payment, by name: the four genkgo files that name debtor and creditor.
TEST(CamtRealFiles, ACreditEntryNamesItsPayerAndAnOverdrawnBalanceIsNegative) {
  QV_NEEDS_TESTDATA();
  for (const std::string name : {"camt053.v2.minimal", "camt053.v2.with-party-ids", "camt053.v3", "camt053.v4"}) {
    SCOPED_TRACE(name);
    auto file = read(read_testdata("camt053/genkgo-camt/" + name + ".xml"));
    ASSERT_TRUE(file.has_value()) << file.error().display();
    // at() throws on a file without statements or entries, which ends the test as a failure; plain
    // indexing would be undefined there.
    const auto& entry = file->statements.at(0).entries.at(0);
    EXPECT_EQ(entry.credit_debit, CreditDebit::Credit);
    EXPECT_EQ(entry.counterparty_name, "NAME NAME");
    // The closing balance is 27.00 DBIT.
    EXPECT_EQ(file->statements[0].closing_balance.to_string(), "-27.00");
    EXPECT_EQ(file->statements[0].opening_balance.to_string(), "18.15");
  }
}

// The test looks at the JSON text because a comparison of values would not notice a lost zero:
// 8.85 and 8.850 are the same number.
TEST(CamtRealFiles, FiveDecimalsKeepTheirScale) {
  QV_NEEDS_TESTDATA();
  auto file = read(read_testdata("camt053/genkgo-camt/camt053.v2.five.decimals.xml"));
  ASSERT_TRUE(file.has_value()) << file.error().display();
  const std::string json = to_json(*file).dump();
  // The quotes are part of the search, so the amount must be written as a JSON string and in full.
  // A longer number that contains 8.850 does not count.
  EXPECT_NE(json.find("\"8.850\""), std::string::npos) << json;
}

// The .08 file books its entry at a date and time and wraps its parties in Pty: read whole.
TEST(CamtRealFiles, WrongFilesNotificationsAndTheLaterVersion) {
  QV_NEEDS_TESTDATA();
  auto wrong = read(read_testdata("camt053/genkgo-camt/camt053.v2.wrong.xml"));
  ASSERT_TRUE(wrong.has_value()) << wrong.error().display();
  // A file without a statement to read is no refusal here: the reader succeeds and gives an empty
  // list.
  EXPECT_TRUE(wrong->statements.empty());
  auto v8 = read(read_testdata("camt053/genkgo-camt/camt053.v8.xml"));
  ASSERT_TRUE(v8.has_value()) << v8.error().display();
  const auto& entry = v8->statements.at(0).entries.at(0);
  // The entry is booked at a date and time, of which only the date is kept.
  EXPECT_EQ(entry.date.to_string(), "2014-12-31");
  EXPECT_EQ(entry.value_date, core::Date::from_ymd(2015, 1, 2));
  EXPECT_EQ(entry.counterparty_name, "NAME NAME");
  EXPECT_EQ(entry.counterparty_iban, "NL56AGDH9619008421");
  EXPECT_EQ(entry.reference, "4654654654654654");
  EXPECT_EQ(v8->statements[0].account_name, "FINPETROL");
  // The document is well-formed XML but holds another message, so the refusal names the element
  // that the reader looked for under the root.
  EXPECT_EQ(error_of(read_testdata("camt053/oca-bank-statement-import/test-camt054")),
            "CAMT.053 parse error: missing field `BkToCstmrStmt`");
}

// Golden values of the other importer: balances and every line's signed amount and partner.
TEST(CamtRealFiles, AbnAmroStatementsMatchTheGoldenFiles) {
  QV_NEEDS_TESTDATA();
  // The golden file is the text of a Python value. It is not parsed; these patterns pick single
  // values out of it.
  const std::regex balance_start(R"('balance_start': (-?[0-9.]+))");
  const std::regex balance_end(R"('balance_end_real': (-?[0-9.]+))");
  // The groups are account, signed amount, date and partner. The lazy [\s\S]*? runs on to the
  // nearest partner_name and may cross line breaks, which a plain dot would not do. A greedy one
  // would run to the last partner of the file and join all lines into one.
  const std::regex line(
      R"(\{'account_number': '([^']*)',\s+'amount': (-?[0-9.]+),\s+'date': '([0-9-]+)',[\s\S]*?'partner_name': '([^']*)')");
  // Matches the head of the golden value: the currency, then the account number.
  const std::regex head(R"(^\('([A-Z]+)',\s+'([A-Z0-9]+)',)");
  std::size_t files = 0, fields = 0;
  for (const std::string name : {"camt053", "camt053-txdtls"}) {
    ++files;
    SCOPED_TRACE(name);
    const std::string golden = read_testdata("camt053/oca-bank-statement-import/golden-" + name + ".pydata");
    auto file = read(read_testdata("camt053/oca-bank-statement-import/test-" + name));
    ASSERT_TRUE(file.has_value()) << file.error().display();
    ASSERT_EQ(file->statements.size(), 1U);
    const auto& statement = file->statements[0];
    // The match points into the golden text, which must outlive it, and the next search overwrites
    // it. Each group is therefore read before the following search.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(golden, m, head));
    EXPECT_EQ(statement.currency, m[1].str());
    EXPECT_EQ(statement.account_iban, m[2].str());
    ASSERT_TRUE(std::regex_search(golden, m, balance_start));
    // The golden number is decimal text, so both sides go through double; the comparison allows
    // the last bits to differ.
    EXPECT_DOUBLE_EQ(statement.opening_balance.to_double(), std::stod(m[1]));
    ASSERT_TRUE(std::regex_search(golden, m, balance_end));
    EXPECT_DOUBLE_EQ(statement.closing_balance.to_double(), std::stod(m[1]));
    fields += 4;
    // One line of the golden file. Its amount is signed, negative for money paid.
    struct Line {
      double amount;
      std::string date, account, partner;
    };
    std::vector<Line> lines;
    // An iterator made without arguments marks the end of the matches.
    for (auto it = std::sregex_iterator(golden.begin(), golden.end(), line); it != std::sregex_iterator(); ++it) {
      lines.push_back({std::stod((*it)[2]), (*it)[3], (*it)[1], (*it)[4]});
    }
    // Without this check a pattern that no longer matches would only show up further down, as an
    // entry without a golden line to compare it with.
    ASSERT_FALSE(lines.empty());
    // The other importer splits a batch entry into its transaction details; we keep the entry whole,
    // so each of our entries equals one golden line or a run of them, and is the first line's
    // partner: the debtor of a payment received, the creditor of one made.
    std::size_t next = 0;
    for (const auto& entry : statement.entries) {
      // Our amounts have no sign, so the side supplies it to match the golden lines: a debit of
      // 10.00 becomes -10.00.
      const double signed_amount =
          entry.credit_debit == CreditDebit::Debit ? -entry.amount.to_double() : entry.amount.to_double();
      // The line is indexed next, so running out of golden lines has to end the test here.
      ASSERT_LT(next, lines.size());
      const Line& first = lines[next];
      EXPECT_EQ(entry.counterparty_name, first.partner);
      EXPECT_EQ(entry.counterparty_iban, first.account);
      EXPECT_EQ(entry.date.to_string(), first.date);
      // Adds up golden lines until the sum reaches the entry's amount. For an entry of -10.00
      // split into -4.00 and -6.00 the sum goes 0, -4, -10 and the loop stops after two lines.
      // Sums of doubles are inexact, hence the small tolerance. If the amount is never reached,
      // the loop uses up the remaining lines and the check below fails.
      double run = 0;
      while (next < lines.size() && std::abs(run - signed_amount) > 1e-6) run += lines[next++].amount;
      EXPECT_NEAR(run, signed_amount, 1e-6) << entry.amount.to_string();
      fields += 4;
    }
    // A golden line left over means that the reader missed an entry, which the loop over our own
    // entries cannot notice.
    EXPECT_EQ(next, lines.size());
  }
  // A statement without entries: the other importer gives nothing, we give the empty statement.
  auto empty = read(read_testdata("camt053/oca-bank-statement-import/test-camt053-no-ntry"));
  ASSERT_TRUE(empty.has_value()) << empty.error().display();
  ASSERT_EQ(empty->statements.size(), 1U);
  EXPECT_TRUE(empty->statements[0].entries.empty());
  // With no entry to take a date from, the statement ends on the day that was passed to the
  // reader.
  EXPECT_EQ(empty->statements[0].to_date, kToday);
  std::cout << "OCA camt053 golden files: " << files + 1 << " files, " << fields + 1 << " fields compared, 0 differ\n";
}

// Our own fixtures, each with the version of the ISO schema it is written in.
const std::vector<std::pair<std::string, std::string>> kOwnFixtures = {
    {"camt053_shop.xml", "02"},           {"camt053_parties.xml", "02"},
    {"camt053_booking_datetime.xml", "02"}, {"camt053_date_offset.xml", "02"},
    {"camt053_ustrd_split.xml", "02"},    {"camt053_ustrd_four.xml", "08"},
    {"camt053_v08_parties.xml", "08"},    {"camt053_nameless_parties.xml", "02"}};

core::Result<bank::BankStatementFile> read_fixture(const std::string& name) { return read(fixture_file(name)); }

// Keeps the fixtures honest: a form that the reader accepts in the tests below is one that a bank
// may send under the schema, not a slip in our own file.
TEST(CamtFixtures, OurOwnStatementsAreSchemaValid) {
  QV_NEEDS_TESTDATA();
  for (const auto& [name, version] : kOwnFixtures) {
    // The version picks the schema file, so "08" leads to camt.053.001.08.xsd. The output is
    // thrown away; to see why a fixture fails, run the command by hand without the redirection.
    const std::string check = "xmllint --noout --schema " +
                              testdata("camt053/genkgo-camt/xsd/camt.053.001." + version + ".xsd").string() + " " +
                              std::string(QUORVANE_SOURCE_DIR) + "/tests/fixtures/bank/" + name + " >/dev/null 2>&1";
    // Zero means that xmllint ran and found the file valid. A missing xmllint gives another status
    // and fails the test as well.
    EXPECT_EQ(std::system(check.c_str()), 0) << name << " is not valid camt.053.001." << version;
  }
}

TEST(CamtFixtures, OurOwnStatementReadsWhole) {
  auto file = read_fixture("camt053_shop.xml");
  ASSERT_TRUE(file.has_value()) << file.error().display();
  const auto& s = file->statements.at(0);
  EXPECT_EQ(s.account_iban, "NL91ABNA0417164300");
  EXPECT_EQ(s.account_name, "Bakkerij de Korenschoof");
  EXPECT_EQ(s.opening_balance.to_string(), "1000.00");
  EXPECT_EQ(s.closing_balance.to_string(), "1173.50");
  ASSERT_EQ(s.entries.size(), 4U);
  // A bare ampersand is not allowed in XML text, so this name also shows that the escaped form is
  // decoded.
  EXPECT_EQ(s.entries[0].counterparty_name, "Jansen & Zn");
  EXPECT_EQ(s.entries[0].counterparty_iban, "NL02RABO0123456789");
  EXPECT_EQ(s.entries[0].transaction_type, "PMNT");
  EXPECT_EQ(s.entries[3].description, "Kasstorting");
  EXPECT_EQ(s.from_date->to_string(), "2024-03-05");
  EXPECT_EQ(s.to_date->to_string(), "2024-03-20");
}

// Each side of a movement names its own counterparty: the debtor (name, account, agent) of money
// received, the creditor of money paid; the other side only where the entry names none of its
// own, and a field the chosen party lacks stays absent. The balances are overdrawn (DBIT).
TEST(CamtFixtures, EachSideNamesItsOwnCounterpartyAndOverdrawnBalancesAreNegative) {
  auto file = read_fixture("camt053_parties.xml");
  ASSERT_TRUE(file.has_value()) << file.error().display();
  const auto& s = file->statements.at(0);
  EXPECT_EQ(s.opening_balance.to_string(), "-500.00");
  EXPECT_EQ(s.closing_balance.to_string(), "-135.00");
  // An empty optional is a demand, not a gap in the table: the test fails if the reader fills the
  // field, for example from the other side of the movement.
  struct Row {
    CreditDebit side;
    std::optional<std::string> name, iban, bic;
  };
  // The rows stand in the order of the entries in the fixture, since they are compared by
  // position.
  const std::vector<Row> rows = {
      {CreditDebit::Credit, "Van Dijk Installatie B.V.", "NL20INGB0001234567", "INGBNL2A"},
      {CreditDebit::Debit, "Molen De Hoop", "NL44RABO0123456789", "RABONL2U"},
      {CreditDebit::Credit, "Bakkerij de Korenschoof", "NL91ABNA0417164300", std::nullopt},
      {CreditDebit::Credit, "Jansen & Zn", std::nullopt, std::nullopt},
  };
  ASSERT_EQ(s.entries.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.entries[i].credit_debit, rows[i].side);
    EXPECT_EQ(s.entries[i].counterparty_name, rows[i].name);
    EXPECT_EQ(s.entries[i].counterparty_iban, rows[i].iban);
    EXPECT_EQ(s.entries[i].counterparty_bic, rows[i].bic);
  }
}

// The refusal has to come at the reference itself. An error after expansion would mean that an
// outside entity had been looked up, or that nested ones had been allowed to grow.
TEST(CamtFixtures, EntitiesBeyondThePredefinedOnesAreRefusedNeverExpanded) {
  for (const std::string name : {"camt053_external_entity.xml", "camt053_billion_laughs.xml"}) {
    const std::string text = read_file(std::string(QUORVANE_SOURCE_DIR) + "/tests/fixtures/bank/" + name);
    const std::string error = error_of(text);
    // Only the start of the message is fixed; what follows it is left open and printed when the
    // test fails.
    EXPECT_TRUE(error.starts_with("CAMT.053 parse error: unknown entity reference")) << name << ": " << error;
  }
}

// Builds a document with one statement and one entry. The extra text lands between the account and
// the entry, where the balances go. Both arguments are inserted as markup without escaping, so a
// case can also place broken or repeated elements.
std::string statement_with(const std::string& entry_body, const std::string& extra_statement = "") {
  return "<?xml version=\"1.0\"?><Document xmlns=\"urn:iso:std:iso:20022:tech:xsd:camt.053.001.02\"><BkToCstmrStmt>"
         "<Stmt><Acct><Id><IBAN>NL91ABNA0417164300</IBAN></Id></Acct>" +
         extra_statement + "<Ntry>" + entry_body + "</Ntry></Stmt></BkToCstmrStmt></Document>";
}

TEST(CamtDecoding, RefusalsNameTheElement) {
  // The smallest entry that reads: an amount, a side and a booking date. The cases below leave one
  // of these out, spoil it, or add something to it.
  const std::string ok = "<Amt>1.00</Amt><CdtDbtInd>CRDT</CdtDbtInd><BookgDt><Dt>2024-03-05</Dt></BookgDt>";
  // Each pair is a document and the start of its refusal. A list has to stand together: Ustrd,
  // Strd, Ustrd is a duplicate, while neighbouring Ustrd lines are joined. Two spellings of one
  // field count as the same field and are reported under the first name, so Dt with DtTm is a
  // duplicate Dt and BIC with BICFI a duplicate BIC. Text broken by an element counts as two
  // texts.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {statement_with("<CdtDbtInd>CRDT</CdtDbtInd><BookgDt><Dt>2024-03-05</Dt></BookgDt>"),
       "CAMT.053 parse error: missing field `Amt`"},
      {statement_with(ok + "<NtryDtls/><NtryDtls/>"), "CAMT.053 parse error: duplicate field `NtryDtls`"},
      {statement_with("<Amt>1.00</Amt><CdtDbtInd>CRDT</CdtDbtInd><BookgDt/>"),
       "CAMT.053 parse error: missing field `Dt`"},
      {statement_with("<Amt>1.00</Amt><CdtDbtInd>CRDT</CdtDbtInd><BookgDt><Dt>2024-03-05</Dt>"
                      "<DtTm>2024-03-05T10:00:00</DtTm></BookgDt>"),
       "CAMT.053 parse error: duplicate field `Dt`"},
      {statement_with("<Amt>1.00</Amt><CdtDbtInd>CRDT</CdtDbtInd><BookgDt><DtTm>2024-03</DtTm></BookgDt>"),
       "Invalid date '2024-03': "},
      {statement_with("<Amt>1.00</Amt><CdtDbtInd>CRDT</CdtDbtInd><BookgDt><DtTm>2024-03-05 10:00</DtTm></BookgDt>"),
       "Invalid date '2024-03-05 10:00': "},
      {statement_with("<Amt>1.00</Amt><CdtDbtInd>CRDT</CdtDbtInd><BookgDt><Dt>2024-03-05+2</Dt></BookgDt>"),
       "Invalid date '2024-03-05+2': "},
      {statement_with(ok + "<NtryDtls><TxDtls><RmtInf><Ustrd>a</Ustrd><Strd/><Ustrd>b</Ustrd></RmtInf></TxDtls>"
                           "</NtryDtls>"),
       "CAMT.053 parse error: duplicate field `Ustrd`"},
      {statement_with(ok + "<NtryDtls><TxDtls><RltdPties><Dbtr><Pty><Nm>A</Nm></Pty><Pty/></Dbtr></RltdPties></TxDtls>"
                           "</NtryDtls>"),
       "CAMT.053 parse error: duplicate field `Pty`"},
      {statement_with(ok + "<NtryDtls><TxDtls/><X/><TxDtls/></NtryDtls>"),
       "CAMT.053 parse error: duplicate field `TxDtls`"},
      {statement_with(ok + "<NtryDtls><TxDtls><RltdPties><DbtrAgt><FinInstnId><BIC>A</BIC><BICFI>B</BICFI>"
                           "</FinInstnId></DbtrAgt></RltdPties></TxDtls></NtryDtls>"),
       "CAMT.053 parse error: duplicate field `BIC`"},
      {statement_with("<Amt>1.00<X/>2</Amt><CdtDbtInd>CRDT</CdtDbtInd><BookgDt><Dt>2024-03-05</Dt></BookgDt>"),
       "CAMT.053 parse error: duplicate field `$text`"},
      {statement_with("<Amt>12,50</Amt><CdtDbtInd>CRDT</CdtDbtInd><BookgDt><Dt>2024-03-05</Dt></BookgDt>"),
       "Invalid amount '12,50': "},
      {statement_with("<Amt>1.00</Amt><CdtDbtInd>CRDT</CdtDbtInd><BookgDt><Dt>2024-03-05T10:00</Dt></BookgDt>"),
       "Invalid date '2024-03-05T10:00': "},
      {"", "CAMT.053 parse error: "},
      {"<Document><BkToCstmrStmt>\n  <Stmt>\n</Document>", "CAMT.053 parse error: "},
      {"\xff<Document/>", "Failed to read CAMT.053 file: stream did not contain valid UTF-8"},
  };
  // Compares the start only, because a parse error or an invalid date continues with details that
  // the table does not fix.
  for (const auto& [xml, expected] : cases) {
    const std::string error = error_of(xml);
    EXPECT_TRUE(error.starts_with(expected)) << xml << "\n  gave: " << error;
  }
  // An XML fault names where it stands.
  EXPECT_NE(error_of("<Document><BkToCstmrStmt>\n  <Stmt>\n</Document>").find("line 3 column"), std::string::npos)
      << error_of("<Document><BkToCstmrStmt>\n  <Stmt>\n</Document>");
}

// What stands outside the records: before the document element only markup and white space,
// after an element of a list no text, and after the document element nothing is read at all.
TEST(CamtDecoding, TextOutsideTheRecordsAndWhatFollowsTheDocument) {
  // The smallest entry that reads, so that a refusal in these cases comes from the text around the
  // elements.
  const std::string ok = "<Amt>1.00</Amt><CdtDbtInd>CRDT</CdtDbtInd><BookgDt><Dt>2024-03-05</Dt></BookgDt>";
  const std::string statement = statement_with(ok);
  // The document without its XML declaration. A declaration may stand only at the very start of a
  // file, so the cases that put something in front must begin from this form.
  const std::string body = statement.substr(statement.find("<Document"));
  // Gives the statement two entries with the wanted text between them.
  const auto with_entries = [&](const std::string& between) {
    std::string text = statement;
    // The 7 is the length of the closing tag, so the text goes in right behind the first entry. It
    // is put into a copy; the other cases still need the original.
    return text.insert(text.find("</Ntry>") + 7, between + "<Ntry>" + ok + "</Ntry>");
  };
  struct Case {
    std::string name;
    std::string xml;
    std::string expected;  // "(read)" when the file reads
  };
  // Stray text is refused after an element that may repeat, such as Ntry or TxDtls, and reported
  // without its blanks: " bij " becomes `bij`. After an element that occurs once, like
  // AddtlNtryInf, it is ignored. Reading ends with the closing tag of the document element, so
  // even malformed markup behind it does no harm.
  const std::vector<Case> cases = {
      {"prolog of markup", "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- export -->\n<?app x?>\n<!DOCTYPE Document>\n " + body,
       "(read)"},
      {"text before the document element", "afschrift " + body, "CAMT.053 parse error: character data before the document element"},
      {"text after a list element", with_entries(" bij "), "CAMT.053 parse error: character data `bij` after a list element"},
      {"text after the last element of a list",
       statement_with(ok + "<NtryDtls><TxDtls/> x </NtryDtls>"), "CAMT.053 parse error: character data `x` after a list element"},
      {"white space and a comment between list elements", with_entries("\n  <!-- volgende -->\n  "), "(read)"},
      {"text after a single element", statement_with(ok + "<AddtlNtryInf>a</AddtlNtryInf> vrij"), "(read)"},
      {"malformed XML after the document", statement + "<<<&nergens;<Document>", "(read)"},
      {"a second document element", statement + statement.substr(statement.find("<Document")), "(read)"},
  };
  for (const auto& c : cases) {
    auto file = read(c.xml);
    const std::string got = file ? "(read)" : file.error().text();
    EXPECT_TRUE(got.starts_with(c.expected)) << c.name << "\n  gave: " << got;
  }
  // White space between two entries must not end the list: both have to arrive, not just the
  // first.
  auto two = read(with_entries("\n"));
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->statements[0].entries.size(), 2u);
}

TEST(CamtDecoding, PartiesBalancesAndTexts) {
  // One entry that packs several tolerated oddities together: blanks around the amount, a side in
  // lower case, a value date in another format, an account without an IBAN, an empty remittance
  // line, an empty reference and a second, empty TxDtls. Each of them has its own check below.
  const std::string entry =
      "<Amt Ccy=\"EUR\"> 12.50 </Amt><CdtDbtInd>crdt</CdtDbtInd><BookgDt><Dt>2024-03-05</Dt></BookgDt>"
      "<ValDt><Dt>01-03-2024</Dt></ValDt><AddtlNtryInf>SEPA</AddtlNtryInf>"
      "<NtryDtls><TxDtls><RltdPties><Dbtr><Nm>Alice</Nm></Dbtr><Cdtr><Nm>Bob &#x263A; &lt;b&gt;</Nm></Cdtr>"
      "<CdtrAcct><Id><Othr/></Id></CdtrAcct><DbtrAcct><Id><IBAN>NL1</IBAN></Id></DbtrAcct></RltdPties>"
      "<RmtInf><Ustrd/><Strd><CdtrRefInf><Ref></Ref></CdtrRefInf></Strd></RmtInf></TxDtls><TxDtls/></NtryDtls>";
  // The closing balance carries a DBIT mark, the previous closing balance no mark at all; without
  // one the amount stays positive.
  const std::string balances =
      "<Bal><Tp><CdOrPrtry><Cd>PRCD</Cd></CdOrPrtry></Tp><Amt>90.00</Amt></Bal>"
      "<Bal><Tp><CdOrPrtry><Cd>OPBD</Cd></CdOrPrtry></Tp><Amt>abc</Amt></Bal>"
      "<Bal><Tp><CdOrPrtry><Cd>CLBD</Cd></CdOrPrtry></Tp><Amt>250.00</Amt><CdtDbtInd>DBIT</CdtDbtInd></Bal>";
  auto file = read(statement_with(entry, balances));
  ASSERT_TRUE(file.has_value()) << file.error().display();
  const auto& s = file->statements[0];
  EXPECT_EQ(s.opening_balance.to_string(), "90.00");  // an unreadable OPBD gives nothing: PRCD counts
  EXPECT_EQ(s.closing_balance.to_string(), "-250.00");  // DBIT: the account is overdrawn
  const auto& e = s.entries[0];
  EXPECT_EQ(e.amount.to_string(), "12.50");
  // The side is compared exactly: "crdt" is not "CRDT", and the entry is read as a debit. That is
  // why the creditor Bob is the counterparty below.
  EXPECT_EQ(e.credit_debit, CreditDebit::Debit);
  // 01-03-2024 is not in the expected format. A bad value date is dropped, whereas a bad booking
  // date refuses the file.
  EXPECT_FALSE(e.value_date.has_value());
  // The character reference and the two predefined entities are decoded once, and the decoded
  // brackets are text, not markup.
  EXPECT_EQ(e.counterparty_name, "Bob \u263A <b>");
  // The creditor's account has no IBAN. The debtor's NL1 is not borrowed, because the chosen side
  // is taken as a whole.
  EXPECT_FALSE(e.counterparty_iban.has_value());
  // An empty Ref element gives an empty reference, not an absent one.
  EXPECT_EQ(e.reference, "");
  // The only remittance line is empty, so the description comes from the additional entry
  // information.
  EXPECT_EQ(e.description, "SEPA");

  // The side decides: of the same parties a credit names the debtor, a debit the creditor; a side
  // named by its agent alone is named, so the other side does not stand in.
  struct Side {
    std::string indicator, parties;
    std::optional<std::string> name, bic;
  };
  // The fourth row has a debit with a debtor only, so Alice stands in. In the last row the
  // debtor's agent already names that side: the name stays absent although Bob is there. The
  // agents stand inside RltdPties here; a case of the next test has them in RltdAgts.
  const std::vector<Side> sides = {
      {"CRDT", "<Dbtr><Nm>Alice</Nm></Dbtr><Cdtr><Nm>Bob</Nm></Cdtr>", "Alice", std::nullopt},
      {"DBIT", "<Dbtr><Nm>Alice</Nm></Dbtr><Cdtr><Nm>Bob</Nm></Cdtr>", "Bob", std::nullopt},
      {"CRDT", "<Cdtr><Nm>Bob</Nm></Cdtr><CdtrAgt><FinInstnId><BIC>BOBBNL2A</BIC></FinInstnId></CdtrAgt>", "Bob",
       "BOBBNL2A"},
      {"DBIT", "<Dbtr><Nm>Alice</Nm></Dbtr>", "Alice", std::nullopt},
      {"CRDT", "<DbtrAgt><FinInstnId><BICFI>ALICNL2A</BICFI></FinInstnId></DbtrAgt><Cdtr><Nm>Bob</Nm></Cdtr>",
       std::nullopt, "ALICNL2A"},
  };
  for (const Side& side : sides) {
    auto read_side = read(statement_with("<Amt>1.00</Amt><CdtDbtInd>" + side.indicator +
                                         "</CdtDbtInd><BookgDt><Dt>2024-03-05</Dt></BookgDt><NtryDtls><TxDtls>"
                                         "<RltdPties>" + side.parties + "</RltdPties></TxDtls></NtryDtls>"));
    ASSERT_TRUE(read_side.has_value()) << side.parties;
    const auto& entry = read_side->statements[0].entries[0];
    EXPECT_EQ(entry.counterparty_name, side.name) << side.indicator << " " << side.parties;
    EXPECT_EQ(entry.counterparty_bic, side.bic) << side.indicator << " " << side.parties;
  }

  // Namespace declarations go in one pass, including one that a cut brings together.
  EXPECT_EQ(bank::strip_xmlns_attributes("<a xmlns=\"x\" xmlns:b='y' c=\"1\"/>"), "<a c=\"1\"/>");
  // Cutting the whole declaration, with the blank before it, joins " xm" and "lns=" into a new
  // declaration, which must go as well. Two cuts leave <a x/>.
  EXPECT_EQ(bank::strip_xmlns_attributes("<a x xm xmlns=\"q\"lns=\"z\"/>"), "<a x/>");
  // A declaration without a quoted value is not complete and stays as it is.
  EXPECT_EQ(bank::strip_xmlns_attributes("<a xmlns="), "<a xmlns=");
  // Long text on both sides of one declaration. The result must keep all 400,000 characters and
  // lose only the declaration with the blank before it.
  const std::string long_text(200'000, 'x');
  EXPECT_EQ(bank::strip_xmlns_attributes(long_text + " xmlns=\"1\"" + long_text), long_text + long_text);
}

// The forms of a date, of the remittance lines and of a party that the schema allows, read
// whole: a date and time is the date as written, a date's time-zone offset is no part of it;
// remittance lines are joined in order, a line of 140 characters running on into the next, a
// shorter one followed by one space; a party may be wrapped in Pty, be an agent, or have no name.
TEST(CamtDecoding, DatesRemittanceLinesAndPartiesAsTheSchemaAllowsThem) {
  // The last character takes three bytes. A reader that counted bytes would see 142, would not
  // take the line as exactly full, and would put a space before the next one.
  const std::string line_140 = std::string(139, 'x') + "\u20AC";  // 140 characters, 142 bytes
  // The cases fill these fields by position, so their order matters. Fields left off at the end
  // become empty optionals, which means that the entry must lack them.
  struct Case {
    std::string name;
    std::string dates;    // BookgDt and ValDt
    std::string details;  // the first TxDtls
    std::string side = "CRDT";
    std::string date;
    std::optional<std::string> value_date, description, counterparty, bic;
  };
  const std::string booked = "<BookgDt><Dt>2024-03-05</Dt></BookgDt>";
  // Dates are not moved to another time zone: 2025-12-07T23:30:00-01:00 is already 8 December in
  // UTC, but the 7th as written is expected. After a full line nothing is added, so " yz" keeps
  // its own space. After a shorter one the blanks are trimmed and one space is added: "Factuur 12"
  // and "  en 13  " give "Factuur 12 en 13". The structured reference RF18 does not enter the
  // description.
  const std::vector<Case> cases = {
      {"date and time in UTC", "<BookgDt><DtTm>2025-12-06T13:37:14.000Z</DtTm></BookgDt>"
       "<ValDt><DtTm>2025-12-07T23:30:00-01:00</DtTm></ValDt>", "", "CRDT", "2025-12-06", "2025-12-07"},
      {"date and time without an offset", "<BookgDt><DtTm>2024-02-29T00:00:00</DtTm></BookgDt>", "", "CRDT",
       "2024-02-29"},
      {"date with offsets", "<BookgDt><Dt>2017-04-01+02:00</Dt></BookgDt><ValDt><Dt>2017-04-02Z</Dt></ValDt>", "",
       "CRDT", "2017-04-01", "2017-04-02"},
      {"date with a negative offset", "<BookgDt><Dt> 2017-04-01-14:00 </Dt></BookgDt>", "", "CRDT", "2017-04-01"},
      {"value date and time that does not read", booked + "<ValDt><DtTm>morgen</DtTm></ValDt>", "", "CRDT",
       "2024-03-05"},
      {"a full line runs on", booked, "<RmtInf><Ustrd>" + line_140 + "</Ustrd><Ustrd>yz</Ustrd></RmtInf>", "CRDT",
       "2024-03-05", std::nullopt, line_140 + "yz"},
      {"a full line ending in a space", booked,
       "<RmtInf><Ustrd>" + std::string(139, 'x') + " </Ustrd><Ustrd>yz</Ustrd></RmtInf>", "CRDT", "2024-03-05",
       std::nullopt, std::string(139, 'x') + " yz"},
      {"a full line before one that begins with a space", booked,
       "<RmtInf><Ustrd>" + line_140 + "</Ustrd><Ustrd> yz</Ustrd></RmtInf>", "CRDT", "2024-03-05", std::nullopt,
       line_140 + " yz"},
      {"short lines, an empty one passed over", booked,
       "<RmtInf><Ustrd>Factuur 12</Ustrd><Ustrd/><Ustrd>  en 13  </Ustrd><Strd><CdtrRefInf><Ref>RF18</Ref></CdtrRefInf>"
       "</Strd></RmtInf>",
       "CRDT", "2024-03-05", std::nullopt, "Factuur 12 en 13"},
      {"parties in Pty", booked,
       "<RltdPties><Dbtr><Pty><Nm>Jan Jansen</Nm></Pty></Dbtr><Cdtr><Pty><Nm>Bakkerij</Nm></Pty></Cdtr></RltdPties>",
       "CRDT", "2024-03-05", std::nullopt, std::nullopt, "Jan Jansen"},
      {"a creditor in Pty", booked,
       "<RltdPties><Dbtr><Pty><Nm>Jan Jansen</Nm></Pty></Dbtr><Cdtr><Pty><Nm>Bakkerij</Nm></Pty></Cdtr></RltdPties>",
       "DBIT", "2024-03-05", std::nullopt, std::nullopt, "Bakkerij"},
      {"a debtor that is an agent", booked,
       "<RltdPties><Dbtr><Agt><FinInstnId><BICFI>DEUTDEFF</BICFI></FinInstnId></Agt></Dbtr>"
       "<Cdtr><Pty><Nm>Bakkerij</Nm></Pty></Cdtr></RltdPties>",
       "CRDT", "2024-03-05", std::nullopt, std::nullopt, std::nullopt, "DEUTDEFF"},
      {"the debtor's own agent before the debtor as an agent", booked,
       "<RltdPties><Dbtr><Agt><FinInstnId><BIC>DEUTDEFF</BIC></FinInstnId></Agt></Dbtr></RltdPties>"
       "<RltdAgts><DbtrAgt><FinInstnId><BICFI>ABNANL2A</BICFI></FinInstnId></DbtrAgt></RltdAgts>",
       "CRDT", "2024-03-05", std::nullopt, std::nullopt, std::nullopt, "ABNANL2A"},
      {"a debtor with an address only", booked,
       "<RltdPties><Dbtr><PstlAdr><Ctry>NL</Ctry></PstlAdr></Dbtr><Cdtr><Nm>Bakkerij</Nm></Cdtr></RltdPties>", "CRDT",
       "2024-03-05"},
      {"an empty debtor in Pty", booked, "<RltdPties><Dbtr><Pty/></Dbtr></RltdPties>", "CRDT", "2024-03-05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = "<Amt>1.00</Amt><CdtDbtInd>" + c.side + "</CdtDbtInd>" + c.dates;
    // Cases about dates have no details, and their entry then has no NtryDtls element at all.
    if (!c.details.empty()) body += "<NtryDtls><TxDtls>" + c.details + "</TxDtls></NtryDtls>";
    auto file = read(statement_with(body));
    ASSERT_TRUE(file.has_value()) << file.error().display();
    const auto& e = file->statements.at(0).entries.at(0);
    EXPECT_EQ(e.date.to_string(), c.date);
    // The date is turned into text so that an absent value compares as absent and a difference
    // prints readably.
    EXPECT_EQ(e.value_date ? std::optional<std::string>(e.value_date->to_string()) : std::nullopt, c.value_date);
    // The description is a plain text on our side: without remittance lines it is empty, not
    // absent.
    EXPECT_EQ(e.description, c.description.value_or(""));
    EXPECT_EQ(e.counterparty_name, c.counterparty);
    EXPECT_EQ(e.counterparty_bic, c.bic);
  }
}

// The same through the real server: each of our schema-valid fixtures of a form that the schema
// allows is answered whole, with the values the bank wrote, and staged.
class CamtUpload : public BankApi {};

// Lets the expected tables hold plain strings. A value that is not a JSON string also becomes
// "null", so an amount sent as a number would fail against its table row.
std::string text_or_null(const Json& value) {
  const std::string* text = value.as_string();
  return text ? *text : "null";
}

TEST_F(CamtUpload, FormsTheSchemaAllowsAreReadWholeAndStaged) {
  // A full remittance line that ends in a space. It has to run straight into the next line,
  // without a second space between "Positie" and "na".
  const std::string split_140 =
      "Voor u gekocht via Euronext Amsterdam: 1,5000 ASN Duurzaam Aandelenfonds tegen koers 117,34 EUR, "
      "transactiekosten 0,00 EUR. Uw oude Positie ";
  const std::string split_76 = "na transactie: 434,2441 stuks. Ordernummer 20251206-0412-7788, belegging 17.";
  // Guards the literals themselves. The text is plain ASCII, so its size is its number of
  // characters; at 139 or 141 the case would no longer test a line of exactly 140.
  ASSERT_EQ(split_140.size(), 140U);
  ASSERT_EQ(split_76.size(), 76U);
  struct Entry {
    // date, value date, amount, side, name, IBAN, BIC, description ("null" where absent)
    std::vector<std::string> fields;
  };
  struct Case {
    std::string fixture;
    std::string account_name, from_date, to_date;
    std::vector<Entry> entries;
  };
  // Each fixture holds one statement, its entries listed in file order. The last entry of the v08
  // file names its counterparty by a BIC only, and the nameless parties keep their IBAN while the
  // name stays null.
  const std::vector<Case> cases = {
      {"camt053_booking_datetime.xml", "Bakkerij de Korenschoof", "2025-12-06", "2025-12-08",
       {{{"2025-12-06", "2025-12-07", "42.35", "Credit", "Jansen & Zn", "null", "null", "Factuur 2025-118"}},
        {{"2025-12-08", "2025-12-09", "13.25", "Debit", "null", "null", "null", "Abonnement december"}}}},
      {"camt053_date_offset.xml", "K\u00e4serei Emmental AG", "2017-04-01", "2017-04-02",
       {{{"2017-04-01", "2017-04-03", "310.00", "Credit", "Molkerei Thun", "null", "null", "Rechnung 17-0331"}},
        {{"2017-04-02", "null", "45.80", "Debit", "null", "null", "null", "Kontof\u00fchrung"}}}},
      {"camt053_ustrd_split.xml", "J. de Vries", "2025-12-06", "2025-12-06",
       {{{"2025-12-06", "null", "176.01", "Debit", "null", "null", "null", split_140 + split_76}},
        {{"2025-12-06", "null", "90.20", "Credit", "null", "null", "null",
          "Voor u verkocht via Euronext Amsterdam: 2,0000 ASN Duurzaam Mixfonds Offensief tegen koers 45,10 EUR en "
          "kosten 0,00 EUR. Uw Positie na transactie: 12,5000 stuks."}}}},
      {"camt053_ustrd_four.xml", "Musterfirma GmbH", "2025-11-28", "2025-11-28",
       {{{"2025-11-28", "2025-11-28", "100.00", "Credit", "Max Mustermann", "DE02120300000000202051", "null",
          "MUSTER MITTEILUNG 1 MUSTER MITTEILUNG 2 MUSTER MITTEILUNG 3 MUSTER MITTEILUNG 4"}}}},
      {"camt053_v08_parties.xml", "Molen De Hoop", "2025-10-06", "2025-10-20",
       {{{"2025-10-06", "2025-10-06", "250.00", "Credit", "Jan Jansen", "NL91ABNA0417164300", "ABNANL2A",
          "Bestelling 2025-0917"}},
        {{"2025-10-14", "null", "73.45", "Debit", "Graanhandel Zeeland B.V.", "NL20INGB0001234567", "INGBNL2A",
          "Factuur GZ-5521"}},
        {{"2025-10-20", "null", "125.00", "Credit", "null", "null", "DEUTDEFFXXX", "Rente derde kwartaal"}}}},
      {"camt053_nameless_parties.xml", "null", "2025-09-03", "2025-09-20",
       {{{"2025-09-03", "null", "1500.00", "Credit", "null", "SE3550000000054910000003", "null", "Faktura 2025-77"}},
        {{"2025-09-12", "null", "249.00", "Debit", "null", "SE7280000810340009783242", "null", "Abonnemang september"}},
        {{"2025-09-20", "null", "320.00", "Credit", "null", "null", "null", "Medlemsavgift"}}}},
  };
  // The running total over the fixtures. They share one server, and lines staged earlier stay
  // there, so the expected counts are 2, 4, 6, 7, 10 and 13.
  std::int64_t entries = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto reply = upload(c.fixture, fixture_file(c.fixture));
    ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 300);
    const Json file = reply.json();
    EXPECT_EQ(file["source_format"], Json("Camt053"));
    ASSERT_EQ(file["statements"].size(), 1U);
    const Json& s = file["statements"][0];
    EXPECT_EQ(text_or_null(s["account_name"]), c.account_name);
    EXPECT_EQ(text_or_null(s["from_date"]), c.from_date);
    EXPECT_EQ(text_or_null(s["to_date"]), c.to_date);
    ASSERT_EQ(s["entries"].size(), c.entries.size());
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      const Json& e = s["entries"][i];
      // The order has to follow the field list of Entry above, because the two lists are compared
      // by position. Comparing them whole prints all eight values of an entry when one differs.
      const std::vector<std::string> got = {text_or_null(e["date"]), text_or_null(e["value_date"]),
                                            text_or_null(e["amount"]), text_or_null(e["credit_debit"]),
                                            text_or_null(e["counterparty_name"]), text_or_null(e["counterparty_iban"]),
                                            text_or_null(e["counterparty_bic"]), text_or_null(e["description"])};
      EXPECT_EQ(got, c.entries[i].fields) << "entry " << i;
    }
    entries += static_cast<std::int64_t>(c.entries.size());
    // Checked after each fixture, so a line that is dropped or staged twice is reported under the
    // file that caused it.
    EXPECT_EQ(staged(), entries);
  }
  // The joined remittance is what is staged.
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines WHERE description = 'MUSTER MITTEILUNG 1 MUSTER "
                  "MITTEILUNG 2 MUSTER MITTEILUNG 3 MUSTER MITTEILUNG 4' AND counterparty_name = 'Max Mustermann'"),
            1);
}

// A file is taken for XML when its first byte after a byte-order mark and blanks is "<", whatever
// its name and whether or not it opens with an XML declaration; XML is read as CAMT.053, whose
// reader wants the Document/BkToCstmrStmt root.
TEST_F(CamtUpload, AnXmlFileWithoutDeclarationOrXmlNameIsReadAsCamt) {
  std::string own = fixture_file("camt053_shop.xml");
  // Removes the declaration, so nothing but the opening bracket is left to tell that the content
  // is XML.
  own.erase(0, own.find("<Document"));
  // The bare document, one behind blanks and line breaks, and one behind a byte-order mark and a
  // line break. The file name in the upload has no ending that could help.
  for (const std::string& body : {own, "\n  \r\n\t" + own, "\xEF\xBB\xBF\n" + own}) {
    auto reply = upload("afschrift", body);
    ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 300);
    EXPECT_EQ(reply.json()["source_format"], Json("Camt053"));
    EXPECT_EQ(reply.json()["statements"][0]["entries"].size(), 4U);
  }
  // Other XML is refused by the CAMT.053 reader, not read as a bank CSV.
  auto notification = upload("melding", "<Document><BkToCstmrDbtCdtNtfctn/></Document>");
  EXPECT_EQ(notification.status, 400);
  // The message is that of the CAMT.053 reader, which shows where the file was sent; a CSV reader
  // would have complained about something else.
  EXPECT_EQ(notification.json()["error"], Json("CAMT.053 parse error: missing field `BkToCstmrStmt`"));
  // Four and not twelve: the three uploads carry the same entries, which are staged once, and the
  // refused file adds nothing.
  EXPECT_EQ(staged(), 4);
}

TEST_F(CamtUpload, TheAbnAmroStatementWithoutDeclarationOrNameIsReadAsCamt) {
  QV_NEEDS_TESTDATA();
  const std::string golden = read_testdata("camt053/oca-bank-statement-import/golden-camt053.pydata");
  auto reply = upload("test-camt053", read_testdata("camt053/oca-bank-statement-import/test-camt053"));
  ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 300);
  const Json file = reply.json();
  EXPECT_EQ(file["source_format"], Json("Camt053"));
  ASSERT_EQ(file["statements"].size(), 1U);
  const Json& s = file["statements"][0];
  // The golden file's head: currency, account, balances.
  EXPECT_NE(golden.find("'" + text_or_null(s["currency"]) + "'"), std::string::npos);
  // The quotes around the value make it match a whole Python string and not a part of a longer
  // one.
  EXPECT_NE(golden.find("'" + text_or_null(s["account_iban"]) + "'"), std::string::npos);
  // Compares the written number and not its value, so the sign and the digits of our JSON text
  // must agree with the golden text.
  EXPECT_NE(golden.find("'balance_start': " + text_or_null(s["opening_balance"])), std::string::npos);
  EXPECT_NE(golden.find("'balance_end_real': " + text_or_null(s["closing_balance"])), std::string::npos);
  EXPECT_EQ(s["account_iban"], Json("NL77ABNA0574908765"));
  // The number of staged lines equals the number of entries in the reply, so a batch entry is
  // staged as one line.
  EXPECT_EQ(staged(), static_cast<std::int64_t>(s["entries"].size()));
}

}  // namespace
}  // namespace bank_test

// The CAMT.053 reader on real statements (with the oracles beside them), on our own fixture that
// the ISO schema accepts, and on the decoding rules and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <regex>

#include "bank/readers.hpp"
#include "bank/testdata.hpp"
#include "core/json.hpp"

namespace bank_test {
namespace {

using bank::CreditDebit;
using core::Json;

const core::Date kToday = *core::Date::from_ymd(2026, 1, 2);

core::Result<bank::BankStatementFile> read(const std::string& text) { return bank::parse_camt053(text, kToday); }

std::string error_of(const std::string& text) {
  auto file = read(text);
  return file ? std::string("(read)") : file.error().text();
}

std::vector<bank::BankEntry> all_entries(const bank::BankStatementFile& file) {
  std::vector<bank::BankEntry> entries;
  for (const auto& s : file.statements) entries.insert(entries.end(), s.entries.begin(), s.entries.end());
  return entries;
}

// The counterparty the oracle's related parties give by the rule of sides: of a credit entry the
// debtor, of a debit entry the creditor, the other only where the entry names no party of that
// side; the parties' types are the oracle's.
struct OracleParty {
  std::optional<std::string> name, iban, bic;
};
OracleParty oracle_counterparty(const Json& details, bool credit) {
  std::optional<OracleParty> debtor, creditor;
  if (const auto* parties = details["getRelatedParties"].as_array()) {
    for (const Json& party : *parties) {
      const std::string* type = party["getRelatedPartyType"]["__CLASS__"].as_string();
      if (type == nullptr) continue;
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
      if (type == nullptr || bic == nullptr) continue;
      auto& side = type->ends_with("\\DebtorAgent") ? debtor : creditor;
      if (!side) side.emplace();
      side->bic = *bic;
    }
  }
  const auto& own = credit ? debtor : creditor;
  const auto& other = credit ? creditor : debtor;
  return own ? *own : other.value_or(OracleParty{});
}

// The oracle's balance of a type, signed, in cents; the first of its type counts.
std::optional<core::Decimal> oracle_balance(const Json& record, std::string_view type) {
  const auto* balances = record["getBalances"].as_array();
  if (balances == nullptr) return std::nullopt;
  for (const Json& b : *balances) {
    const std::string* t = b["getType"].as_string();
    const std::string* minor = b["getAmount"]["getAmount"].as_string();
    if (t != nullptr && minor != nullptr && *t == type) return core::Decimal::parse_plain(*minor).value();
  }
  return std::nullopt;
}

TEST(CamtRealFiles, GenkgoStatementsMatchTheirOracles) {
  std::size_t files = 0, fields = 0, account_differences = 0;
  for (const std::string name : {"camt053.v2.minimal", "camt053.v2.minimal.ultimate", "camt053.v2.multi.statement",
                                 "camt053.v2.five.decimals", "camt053.v2.all-balance-types",
                                 "camt053.v2.with-account-name", "camt053.v2.with-party-ids", "camt053.v3",
                                 "camt053.v4", "camt53.only-Dt-with-DtTm"}) {
    SCOPED_TRACE(name);
    ++files;
    const std::string xml = read_testdata("camt053/genkgo-camt/" + name + ".xml");
    auto file = read(xml);
    ASSERT_TRUE(file.has_value()) << file.error().display();
    const auto entries = all_entries(*file);
    std::size_t ntry = 0;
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
      ASSERT_TRUE(cents.has_value());
      const bank::BankStatement* statement = nullptr;
      const bank::BankEntry* ours = nullptr;
      for (const auto& s : file->statements) {
        for (const auto& candidate : s.entries) {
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
      const std::string* booked = e["getBookingDate"]["0"].as_string();
      ASSERT_NE(booked, nullptr);
      EXPECT_EQ(ours->date.to_string(), booked->substr(0, 10));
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
      EXPECT_EQ(statement->account_iban, by_iban ? *record["getAccount"]["getIdentification"].as_string() : "");
      if (!by_iban) ++account_differences;
      const auto cents_of = [](const core::Decimal& d) { return *d.mul(core::Decimal::from_int(100)); };
      EXPECT_EQ(cents_of(statement->opening_balance), oracle_balance(record, "opening").value_or(core::Decimal()));
      EXPECT_EQ(cents_of(statement->closing_balance), oracle_balance(record, "closing").value_or(core::Decimal()));
      fields += 3;
    }
  }
  std::cout << "genkgo-camt oracles: " << files << " files, " << fields << " fields compared, " << account_differences
            << " differ (accounts without an IBAN)\n";
  EXPECT_EQ(account_differences, 3U);
}

// The payer of a received payment, by name: the four genkgo files that name debtor and creditor.
TEST(CamtRealFiles, ACreditEntryNamesItsPayerAndAnOverdrawnBalanceIsNegative) {
  for (const std::string name : {"camt053.v2.minimal", "camt053.v2.with-party-ids", "camt053.v3", "camt053.v4"}) {
    SCOPED_TRACE(name);
    auto file = read(read_testdata("camt053/genkgo-camt/" + name + ".xml"));
    ASSERT_TRUE(file.has_value()) << file.error().display();
    const auto& entry = file->statements.at(0).entries.at(0);
    EXPECT_EQ(entry.credit_debit, CreditDebit::Credit);
    EXPECT_EQ(entry.counterparty_name, "NAME NAME");
    // The closing balance is 27.00 DBIT.
    EXPECT_EQ(file->statements[0].closing_balance.to_string(), "-27.00");
    EXPECT_EQ(file->statements[0].opening_balance.to_string(), "18.15");
  }
}

TEST(CamtRealFiles, FiveDecimalsKeepTheirScale) {
  auto file = read(read_testdata("camt053/genkgo-camt/camt053.v2.five.decimals.xml"));
  ASSERT_TRUE(file.has_value()) << file.error().display();
  const std::string json = to_json(*file).dump();
  EXPECT_NE(json.find("\"8.850\""), std::string::npos) << json;
}

TEST(CamtRealFiles, WrongAndLaterVersionsAndNotifications) {
  auto wrong = read(read_testdata("camt053/genkgo-camt/camt053.v2.wrong.xml"));
  ASSERT_TRUE(wrong.has_value()) << wrong.error().display();
  EXPECT_TRUE(wrong->statements.empty());
  EXPECT_EQ(error_of(read_testdata("camt053/genkgo-camt/camt053.v8.xml")), "CAMT.053 parse error: missing field `Dt`");
  EXPECT_EQ(error_of(read_testdata("camt053/oca-bank-statement-import/test-camt054")),
            "CAMT.053 parse error: missing field `BkToCstmrStmt`");
}

// Golden values of the other importer: balances and every line's signed amount and partner.
TEST(CamtRealFiles, AbnAmroStatementsMatchTheGoldenFiles) {
  const std::regex balance_start(R"('balance_start': (-?[0-9.]+))");
  const std::regex balance_end(R"('balance_end_real': (-?[0-9.]+))");
  const std::regex line(
      R"(\{'account_number': '([^']*)',\s+'amount': (-?[0-9.]+),\s+'date': '([0-9-]+)',[\s\S]*?'partner_name': '([^']*)')");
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
    std::smatch m;
    ASSERT_TRUE(std::regex_search(golden, m, head));
    EXPECT_EQ(statement.currency, m[1].str());
    EXPECT_EQ(statement.account_iban, m[2].str());
    ASSERT_TRUE(std::regex_search(golden, m, balance_start));
    EXPECT_DOUBLE_EQ(statement.opening_balance.to_double(), std::stod(m[1]));
    ASSERT_TRUE(std::regex_search(golden, m, balance_end));
    EXPECT_DOUBLE_EQ(statement.closing_balance.to_double(), std::stod(m[1]));
    fields += 4;
    struct Line {
      double amount;
      std::string date, account, partner;
    };
    std::vector<Line> lines;
    for (auto it = std::sregex_iterator(golden.begin(), golden.end(), line); it != std::sregex_iterator(); ++it) {
      lines.push_back({std::stod((*it)[2]), (*it)[3], (*it)[1], (*it)[4]});
    }
    ASSERT_FALSE(lines.empty());
    // The other importer splits a batch entry into its transaction details; we keep the entry whole,
    // so each of our entries equals one golden line or a run of them, and is the first line's
    // partner: the debtor of a payment received, the creditor of one made.
    std::size_t next = 0;
    for (const auto& entry : statement.entries) {
      const double signed_amount =
          entry.credit_debit == CreditDebit::Debit ? -entry.amount.to_double() : entry.amount.to_double();
      ASSERT_LT(next, lines.size());
      const Line& first = lines[next];
      EXPECT_EQ(entry.counterparty_name, first.partner);
      EXPECT_EQ(entry.counterparty_iban, first.account);
      EXPECT_EQ(entry.date.to_string(), first.date);
      double run = 0;
      while (next < lines.size() && std::abs(run - signed_amount) > 1e-6) run += lines[next++].amount;
      EXPECT_NEAR(run, signed_amount, 1e-6) << entry.amount.to_string();
      fields += 4;
    }
    EXPECT_EQ(next, lines.size());
  }
  // A statement without entries: the other importer gives nothing, we give the empty statement.
  auto empty = read(read_testdata("camt053/oca-bank-statement-import/test-camt053-no-ntry"));
  ASSERT_TRUE(empty.has_value()) << empty.error().display();
  ASSERT_EQ(empty->statements.size(), 1U);
  EXPECT_TRUE(empty->statements[0].entries.empty());
  EXPECT_EQ(empty->statements[0].to_date, kToday);
  std::cout << "OCA camt053 golden files: " << files + 1 << " files, " << fields + 1 << " fields compared, 0 differ\n";
}

// One of our own fixtures, which the ISO schema must accept, as the reader reads it.
core::Result<bank::BankStatementFile> read_schema_valid_fixture(const std::string& name) {
  const std::string path = std::string(QUORVANE_SOURCE_DIR) + "/tests/fixtures/bank/" + name;
  const std::string check = "xmllint --noout --schema " +
                            testdata("camt053/genkgo-camt/xsd/camt.053.001.02.xsd").string() + " " + path +
                            " >/dev/null 2>&1";
  EXPECT_EQ(std::system(check.c_str()), 0) << name;
  return read(read_file(path));
}

TEST(CamtFixtures, OurOwnStatementIsSchemaValidAndReadsWhole) {
  auto file = read_schema_valid_fixture("camt053_shop.xml");
  ASSERT_TRUE(file.has_value()) << file.error().display();
  const auto& s = file->statements.at(0);
  EXPECT_EQ(s.account_iban, "NL91ABNA0417164300");
  EXPECT_EQ(s.account_name, "Bakkerij de Korenschoof");
  EXPECT_EQ(s.opening_balance.to_string(), "1000.00");
  EXPECT_EQ(s.closing_balance.to_string(), "1173.50");
  ASSERT_EQ(s.entries.size(), 4U);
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
  auto file = read_schema_valid_fixture("camt053_parties.xml");
  ASSERT_TRUE(file.has_value()) << file.error().display();
  const auto& s = file->statements.at(0);
  EXPECT_EQ(s.opening_balance.to_string(), "-500.00");
  EXPECT_EQ(s.closing_balance.to_string(), "-135.00");
  struct Row {
    CreditDebit side;
    std::optional<std::string> name, iban, bic;
  };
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

TEST(CamtFixtures, EntitiesBeyondThePredefinedOnesAreRefusedNeverExpanded) {
  for (const std::string name : {"camt053_external_entity.xml", "camt053_billion_laughs.xml"}) {
    const std::string text = read_file(std::string(QUORVANE_SOURCE_DIR) + "/tests/fixtures/bank/" + name);
    const std::string error = error_of(text);
    EXPECT_TRUE(error.starts_with("CAMT.053 parse error: unknown entity reference")) << name << ": " << error;
  }
}

std::string statement_with(const std::string& entry_body, const std::string& extra_statement = "") {
  return "<?xml version=\"1.0\"?><Document xmlns=\"urn:iso:std:iso:20022:tech:xsd:camt.053.001.02\"><BkToCstmrStmt>"
         "<Stmt><Acct><Id><IBAN>NL91ABNA0417164300</IBAN></Id></Acct>" +
         extra_statement + "<Ntry>" + entry_body + "</Ntry></Stmt></BkToCstmrStmt></Document>";
}

TEST(CamtDecoding, RefusalsNameTheElement) {
  const std::string ok = "<Amt>1.00</Amt><CdtDbtInd>CRDT</CdtDbtInd><BookgDt><Dt>2024-03-05</Dt></BookgDt>";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {statement_with("<CdtDbtInd>CRDT</CdtDbtInd><BookgDt><Dt>2024-03-05</Dt></BookgDt>"),
       "CAMT.053 parse error: missing field `Amt`"},
      {statement_with(ok + "<NtryDtls/><NtryDtls/>"), "CAMT.053 parse error: duplicate field `NtryDtls`"},
      {statement_with("<Amt>1.00</Amt><CdtDbtInd>CRDT</CdtDbtInd><BookgDt><DtTm>2024-03-05T10:00:00</DtTm></BookgDt>"),
       "CAMT.053 parse error: missing field `Dt`"},
      {statement_with(ok + "<NtryDtls><TxDtls/><X/><TxDtls/></NtryDtls>"),
       "CAMT.053 parse error: duplicate field `TxDtls`"},
      {statement_with(ok + "<NtryDtls><TxDtls><RltdPties><Dbtr><PstlAdr/></Dbtr></RltdPties></TxDtls></NtryDtls>"),
       "CAMT.053 parse error: missing field `Nm`"},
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
  const std::string ok = "<Amt>1.00</Amt><CdtDbtInd>CRDT</CdtDbtInd><BookgDt><Dt>2024-03-05</Dt></BookgDt>";
  const std::string statement = statement_with(ok);
  const std::string body = statement.substr(statement.find("<Document"));
  const auto with_entries = [&](const std::string& between) {
    std::string text = statement;
    return text.insert(text.find("</Ntry>") + 7, between + "<Ntry>" + ok + "</Ntry>");
  };
  struct Case {
    std::string name;
    std::string xml;
    std::string expected;  // "(read)" when the file reads
  };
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
  auto two = read(with_entries("\n"));
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->statements[0].entries.size(), 2u);
}

TEST(CamtDecoding, PartiesBalancesAndTexts) {
  const std::string entry =
      "<Amt Ccy=\"EUR\"> 12.50 </Amt><CdtDbtInd>crdt</CdtDbtInd><BookgDt><Dt>2024-03-05</Dt></BookgDt>"
      "<ValDt><Dt>01-03-2024</Dt></ValDt><AddtlNtryInf>SEPA</AddtlNtryInf>"
      "<NtryDtls><TxDtls><RltdPties><Dbtr><Nm>Alice</Nm></Dbtr><Cdtr><Nm>Bob &#x263A; &lt;b&gt;</Nm></Cdtr>"
      "<CdtrAcct><Id><Othr/></Id></CdtrAcct><DbtrAcct><Id><IBAN>NL1</IBAN></Id></DbtrAcct></RltdPties>"
      "<RmtInf><Ustrd/><Strd><CdtrRefInf><Ref></Ref></CdtrRefInf></Strd></RmtInf></TxDtls><TxDtls/></NtryDtls>";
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
  EXPECT_EQ(e.credit_debit, CreditDebit::Debit);
  EXPECT_FALSE(e.value_date.has_value());
  EXPECT_EQ(e.counterparty_name, "Bob \u263A <b>");
  EXPECT_FALSE(e.counterparty_iban.has_value());
  EXPECT_EQ(e.reference, "");
  EXPECT_EQ(e.description, "SEPA");

  // The side decides: of the same parties a credit names the debtor, a debit the creditor; a side
  // named by its agent alone is named, so the other side does not stand in.
  struct Side {
    std::string indicator, parties;
    std::optional<std::string> name, bic;
  };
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
  EXPECT_EQ(bank::strip_xmlns_attributes("<a x xm xmlns=\"q\"lns=\"z\"/>"), "<a x/>");
  EXPECT_EQ(bank::strip_xmlns_attributes("<a xmlns="), "<a xmlns=");
  const std::string long_text(200'000, 'x');
  EXPECT_EQ(bank::strip_xmlns_attributes(long_text + " xmlns=\"1\"" + long_text), long_text + long_text);
}

}  // namespace
}  // namespace bank_test

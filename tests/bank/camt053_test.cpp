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

TEST(CamtRealFiles, GenkgoStatementsMatchTheirOracles) {
  for (const std::string name : {"camt053.v2.minimal", "camt053.v2.minimal.ultimate", "camt053.v2.multi.statement",
                                 "camt053.v2.five.decimals", "camt053.v2.all-balance-types",
                                 "camt053.v2.with-account-name", "camt053.v2.with-party-ids", "camt053.v3",
                                 "camt053.v4"}) {
    SCOPED_TRACE(name);
    const std::string xml = read_testdata("camt053/genkgo-camt/" + name + ".xml");
    auto file = read(xml);
    ASSERT_TRUE(file.has_value()) << file.error().display();
    const auto entries = all_entries(*file);
    std::size_t ntry = 0;
    for (std::size_t at = xml.find("<Ntry>"); at != std::string::npos; at = xml.find("<Ntry>", at + 1)) ++ntry;
    EXPECT_EQ(entries.size(), ntry);

    auto oracle = Json::parse(read_testdata("camt053/genkgo-camt/" + name + ".json"), 64 * 1024 * 1024);
    ASSERT_TRUE(oracle.has_value());
    const auto* expected = (*oracle)["getEntries"].as_array();
    ASSERT_NE(expected, nullptr);
    ASSERT_LE(expected->size(), entries.size());
    // The oracle lists the entries of one of the statements: find each among ours.
    for (std::size_t i = 0; i < expected->size(); ++i) {
      const Json& e = (*expected)[i];
      const std::string* id = e["getAccountServicerReference"].as_string();
      const std::string* minor_text = e["getAmount"]["getAmount"].as_string();
      ASSERT_NE(minor_text, nullptr);
      const auto minor_amount = core::Decimal::parse_plain(*minor_text);
      std::size_t at = 0;
      while (at < entries.size() &&
             !(*entries[at].amount.mul(core::Decimal::from_int(100)) == minor_amount->abs() &&
               entries[at].entry_id == (id ? std::optional<std::string>(*id) : std::nullopt))) {
        ++at;
      }
      ASSERT_LT(at, entries.size()) << *minor_text;
      const std::string* minor = e["getAmount"]["getAmount"].as_string();
      ASSERT_NE(minor, nullptr);
      const std::string* indicator = e["getCreditDebitIndicator"].as_string();
      ASSERT_NE(indicator, nullptr);
      EXPECT_EQ(entries[at].credit_debit, *indicator == "CRDT" ? CreditDebit::Credit : CreditDebit::Debit);
      // The oracle counts cents, signed by the side.
      const auto cents = core::Decimal::parse_plain(*minor);
      ASSERT_TRUE(cents.has_value());
      EXPECT_EQ(*entries[at].amount.mul(core::Decimal::from_int(100)), cents->abs());
      const std::string* booked = e["getBookingDate"]["0"].as_string();
      ASSERT_NE(booked, nullptr);
      EXPECT_EQ(entries[at].date.to_string(), booked->substr(0, 10));
    }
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
  const std::regex amount(R"('amount': (-?[0-9.]+))");
  const std::regex head(R"(^\('([A-Z]+)',\s+'([A-Z0-9]+)',)");
  for (const std::string name : {"camt053", "camt053-txdtls"}) {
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
    std::vector<double> amounts;
    for (auto it = std::sregex_iterator(golden.begin(), golden.end(), amount); it != std::sregex_iterator(); ++it) {
      amounts.push_back(std::stod((*it)[1]));
    }
    // The other importer splits a batch entry into its transaction details; we keep the entry whole,
    // so each of our entries equals one golden line or a run of them.
    std::size_t next = 0;
    for (const auto& entry : statement.entries) {
      const double signed_amount =
          entry.credit_debit == CreditDebit::Debit ? -entry.amount.to_double() : entry.amount.to_double();
      double run = 0;
      while (next < amounts.size() && std::abs(run - signed_amount) > 1e-6) run += amounts[next++];
      EXPECT_NEAR(run, signed_amount, 1e-6) << entry.amount.to_string();
    }
    EXPECT_EQ(next, amounts.size());
  }
  // A statement without entries: the other importer gives nothing, we give the empty statement.
  auto empty = read(read_testdata("camt053/oca-bank-statement-import/test-camt053-no-ntry"));
  ASSERT_TRUE(empty.has_value()) << empty.error().display();
  ASSERT_EQ(empty->statements.size(), 1U);
  EXPECT_TRUE(empty->statements[0].entries.empty());
  EXPECT_EQ(empty->statements[0].to_date, kToday);
}

TEST(CamtFixtures, OurOwnStatementIsSchemaValidAndReadsWhole) {
  const std::string path = std::string(QUORVANE_SOURCE_DIR) + "/tests/fixtures/bank/camt053_shop.xml";
  const std::string check = "xmllint --noout --schema " +
                            testdata("camt053/genkgo-camt/xsd/camt.053.001.02.xsd").string() + " " + path +
                            " >/dev/null 2>&1";
  EXPECT_EQ(std::system(check.c_str()), 0);
  auto file = read(read_file(path));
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
  EXPECT_EQ(s.closing_balance.to_string(), "250.00");
  const auto& e = s.entries[0];
  EXPECT_EQ(e.amount.to_string(), "12.50");
  EXPECT_EQ(e.credit_debit, CreditDebit::Debit);
  EXPECT_FALSE(e.value_date.has_value());
  EXPECT_EQ(e.counterparty_name, "Bob \u263A <b>");
  EXPECT_FALSE(e.counterparty_iban.has_value());
  EXPECT_EQ(e.reference, "");
  EXPECT_EQ(e.description, "SEPA");

  // Namespace declarations go in one pass, including one that a cut brings together.
  EXPECT_EQ(bank::strip_xmlns_attributes("<a xmlns=\"x\" xmlns:b='y' c=\"1\"/>"), "<a c=\"1\"/>");
  EXPECT_EQ(bank::strip_xmlns_attributes("<a x xm xmlns=\"q\"lns=\"z\"/>"), "<a x/>");
  EXPECT_EQ(bank::strip_xmlns_attributes("<a xmlns="), "<a xmlns=");
  const std::string long_text(200'000, 'x');
  EXPECT_EQ(bank::strip_xmlns_attributes(long_text + " xmlns=\"1\"" + long_text), long_text + long_text);
}

}  // namespace
}  // namespace bank_test

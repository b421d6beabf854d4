// The XAF 3.2 and CLAIR readers: one table of edge cases with their exact texts, the entity
// refusals, and the real audit files read in place.
#include <regex>

#include "xaf/fixture.hpp"
#include "xaf/readers.hpp"

namespace xaf_test {
namespace {

// A small valid XAF 3.2 document; `company_extra` goes inside company after the address, `lines`
// inside the one transaction.
const std::string kLedger = "<ledgerAccount><accID>1000</accID><accDesc>Kas</accDesc><accTp>B</accTp></ledgerAccount>";
const std::string kLines =
    "<trLine><nr>1</nr><accID>1000</accID><docRef/><effDate>2024-01-05</effDate><desc>x</desc><amnt>10.00</amnt>"
    "<amntTp>D</amntTp></trLine>";
const std::string kHead = "<nr>        1</nr><desc>T</desc><periodNumber>1</periodNumber><trDt>2024-01-05</trDt>";
const std::string kJournal = "<jrnID>M</jrnID><desc>Memo</desc><jrnTp>M</jrnTp>";
const std::string kTotals = "<linesCount>1</linesCount><totalDebit>10.00</totalDebit><totalCredit>0</totalCredit>";

std::string xaf_doc(const std::string& ledger = kLedger, const std::string& lines = kLines,
                    const std::string& transaction_head = kHead, const std::string& journal_head = kJournal,
                    const std::string& totals = kTotals) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<auditfile xmlns=\"http://www.auditfiles.nl/XAF/3.2\">"
         "<header><fiscalYear>2024</fiscalYear><startDate>2024-01-01</startDate><endDate>2024-12-31</endDate>"
         "<curCode>EUR</curCode><dateCreated>2025-01-01</dateCreated><softwareDesc>T</softwareDesc>"
         "<softwareVersion>1</softwareVersion></header><company><companyIdent>c</companyIdent>"
         "<companyName>C &amp; Zn</companyName><taxRegistrationCountry>NL</taxRegistrationCountry><taxRegIdent/>"
         "<customersSuppliers/><generalLedger>" +
         ledger + "</generalLedger><vatCodes/><periods/><transactions>" + totals + "<journal>" + journal_head +
         "<transaction>" + transaction_head + lines + "</transaction></journal></transactions></company></auditfile>";
}

std::string outcome(const core::Result<xaf::ParsedAuditFile>& read) {
  return read ? std::string("(read)") : read.error().text();
}

// The small document with an openingBalance of `content` before its transactions.
std::string with_opening(const std::string& content) {
  std::string file = xaf_doc();
  return file.insert(file.find("<transactions>"), "<openingBalance>" + content + "</openingBalance>");
}

TEST(XafReader, EdgeCasesWithTheirTexts) {
  struct Case {
    std::string name;
    std::string file;
    std::string expected;  // the error text, or "(read)"
  };
  const std::string line_tail = "<effDate>2024-01-05</effDate><amnt>1</amnt><amntTp>D</amntTp>";
  const std::vector<Case> cases = {
      {"valid", xaf_doc(), "(read)"},
      {"empty upload", "", "Not a valid XAF 3.2 file: missing namespace declaration 'http://www.auditfiles.nl/XAF/3.2'"},
      {"namespace in single quotes",
       std::regex_replace(xaf_doc(), std::regex("xmlns=\"http://www.auditfiles.nl/XAF/3.2\""),
                          "xmlns='http://www.auditfiles.nl/XAF/3.2'"),
       "Not a valid XAF 3.2 file: missing namespace declaration 'http://www.auditfiles.nl/XAF/3.2'"},
      {"byte-order mark", "\xEF\xBB\xBF" + xaf_doc(), "(read)"},
      {"declares an encoding it cannot be read in",
       std::regex_replace(xaf_doc(), std::regex("UTF-8"), "ISO-8859-15"),
       "Failed to read XAF file: the file declares the encoding 'iso-8859-15', which is not read (UTF-8, Windows-1252 "
       "and ISO-8859-1 are)"},
      {"UTF-16", "\xFF\xFE<\0?\0", "Failed to read XAF file: the file is in UTF-16 or UTF-32, not in UTF-8, Windows-1252 or "
                                  "ISO-8859-1"},
      {"missing linesCount", xaf_doc(kLedger, kLines, kHead, kJournal, "<totalDebit>1</totalDebit><totalCredit>1</totalCredit>"),
       "XAF parse error: missing field `linesCount` (in <transactions> at line 2)"},
      {"ledger fields in any order",
       xaf_doc("<ledgerAccount><accTp>P</accTp><accID> 1000 </accID><accDesc>Kas &amp; bank</accDesc><extra><x/></extra>"
               "</ledgerAccount>"),
       "(read)"},
      {"duplicate vat-less field",
       xaf_doc("<ledgerAccount><accID>1</accID><accID>2</accID><accDesc>d</accDesc><accTp>B</accTp></ledgerAccount>"),
       "XAF parse error: duplicate field `accID` (in <ledgerAccount> at line 2)"},
      {"ledger list in two runs",
       xaf_doc("<ledgerAccount><accID>1</accID><accDesc>d</accDesc><accTp>B</accTp></ledgerAccount><other/>"
               "<ledgerAccount><accID>2</accID><accDesc>d</accDesc><accTp>B</accTp></ledgerAccount>"),
       "XAF parse error: duplicate field `ledgerAccount` (in <generalLedger> at line 2)"},
      {"text inside a list run",
       xaf_doc("<ledgerAccount><accID>1</accID><accDesc>d</accDesc><accTp>B</accTp></ledgerAccount>stray"),
       "XAF parse error: invalid type: string \"stray\", expected struct XafLedgerAccount (in <generalLedger> at line 2)"},
      {"lower-case account type", xaf_doc("<ledgerAccount><accID>7</accID><accDesc>d</accDesc><accTp>b</accTp></ledgerAccount>"),
       "Unknown account type 'b' for account 7 (in <ledgerAccount> at line 2)"},
      {"mixed account type of the schema",
       xaf_doc("<ledgerAccount><accID>7</accID><accDesc>d</accDesc><accTp>M</accTp></ledgerAccount>"), "(read)"},
      {"journal type of the schema", xaf_doc(kLedger, kLines, kHead, "<jrnID>Z1</jrnID><desc>d</desc><jrnTp>Z</jrnTp>"), "(read)"},
      {"journal type outside the schema", xaf_doc(kLedger, kLines, kHead, "<jrnID>Q1</jrnID><desc>d</desc><jrnTp>Q</jrnTp>"),
       "Unknown journal type 'Q' for journal Q1 (in <journal> at line 2)"},
      {"period 256", xaf_doc(kLedger, kLines, "<nr>1</nr><periodNumber>256</periodNumber><trDt>2024-01-05</trDt>"),
       "XAF parse error: invalid type: string \"256\", expected u8 (in <periodNumber> at line 2)"},
      {"period +7 with blanks", xaf_doc(kLedger, kLines, "<nr>1</nr><periodNumber> +7 </periodNumber><trDt>2024-01-05</trDt>"),
       "(read)"},
      {"textual booking nr", xaf_doc(kLedger, kLines, "<nr>T-100</nr><periodNumber>1</periodNumber><trDt>2024-01-05</trDt>"),
       "(read)"},
      {"bad booking date", xaf_doc(kLedger, kLines, "<nr>1</nr><periodNumber>1</periodNumber><trDt>05-01-2024</trDt>"),
       "Invalid date '05-01-2024': trailing input (journal M, transaction 1)"},
      {"line without nr and accID", xaf_doc(kLedger, "<trLine>" + line_tail + "</trLine>"),
       "XAF parse error: missing field `nr` (in <trLine> at line 2)"},
      {"bad amount before bad type",
       xaf_doc(kLedger, "<trLine><nr>1</nr><accID>1</accID><effDate>2024-01-05</effDate><amnt>1,50</amnt>"
                   "<amntTp>X</amntTp></trLine>"),
       "Invalid amount '1,50': Invalid decimal: unknown character (journal M, transaction 1, line 1)"},
      {"bad amount type",
       xaf_doc(kLedger, "<trLine><nr>4</nr><accID>1</accID><effDate>2024-01-05</effDate><amnt>1</amnt>"
                   "<amntTp>d</amntTp></trLine>"),
       "Unknown amount type 'd' on line 4 (journal M, transaction 1, line 4)"},
      // Returned goods: a negative quantity is passed over like any quantity; no number at all is refused.
      {"negative quantity",
       xaf_doc(kLedger, "<trLine><nr>1</nr><accID>1000</accID><docRef/><effDate>2024-01-05</effDate><amnt>10.00</amnt>"
                        "<amntTp>D</amntTp><qntity>-150</qntity></trLine>"),
       "(read)"},
      {"quantity of eleven digits",
       xaf_doc(kLedger, "<trLine><nr>3</nr><accID>1000</accID><docRef/><effDate>2024-01-05</effDate><amnt>10.00</amnt>"
                        "<amntTp>D</amntTp><qntity>12345678901</qntity></trLine>"),
       "XAF parse error: invalid type: string \"12345678901\", expected a whole number of at most 10 digits (qntity) "
       "(journal M, transaction 1, line 3)"},
      {"quantity that is no number",
       xaf_doc(kLedger, "<trLine><qntity>1.5</qntity><nr>3</nr><accID>1000</accID><docRef/><effDate>2024-01-05</effDate>"
                        "<amnt>10.00</amnt><amntTp>D</amntTp></trLine>"),
       "XAF parse error: invalid type: string \"1.5\", expected a whole number of at most 10 digits (qntity) "
       "(journal M, transaction 1, line 3)"},
      {"foreign amount that is no number",
       xaf_doc(kLedger, "<trLine><nr>2</nr><accID>1000</accID><docRef/><effDate>2024-01-05</effDate><amnt>10.00</amnt>"
                        "<amntTp>D</amntTp><currency><curCode>USD</curCode><curAmnt>1,5</curAmnt></currency></trLine>"),
       "Invalid curAmnt '1,5': Invalid decimal: unknown character (journal M, transaction 1, line 2)"},
      {"currency without its amount",
       xaf_doc(kLedger, "<trLine><nr>2</nr><accID>1000</accID><docRef/><effDate>2024-01-05</effDate><amnt>10.00</amnt>"
                        "<amntTp>D</amntTp><currency><curCode>USD</curCode></currency></trLine>"),
       "XAF parse error: missing field `curAmnt` (in <currency> at line 2)"},
      {"element inside a value",
       xaf_doc("<ledgerAccount><accID>1</accID><accDesc>a<b/></accDesc><accTp>B</accTp></ledgerAccount>"),
       "XAF parse error: unexpected start tag <b> inside the value of <accDesc> (at line 2)"},
      {"decimal comma total", xaf_doc(kLedger, kLines, kHead, kJournal, "<linesCount>1</linesCount><totalDebit>1,00</totalDebit>"
                                                    "<totalCredit>0</totalCredit>"),
       "Invalid totalDebit: Invalid decimal: unknown character (in <totalDebit> at line 2)"},
      {"unknown entity", xaf_doc("<ledgerAccount><accID>1</accID><accDesc>&bogus;</accDesc><accTp>B</accTp></ledgerAccount>"),
       "XAF parse error: unknown entity reference `&bogus;` at line 2 column 503"},
      {"opening balance without its date",
       with_opening("<linesCount>0</linesCount><totalDebit>0</totalDebit><totalCredit>0</totalCredit>"),
       "XAF parse error: missing field `opBalDate` (in <openingBalance> at line 2)"},
      {"opening line of no side",
       with_opening("<opBalDate>2024-01-01</opBalDate><linesCount>1</linesCount><totalDebit>0</totalDebit>"
                    "<totalCredit>0</totalCredit><obLine><nr>1</nr><accID>1000</accID><amnt>5</amnt>"
                    "<amntTp>X</amntTp></obLine>"),
       "Opening balance: Unknown amount type 'X' on line 1 (in <obLine> at line 2)"},
      {"opening balance of no date",
       with_opening("<opBalDate>1-1-2024</opBalDate><linesCount>0</linesCount><totalDebit>0</totalDebit>"
                    "<totalCredit>0</totalCredit>"),
       "Opening balance: Invalid date '1-1-2024': trailing input (in <opBalDate> at line 2)"},
      {"unclosed tag", "<auditfile xmlns=\"http://www.auditfiles.nl/XAF/3.2\">\n<header>",
       "XAF parse error: the document ends inside <header> at line 2 column 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(xaf::parse_xaf32_file(c.file)), c.expected);
  }
}

TEST(XafReader, ValuesAreConvertedAsTheFileMeansThem) {
  auto file = xaf::parse_xaf32_file(xaf_doc(
      "<ledgerAccount><accTp>P</accTp><accID> 1000 </accID><accDesc>Kas &amp; bank</accDesc></ledgerAccount>",
      "<trLine><nr>-3</nr><accID>1000</accID><docRef></docRef><effDate>2024-01-05</effDate><amnt>-12.50</amnt>"
      "<amntTp>C</amntTp><custSupID xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:nil=\"true\">R</custSupID>"
      "</trLine><trLine><nr>A7</nr><accID>1000</accID><effDate>2024-01-05</effDate><amnt>12.50</amnt><amntTp>D</amntTp>"
      "</trLine>",
      "<nr>        1</nr><periodNumber>007</periodNumber><trDt>2024-01-05</trDt>"));
  ASSERT_TRUE(file.has_value()) << file.error().display();
  EXPECT_EQ(file->company_name, "C & Zn");
  ASSERT_EQ(file->ledger_accounts.size(), 1u);
  EXPECT_EQ(file->ledger_accounts[0].id, "1000");
  EXPECT_EQ(file->ledger_accounts[0].description, "Kas & bank");
  EXPECT_EQ(file->ledger_accounts[0].account_type, storage::AccountType::ProfitLoss);
  ASSERT_EQ(file->transactions.size(), 1u);
  const auto& t = file->transactions[0];
  EXPECT_EQ(t.nr, "1");
  EXPECT_EQ(t.number, 1);
  EXPECT_EQ(t.period_number, 7);
  EXPECT_EQ(t.description, "");
  ASSERT_EQ(t.lines.size(), 2u);
  EXPECT_EQ(t.lines[0].line_nr, -3);
  EXPECT_EQ(t.lines[0].amount.to_string(), "-12.50");
  EXPECT_EQ(t.lines[0].debit_credit, storage::DebitCredit::Credit);
  EXPECT_FALSE(t.lines[0].doc_ref.has_value());  // present but empty is none after trimming
  EXPECT_FALSE(t.lines[0].relation_id.has_value());
  EXPECT_EQ(t.lines[1].line_nr, 2);  // an identifier that is no number takes its place
  EXPECT_EQ(file->total_debit.to_string(), "10.00");
}

TEST(XafReader, EntitiesNeverExpandAndNothingIsFetched) {
  const std::string bomb =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE auditfile [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;\">]>\n" +
      xaf_doc("<ledgerAccount><accID>1</accID><accDesc>&c;</accDesc><accTp>B</accTp></ledgerAccount>").substr(39);
  EXPECT_EQ(outcome(xaf::parse_xaf32_file(bomb)),
            "XAF parse error: unknown entity reference `&c;` at line 3 column 503");
  const std::string external =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE auditfile [<!ENTITY x SYSTEM \"http://127.0.0.1:1/x\">]>\n" +
      xaf_doc("<ledgerAccount><accID>1</accID><accDesc>&x;</accDesc><accTp>B</accTp></ledgerAccount>").substr(39);
  EXPECT_EQ(outcome(xaf::parse_xaf32_file(external)),
            "XAF parse error: unknown entity reference `&x;` at line 3 column 503");
  // Character references are resolved.
  auto numeric = xaf::parse_xaf32_file(
      xaf_doc("<ledgerAccount><accID>1</accID><accDesc>&#233;&#x20AC;</accDesc><accTp>B</accTp></ledgerAccount>"));
  ASSERT_TRUE(numeric.has_value());
  EXPECT_EQ(numeric->ledger_accounts[0].description, "\xC3\xA9\xE2\x82\xAC");
}

TEST(ClairReader, EdgeCasesWithTheirTexts) {
  auto clair = [](const std::string& header_extra, const std::string& journal, const std::string& totals =
                                                                                   "<totalDebit>10</totalDebit>"
                                                                                   "<totalCredit>10</totalCredit>") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><auditfile><header><auditfileVersion>CLAIR2.00.00"
           "</auditfileVersion><fiscalYear>2024</fiscalYear><startDate>2024-01-01</startDate><endDate>2024-12-31"
           "</endDate><dateCreated>2024-1-5</dateCreated><companyName>Bakker</companyName>" +
           header_extra + "</header><generalLedger><ledgerAccount><accountID>1000</accountID><accountDesc>Kas"
                          "</accountDesc><accountType>Balans</accountType></ledgerAccount><ledgerAccount><accountID>"
                          "8000</accountID><accountDesc>Omzet</accountDesc><accountType>Winst en verlies"
                          "</accountType></ledgerAccount></generalLedger><transactions>" +
           totals + journal + "</transactions></auditfile>";
  };
  auto journal = [](const std::string& type, const std::string& lines, const std::string& period = "2024/07",
                    const std::string& date = "2024-07-01") {
    return "<journal><journalID> KAS </journalID><type>" + type + "</type><transaction><transactionID>5" +
           "</transactionID><period>" + period + "</period><transactionDate>" + date + "</transactionDate>" + lines +
           "</transaction></journal>";
  };
  auto with_relations = [](std::string file, const std::string& relations) {
    return file.insert(file.find("</generalLedger>") + std::string("</generalLedger>").size(), relations);
  };
  const std::string balanced =
      "<line><recordID>1</recordID><accountID>1000</accountID><debitAmount>10</debitAmount></line>"
      "<line><recordID>2</recordID><accountID>8000</accountID><debitAmount>0</debitAmount>"
      "<creditAmount>10</creditAmount></line>";
  struct Case {
    std::string name;
    std::string file;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"valid", clair("", journal("Kas", balanced)), "(read)"},
      {"type outside the table", clair("", journal("kas", balanced)), "(read)"},
      {"relations in both spellings",
       with_relations(clair("", journal("Kas", balanced)),
                      "<customersSuppliers/><customerSuppliers><customerSupplier><custSupID>1</custSupID>"
                      "</customerSupplier></customerSuppliers>"),
       "CLAIR parse error: duplicate field `customerSuppliers`"},
      {"debit with a comma",
       clair("", journal("Kas", "<line><recordID>1</recordID><accountID>1</accountID><debitAmount>12,50</debitAmount>"
                                "</line>")),
       "Invalid debitAmount '12,50': Invalid decimal: unknown character (journal KAS, transaction 5, line 1)"},
      {"empty total", clair("", journal("", balanced), "<totalDebit/><totalCredit>1</totalCredit>"),
       "Invalid totalDebit: Invalid decimal: empty (in <totalDebit> at line 1)"},
      {"empty transaction date", clair("", journal("Memoriaal", balanced, "1", "")), "Invalid date '': premature end of input (journal KAS, transaction 5)"},
      {"missing accountID", clair("", journal("Bank", "<line><recordID>1</recordID><AccountID>1</AccountID></line>")),
       "CLAIR parse error: missing field `accountID` (in <line> at line 1)"},
      {"bad record id", clair("", journal("Bank", "<line><recordID>x</recordID><accountID>1</accountID></line>")),
       "Invalid CLAIR recordID 'x': invalid digit found in string (journal KAS, transaction 5, line 1)"},
      {"bad transaction id",
       std::regex_replace(clair("", journal("Bank", balanced)), std::regex("<transactionID>5"), "<transactionID>V"),
       "Invalid CLAIR transactionID 'V': invalid digit found in string (journal KAS, in <transaction> at line 1)"},
      {"bad fiscal year",
       std::regex_replace(clair("", journal("Kas", balanced)), std::regex("<fiscalYear>2024"), "<fiscalYear>20x4"),
       "Invalid fiscalYear: invalid digit found in string (in <fiscalYear> at line 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(xaf::parse_audit_upload(c.file)), c.expected);
  }

  auto file = xaf::parse_audit_upload(clair("<taxRegistrationNr>NL001</taxRegistrationNr>", journal("Kas", balanced)));
  ASSERT_TRUE(file.has_value()) << file.error().display();
  EXPECT_EQ(file->tax_registration_country, "NL");
  ASSERT_EQ(file->ledger_accounts.size(), 2u);
  EXPECT_EQ(file->ledger_accounts[1].account_type, storage::AccountType::ProfitLoss);
  EXPECT_EQ(file->ledger_accounts[1].category, "Winst en verlies");
  ASSERT_EQ(file->periods.size(), 1u);
  EXPECT_EQ(file->periods[0].description, "Periode 07");
  EXPECT_EQ(file->periods[0].end_date.to_string(), "2024-07-31");
  ASSERT_EQ(file->transactions.size(), 1u);
  EXPECT_EQ(file->transactions[0].journal_id, "KAS");
  EXPECT_EQ(file->transactions[0].lines[1].debit_credit, storage::DebitCredit::Credit);
  EXPECT_EQ(file->transactions[0].lines[0].effective_date.to_string(), "1970-01-01");
  EXPECT_EQ(file->journals[0].description, "KAS");
  EXPECT_EQ(file->journals[0].journal_type, storage::JournalType::Cash);

  // The relations under either name; a type outside the table is a memorial journal; a negative
  // amount is its column's side; the lines are numbered by their place.
  const std::string relation = "<customerSupplier><custSupID> 7 </custSupID><companyName>Jansen</companyName>"
                               "</customerSupplier>";
  const std::string signed_lines =
      "<line><recordID>0</recordID><accountID>1000</accountID><debitAmount>-10.50</debitAmount>"
      "<creditAmount>0.00</creditAmount></line><line><recordID>0</recordID><accountID>8000</accountID>"
      "<debitAmount>0.00</debitAmount><creditAmount>-10.50</creditAmount></line>";
  for (const std::string spelling : {"customerSuppliers", "customersSuppliers"}) {
    SCOPED_TRACE(spelling);
    auto read = xaf::parse_audit_upload(with_relations(clair("", journal("Transactions", signed_lines)),
                                                       "<" + spelling + ">" + relation + "</" + spelling + ">"));
    ASSERT_TRUE(read.has_value()) << read.error().display();
    ASSERT_EQ(read->relations.size(), 1u);
    EXPECT_EQ(read->relations[0].id, "7");
    EXPECT_EQ(read->journals[0].journal_type, storage::JournalType::Memorial);
    const auto& lines = read->transactions[0].lines;
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].line_nr, 1);
    EXPECT_EQ(lines[0].debit_credit, storage::DebitCredit::Debit);
    EXPECT_EQ(lines[0].amount.to_string(), "10.50");
    EXPECT_EQ(lines[1].line_nr, 2);
    EXPECT_EQ(lines[1].debit_credit, storage::DebitCredit::Credit);
    EXPECT_EQ(lines[1].amount.to_string(), "10.50");
  }

  // A line's side is the column its amount stands in, a negative amount its magnitude on that side;
  // a zero or empty column says nothing. A line that gives both sides is refused, naming its
  // transaction and its place in it.
  struct Amounts {
    std::string debit, credit;
    std::string expected;  // side and amount, or the refusal
  };
  const std::vector<Amounts> amounts = {
      {"100.00", "", "Debit 100.00"},
      {"", "50", "Credit 50"},
      {"0", "25", "Credit 25"},
      {"-0.00", "5", "Credit 5"},
      {"-10.50", "0.00", "Debit 10.50"},
      {"0.00", "-10.50", "Credit 10.50"},
      {"", "", "Debit 0"},
      {"0", "0.00", "Debit 0"},
      {"10", "25", "Transaction 5 (journal KAS): line 2 has both a debitAmount (10) and a creditAmount (25)"},
      {" -5000.00 ", "-5000.00",
       "Transaction 5 (journal KAS): line 2 has both a debitAmount (-5000.00) and a creditAmount (-5000.00)"},
  };
  for (const Amounts& a : amounts) {
    SCOPED_TRACE(a.debit + " / " + a.credit);
    auto column = [](const std::string& name, const std::string& value) {
      return value.empty() ? std::string() : "<" + name + ">" + value + "</" + name + ">";
    };
    const std::string lines = "<line><recordID>1</recordID><accountID>1000</accountID><debitAmount>1</debitAmount>"
                              "</line><line><recordID>1</recordID><accountID>8000</accountID>" +
                              column("debitAmount", a.debit) + column("creditAmount", a.credit) + "</line>";
    auto read = xaf::parse_audit_upload(clair("", journal("Kas", lines)));
    if (!read) {
      EXPECT_EQ(read.error().text(), a.expected);
      continue;
    }
    const xaf::ParsedLine& line = read->transactions[0].lines[1];
    EXPECT_EQ(std::string(line.debit_credit == storage::DebitCredit::Debit ? "Debit " : "Credit ") +
                  line.amount.to_string(),
              a.expected);
  }

  // The balance sheet's account types, the schema's English ones among them, matched exactly.
  const std::vector<std::pair<std::string, storage::AccountType>> types = {
      {"Assets", storage::AccountType::Balance},     {"Liabilities", storage::AccountType::Balance},
      {"Equity", storage::AccountType::Balance},     {" Balans ", storage::AccountType::Balance},
      {"Income", storage::AccountType::ProfitLoss},  {"Expenses", storage::AccountType::ProfitLoss},
      {"assets", storage::AccountType::ProfitLoss},  {"", storage::AccountType::ProfitLoss}};
  for (const auto& [type, expected] : types) {
    SCOPED_TRACE(type);
    std::string text = clair("", journal("Kas", balanced));
    text.replace(text.find("Winst en verlies"), std::string("Winst en verlies").size(), type);
    auto read = xaf::parse_audit_upload(text);
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_EQ(read->ledger_accounts[1].account_type, expected);
  }

  // ISO-8859-1 as declared: byte E9 is é.
  std::string latin = clair("", journal("Kas", balanced));
  latin.replace(latin.find("UTF-8"), 5, "ISO-8859-1");
  latin.replace(latin.find("Bakker"), 6, "Caf\xE9");
  auto latin_file = xaf::parse_audit_upload(latin);
  ASSERT_TRUE(latin_file.has_value()) << latin_file.error().display();
  EXPECT_EQ(latin_file->company_name, "Caf\xC3\xA9");

  // The sniff: a marker after byte 2048 is not seen.
  EXPECT_TRUE(xaf::is_clair_file("<!-- CLAIR2. -->"));
  EXPECT_FALSE(xaf::is_clair_file(std::string(2048, ' ') + "<auditfileVersion>CLAIR"));
  EXPECT_FALSE(xaf::is_clair_file("clair2."));
}

// Which character set each reader reads a file in, by what it declares and what its bytes are: a
// name and a byte 0x80 (the euro sign in Windows-1252, a control character in ISO-8859-1, where the
// first line holding one is named).
TEST(AuditFileText, EachDeclarationIsReadInItsCharacterSet) {
  const std::string xaf = xaf_doc();
  const std::string clair =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<auditfile><header><auditfileVersion>CLAIR2.00.00"
      "</auditfileVersion><fiscalYear>2024</fiscalYear><startDate>2024-01-01</startDate><endDate>2024-12-31</endDate>"
      "<dateCreated>2024-01-05</dateCreated><companyName>C &amp; Zn</companyName></header><generalLedger/>"
      "<transactions><totalDebit>0</totalDebit><totalCredit>0</totalCredit></transactions></auditfile>";
  // The file with the company's name written as `name` and its declaration as `declaration`.
  auto file = [](std::string text, const std::string& declaration, const std::string& name) {
    text.replace(0, text.find("?>") + 2, declaration);
    text.replace(text.find("C &amp; Zn"), 10, name);
    return text;
  };
  struct Case {
    std::string name;
    std::string declaration;
    std::string company;     // as written, in bytes
    std::string expected;    // the name read, in UTF-8, or the refusal after the reader's prefix
    std::size_t first_line;  // where a file read as Windows-1252 is named as not UTF-8; 0 for none
    std::size_t c1_line = 0;  // where a file read as ISO-8859-1 holds its first byte 0x80-0x9F; 0 for none
  };
  const std::string utf8_decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  const std::vector<Case> cases = {
      {"declared UTF-8, in UTF-8", utf8_decl, "Caf\xC3\xA9 \xE2\x82\xAC", "Caf\xC3\xA9 \xE2\x82\xAC", 0},
      {"declared UTF-8, in Windows-1252", utf8_decl, "Caf\xE9 \x80", "Caf\xC3\xA9 \xE2\x82\xAC", 2},
      {"declared US-ASCII, in UTF-8", "<?xml version=\"1.0\" encoding=\"us-ascii\"?>", "Caf\xC3\xA9", "Caf\xC3\xA9", 0},
      {"no declaration, in Windows-1252", "", "\n\nCaf\xE9 \x80", "Caf\xC3\xA9 \xE2\x82\xAC", 3},
      {"no encoding declared, in Windows-1252", "<?xml version=\"1.0\"?>", "Caf\xE9", "Caf\xC3\xA9", 2},
      {"declared Windows-1252", "<?xml version='1.0' encoding='Windows-1252'?>", "Caf\xE9 \x80",
       "Caf\xC3\xA9 \xE2\x82\xAC", 0},
      {"declared cp1252, though it reads as UTF-8", "<?xml version=\"1.0\" encoding=\"cp1252\"?>", "Caf\xC3\xA9",
       "Caf\xC3\x83\xC2\xA9", 0},
      {"declared ISO-8859-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", "Caf\xE9 \x80",
       "Caf\xC3\xA9 \xC2\x80", 0, 2},
      {"declared ISO-8859-1, its byte 0x9F lines further", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>",
       "Caf\xE9\n\n\x9F", "Caf\xC3\xA9\n\n\xC2\x9F", 0, 4},
      {"declared latin1", "<?xml version=\"1.0\" encoding=\"latin1\"?>", "Caf\xE9", "Caf\xC3\xA9", 0},
      {"declared latin1, with a letter above 0x9F only", "<?xml version=\"1.0\" encoding=\"latin1\"?>",
       "Caf\xE9 \xA0\xFF", "Caf\xC3\xA9 \xC2\xA0\xC3\xBF", 0},
      {"declared ISO-8859-15", "<?xml version=\"1.0\" encoding=\"ISO-8859-15\"?>", "Caf\xE9",
       "the file declares the encoding 'iso-8859-15', which is not read (UTF-8, Windows-1252 and ISO-8859-1 are)", 0},
      {"declared UTF-16", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>", "Caf\xE9",
       "the file declares the encoding 'utf-16', which is not read (UTF-8, Windows-1252 and ISO-8859-1 are)", 0},
  };
  for (const auto& [reader, base, prefix] :
       {std::tuple{"XAF 3.2", xaf, "Failed to read XAF file: "}, std::tuple{"CLAIR", clair, "Failed to read CLAIR file: "}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(reader) + ": " + c.name);
      std::string text = file(base, c.declaration, c.company);
      if (c.declaration.empty()) text.erase(0, text.find('<'));
      auto read = xaf::parse_audit_upload(text);
      if (!read) {
        EXPECT_EQ(read.error().text(), prefix + c.expected);
        continue;
      }
      EXPECT_EQ(read->company_name, c.expected);
      EXPECT_EQ(read->read_as_windows_1252 ? read->read_as_windows_1252->first_line : 0u, c.first_line);
      EXPECT_EQ(read->latin1_controls ? read->latin1_controls->first_line : 0u, c.c1_line);
    }
  }
}

// A file far larger than the reader's buffer, every other byte of it a letter of Windows-1252 that
// takes two or three bytes in UTF-8, so that characters fall across every piece the reader is
// handed; read whole and right, and a fault past the first pieces is named at its line.
TEST(AuditFileText, AFileInWindows1252IsReadWholeAcrossTheReadersPieces) {
  std::string name;
  for (int i = 0; i < 150'000; ++i) name += (i % 3 == 0) ? "\x80" : (i % 3 == 1 ? "\xE9" : "a");
  std::string expected;
  for (int i = 0; i < 150'000; ++i) expected += (i % 3 == 0) ? "\xE2\x82\xAC" : (i % 3 == 1 ? "\xC3\xA9" : "a");
  std::string text = xaf_doc();
  text.replace(text.find("C &amp; Zn"), 10, name);
  auto read = xaf::parse_xaf32_file(text);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(read->company_name.size(), expected.size());
  EXPECT_EQ(read->company_name, expected);
  ASSERT_TRUE(read->read_as_windows_1252.has_value());
  EXPECT_EQ(read->read_as_windows_1252->first_line, 2u);

  // The same file with a line end after each letter and a bad amount on its last line.
  std::string lines;
  for (char c : name) (lines += c) += '\n';
  std::string broken = xaf_doc(kLedger, "<trLine><nr>1</nr><accID>1000</accID><docRef/><effDate>2024-01-05</effDate>"
                                        "<amnt>10.00</amnt><amntTp>D</amntTp></trLine>\n<trLine>");
  broken.replace(broken.find("C &amp; Zn"), 10, lines);
  auto refused = xaf::parse_xaf32_file(broken);
  ASSERT_FALSE(refused.has_value());
  const std::size_t last_line = 1 + static_cast<std::size_t>(std::count(broken.begin(), broken.end(), '\n'));
  EXPECT_EQ(refused.error().text(), "XAF parse error: end tag </transaction> does not match <trLine> at line " +
                                        std::to_string(last_line) + " column 9");
}

TEST(AuditFilesOnDisk, RealFilesReadOrSayWhyNot) {
  QV_NEEDS_TESTDATA();
  auto banana = xaf::parse_audit_upload(read_testdata("xaf/banana-netherlands/auditfile_v3.2_nl_20180101_20181231.xaf"));
  ASSERT_TRUE(banana.has_value()) << banana.error().display();
  EXPECT_EQ(banana->fiscal_year, 2018);
  EXPECT_EQ(banana->transactions.size(), 44u);
  // Each opening balance as written: its date, what it states and its lines with their sides.
  auto opening_text = [](const xaf::ParsedAuditFile& file) {
    if (!file.opening_balance) return std::string("(none)");
    const auto& o = *file.opening_balance;
    std::string text = o.date.to_string() + " " + std::to_string(o.lines_count) + " " + o.total_debit.to_string() +
                       " " + o.total_credit.to_string() + ":";
    for (const auto& line : o.lines) {
      text += " " + line.account_id + (line.debit_credit == storage::DebitCredit::Debit ? " D " : " C ") +
              line.amount.to_string();
    }
    return text;
  };
  EXPECT_EQ(opening_text(*banana), "2018-01-01 2 5000.00 5000.00: 1010 D 5000.00 0500 C 5000.00");

  auto sample = xaf::parse_audit_upload(read_testdata("xaf/auditfile-py/xaf-3.2-sample.xaf"));
  ASSERT_TRUE(sample.has_value()) << sample.error().display();
  EXPECT_EQ(sample->fiscal_year, 2025);
  EXPECT_EQ(opening_text(*sample), "2025-01-01 2 2500.00 2500.00: 1100 D 2500.00 1300 C 2500.00");

  auto official = xaf::parse_audit_upload(read_testdata("xaf/official/XmlAuditfileFinancieel3.2_test.xml"));
  ASSERT_TRUE(official.has_value()) << official.error().display();
  ASSERT_EQ(official->transactions.size(), 1u);
  EXPECT_EQ(official->transactions[0].nr, "String");
  EXPECT_FALSE(official->transactions[0].number.has_value());
  EXPECT_EQ(opening_text(*official), "1967-08-13 1 3.14 3.14: String C 3.14");

  // Declared UTF-8, written in Windows-1252: its first such byte (0xF6 of Löwenbrau) stands on line 100.
  const std::string multivers_bytes = read_testdata("xaf/banana-netherlands/Multivers_V32_2017.xml");
  auto multivers = xaf::parse_audit_upload(multivers_bytes);
  ASSERT_TRUE(multivers.has_value()) << multivers.error().display();
  ASSERT_TRUE(multivers->read_as_windows_1252.has_value());
  const auto bad = multivers_bytes.find('\xF6');
  EXPECT_EQ(multivers->read_as_windows_1252->first_line,
            1 + static_cast<std::size_t>(std::count(multivers_bytes.begin(), multivers_bytes.begin() + bad, '\n')));
  EXPECT_EQ(multivers->read_as_windows_1252->first_line, 100u);
  EXPECT_EQ(multivers->read_as_windows_1252->declared, "utf-8");
  EXPECT_EQ(multivers->transactions.size(), 69u);
  EXPECT_EQ(std::count_if(multivers->relations.begin(), multivers->relations.end(),
                          [](const xaf::ParsedRelation& r) { return r.name == "Gartencenter L\xC3\xB6wenbrau"; }),
            1);

  // Exact Online writes returned goods with a negative quantity on seven lines.
  const std::string exact_bytes = read_testdata("xaf/banana-netherlands/ExactOnline_V32_2016.xml");
  ASSERT_NE(exact_bytes.find("<qntity>-150</qntity>"), std::string::npos);
  auto exact = xaf::parse_audit_upload(exact_bytes);
  ASSERT_TRUE(exact.has_value()) << exact.error().display();
  EXPECT_FALSE(exact->read_as_windows_1252.has_value());
  EXPECT_EQ(exact->transactions.size(), 57u);

  auto clair = xaf::parse_audit_upload(read_testdata("clair/banana-netherlands/auditFile.xml"));
  ASSERT_TRUE(clair.has_value()) << clair.error().display();
  EXPECT_EQ(clair->fiscal_year, 2015);
  EXPECT_EQ(clair->transactions.size(), 4u);
  EXPECT_EQ(clair->ledger_accounts.size(), 7u);
  EXPECT_EQ(clair->relations.size(), 4u);
  EXPECT_FALSE(clair->opening_balance.has_value());
  EXPECT_EQ(clair->total_credit.to_string(), "-5000.00");  // the file's stated total, as written
}

}  // namespace
}  // namespace xaf_test

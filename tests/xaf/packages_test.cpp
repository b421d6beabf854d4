// Books moved in from other packages over the real server: the audit files two Dutch packages
// really wrote (negative quantities, Windows-1252 under a UTF-8 declaration, lines in pounds and
// dollars), a file of a Windows program under an ISO-8859-1 declaration, and a round trip of books
// in euros and dollars with open dollar items.
#include <algorithm>

#include "xaf/fixture.hpp"

namespace xaf_test {
namespace {

// The rows `sql` gives, each as its columns joined by " "; amounts are compared as numbers, so a
// column that reads as a decimal with a point is written in its shortest form.
std::vector<std::string> rows(ApiServer& server, const std::string& sql) {
  std::vector<std::string> out;
  auto read = server.pool().with_connection([&](storage::Connection& c) -> core::Result<void> {
    auto statement = TRY(c.prepare(sql));
    while (TRY(statement.step())) {
      std::string row;
      for (int i = 0; i < statement.column_count(); ++i) {
        std::string text = statement.text_at(i);
        if (text.find('.') == std::string::npos) {
        } else if (auto number = core::Decimal::parse_plain(text)) {
          text = number->normalized().to_string();
        }
        row += (i == 0 ? "" : " ") + text;
      }
      out.push_back(std::move(row));
    }
    return {};
  });
  EXPECT_TRUE(read.has_value()) << sql;
  return out;
}

// The file's transactions whose lines all carry one currency other than the file's (EUR), by plain
// text search: "journal nr currency account side amount" per line, the amount the line's curAmnt.
std::vector<std::string> foreign_lines_in_file(const std::string& xml) {
  static const std::regex id_re("<jrnID>\\s*([^<]*?)\\s*</jrnID>");
  static const std::regex nr_re("<nr>\\s*([^<]*?)\\s*</nr>");
  static const std::regex acc_re("<accID>\\s*([^<]*?)\\s*</accID>");
  static const std::regex side_re("<amntTp>\\s*([DC])\\s*</amntTp>");
  static const std::regex code_re("<curCode>\\s*([^<]*?)\\s*</curCode>");
  static const std::regex cur_amount_re("<curAmnt>\\s*([^<]*?)\\s*</curAmnt>");
  std::vector<std::string> out;
  for (const std::string& journal : element_blocks(xml, "journal")) {
    std::smatch id;
    const std::string head = journal.substr(0, journal.find("<transaction>"));
    std::regex_search(head, id, id_re);
    for (const std::string& transaction : element_blocks(journal, "transaction")) {
      std::smatch nr;
      const std::string transaction_head = transaction.substr(0, transaction.find("<trLine>"));
      std::regex_search(transaction_head, nr, nr_re);
      std::vector<std::string> lines;
      std::set<std::string> codes;
      bool every_line = true;
      for (const std::string& block : element_blocks(transaction, "trLine")) {
        std::smatch acc, side, code, amount;
        if (!std::regex_search(block, code, code_re) || code[1] == "EUR") {
          every_line = false;
          continue;
        }
        std::regex_search(block, acc, acc_re);
        std::regex_search(block, side, side_re);
        std::regex_search(block, amount, cur_amount_re);
        codes.insert(code[1]);
        lines.push_back(std::string(acc[1]) + (side[1] == "D" ? " Debit " : " Credit ") +
                        core::Decimal::parse_plain(amount[1].str())->normalized().to_string());
      }
      if (!every_line || codes.size() != 1) continue;
      for (const auto& line : lines) out.push_back(id[1].str() + " " + nr[1].str() + " " + *codes.begin() + " " + line);
    }
  }
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

bool has_warning(const Json& warnings, const std::string& dump) {
  if (const auto* items = warnings.as_array()) {
    for (const Json& w : *items) {
      if (w.dump() == dump) return true;
    }
  }
  return false;
}

// The shared files of two packages: Exact Online 2016 (a BOM, seven lines with a negative
// quantity) and Multivers 2017 (declared UTF-8, written in Windows-1252, 22 obLines, lines in GBP
// and USD). Each goes into a new company whole, and its trial balance is the file's own.
TEST_F(XafApi, OtherPackagesFilesImportWithTheFilesOwnTrialBalance) {
  QV_NEEDS_TESTDATA();
  struct Case {
    std::string company;
    std::string path;
    std::int64_t transactions;  // the file's, with its opening balance as one
    std::vector<std::string> warnings;  // each among the reply's
  };
  const std::vector<Case> cases = {
      {"exact", "xaf/banana-netherlands/ExactOnline_V32_2016.xml", 57, {}},
      {"multivers",
       "xaf/banana-netherlands/Multivers_V32_2017.xml",
       70,
       {R"({"message_key":"warning.xaf.read_as_windows_1252","params":{"first_line_not_utf8":100,"declared_encoding":"utf-8"}})",
        R"({"message_key":"warning.xaf.foreign_currency_not_kept","params":{"journal":"I","nr":"1-14","reason":"foreign_and_plain_lines"}})",
        R"({"message_key":"warning.xaf.foreign_currency_not_kept","params":{"journal":"I","nr":"2-22","reason":"foreign_and_plain_lines"}})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.company);
    const std::string xml = read_testdata(c.path);
    auto reply = upload("/api/v1/xaf/import?company_id=" + c.company, {xml});
    ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 500);
    const Json json = reply.json();
    EXPECT_EQ(json["transactions"], Json(c.transactions));
    for (const std::string& warning : c.warnings) EXPECT_TRUE(has_warning(json["warnings"], warning)) << warning;
    join(c.company);
    const auto expected = balances_in_file(xml);
    EXPECT_GT(expected.size(), 20u);
    EXPECT_EQ(trial_balance(c.company, json["fiscal_year"].as_int64().value_or(0)), expected);
    EXPECT_TRUE(testing_support::books_balance(server.pool(), c.company));
  }

  // Multivers: its relation as written, and its bookings in one foreign currency kept in it, each
  // line at its amount in that currency.
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations WHERE company_id = 'multivers' AND name = 'Gartencenter L\xC3\xB6wenbrau'"), 1);
  const std::string xml = read_testdata("xaf/banana-netherlands/Multivers_V32_2017.xml");
  const auto expected = foreign_lines_in_file(xml);
  EXPECT_EQ(expected.size(), 10u);
  EXPECT_EQ(sorted(rows(server, "SELECT t.journal_id, t.source_ref, t.currency, l.account_id, l.debit_credit, l.amount "
                                "FROM transactions t JOIN transaction_lines l ON l.company_id = t.company_id AND "
                                "l.transaction_id = t.id WHERE t.company_id = 'multivers' AND t.currency <> 'EUR'")),
            sorted(expected));
  EXPECT_EQ(count("SELECT COUNT(DISTINCT t.currency) FROM transactions t WHERE t.company_id = 'multivers' AND "
                  "t.currency IN ('GBP', 'USD')"),
            2);
}

// A file that declares ISO-8859-1 but was written by a Windows program, which puts its euro sign
// at byte 0x80 under that name: read as declared, that byte is a control character, so the import
// names the first line holding one. A file in true ISO-8859-1 (letters above 0x9F only) is not
// named.
TEST_F(XafApi, AFileDeclaringIso88591WithBytesOfWindowsIsNamedByTheirFirstLine) {
  const auto file = [](const std::string& relation) {
    return xaf_of_relations("ISO-8859-1", "Caf\xE9",
                            "\n<customerSupplier><custSupID>R1</custSupID><custSupName>Caf\xE9 de Kroon</custSupName>"
                            "</customerSupplier>\n<customerSupplier><custSupID>R2</custSupID><custSupName>" +
                                relation + "</custSupName></customerSupplier>");
  };
  struct Case {
    std::string company;
    std::string relation;  // R2's name as written
    std::string stored;    // as stored, in UTF-8
    bool named;            // line 4 named in the warning
  };
  const std::vector<Case> cases = {
      {"office", "Office \x80 121", "Office \xC2\x80 121", true},
      {"quotes", "\x93Kroon\x94", "\xC2\x93Kroon\xC2\x94", true},
      {"latin", "Caf\xE9 \xA0\xFF", "Caf\xC3\xA9 \xC2\xA0\xC3\xBF", false},
  };
  const std::string named =
      R"({"message_key":"warning.xaf.latin1_c1_characters","params":{"first_line":4,"declared_encoding":"iso-8859-1"}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.company);
    const std::string bytes = file(c.relation);
    auto peek = upload("/api/v1/xaf/peek", {bytes});
    EXPECT_EQ(peek.status, 200) << peek.body;
    EXPECT_EQ(peek.json()["relations"], Json(2));
    auto reply = upload("/api/v1/xaf/import?company_id=" + c.company, {bytes});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(has_warning(reply.json()["warnings"], named), c.named) << reply.body;
    EXPECT_EQ(reply.body.find("latin1_c1_characters") != std::string::npos, c.named) << reply.body;
    EXPECT_EQ(reply.body.find("read_as_windows_1252"), std::string::npos) << reply.body;
    EXPECT_EQ(rows(server, "SELECT name FROM relations WHERE company_id = '" + c.company + "' ORDER BY id"),
              (std::vector<std::string>{"Caf\xC3\xA9 de Kroon", c.stored}));
  }
}

// Multivers 2017 holds sales in pounds (5410 and 230 GBP, booked at 6674.56 EUR) and a purchase of
// 120 GBP (140.19 EUR) beside its euro lines. Its debtors on 130% and creditors on 160%, per
// relation and in total, on the debtors, creditors and aging reports, are the file's own euro
// amounts of those relations' lines: what the ledger holds in the base currency.
TEST_F(XafApi, AMovedFirmsDebtorsAndCreditorsAreItsLedgerInEuros) {
  QV_NEEDS_TESTDATA();
  const std::string xml = read_testdata("xaf/banana-netherlands/Multivers_V32_2017.xml");
  auto imported = upload("/api/v1/xaf/import?company_id=multivers", {xml});
  ASSERT_EQ(imported.status, 200) << imported.body.substr(0, 500);
  join("multivers");

  // Per relation, debit minus credit (debtors) or credit minus debit (creditors) of the file's
  // lines on the accounts beginning 130 or 160; the relations that come out square are left out.
  std::map<std::string, core::Decimal> debtors, creditors;
  for (const auto& transaction : transactions_in_file(xml)) {
    for (const FileLine& line : transaction) {
      if (!line.relation) continue;
      const core::Decimal debit = line.credit ? line.amount.negated() : line.amount;
      if (line.account.starts_with("130")) debtors[*line.relation] = *debtors[*line.relation].add(debit);
      if (line.account.starts_with("160")) creditors[*line.relation] = *creditors[*line.relation].add(debit.negated());
    }
  }
  auto listed = [](const std::map<std::string, core::Decimal>& sums) {
    std::map<std::string, std::string> out;
    for (const auto& [relation, sum] : sums) {
      if (!sum.is_zero()) out[relation] = sum.normalized().to_string();
    }
    return out;
  };
  auto per_relation = [](const Json& items, const std::string& key) {
    std::map<std::string, std::string> out;
    for (const Json& item : *items.as_array()) {
      out[*item["relation_id"].as_string()] = core::Decimal::parse(*item[key].as_string())->normalized().to_string();
    }
    return out;
  };
  ASSERT_EQ(listed(debtors).size(), 10u);
  ASSERT_EQ(listed(creditors).size(), 11u);

  struct Case {
    std::string report;  // the route and its query
    std::string key;     // an item's figure
    const std::map<std::string, core::Decimal>* expected;
    std::string total;
  };
  const std::vector<Case> cases = {
      {"debtors?fiscal_year=2017", "balance", &debtors, "41173.78"},
      {"creditors?fiscal_year=2017", "balance", &creditors, "20411.34"},
      {"aging?fiscal_year=2017", "total", &debtors, "41173.78"},
      {"aging?fiscal_year=2017&type=creditors", "total", &creditors, "20411.34"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    auto reply = admin.get("/api/v1/reports/" + c.report + "&company_id=multivers");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Json json = reply.json();
    EXPECT_EQ(per_relation(json["items"], c.key), listed(*c.expected));
    const Json& total = c.key == "total" ? json["totals"]["total"] : json["total_open"];
    EXPECT_EQ(total.dump(), Json(c.total).dump());
  }
}

// Books in euros and dollars, with a dollar invoice to a customer half paid and one from a supplier
// open, exported and imported into a new company: the same figures, the same currencies and amounts
// in them, and the same revaluation of the open dollar items.
TEST_F(XafApi, ForeignCurrencyBookingsSurviveTheRoundTrip) {
  QV_NEEDS_TESTDATA();  // the export is held to the official schema of the shared test data
  add_account("acme", "1100", "Bank", "Balance");
  add_account("acme", "1300", "Debiteuren", "Balance");
  add_account("acme", "1600", "Crediteuren", "Balance");
  add_account("acme", "4000", "Inkoop", "ProfitLoss");
  add_account("acme", "8000", "Omzet", "ProfitLoss");
  add_journal("acme", "VERK", "Verkoop", "Sales");
  add_journal("acme", "INK", "Inkoop", "Purchase");
  add_journal("acme", "BANK", "Bank", "Bank");
  exec("INSERT INTO relations (company_id, id, name) VALUES ('acme', 'K1', 'Klant Inc'), ('acme', 'L1', 'Supplier Ltd')");
  ASSERT_TRUE(storage::create_fiscal_periods(server.pool(), "acme", 2024).has_value());
  auto in_dollars = [](Json body, const std::string& rate) {
    body.set("currency", "USD");
    body.set("exchange_rate", rate);
    return body;
  };
  auto with_invoice = [](Json body, const std::string& invoice) {
    Json lines = body["lines"];
    for (Json& line : *lines.as_array()) {
      if (line["relation_id"].as_string()) line.set("invoice_ref", invoice);
    }
    body.set("lines", std::move(lines));
    return body;
  };
  book(booking("acme", "VERK", "2024-01-15", 1, {{"1300", "250.00", "Debit", "f", std::string("K1")}, {"8000", "250.00", "Credit"}},
               "Factuur in euro"));
  book(with_invoice(in_dollars(booking("acme", "VERK", "2024-02-10", 2,
                                       {{"1300", "1000.00", "Debit", "f", std::string("K1")}, {"8000", "1000.00", "Credit"}},
                                       "Invoice"),
                               "0.9"),
                    "F-2024-7"));
  book(with_invoice(in_dollars(booking("acme", "BANK", "2024-03-05", 3,
                                       {{"1100", "400.00", "Debit"}, {"1300", "400.00", "Credit", "f", std::string("K1")}},
                                       "Receipt"),
                               "0.93"),
                    "F-2024-7"));
  book(with_invoice(in_dollars(booking("acme", "INK", "2024-03-12", 3,
                                       {{"4000", "333.33", "Debit"}, {"1600", "333.33", "Credit", "f", std::string("L1")}},
                                       "Purchase"),
                               "0.91234"),
                    "I-88"));
  exec("INSERT INTO exchange_rates (from_currency, to_currency, rate, date) VALUES ('USD', 'EUR', '0.95', '2024-03-31')");

  auto exported = admin.get("/api/v1/xaf/export?company_id=acme&year=2024");
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(schema_errors(exported.body), "");
  auto imported = upload("/api/v1/xaf/import?company_id=copy", {exported.body});
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.json()["transactions"], Json(4));
  EXPECT_FALSE(imported.body.find("foreign_currency_not_kept") != std::string::npos) << imported.body;
  join("copy");

  EXPECT_EQ(trial_balance("copy", 2024), trial_balance("acme", 2024));
  const std::string lines =
      "SELECT t.date, t.currency, l.account_id, l.debit_credit, l.amount, COALESCE(l.base_amount, '-'), "
      "COALESCE(l.relation_id, '-'), COALESCE(l.invoice_ref, '-') FROM transactions t JOIN transaction_lines l ON "
      "l.company_id = t.company_id AND l.transaction_id = t.id WHERE t.company_id = '{}' "
      "ORDER BY t.date, l.account_id";
  const auto acme = rows(server, fmt::format(fmt::runtime(lines), "acme"));
  EXPECT_EQ(rows(server, fmt::format(fmt::runtime(lines), "copy")), acme);
  EXPECT_NE(std::find(acme.begin(), acme.end(), "2024-03-12 USD 1600 Credit 333.33 304.11 L1 I-88"), acme.end());

  const std::string preview = "/api/v1/currency/revalue/preview?year=2024&period=3&company_id=";
  auto original = admin.get(preview + "acme");
  ASSERT_EQ(original.status, 200) << original.body;
  EXPECT_EQ(original.json()["count"], Json(2)) << original.body;
  auto copied = admin.get(preview + "copy");
  ASSERT_EQ(copied.status, 200) << copied.body;
  EXPECT_EQ(copied.body, original.body);
}

// A file's booking in currencies the books cannot keep in one is booked in the file's currency, as
// the file's own amounts have it, and named; one in the file's own currency is no foreign booking.
TEST_F(XafApi, ABookingOfCurrenciesItCannotKeepIsBookedInTheFilesCurrencyAndNamed) {
  // Two lines on 1000 and 8000 with amounts, sides and currencies as given.
  struct Side {
    std::string amount, side, currency, foreign;  // currency empty: no currency element
  };
  auto file = [](const Side& a, const Side& b) {
    auto line = [](int nr, const std::string& account, const Side& s) {
      std::string text = "<trLine><nr>" + std::to_string(nr) + "</nr><accID>" + account +
                         "</accID><docRef/><effDate>2024-03-03</effDate><amnt>" + s.amount + "</amnt><amntTp>" + s.side +
                         "</amntTp>";
      if (!s.currency.empty()) text += "<currency><curCode>" + s.currency + "</curCode><curAmnt>" + s.foreign + "</curAmnt></currency>";
      return text + "</trLine>";
    };
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><auditfile xmlns=\"http://www.auditfiles.nl/XAF/3.2\"><header>"
           "<fiscalYear>2024</fiscalYear><startDate>2024-01-01</startDate><endDate>2024-12-31</endDate><curCode>EUR"
           "</curCode><dateCreated>2025-01-01</dateCreated></header><company><companyName>Valuta</companyName>"
           "<taxRegistrationCountry>NL</taxRegistrationCountry><taxRegIdent/><generalLedger><ledgerAccount><accID>1000"
           "</accID><accDesc>Kas</accDesc><accTp>B</accTp></ledgerAccount><ledgerAccount><accID>8000</accID><accDesc>"
           "Omzet</accDesc><accTp>P</accTp></ledgerAccount></generalLedger><transactions><linesCount>2</linesCount>"
           "<totalDebit>0</totalDebit><totalCredit>0</totalCredit><journal><jrnID>MEM</jrnID><desc>Memo</desc><jrnTp>M"
           "</jrnTp><transaction><nr>T-1</nr><periodNumber>3</periodNumber><trDt>2024-03-03</trDt>" +
           line(1, "1000", a) + line(2, "8000", b) + "</transaction></journal></transactions></company></auditfile>";
  };
  struct Case {
    std::string name;
    Side first, second;
    std::string currency;  // the booking's
    std::string lines;     // "account side amount base" of each line
    std::string reason;    // the warning's, or empty for none
  };
  const std::vector<Case> cases = {
      {"one foreign currency", {"90.00", "D", "usd", "100.00"}, {"90.00", "C", "USD", "100"}, "USD",
       "1000 Debit 100 90|8000 Credit 100 90", ""},
      {"negative amounts on their other side", {"-90.00", "C", "USD", "-100.00"}, {"90.00", "C", "USD", "100.00"}, "USD",
       "1000 Debit 100 90|8000 Credit 100 90", ""},
      {"the file's own currency", {"90.00", "D", "EUR", "90.00"}, {"90.00", "C", "EUR", "90.00"}, "EUR",
       "1000 Debit 90 -|8000 Credit 90 -", ""},
      {"two currencies", {"90.00", "D", "USD", "100.00"}, {"90.00", "C", "GBP", "77.00"}, "EUR",
       "1000 Debit 90 -|8000 Credit 90 -", "mixed_currencies"},
      {"a foreign and a plain line", {"90.00", "D", "USD", "100.00"}, {"90.00", "C", "", ""}, "EUR",
       "1000 Debit 90 -|8000 Credit 90 -", "foreign_and_plain_lines"},
      {"a foreign line in the file's currency beside one in another", {"90.00", "D", "USD", "100.00"},
       {"90.00", "C", "EUR", "90.00"}, "EUR", "1000 Debit 90 -|8000 Credit 90 -", "foreign_and_plain_lines"},
      {"foreign amounts that do not balance", {"90.00", "D", "USD", "100.00"}, {"90.00", "C", "USD", "99.00"}, "EUR",
       "1000 Debit 90 -|8000 Credit 90 -", "foreign_amounts_unbalanced"},
      {"a line whose two amounts stand on two sides", {"90.00", "D", "USD", "-100.00"}, {"90.00", "C", "USD", "100.00"},
       "EUR", "1000 Debit 90 -|8000 Credit 90 -", "foreign_amounts_unbalanced"},
      // No code but three letters and no rate but a positive one is stored: a code of forty letters,
      // and foreign amounts so large that the rate they give rounds to 0.00000000.
      {"a code that is no currency code", {"90.00", "D", std::string(40, 'A'), "100.00"},
       {"90.00", "C", std::string(40, 'A'), "100.00"}, "EUR", "1000 Debit 90 -|8000 Credit 90 -",
       "not_a_currency_code"},
      {"foreign amounts that give no rate", {"0.01", "D", "USD", "999999999999.99"},
       {"0.01", "C", "USD", "999999999999.99"}, "EUR", "1000 Debit 0.01 -|8000 Credit 0.01 -", "no_usable_rate"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string company = "valuta" + std::to_string(++n);
    auto reply = upload("/api/v1/xaf/import?company_id=" + company, {file(c.first, c.second)});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string warning = R"({"message_key":"warning.xaf.foreign_currency_not_kept","params":{"journal":"MEM",)"
                                R"("nr":"T-1","reason":")" + c.reason + R"("}})";
    EXPECT_EQ(has_warning(reply.json()["warnings"], warning), !c.reason.empty()) << reply.body;
    if (c.reason.empty()) {
      EXPECT_EQ(reply.body.find("foreign_currency_not_kept"), std::string::npos) << reply.body;
    }
    const auto currency = rows(server, "SELECT currency FROM transactions WHERE company_id = '" + company + "'");
    EXPECT_EQ(currency, std::vector<std::string>{c.currency});
    std::string lines;
    for (const auto& row : rows(server, "SELECT account_id, debit_credit, amount, COALESCE(base_amount, '-') FROM "
                                        "transaction_lines WHERE company_id = '" + company + "' ORDER BY line_nr")) {
      lines += (lines.empty() ? "" : "|") + row;
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_TRUE(testing_support::books_balance(server.pool(), company));
  }
}

}  // namespace
}  // namespace xaf_test

// The real server with the booking, ledger, relation, report and audit-file areas, company
// "acme" with a small chart of accounts made through the ledger routes, an administrator of the
// installation and a bookkeeper of acme; helpers to book, upload and validate files.
#pragma once

#include "support/testdata.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/json.hpp"
#include "currencies/routes.hpp"
#include "fixtures/api_server.hpp"
#include "journal/routes.hpp"
#include "ledger/ledger_routes.hpp"
#include "ledger/relation_routes.hpp"
#include "reports/routes.hpp"
#include "storage/fiscal_periods.hpp"
#include "support/books_invariant.hpp"
#include "support/temp_dir.hpp"
#include "xaf/routes.hpp"

namespace xaf_test {

using core::Json;
using testing_support::ApiServer;
using testing_support::HttpClient;
using testing_support::HttpResponse;

using testing_support::read_testdata;

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A file of tests/fixtures/xaf, read in place.
inline std::string fixture_file(const std::string& name) {
  return read_file(std::filesystem::path(QUORVANE_SOURCE_DIR) / "tests" / "fixtures" / "xaf" / name);
}

// xmllint of `xml` with `options`; "" when it takes the file, else its complaint.
inline std::string xmllint_complaint(const std::string& xml, const std::string& options) {
  static int counter = 0;
  const auto dir = std::filesystem::temp_directory_path();
  const auto file = dir / ("qv-xaf-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".xaf");
  const auto log = std::filesystem::path(file.string() + ".log");
  {
    std::ofstream out(file, std::ios::binary);
    out << xml;
  }
  const std::string command =
      "xmllint --noout " + options + " '" + file.string() + "' > '" + log.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  std::string complaint = status == 0 ? "" : read_file(log);
  if (status != 0 && complaint.empty()) complaint = "xmllint failed";
  std::filesystem::remove(file);
  std::filesystem::remove(log);
  return complaint;
}

// xmllint of `xml` against the schema `xsd`; "" when valid, else its complaint.
inline std::string xmllint_errors(const std::string& xml, const std::string& xsd) {
  return xmllint_complaint(xml, "--schema '" + xsd + "'");
}

// Against the official XAF 3.2 schema.
inline std::string schema_errors(const std::string& xml) {
  return xmllint_errors(xml, testing_support::testdata("xaf/xsd/XmlAuditfileFinancieel3.2.xsd").string());
}

// Against the CLAIR 2.00.00 schema stored beside the one real CLAIR file. As stored it begins with
// a blank line before its XML declaration, which xmllint refuses to compile; a copy without that
// line, in a folder of its own, is what the files are checked against.
inline std::string clair_schema_errors(const std::string& xml) {
  static const std::filesystem::path xsd = [] {
    const auto dir = std::filesystem::temp_directory_path() / ("qv-clair-xsd-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string schema = read_testdata("clair/banana-netherlands/auditfile.xsd");
    schema.erase(0, schema.find('<'));
    std::ofstream(dir / "auditfile.xsd", std::ios::binary) << schema;
    return dir / "auditfile.xsd";
  }();
  return xmllint_errors(xml, xsd.string());
}

// A small XAF 3.2 file declaring `encoding`, of company `company` with the relations `relations`
// (customerSupplier elements, as written), one account and no bookings; all on its second line
// but what `company` and `relations` hold.
inline std::string xaf_of_relations(const std::string& encoding, const std::string& company,
                                    const std::string& relations) {
  return "<?xml version=\"1.0\" encoding=\"" + encoding +
         "\"?>\n<auditfile xmlns=\"http://www.auditfiles.nl/XAF/3.2\"><header><fiscalYear>2024</fiscalYear>"
         "<startDate>2024-01-01</startDate><endDate>2024-12-31</endDate><curCode>EUR</curCode><dateCreated>"
         "2025-01-01</dateCreated></header><company><companyName>" +
         company +
         "</companyName><taxRegistrationCountry>NL</taxRegistrationCountry><taxRegIdent/><customersSuppliers>" +
         relations +
         "</customersSuppliers><generalLedger><ledgerAccount><accID>1000</accID><accDesc>Kas</accDesc><accTp>B</accTp>"
         "</ledgerAccount></generalLedger><transactions><linesCount>0</linesCount><totalDebit>0</totalDebit>"
         "<totalCredit>0</totalCredit></transactions></company></auditfile>";
}

// A small CLAIR 2.00.00 file as its schema has it: one relation, the given ledger accounts, one
// journal of one transaction with the given lines.
struct ClairAccount {
  std::string id;
  std::string type;
};
struct ClairLine {
  std::string record_id;
  std::string account;
  std::string debit;
  std::string credit;
};
struct ClairFile {
  std::string journal_type = "Memoriaal";
  std::vector<ClairAccount> accounts = {{"1000", "Balans"}, {"8000", "Winst en verlies"}};
  std::string transaction_id = "1";
  std::vector<ClairLine> lines = {{"1", "1000", "10.00", "0.00"}, {"2", "8000", "0.00", "10.00"}};
};
inline std::string clair_xml(const ClairFile& f) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<auditfile><header><auditfileVersion>CLAIR2.00.00"
      "</auditfileVersion><companyID>BAK</companyID><taxRegistrationNr>NL001</taxRegistrationNr><companyName>Bakker"
      "</companyName><companyAddress>Dorpsstraat 1</companyAddress><companyCity>Ede</companyCity><companyPostalCode>"
      "6711AA</companyPostalCode><fiscalYear>2024</fiscalYear><startDate>2024-01-01</startDate><endDate>2024-12-31"
      "</endDate><currencyCode>EUR</currencyCode><dateCreated>2025-01-05</dateCreated><productID>Test</productID>"
      "<productVersion>1</productVersion></header><generalLedger><taxonomy/>";
  for (const ClairAccount& a : f.accounts) {
    xml += "<ledgerAccount><accountID>" + a.id + "</accountID><accountDesc>Rekening " + a.id +
           "</accountDesc><accountType>" + a.type + "</accountType><leadCode>1</leadCode></ledgerAccount>";
  }
  xml +=
      "</generalLedger><customerSuppliers><customerSupplier><custSupID>38</custSupID><type>Receivable</type>"
      "<companyName>Jansen B.V.</companyName><streetAddress><address>Markt 2</address><city>Ede</city><postalCode>"
      "6711AB</postalCode><country>NL</country></streetAddress><postalAddress><address/><city/><postalCode/>"
      "<country/></postalAddress></customerSupplier></customerSuppliers><transactions><numberEntries>1"
      "</numberEntries><totalDebit>10.00</totalDebit><totalCredit>10.00</totalCredit><journal><journalID>1"
      "</journalID><description>Dagboek</description><type>" +
      f.journal_type + "</type><transaction><transactionID>" + f.transaction_id +
      "</transactionID><description>Boeking</description><period>3</period><transactionDate>2024-03-05"
      "</transactionDate>";
  for (const ClairLine& l : f.lines) {
    xml += "<line><recordID>" + l.record_id + "</recordID><accountID>" + l.account +
           "</accountID><effectiveDate>2024-03-05</effectiveDate><description>regel</description><debitAmount>" +
           l.debit + "</debitAmount><creditAmount>" + l.credit +
           "</creditAmount><vat><vatPercentage>0</vatPercentage><vatAmount>0</vatAmount></vat><currency>"
           "<currencyCode>EUR</currencyCode><currencyDebitAmount>0</currencyDebitAmount><currencyCreditAmount>0"
           "</currencyCreditAmount></currency></line>";
  }
  xml += "</transaction></journal></transactions></auditfile>\n";
  return xml;
}

// The contents of every element `name` in the text, in order, found by plain search (a pattern
// over a whole year's journal would recurse past the stack); elements of that name do not nest.
inline std::vector<std::string> element_blocks(const std::string& xml, const std::string& name) {
  const std::string open = "<" + name + ">";
  const std::string close = "</" + name + ">";
  std::vector<std::string> out;
  for (std::size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at)) {
    const std::size_t start = at + open.size();
    const std::size_t end = xml.find(close, start);
    if (end == std::string::npos) break;
    out.push_back(xml.substr(start, end - start));
    at = end + close.size();
  }
  return out;
}

// The file's written lines per transaction, read by plain text search: an oracle that shares no
// code with the writer or the reader.
struct FileLine {
  std::string account;
  core::Decimal amount;
  bool credit = false;
  std::optional<std::string> relation;
};
inline std::vector<std::vector<FileLine>> transactions_in_file(const std::string& xml) {
  static const std::regex acc_re("<accID>\\s*([^<]*?)\\s*</accID>");
  static const std::regex amnt_re("<amnt>\\s*([^<]*?)\\s*</amnt>");
  static const std::regex side_re("<amntTp>\\s*([DC])\\s*</amntTp>");
  static const std::regex relation_re("<custSupID>([^<]*)</custSupID>");
  std::vector<std::vector<FileLine>> out;
  for (const std::string& transaction : element_blocks(xml, "transaction")) {
    auto& lines = out.emplace_back();
    for (const std::string& block : element_blocks(transaction, "trLine")) {
      std::smatch acc, amnt, side, relation;
      if (!std::regex_search(block, acc, acc_re) || !std::regex_search(block, amnt, amnt_re) ||
          !std::regex_search(block, side, side_re)) {
        continue;
      }
      FileLine line{acc[1], *core::Decimal::parse_plain(amnt[1].str()), side[1] == "C", std::nullopt};
      if (std::regex_search(block, relation, relation_re)) line.relation = relation[1];
      lines.push_back(std::move(line));
    }
  }
  return out;
}

// The lines of the file's opening balance (its obLine elements), by the same plain search.
inline std::vector<FileLine> opening_lines_in_file(const std::string& xml) {
  static const std::regex acc_re("<accID>\\s*([^<]*?)\\s*</accID>");
  static const std::regex amnt_re("<amnt>\\s*([^<]*?)\\s*</amnt>");
  static const std::regex side_re("<amntTp>\\s*([DC])\\s*</amntTp>");
  std::vector<FileLine> out;
  for (const std::string& block : element_blocks(xml, "obLine")) {
    std::smatch acc, amnt, side;
    if (!std::regex_search(block, acc, acc_re) || !std::regex_search(block, amnt, amnt_re) ||
        !std::regex_search(block, side, side_re)) {
      continue;
    }
    out.push_back({acc[1], *core::Decimal::parse_plain(amnt[1].str()), side[1] == "C", std::nullopt});
  }
  return out;
}

// Debit minus credit per account of the file's lines, the opening balance's and the
// transactions': what a trial balance of the year shows.
inline std::map<std::string, std::string> balances_in_file(const std::string& xml) {
  std::map<std::string, core::Decimal> sums;
  auto add = [&](const FileLine& line) {
    sums[line.account] = *sums[line.account].add(line.credit ? line.amount.negated() : line.amount);
  };
  for (const auto& line : opening_lines_in_file(xml)) add(line);
  for (const auto& transaction : transactions_in_file(xml)) {
    for (const auto& line : transaction) add(line);
  }
  std::map<std::string, std::string> out;
  for (const auto& [account, sum] : sums) out[account] = sum.normalized().to_string();
  return out;
}

// The text of every element `name` in the file, in order.
inline std::vector<std::string> element_texts(const std::string& xml, const std::string& name) {
  const std::regex element_re("<" + name + ">([^<]*)</" + name + ">");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), element_re); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// A multipart/form-data body with one file part per entry.
inline std::pair<std::string, std::string> multipart(const std::vector<std::string>& files,
                                                     const std::string& field = "file") {
  const std::string boundary = "QvXafBoundary42";
  std::string body;
  for (const auto& content : files) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field +
            "\"; filename=\"audit.xaf\"\r\nContent-Type: application/xml\r\n\r\n" + content + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return {"multipart/form-data; boundary=" + boundary, body};
}

struct Line {
  std::string account;
  std::string amount;
  std::string side;
  std::string description = "regel";
  std::optional<std::string> relation = std::nullopt;
};

inline Json booking(const std::string& company, const std::string& journal, const std::string& date, int period,
                    const std::vector<Line>& lines, const std::string& description = "Boeking") {
  Json body = Json::object({{"company_id", company},
                            {"id", 0},
                            {"journal_id", journal},
                            {"description", description},
                            {"period_number", period},
                            {"fiscal_year", std::stoi(date.substr(0, 4))},
                            {"date", date}});
  Json items = Json::array();
  std::int64_t nr = 0;
  for (const auto& line : lines) {
    Json item = Json::object({{"line_nr", ++nr},
                              {"account_id", line.account},
                              {"effective_date", date},
                              {"description", line.description},
                              {"amount", line.amount},
                              {"debit_credit", line.side}});
    if (line.relation) item.set("relation_id", *line.relation);
    items.push(std::move(item));
  }
  body.set("lines", std::move(items));
  return body;
}

inline ApiServer::Options mount_options() {
  ApiServer::Options options;
  options.mount = [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    routes.nest("/api/v1/journals", journal::journals_router(state));
    routes.nest("/api/v1/transactions", journal::transactions_router(state));
    routes.nest("/api/v1/periods", journal::periods_router(state));
    routes.nest("/api/v1/ledger", ledger::ledger_router(state));
    routes.nest("/api/v1/relations", ledger::relations_router(state));
    routes.nest("/api/v1/reports", reports::report_router(state));
    routes.nest("/api/v1/xaf", xaf::xaf_router(state));
    routes.nest("/api/v1/currency", currencies::currency_router(state));
  };
  return options;
}

class XafApi : public ::testing::Test {
 protected:
  explicit XafApi(ApiServer::Options options = mount_options())
      : server(std::move(options)), admin(server.client()), bookkeeper(server.client()) {
    server.add_company("acme");
    admin_id = server.add_user({"beheerder", {{"default", "Admin"}, {"acme", "Admin"}}});
    const std::string bookkeeper_id = server.add_user({"boekhouder", {{"acme", "Boekhouder"}}, {"acme"}});
    admin.set_default_header("x-session-id", server.add_session(admin_id));
    bookkeeper.set_default_header("x-session-id", server.add_session(bookkeeper_id));
  }

  void TearDown() override {
    for (const std::string company : {"acme", "default", "copy", "banana", "sample", "beta"}) {
      EXPECT_TRUE(testing_support::books_balance(server.pool(), company)) << company;
    }
  }

  void add_account(const std::string& company, const std::string& id, const std::string& description,
                   const std::string& type) {
    auto added = admin.post_json("/api/v1/ledger?company_id=" + company,
                                 Json::object({{"company_id", company},
                                               {"id", id},
                                               {"description", description},
                                               {"account_type", type}}));
    ASSERT_EQ(added.status, 200) << added.body;
  }
  void add_journal(const std::string& company, const std::string& id, const std::string& description,
                   const std::string& type) {
    auto added = admin.post_json("/api/v1/journals?company_id=" + company,
                                 Json::object({{"company_id", company},
                                               {"id", id},
                                               {"description", description},
                                               {"journal_type", type}}));
    ASSERT_EQ(added.status, 200) << added.body;
  }
  std::int64_t book(const Json& body) {
    const std::string company = *body["company_id"].as_string();
    auto reply = admin.post_json("/api/v1/journals/book?force=true&company_id=" + company, body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json()["id"].as_int64().value_or(0);
  }
  HttpResponse upload(const std::string& target, const std::vector<std::string>& files, HttpClient* as = nullptr) {
    auto [type, body] = multipart(files);
    return (as ? *as : admin).post(target, body, {{"content-type", type}});
  }
  std::int64_t count(const std::string& sql) { return server.db().count(sql); }
  void exec(const std::string& sql) { server.db().exec(sql); }

  // Debit minus credit per account of the year, from the trial-balance report.
  std::map<std::string, std::string> trial_balance(const std::string& company, int year) {
    auto reply = admin.get("/api/v1/reports/trial-balance?company_id=" + company + "&fiscal_year=" +
                           std::to_string(year));
    EXPECT_EQ(reply.status, 200) << reply.body;
    std::map<std::string, std::string> out;
    const Json json = reply.json();
    if (const auto* items = json["lines"].as_array()) {
      for (const Json& row : *items) {
        const std::string* id = row["account_id"].as_string();
        if (id == nullptr) continue;
        std::string text = row["balance"].dump();
        if (text.size() >= 2 && text.front() == '"') text = text.substr(1, text.size() - 2);
        auto value = core::Decimal::parse(text);
        out[*id] = value ? value->normalized().to_string() : text;
      }
    }
    return out;
  }

  // The administrator joins the Admin group of a company an import created, as one would through
  // the groups area afterwards.
  void join(const std::string& company) {
    exec("INSERT INTO user_groups (company_id, user_id, group_id) SELECT '" + company + "', '" + admin_id +
         "', id FROM groups WHERE company_id = '" + company + "' AND name = 'Admin'");
  }

  ApiServer server;
  std::string admin_id;
  HttpClient admin;
  HttpClient bookkeeper;
};

}  // namespace xaf_test

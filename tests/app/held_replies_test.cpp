// Clients that ask for a long download and then read nothing, over the whole route table: five
// held audit-file exports of one company and eight held bank-upload replies take neither the
// pooled connections nor the request workers, so another company's ledger, its bookings and a
// user's own account answer as ever. The sockets hold 2 KiB of receive buffer and read nothing
// until the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "fixtures/api_server.hpp"
#include "fixtures/whole_table.hpp"
#include "storage/fiscal_periods.hpp"
#include "support/temp_dir.hpp"
#include "support/eventually.hpp"

namespace {

using core::Json;
using testing_support::ApiServer;
using testing_support::HttpConnection;
using testing_support::HttpRequest;
using testing_support::UnreadConnection;
using testing_support::unnamed_files_open_in;

std::string get_request(const std::string& target, const std::string& session) {
  return "GET " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\nx-session-id: " + session + "\r\n\r\n";
}

// Polls `done` until it holds, or a long while; what follows is checked either way.
void wait_until(const std::function<bool()>& done) { testing_support::eventually(done); }

ApiServer::Options eight_workers() {
  auto options = testing_support::whole_table();
  options.worker_threads = 8;
  return options;
}

class HeldReplies : public ::testing::Test {
 protected:
  HeldReplies() : server(eight_workers()) {
    // Company "beta", whose bookkeeper goes on working while others hold their downloads.
    server.add_company("beta");
    exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
         "('beta', '4000', 'Kosten', 'ProfitLoss'), ('beta', '1100', 'Bank', 'Balance')");
    exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES ('beta', 'MEMO', 'Memoriaal', "
         "'Memorial')");
    EXPECT_TRUE(storage::create_fiscal_periods(server.pool(), "beta", 2026).has_value());
    const std::string bookkeeper = server.add_user({"betty", {{"beta", "Boekhouder"}}, {"beta"}});
    beta_session = server.add_session(bookkeeper);
    server.add_company("acme");
  }

  void exec(const std::string& sql) { server.db().exec(sql); }

  // The three requests that must go on answering: a read of the ledger, a booking, and the
  // caller's own account; each on a connection of its own, with a time-out that only keeps a
  // broken build from hanging.
  void expect_others_served(const std::string& what) {
    const std::vector<HttpRequest> requests = {
        {"GET", "/api/v1/ledger?company_id=beta", {{"x-session-id", beta_session}}, {}},
        {"POST",
         "/api/v1/journals/book?company_id=beta&force=true",
         {{"x-session-id", beta_session}, {"content-type", "application/json"}},
         Json::object({{"company_id", "beta"},
                       {"id", 0},
                       {"journal_id", "MEMO"},
                       {"description", "Kantoorartikelen"},
                       {"period_number", 3},
                       {"fiscal_year", 2026},
                       {"date", "2026-03-15"},
                       {"lines", Json::array({Json::object({{"line_nr", 1},
                                                            {"account_id", "4000"},
                                                            {"effective_date", "2026-03-15"},
                                                            {"description", "Papier"},
                                                            {"amount", "12.50"},
                                                            {"debit_credit", "Debit"}}),
                                              Json::object({{"line_nr", 2},
                                                            {"account_id", "1100"},
                                                            {"effective_date", "2026-03-15"},
                                                            {"description", "Bank"},
                                                            {"amount", "12.50"},
                                                            {"debit_credit", "Credit"}})})}})
             .dump()},
        {"GET", "/api/v1/auth/me", {{"x-session-id", beta_session}}, {}},
    };
    for (const auto& request : requests) {
      HttpConnection connection("127.0.0.1", server.port(), std::chrono::milliseconds(45'000));
      ASSERT_TRUE(connection.write_request(request)) << what << ": " << request.target;
      auto reply = connection.read_response();
      ASSERT_TRUE(reply) << what << ": " << request.target << " had no answer";
      EXPECT_EQ(reply->status, 200) << what << ": " << request.target << ": " << reply->body.substr(0, 200);
    }
  }

  ApiServer server;
  std::string beta_session;
};

// A year of acme's books whose audit file is far larger than the socket buffers of both ends.
void seed_large_year(ApiServer& server) {
  auto seeded = server.pool().transaction_alone([](storage::Connection& c) -> core::Result<void> {
    TRY(c.exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
               "('acme', '4000', 'Kosten', 'ProfitLoss'), ('acme', '1100', 'Bank', 'Balance')"));
    TRY(c.exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES "
               "('acme', 'MEMO', 'Memoriaal', 'Memorial')"));
    for (int n = 1; n <= 20'000; ++n) {
      const std::string date = fmt::format("2026-{:02}-{:02}", 1 + n % 12, 1 + n % 28);
      TRY(c.execute("INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, "
                    "date) VALUES ('acme', ?1, 'MEMO', ?2, ?3, 2026, ?4)",
                    n, fmt::format("Boeking {} van het jaar", n), 1 + n % 12, date));
      TRY(c.execute("INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
                    "description, amount, debit_credit) VALUES "
                    "('acme', ?1, 1, '4000', ?3, 'Kantoorartikelen en drukwerk', ?2, 'Debit'), "
                    "('acme', ?1, 2, '1100', ?3, 'Betaald per bank', ?2, 'Credit')",
                    n, fmt::format("{}.{:02}", 10 + n % 990, n % 100), date));
    }
    return {};
  });
  ASSERT_TRUE(seeded) << seeded.error().display();
  ASSERT_TRUE(storage::create_fiscal_periods(server.pool(), "acme", 2026).has_value());
}

// Five exports of one portal client that are never read: the client's own share of streamed
// replies takes four of them, the fifth is refused; none holds a pooled connection once made, and
// each spool file goes with its connection.
TEST_F(HeldReplies, FiveUnreadAuditFileExportsLeaveTheConnectionsToEveryoneElse) {
  seed_large_year(server);
  const std::string client = server.add_user({"klant", {{"acme", "Klant"}}, {"acme"}});
  const std::string session = server.add_session(client);
  {
    HttpConnection whole("127.0.0.1", server.port(), std::chrono::milliseconds(60'000));
    ASSERT_TRUE(whole.write_request({"GET", "/api/v1/xaf/export?company_id=acme&year=2026",
                                     {{"x-session-id", session}}, {}}));
    auto reply = whole.read_response();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body.substr(0, 300);
    // Larger than what the socket buffers of both ends hold.
    ASSERT_GT(reply->body.size(), std::size_t{8} << 20);
  }

  std::vector<std::unique_ptr<UnreadConnection>> held;
  for (int i = 0; i < 5; ++i) {
    held.push_back(std::make_unique<UnreadConnection>(
        server.port(), get_request("/api/v1/xaf/export?company_id=acme&year=2026", session)));
    ASSERT_TRUE(held.back()->sent());
  }
  // Once the four exports the client may hold are under way (each spills into its spool file).
  const std::filesystem::path spool = server.pool().url().folder();
  wait_until([&] { return unnamed_files_open_in(spool) == 4; });
  expect_others_served("while five exports are held");

  // The four were held, not cut, all that time: each arrives whole once its client reads.
  std::vector<int> statuses;
  for (auto& client_socket : held) {
    const auto reply = client_socket->read();
    statuses.push_back(reply.status);
    if (reply.status == 200) {
      EXPECT_TRUE(reply.whole) << reply.bytes << " bytes";
    }
  }
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 200, 429}));
  expect_others_served("once the exports were answered");

  held.clear();
  wait_until([&] { return unnamed_files_open_in(spool) == 0; });
  EXPECT_EQ(unnamed_files_open_in(spool), 0u);
}

// A CAMT.053 statement of `entries` entries, each with a remittance text of some length.
std::string camt_statement(int entries) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Document xmlns=\"urn:iso:std:iso:20022:tech:xsd:camt.053.001.02\">"
      "<BkToCstmrStmt><GrpHdr><MsgId>HELD</MsgId></GrpHdr><Stmt><Id>S1</Id><Acct><Id><IBAN>NL91ABNA0417164300</IBAN>"
      "</Id><Ccy>EUR</Ccy></Acct><Bal><Tp><CdOrPrtry><Cd>OPBD</Cd></CdOrPrtry></Tp><Amt Ccy=\"EUR\">1000.00</Amt>"
      "<CdtDbtInd>CRDT</CdtDbtInd><Dt><Dt>2026-03-01</Dt></Dt></Bal>";
  for (int i = 0; i < entries; ++i) {
    const bool credit = i % 3 != 0;
    const char* party = credit ? "Dbtr" : "Cdtr";
    xml += fmt::format(
        "<Ntry><Amt Ccy=\"EUR\">{}.{:02}</Amt><CdtDbtInd>{}</CdtDbtInd><BookgDt><Dt>2026-03-{:02}</Dt></BookgDt>"
        "<NtryDtls><TxDtls><RltdPties><{}><Nm>Klant {:06}</Nm></{}><{}Acct><Id><IBAN>NL02RABO{:010}</IBAN></Id>"
        "</{}Acct></RltdPties><RmtInf><Ustrd>Betaling factuur F{} termijn maart kenmerk {}</Ustrd></RmtInf>"
        "</TxDtls></NtryDtls></Ntry>",
        10 + i % 990, i % 100, credit ? "CRDT" : "DBIT", 1 + i % 28, party, i % 5000, party, party, i % 5000, party, i,
        i * 7);
  }
  xml += "</Stmt></BkToCstmrStmt></Document>\n";
  return xml;
}

// Eight bank uploads of four users of two companies (a company's users hold six upload places at
// most) whose replies are never read: the workers that made the replies are free again, so a
// read-only user of another company is answered, and the replies wait whole for their clients.
TEST_F(HeldReplies, EightUnreadBankUploadRepliesLeaveTheWorkersToEveryoneElse) {
  // The same statement each time: staged once in each company, answered whole every time.
  const std::string form = "--QvH\r\nContent-Disposition: form-data; name=\"file\"; filename=\"maart.xml\"\r\n\r\n" +
                           camt_statement(24'000) + "\r\n--QvH--\r\n";
  server.add_company("gamma");
  std::vector<std::pair<std::string, std::string>> sessions;  // the session and its company
  for (int i = 0; i < 4; ++i) {
    const std::string company = i < 2 ? "acme" : "gamma";
    const std::string user = server.add_user({"boekhouder" + std::to_string(i), {{company, "Boekhouder"}}, {company}});
    sessions.emplace_back(server.add_session(user), company);
  }
  const auto upload = [&](const std::pair<std::string, std::string>& caller) {
    return "POST /api/v1/bank/parse?company_id=" + caller.second + " HTTP/1.1\r\nhost: 127.0.0.1\r\nx-session-id: " +
           caller.first + "\r\ncontent-type: multipart/form-data; boundary=QvH\r\ncontent-length: " +
           std::to_string(form.size()) + "\r\n\r\n" + form;
  };
  for (const auto& caller : {sessions[0], sessions[2]}) {
    HttpConnection whole("127.0.0.1", server.port(), std::chrono::milliseconds(120'000));
    ASSERT_TRUE(whole.write_raw(upload(caller)));
    auto reply = whole.read_response();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body.substr(0, 300);
    // Larger than what the socket buffers of both ends hold.
    ASSERT_GT(reply->body.size(), std::size_t{8} << 20);
  }

  std::vector<std::string> requests;
  for (std::size_t i = 0; i < 8; ++i) requests.push_back(upload(sessions[i % 4]));
  std::vector<std::unique_ptr<UnreadConnection>> held(requests.size());
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < held.size(); ++i) {
    senders.emplace_back([&, i] { held[i] = std::make_unique<UnreadConnection>(server.port(), requests[i]); });
  }
  for (auto& sender : senders) sender.join();
  for (const auto& client : held) ASSERT_TRUE(client->sent());
  // Once every reply is made (each waits in its spool file), or a while; a worker still making
  // one is free again once it is made.
  const std::filesystem::path spool = server.pool().url().folder();
  wait_until([&] { return unnamed_files_open_in(spool) == 8; });

  const std::string reader = server.add_user({"lezer", {{"beta", "Readonly"}}, {"beta"}});
  const std::string reader_session = server.add_session(reader);
  HttpConnection me("127.0.0.1", server.port());
  ASSERT_TRUE(me.write_request({"GET", "/api/v1/auth/me", {{"x-session-id", reader_session}}, {}}));
  auto reply = me.read_response();
  ASSERT_TRUE(reply) << "no answer while eight replies are held";
  EXPECT_EQ(reply->status, 200);
  expect_others_served("while eight bank replies are held");

  // The eight were held, not cut, all that time: each arrives whole once its client reads.
  for (auto& client : held) {
    const auto held_reply = client->read();
    EXPECT_EQ(held_reply.status, 200);
    EXPECT_TRUE(held_reply.whole) << held_reply.bytes << " bytes";
  }
}

}  // namespace

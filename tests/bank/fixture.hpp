// The real server with the bank area, the ledger and the journals mounted; company "acme" with a
// small chart, a bank journal and a relation; a bookkeeper, a "Klant" user, an administrator and
// a bookkeeper of another company; and builders for uploads.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/seeding.hpp"
#include "bank/routes.hpp"
#include "bank/testdata.hpp"
#include "core/json.hpp"
#include "fixtures/api_server.hpp"
#include "journal/routes.hpp"
#include "ledger/ledger_routes.hpp"
#include "support/books_invariant.hpp"

namespace bank_test {

using core::Json;
using testing_support::ApiServer;
using testing_support::HttpClient;
using testing_support::HttpResponse;

// The path starts at the source directory compiled in, so a test finds its files whatever
// directory it is run from.
inline std::string fixture_file(const std::string& name) {
  return read_file(std::string(QUORVANE_SOURCE_DIR) + "/tests/fixtures/bank/" + name);
}

inline ApiServer::Options bank_options() {
  ApiServer::Options options;
  options.mount = [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    // This prefix lies inside the next one: a path under /api/v1/bank/match-rules also begins with
    // /api/v1/bank. The narrower one is mounted first.
    routes.nest("/api/v1/bank/match-rules", bank::bank_rule_router(state));
    routes.nest("/api/v1/bank", bank::bank_router(state));
    routes.nest("/api/v1/journals", journal::journals_router(state));
    routes.nest("/api/v1/ledger", ledger::ledger_router(state));
  };
  // Taken from the bank area's own constant, so a changed upload limit carries over to the tests.
  options.body_size_max_bytes = bank::kUploadBodyMaxBytes;
  return options;
}

// GoogleTest builds a new object for each test, so the constructor's seeding runs anew on a server
// of the test's own. The upload and JSON helpers check the books after the reply, whatever its
// status, so a refused request that still wrote something unbalanced is reported next to the call
// that did it.
class BankApi : public ::testing::Test {
 protected:
  explicit BankApi(ApiServer::Options options = bank_options()) : server(std::move(options)), client(server.client()) {
    // EXPECT rather than ASSERT: the fatal form returns from the function, which a constructor
    // does not allow. A failure here is recorded and the seeding goes on.
    EXPECT_TRUE(app::seed_bank_profiles(server.pool()).has_value());
    server.add_company("acme");
    server.add_company("beta");
    const auto bookkeeper = server.add_user({"boekhouder", {{"acme", "Boekhouder"}}, {"acme"}});
    session = server.add_session(bookkeeper);
    // Requests through client go out as acme's bookkeeper unless a helper is handed another
    // client.
    client.set_default_header("x-session-id", session);
    const auto klant = server.add_user({"klant", {{"acme", "Klant"}}, {"acme"}});
    klant_session = server.add_session(klant);
    // The role is held under "default", which is neither of the two companies added above.
    const auto admin = server.add_user({"beheerder", {{"default", "Admin"}}});
    admin_session = server.add_session(admin);
    const auto other = server.add_user({"boekhouder-beta", {{"beta", "Boekhouder"}}, {"beta"}});
    beta_session = server.add_session(other);
    exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
         "('acme', '1100', 'Bank', 'Balance'), ('acme', '1300', 'Debiteuren', 'Balance'), "
         "('acme', '1600', 'Crediteuren', 'Balance'), ('acme', '4000', 'Inkoop', 'ProfitLoss'), "
         "('acme', '8000', 'Omzet', 'ProfitLoss'), ('acme', '47990', 'Te rubriceren', 'Balance'), "
         "('acme', '80002', 'Te rubriceren ontvangsten', 'ProfitLoss')");
    exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES "
         "('acme', 'BANK', 'Bank', 'Bank'), ('acme', 'VERK', 'Verkoop', 'Sales')");
    exec("INSERT INTO relations (company_id, id, name) VALUES ('acme', 'REL1', 'Jansen & Zn'), "
         "('acme', 'REL2', 'Koffie Compagnie B.V.')");
    // Only REL1 has an account, so an IBAN can lead to REL1 but not to REL2.
    // LargeUpload::acme_inputs() repeats these relations by hand; a change here must be made there
    // too, or its expected replies differ.
    exec("INSERT INTO relation_bank_accounts (company_id, relation_id, account_nr) VALUES "
         "('acme', 'REL1', 'NL02RABO0123456789')");
  }

  // Runs even after a fatal assertion in the test body, and also covers writes made through exec()
  // or client directly, which no helper checks.
  void TearDown() override { expect_books_balance(); }

  void expect_books_balance() {
    EXPECT_TRUE(testing_support::books_balance(server.pool(), "acme"));
    // beta is checked too, so an unbalanced write that lands in the wrong company shows up.
    EXPECT_TRUE(testing_support::books_balance(server.pool(), "beta"));
  }

  // The boundary must equal the one in the content-type header of both upload helpers; the two
  // extra leading dashes belong to the delimiter. The line break before the closing delimiter is
  // not part of the file, so the content arrives without an added newline. Nothing is escaped: a
  // quote in the filename or the delimiter inside the content would break the form.
  static std::string form(const std::string& filename, const std::string& content) {
    return "--QvBoundary7\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--QvBoundary7--\r\n";
  }
  // A given query replaces the default whole, so it has to name company_id itself. With a null
  // `as` the bookkeeper's client is used; otherwise the caller keeps the client in a variable,
  // since as() returns it by value.
  HttpResponse upload(const std::string& filename, const std::string& content, const std::string& query = "company_id=acme",
                      HttpClient* as = nullptr) {
    auto reply = (as ? *as : client)
                     .post("/api/v1/bank/parse?" + query, form(filename, content),
                           {{"content-type", "multipart/form-data; boundary=QvBoundary7"}});
    expect_books_balance();
    return reply;
  }
  // The same over a connection of its own that waits for the reply as long as the work takes: a
  // statement of hundreds of thousands of entries takes a Debug build tens of seconds on a quiet
  // machine and minutes on a busy one.
  HttpResponse upload_large(const std::string& filename, const std::string& content,
                            const std::string& query = "company_id=acme") {
    testing_support::HttpConnection connection("127.0.0.1", server.port(), testing_support::kNoTimeout);
    testing_support::HttpRequest request;
    request.method = "POST";
    request.target = "/api/v1/bank/parse?" + query;
    // This connection has none of client's default headers, so the session is set by hand, and it
    // is the bookkeeper's.
    request.headers = {{"x-session-id", session},
                       {"content-type", "multipart/form-data; boundary=QvBoundary7"}};
    request.body = form(filename, content);
    // The reply is read only if the request was written; either failure ends as an empty optional.
    auto reply = connection.write_request(request) ? connection.read_response() : std::nullopt;
    EXPECT_TRUE(reply.has_value()) << "no reply to the upload of " << filename;
    expect_books_balance();
    // The missing reply is already recorded as a failure; an empty response lets the caller go on
    // without reading an empty optional.
    return reply.value_or(HttpResponse{});
  }
  // The body of POST /book: the entries booked in acme's bank journal on its bank account, 2024.
  static Json book_body(Json entries) {
    // The journal and account ids are those the constructor inserts for acme.
    return Json::object({{"company_id", "acme"},
                         {"journal_id", "BANK"},
                         {"bank_account_id", "1100"},
                         {"fiscal_year", 2024},
                         {"entries", std::move(entries)}});
  }
  HttpResponse post_json(const std::string& target, const Json& body, HttpClient* as = nullptr) {
    auto reply = (as ? *as : client).post_json(target, body);
    expect_books_balance();
    return reply;
  }
  // The parameter hides the member of the same name. The header is set on a separate client, so
  // the shared one stays the bookkeeper's.
  HttpClient as(const std::string& session) {
    HttpClient other = server.client();
    other.set_default_header("x-session-id", session);
    return other;
  }
  // Asks as acme's bookkeeper, whichever company is named. A count that is absent or no integer
  // gives -1, so it cannot pass for an empty staging area.
  std::int64_t staged(const std::string& company = "acme") {
    auto reply = client.get("/api/v1/bank/staging/count?company_id=" + company);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json()["count"].as_int64().value_or(-1);
  }
  // The duplicate keys staged for acme, in staging order.
  std::vector<std::string> staged_keys() {
    std::vector<std::string> keys;
    auto read = server.pool().with_connection([&](storage::Connection& c) -> core::Result<void> {
      auto rows = TRY(c.prepare("SELECT dedup_hash FROM bank_staging_lines WHERE company_id = 'acme' ORDER BY id"));
      while (TRY(rows.step())) keys.push_back(rows.text_at(0));
      return {};
    });
    // After a failed read the keys gathered so far are still returned, with the failure recorded.
    EXPECT_TRUE(read.has_value());
    return keys;
  }
  // Goes straight to the database and sees the rows of every company unless the SQL filters them,
  // unlike staged().
  std::int64_t count(const std::string& sql) { return server.db().count(sql); }
  void exec(const std::string& sql) { server.db().exec(sql); }
  // What is written here must balance by the next check, as with an invoice of 121.00 debit on
  // 1300 and 121.00 credit on 8000.
  void exec_on_books(const std::string& sql) { testing_support::exec_on_books(server.pool(), "acme", sql); }

  // Must stay declared before client: members are initialised in this order, and client is made
  // from server.
  ApiServer server;
  HttpClient client;  // the bookkeeper of acme
  std::string session;  // the bookkeeper's
  std::string klant_session;
  std::string admin_session;
  std::string beta_session;
};

}  // namespace bank_test

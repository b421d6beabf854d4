// The places of large replies and large bodies on the whole route table, over the real server:
// a request to a route that makes a streamed or file reply takes its place when it is admitted,
// before its body is read or its handler runs, so that a refusal costs its caller nothing; a bank
// statement upload counts against its caller's large-body share whatever its size; places are
// shared out per caller and per company, with a few kept for administrators; and a caller
// without a session behind a trusted proxy counts by the address it forwards, an IPv6 address
// by its /64.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/routes.hpp"
#include "app/seeding.hpp"
#include "fixtures/api_server.hpp"
#include "fixtures/whole_table.hpp"
#include "http/spool_files.hpp"
#include "storage/db.hpp"
#include "storage/settings.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/eventually.hpp"

namespace {

using testing_support::ApiServer;
using testing_support::HttpConnection;
using testing_support::UnreadConnection;
using std::chrono::milliseconds;

// 8 MiB, more than the socket buffers of both ends hold: a client that reads nothing holds it.
constexpr int kHeldPieces = 128;

http::Response held_download() {
  auto next = std::make_shared<int>(0);
  return http::Response::stream(
      [next](std::string& out) -> core::Result<bool> {
        out.assign(64 * 1024, 'h');
        return ++*next < kHeldPieces;
      },
      "application/octet-stream", "held.bin");
}

// The whole route table, and a download of 8 MiB for the signed-in and for anyone.
ApiServer::Options options() {
  auto options = testing_support::whole_table();
  auto whole = options.mount;
  options.mount = [whole](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    whole(routes, state);
    routes.get("/api/v1/probe/held", http::rights::signed_in(), http::LargeReply{},
               [](http::Request&) { return held_download(); });
    routes.get("/api/v1/probe/open-held", http::rights::open(), http::LargeReply{},
               [](http::Request&) { return held_download(); });
  };
  return options;
}

using testing_support::eventually;

class ReplyPlaces : public ::testing::Test {
 protected:
  ReplyPlaces() : server(options()) {
    EXPECT_TRUE(app::seed_bank_profiles(server.pool()).has_value());
    server.add_company("acme");
    server.add_company("beta");
    anna = server.add_session(server.add_user({"anna", {{"acme", "Boekhouder"}}, {"acme"}}));
    bert = server.add_session(server.add_user({"bert", {{"beta", "Boekhouder"}}, {"beta"}}));
  }

  std::size_t spooled() {
    return testing_support::unnamed_files_open_in(*http::spool_folder(server.db().pool().url()));
  }

  // A download of 8 MiB that its client does not read: it holds its place until it is dropped.
  std::unique_ptr<UnreadConnection> hold(const std::string& session, const std::string& company = "acme",
                                         const std::string& source = "127.0.0.1") {
    const std::string request = "GET /api/v1/probe/held?company_id=" + company +
                                " HTTP/1.1\r\nhost: x\r\nx-session-id: " + session + "\r\n\r\n";
    auto held = std::make_unique<UnreadConnection>(server.port(), request, 2048, source);
    EXPECT_TRUE(held->sent());
    return held;
  }

  // One request over a connection of its own; the reply, or a status of 0 when none came.
  testing_support::HttpResponse ask(const std::string& target, const std::string& session,
                                    testing_support::HeaderList headers = {}, const std::string& source = {}) {
    HttpConnection connection("127.0.0.1", server.port(), testing_support::kReplyTimeout, source);
    if (!session.empty()) headers.emplace_back("x-session-id", session);
    if (!connection.write_request({"GET", target, headers, {}})) return {};
    return connection.read_response().value_or(testing_support::HttpResponse{});
  }

  // The head of a bank statement upload of `announced` bytes, and the first `sent` of them; the
  // connection, to be read or dropped later.
  std::unique_ptr<HttpConnection> start_upload(const std::string& session, std::size_t announced, std::size_t sent,
                                               const std::string& company = "acme") {
    auto connection = std::make_unique<HttpConnection>("127.0.0.1", server.port());
    EXPECT_TRUE(connection->write_raw(upload_head(session, announced, company, "") + std::string(sent, ' ')));
    return connection;
  }
  // The same, its first `sent` bytes sent once the server has given it its place: its head asks
  // to be told to go on, which the server does only once it has admitted the upload.
  std::unique_ptr<HttpConnection> admitted_upload(const std::string& session, std::size_t announced, std::size_t sent) {
    auto connection = std::make_unique<HttpConnection>("127.0.0.1", server.port());
    EXPECT_TRUE(connection->write_raw(upload_head(session, announced, "acme", "expect: 100-continue\r\n")));
    const auto go_on = connection->read_response();
    EXPECT_TRUE(go_on && go_on->status == 100) << (go_on ? go_on->body : "no answer");
    EXPECT_TRUE(connection->write_raw(std::string(sent, ' ')));
    return connection;
  }
  static std::string upload_head(const std::string& session, std::size_t announced, const std::string& company,
                                 const std::string& extra) {
    return "POST /api/v1/bank/parse?company_id=" + company +
           "&format=mt940 HTTP/1.1\r\nhost: x\r\n"
           "x-session-id: " + session +
           "\r\ncontent-type: multipart/form-data; boundary=QvB\r\ncontent-length: " + std::to_string(announced) +
           "\r\n" + extra + "\r\n";
  }

  ApiServer server;
  std::string anna;
  std::string bert;
};

// An audit-file export refused because its caller holds its share of downloads is refused before
// its handler runs: the refusals do not count against the caller's export limit, so once a place
// is free again the export is answered. Each refusal says when to come back.
TEST_F(ReplyPlaces, AnExportRefusedForWantOfAPlaceCostsTheCallerNothing) {
  std::vector<std::unique_ptr<UnreadConnection>> held;
  for (int i = 0; i < 4; ++i) held.push_back(hold(anna));
  ASSERT_TRUE(eventually([&] { return spooled() == 4; }));
  for (int i = 0; i < 21; ++i) {
    auto refused = ask("/api/v1/xaf/export?company_id=acme&year=2025", anna);
    ASSERT_EQ(refused.status, 429) << refused.body;
    const auto retry = refused.header("retry-after");
    ASSERT_TRUE(retry) << "attempt " << i;
    EXPECT_GE(std::stoi(*retry), 1);
  }
  held.clear();
  ASSERT_TRUE(eventually([&] { return spooled() == 0; }));
  auto answered = ask("/api/v1/xaf/export?company_id=acme&year=2025", anna);
  EXPECT_EQ(answered.status, 200) << answered.body;
}

// A statement upload holds its caller's large-body place whatever its size: two uploads of 1.9 MB
// still arriving hold the caller's two, and a third, however small, is refused before any of its
// body is read. Another caller's upload goes on.
TEST_F(ReplyPlaces, AStatementUploadCountsAgainstItsCallersShareWhateverItsSize) {
  constexpr std::size_t kStatement = 1'900'000;
  auto first = admitted_upload(anna, kStatement, 64 * 1024);
  auto second = admitted_upload(anna, kStatement, 64 * 1024);
  auto third = start_upload(anna, 200, 0);  // its body is never sent
  auto refused = third->read_response();
  ASSERT_TRUE(refused) << "the third upload waited for its body";
  EXPECT_EQ(refused->status, 429) << refused->body;
  EXPECT_TRUE(refused->header("retry-after"));

  auto other = start_upload(bert, 200, 200, "beta");
  auto answered = other->read_response();
  ASSERT_TRUE(answered);
  EXPECT_NE(answered->status, 429) << answered->body;
}

// When its reply finds no place, a statement upload is refused before its body is read and gives
// back the large-body place it took first: once the downloads are gone, the caller's two uploads
// are both taken.
TEST_F(ReplyPlaces, AStatementUploadWithoutAReplyPlaceGivesBackItsLargeBodyPlace) {
  std::vector<std::unique_ptr<UnreadConnection>> held;
  for (int i = 0; i < 4; ++i) held.push_back(hold(anna));
  ASSERT_TRUE(eventually([&] { return spooled() == 4; }));
  for (int i = 0; i < 3; ++i) {
    auto upload = start_upload(anna, 1'900'000, 0);
    auto refused = upload->read_response();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 429);
    EXPECT_EQ(refused->body, "Too many downloads at once, try again later");
  }
  held.clear();
  ASSERT_TRUE(eventually([&] { return spooled() == 0; }));
  auto first = admitted_upload(anna, 1'900'000, 64 * 1024);
  auto second = admitted_upload(anna, 1'900'000, 64 * 1024);
  EXPECT_FALSE(first->closed_by_peer(false));
  EXPECT_FALSE(second->closed_by_peer(false));
  auto third = start_upload(anna, 200, 0);
  auto refused = third->read_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->body, "Too many uploads at once, try again later");
}

// Every route whose reply may be large declares it where it is registered, so that the frame
// takes its place at admission; the bank statement upload counts its body whatever its size.
TEST(LargeReplyRoutes, AreDeclaredWhereTheyAreRegistered) {
  const auto state = std::make_shared<const http::AppState>();
  const http::Router routes = app::build_api_routes(state);
  std::set<std::string> declared;
  for (const auto& route : routes.list()) {
    if (routes.large_reply_of(route.method, route.pattern)) {
      declared.insert(std::string(http::method_name(route.method)) + " " + route.pattern);
    }
  }
  const std::set<std::string> expected = {
      "GET /api/v1/xaf/export",          "GET /api/v1/companies/backup",     "GET /api/v1/companies/backup-sql",
      "GET /api/v1/settings/backup/download", "GET /api/v1/exports/accountant", "GET /api/v1/exports/full",
      "POST /api/v1/workbench/bulk-jaarrekening", "GET /api/v1/documents/download", "POST /api/v1/bank/parse"};
  EXPECT_EQ(declared, expected);
  const http::LargeBody* statement = routes.large_body_of(http::Method::Post, "/api/v1/bank/parse");
  ASSERT_NE(statement, nullptr);
  EXPECT_TRUE(statement->counted_whatever_size);
}

// A caller without a session behind a trusted proxy counts by the address the proxy forwards, and
// an IPv6 address by its /64: four downloads from one /64 hold its share, a fifth from the same
// /64 is refused, while another /64 and a client that comes straight to the server are served.
TEST_F(ReplyPlaces, ACallerBehindATrustedProxyCountsByItsForwardedAddressAndItsSlash64) {
  // Named by a range, as operators write their proxies.
  ASSERT_TRUE(storage::set_setting(server.pool(), "default", "trusted_proxies", "10.0.0.0/8, 127.0.0.0/8"));
  std::vector<std::unique_ptr<UnreadConnection>> held;
  for (int i = 1; i <= 4; ++i) {
    const std::string request = "GET /api/v1/probe/open-held HTTP/1.1\r\nhost: x\r\nx-forwarded-for: 2001:db8::" +
                                std::to_string(i) + "\r\n\r\n";
    held.push_back(std::make_unique<UnreadConnection>(server.port(), request));
  }
  ASSERT_TRUE(eventually([&] { return spooled() == 4; }));
  const auto same = ask("/api/v1/probe/open-held", "", {{"x-forwarded-for", "2001:db8::5"}});
  EXPECT_EQ(same.status, 429);
  EXPECT_TRUE(same.header("retry-after"));
  std::vector<std::unique_ptr<UnreadConnection>> others;
  others.push_back(std::make_unique<UnreadConnection>(
      server.port(), "GET /api/v1/probe/open-held HTTP/1.1\r\nhost: x\r\nx-forwarded-for: 2001:db8:0:1::1\r\n\r\n"));
  others.push_back(std::make_unique<UnreadConnection>(
      server.port(), "GET /api/v1/probe/open-held HTTP/1.1\r\nhost: x\r\n\r\n", 2048, "127.0.0.2"));
  for (auto& other : others) {
    const auto reply = other->read();
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.whole);
  }
}

}  // namespace

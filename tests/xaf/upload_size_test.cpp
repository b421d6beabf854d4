// The audit-file routes take a year of a firm's books: a file of 10 MiB imports whole, one past
// the cap of 32 MiB is refused naming the cap, and no more uploads are read at once than the
// large-body places allow, the others refused with the time to come back.
#include "fixtures/xaf_year.hpp"
#include "http/server.hpp"
#include "xaf/fixture.hpp"

namespace xaf_test {
namespace {

using testing_support::HttpConnection;

constexpr std::size_t kMiB = 1024 * 1024;

class LargeAuditFiles : public XafApi {
 protected:
  // Three large bodies in all, none of them kept for administrators, so that two callers show the
  // server's share beside their own.
  LargeAuditFiles() : XafApi(options()) {}
  static ApiServer::Options options() {
    ApiServer::Options options = mount_options();
    options.server_options = [](http::ServerOptions& server) {
      server.large_bodies_max = 3;
      server.large_bodies_reserved = 0;
    };
    return options;
  }

  // The head of an import of `announced` bytes that asks to be told to go on; the connection.
  std::unique_ptr<HttpConnection> announce(const std::string& session, std::size_t announced, bool expect_continue) {
    auto connection = std::make_unique<HttpConnection>("127.0.0.1", server.port());
    EXPECT_TRUE(connection->write_raw(
        "POST /api/v1/xaf/import?company_id=acme HTTP/1.1\r\nhost: x\r\nx-session-id: " + session +
        "\r\ncontent-type: multipart/form-data; boundary=QvXafBoundary42\r\ncontent-length: " +
        std::to_string(announced) + "\r\n" + (expect_continue ? "expect: 100-continue\r\n" : "") + "\r\n"));
    return connection;
  }
};

TEST_F(LargeAuditFiles, AYearOfTenMebibytesImportsWhole) {
  QV_NEEDS_TESTDATA();  // the file is held to the official schema of the shared test data
  const testing_support::XafYear year = testing_support::xaf_year_file(10 * kMiB);
  ASSERT_GE(year.text.size(), 10 * kMiB);
  EXPECT_EQ(schema_errors(year.text), "");

  auto reply = upload("/api/v1/xaf/import?company_id=jaar", {year.text});
  ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 500);
  const Json json = reply.json();
  EXPECT_EQ(json["transactions"], Json(year.transactions + 1));
  EXPECT_EQ(json["transaction_lines"], Json(year.lines + 3));
  EXPECT_EQ(json["relations"], Json(200));
  EXPECT_EQ(json["warnings"].dump(), "[]");
  std::map<std::string, std::string> expected;
  for (const auto& [account, cents] : year.balance_cents) {
    expected[account] = core::Decimal::from_parts(cents, 2)->normalized().to_string();
  }
  join("jaar");
  EXPECT_EQ(trial_balance("jaar", 2024), expected);
}

TEST_F(LargeAuditFiles, AFilePastTheCapIsRefusedNamingIt) {
  const std::string past(32 * kMiB + 1, 'x');
  for (const std::string target : {"/api/v1/xaf/import?company_id=acme", "/api/v1/xaf/peek"}) {
    SCOPED_TRACE(target);
    auto refused = upload(target, {past});
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.json()["error_key"], Json("error.import"));
    EXPECT_EQ(refused.json()["error"],
              Json("Failed to read upload: length limit exceeded (the audit file is larger than 32 MiB)"));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM journals WHERE company_id = 'acme'"), 0);
}

TEST_F(LargeAuditFiles, NoMoreUploadsAreReadAtOnceThanThePlacesAllow) {
  const std::string admin_session = server.add_session(admin_id);
  const std::string bookkeeper_session = server.add_session(server.add_user({"boekhouder2", {{"acme", "Boekhouder"}}, {"acme"}}));
  // Two uploads of a year that the server has let go on hold their caller's two places.
  std::vector<std::unique_ptr<HttpConnection>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(announce(admin_session, 20 * kMiB, true));
    const auto go_on = held.back()->read_response();
    ASSERT_TRUE(go_on && go_on->status == 100) << (go_on ? go_on->body : "no answer");
  }
  // A third of the same caller is refused before its body is read, and told when to come back.
  auto third = announce(admin_session, 20 * kMiB, false)->read_response();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->status, 429) << third->body;
  ASSERT_TRUE(third->header("retry-after").has_value());
  EXPECT_GE(std::stoi(*third->header("retry-after")), 1);
  // Another caller takes the last place in all; beyond it the server's share refuses with 503.
  held.push_back(announce(bookkeeper_session, 20 * kMiB, true));
  const auto go_on = held.back()->read_response();
  ASSERT_TRUE(go_on && go_on->status == 100) << (go_on ? go_on->body : "no answer");
  auto full = announce(bookkeeper_session, 1024, false)->read_response();
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->status, 503) << full->body;
  EXPECT_TRUE(full->header("retry-after").has_value());

  // Once the held uploads are gone, an import is read again.
  held.clear();
  const std::string file = fixture_file("opening_2024.xaf");
  auto imported = upload("/api/v1/xaf/import?company_id=acme", {file});
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       imported.status != 200 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    imported = upload("/api/v1/xaf/import?company_id=acme", {file});
  }
  EXPECT_EQ(imported.status, 200) << imported.body;
}

}  // namespace
}  // namespace xaf_test

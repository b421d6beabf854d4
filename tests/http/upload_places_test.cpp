// The places of uploads whose company is not known at their head, through the real server with
// every route: the audit file's peek, the bulk edit's preview and apply, and a backup's restore
// (and the reply of the workbench's archive, whose companies come with its body too).
// Such an upload counts against the company its query names, where its caller may address it,
// else against a small pool that those routes share, so that one company's users never hold more
// places than a company's share, and another company's upload still finds one. Sources 127.0.x.y
// stand in for clients on other machines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "fixtures/api_server.hpp"
#include "fixtures/whole_table.hpp"
#include "http/raw_connection.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"

namespace {

using http_test::Raw;
using testing_support::HttpConnection;
using testing_support::HttpRequest;

// The announced length of each held upload: more than the default body cap, within each route's.
constexpr std::size_t kAnnounced = 30'000'000;

class UploadPlaces : public ::testing::Test {
 protected:
  // The server's default places (two per caller, six per company, sixteen in all, two of them
  // kept for administrators, a pool of four), with paces no held upload falls below while a test
  // runs: what is tested is who gets a place, not who gives one back.
  static testing_support::ApiServer::Options options() {
    auto options = testing_support::whole_table();
    options.server_options = [](http::ServerOptions& server) {
      server.read_pace_window = std::chrono::minutes(10);
      server.place_pace_grace = std::chrono::minutes(10);
    };
    return options;
  }

  UploadPlaces() : server(options()) {
    server.add_company("acme");
    server.add_company("beta");
    for (int user = 1; user <= 7; ++user) {
      acme.push_back(server.add_session(
          server.add_user({"boekhouder" + std::to_string(user), {{"acme", "Boekhouder"}}, {"acme"}})));
    }
    bert = server.add_session(server.add_user({"bert", {{"beta", "Boekhouder"}}, {"beta"}}));
    admin = server.add_session(server.add_user({"beheerder", {{"default", "Admin"}}, {"default"}}));
  }

  // The head of an upload of kAnnounced bytes that asks to be told to go on, from a source of its
  // own; the connection, whose next status is 100 once the upload has its place.
  std::unique_ptr<Raw> start(const std::string& target, const std::string& session, std::size_t length = kAnnounced) {
    auto raw = std::make_unique<Raw>(server.port(), "127.0.61." + std::to_string(++sources));
    EXPECT_TRUE(raw->send("POST " + target + " HTTP/1.1\r\nhost: x\r\ncontent-type: application/octet-stream\r\n"
                          "expect: 100-continue\r\nx-session-id: " + session +
                          "\r\ncontent-length: " + std::to_string(length) + "\r\n\r\n"));
    return raw;
  }

  // Each of acme's seven users starts `each` requests to `target` whose body never comes; the
  // statuses they get (100 for a place, else the refusal), and the held ones are kept in `held`.
  std::vector<int> fill(const std::string& target, int each = 2, std::size_t length = kAnnounced) {
    return fill(std::vector<std::string>(acme.size(), target), each, length);
  }
  // The same, each user to its own target (`targets[i]` for acme's user i).
  std::vector<int> fill(const std::vector<std::string>& targets, int each = 2, std::size_t length = kAnnounced) {
    std::vector<int> statuses;
    for (std::size_t user = 0; user < acme.size(); ++user) {
      for (int i = 0; i < each; ++i) {
        auto upload = start(targets.at(user), acme[user], length);
        const int status = upload->status();
        statuses.push_back(status);
        if (status == 100) {
          held.push_back(std::move(upload));
        } else {
          const auto wait = retry_after(upload->reply());
          EXPECT_GE(wait, 1) << upload->reply();
          EXPECT_LE(wait, 600) << upload->reply();
        }
      }
    }
    return statuses;
  }

  // A document of 3 MB for `company`, which takes a large-body place of its own.
  int document(const std::string& company, const std::string& session) {
    std::string file = "%PDF-1.4\n";
    file.resize(3'000'000, 'x');
    const std::string form = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"jaarstukken.pdf\"\r\n"
                             "Content-Type: application/pdf\r\n\r\n" +
                             file + "\r\n--B--\r\n";
    HttpConnection connection("127.0.0.1", server.port(), testing_support::reply_timeout(form.size()),
                              "127.0.62." + std::to_string(++sources));
    HttpRequest request{"POST",
                        "/api/v1/documents?company_id=" + company,
                        {{"content-type", "multipart/form-data; boundary=B"}, {"x-session-id", session}},
                        form};
    if (!connection.write_request(request)) return 0;
    auto reply = connection.read_response();
    return reply ? reply->status : 0;
  }

  // The seconds a raw reply's Retry-After names; -1 without one.
  static long retry_after(std::string reply) {
    std::transform(reply.begin(), reply.end(), reply.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto at = reply.find("\r\nretry-after: ");
    return at == std::string::npos ? -1 : std::stol(reply.substr(at + 15));
  }

  static long count(const std::vector<int>& statuses, int status) {
    return std::count(statuses.begin(), statuses.end(), status);
  }

  testing_support::ApiServer server;
  std::vector<std::string> acme;
  std::string bert;
  std::string admin;
  std::vector<std::unique_ptr<Raw>> held;
  int sources = 0;
};

// Seven users of one company each start two uploads on a route whose company the head does not
// name: four of them get a place in the pool those routes share, the other ten are refused with
// 503 and a Retry-After, and another company's document of 3 MB is taken, twice over.
class CompanylessUploads : public UploadPlaces, public ::testing::WithParamInterface<std::string> {};

TEST_P(CompanylessUploads, CountAgainstAPoolOfFour) {
  const auto statuses = fill(GetParam());
  EXPECT_EQ(count(statuses, 100), 4);
  EXPECT_EQ(count(statuses, 503), 10);
  EXPECT_EQ(document("beta", bert), 200);
  EXPECT_EQ(document("beta", bert), 200);
}

INSTANTIATE_TEST_SUITE_P(UploadPlaces, CompanylessUploads,
                         ::testing::Values("/api/v1/xaf/peek", "/api/v1/bulk-edit/preview", "/api/v1/bulk-edit/apply"));

// Named in the query, the company is the one such an upload counts against: acme's users hold
// acme's six places and no more, by any route, so acme's own next document waits while beta's
// is taken. A company the caller may not address is refused at the head. The log names who holds
// the most places when some are refused.
TEST_F(UploadPlaces, AnUploadWhoseQueryNamesItsCompanyCountsAgainstThatCompanysShare) {
  std::mutex mutex;
  std::vector<std::string> warnings;
  core::log::set_listener([&](core::log::Level level, std::string_view line) {
    std::lock_guard lock(mutex);
    if (level == core::log::Level::Warn) warnings.emplace_back(line);
  });
  const auto noted = [&] {
    std::lock_guard lock(mutex);
    return std::any_of(warnings.begin(), warnings.end(), [](const std::string& line) {
      return line.find("uploads for want of a place") != std::string::npos &&
             line.find("by company: acme (6)") != std::string::npos && line.find(" (2)") != std::string::npos;
    });
  };
  const auto statuses = fill("/api/v1/xaf/peek?company_id=acme");
  EXPECT_TRUE(testing_support::eventually(noted));
  core::log::set_listener(nullptr);
  EXPECT_EQ(count(statuses, 100), 6);
  EXPECT_EQ(count(statuses, 503), 8);
  const std::string eighth =
      server.add_session(server.add_user({"boekhouder8", {{"acme", "Boekhouder"}}, {"acme"}}));
  EXPECT_EQ(document("acme", eighth), 503);
  EXPECT_EQ(document("beta", bert), 200);
  auto elsewhere = start("/api/v1/xaf/peek?company_id=beta", acme[0]);
  EXPECT_EQ(elsewhere->status(), 403);
}

// Uploads that name their company and uploads that name none count against the company together:
// four of acme's users naming acme and three naming nothing hold acme's six places and no more,
// and another company's document is taken. With acme at its share and beta's administrator
// holding two of beta's documents, a third company's document still finds one of the places left.
TEST_F(UploadPlaces, AnUploadThatNamesNoCompanyCountsAgainstItsCallersCompanyToo) {
  std::vector<std::string> targets(acme.size(), "/api/v1/xaf/peek");
  for (std::size_t user = 0; user < 4; ++user) targets[user] += "?company_id=acme";
  const auto statuses = fill(targets);
  EXPECT_EQ(count(statuses, 100), 6);
  EXPECT_EQ(count(statuses, 503), 8);
  EXPECT_EQ(document("beta", bert), 200);

  const std::string beheerder = server.add_session(server.add_user({"beheer-beta", {{"beta", "Admin"}}, {"beta"}}));
  for (int i = 0; i < 2; ++i) {
    auto upload = start("/api/v1/documents?company_id=beta", beheerder, 20'000'000);
    ASSERT_EQ(upload->status(), 100) << upload->reply();
    held.push_back(std::move(upload));
  }
  server.add_company("gamma");
  const std::string gerda = server.add_session(server.add_user({"gerda", {{"gamma", "Boekhouder"}}, {"gamma"}}));
  EXPECT_EQ(document("gamma", gerda), 200);
}

// A large reply whose company the head does not name (the workbench's archive of annual reports,
// whose companies come with the body) takes its place at the head and counts the same way: seven
// users holding four each get a pool of four, and another company's audit file is still made.
TEST_F(UploadPlaces, AReplyWhoseCompanyIsNotKnownAtItsHeadCountsAgainstAPoolOfItsOwn) {
  const auto statuses = fill("/api/v1/workbench/bulk-jaarrekening", 4, 100);
  EXPECT_EQ(count(statuses, 100), 4);
  EXPECT_EQ(count(statuses, 503), 24);
  const auto exported = server.client().get("/api/v1/xaf/export?company_id=beta&year=2025", {{"x-session-id", bert}});
  EXPECT_EQ(exported.status, 200) << exported.body;
}

// An administrator's restore finds a place while others' uploads hold the pool: the installation's
// upkeep is never shut out by them.
TEST_F(UploadPlaces, AnAdministratorsRestorePassesAFullPool) {
  ASSERT_EQ(count(fill("/api/v1/xaf/peek"), 100), 4);
  auto restore = start("/api/v1/settings/backup/restore", admin);
  EXPECT_EQ(restore->status(), 100) << restore->reply();
}

}  // namespace

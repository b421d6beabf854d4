// The audit trail over the real server: the row each successful write leaves, the list with its
// filters and pages, the CSV export and its rate limit.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "fixtures/api_server.hpp"
#include "http/audit.hpp"
#include "probe_routes.hpp"

namespace {

using testing_support::ApiServer;
using testing_support::HeaderList;
using testing_support::HttpClient;

struct AuditRow {
  std::string company_id, user_id, action, entity_type, entity_id, details;
};

class Audit : public ::testing::Test {
 protected:
  void SetUp() override {
    ApiServer::Options options;
    options.mount = probe::mount;
    server_ = std::make_unique<ApiServer>(options);
    server_->add_company("acme");
    admin_ = server_->add_user({"admin", {{"default", "Admin"}}, {}});
    alice_ = server_->add_user({"alice", {{"acme", "Boekhouder"}}, {"acme"}});
    reader_ = server_->add_user({"reader", {{"default", "Readonly"}}, {}});
    client_ = server_->client();
  }

  HeaderList session(const std::string& user) { return {{"x-session-id", server_->add_session(user)}}; }

  std::vector<AuditRow> rows() {
    server_->flush_audit();
    std::vector<AuditRow> found;
    auto read = server_->pool().with_connection([&](storage::Connection& c) -> core::Result<void> {
      auto statement = TRY(c.prepare(
          "SELECT company_id, user_id, action, entity_type, entity_id, details FROM audit_log ORDER BY id"));
      while (TRY(statement.step())) {
        found.push_back({statement.text_at(0), statement.text_at(1), statement.text_at(2), statement.text_at(3),
                         statement.text_at(4), statement.text_at(5)});
      }
      return {};
    });
    EXPECT_TRUE(read);
    return found;
  }

  std::unique_ptr<ApiServer> server_;
  HttpClient client_{0};
  std::string admin_, alice_, reader_;
};

// Rows of a burst of writes from many connections at once all arrive: none is dropped while the
// writer's queue fills, whatever batches they end up in.
TEST_F(Audit, EveryRowOfABurstOfWritesArrives) {
  const auto alice = session(alice_);
  std::vector<std::thread> clients;
  std::atomic<int> succeeded{0};
  for (int client = 0; client < 8; ++client) {
    clients.emplace_back([&, client] {
      HttpClient http(server_->port());
      for (int n = 0; n < 50; ++n) {
        const auto target = "/api/v1/probe/items/" + std::to_string(client * 100 + n) + "?company_id=acme";
        if (http.post(target, "", alice).status == 200) ++succeeded;
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(succeeded, 400);
  const auto written = rows();
  EXPECT_EQ(written.size(), 400u);
  std::set<std::string> distinct;
  for (const auto& row : written) distinct.insert(row.details);
  EXPECT_EQ(distinct.size(), 400u);
}

TEST_F(Audit, ASuccessfulWriteLeavesOneRow) {
  const auto alice = session(alice_);
  EXPECT_EQ(client_.post("/api/v1/probe/items/42?company_id=acme&note=x", "", alice).status, 200);
  auto written = rows();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].company_id, "acme");
  EXPECT_EQ(written[0].user_id, alice_);
  EXPECT_EQ(written[0].action, "POST");
  EXPECT_EQ(written[0].entity_type, "probe");
  EXPECT_EQ(written[0].entity_id, "items");
  EXPECT_EQ(written[0].details, "POST /api/v1/probe/items/42?company_id=acme&note=x");

  // Nothing for reads, refusals, failures, and the sign-in and audit areas.
  client_.get("/api/v1/probe/whoami", alice);
  client_.post("/api/v1/probe/items/1?company_id=beta", "", alice);  // 403 by the layer
  client_.post("/api/v1/probe/items/1", "");                         // 401
  client_.post("/api/v1/probe/refuse?company_id=acme", "", alice);   // 400 by the handler
  client_.post("/api/v1/auth/probe", "", alice);
  EXPECT_EQ(rows().size(), 1u);
}

// A row is a note of what happened, not a store for what a client sent: a long target, or a
// long value that a handler names, is cut to the caps, never inside a character.
TEST_F(Audit, EntityIdsAndDetailsAreCappedOnACharacterBoundary) {
  const std::string id(10'000, 'x');
  EXPECT_EQ(client_.post("/api/v1/probe/items/" + id + "?company_id=acme", "", session(alice_)).status, 200);
  auto written = rows();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].details, ("POST /api/v1/probe/items/" + id).substr(0, http::kAuditDetailsBytesMax));

  const auto repeat = [](std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
  };
  static_assert(http::kAuditEntityIdBytesMax == 256 && http::kAuditDetailsBytesMax == 4096);
  // "a" and 127 two-byte letters fill 255 bytes; the 128th would end past the cap.
  http::write_audit_log(server_->pool(), "acme", "probe", "item", "a" + repeat("\u00e9", 300),
                        "bb" + repeat("\u20ac", 3000));
  written = rows();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1].entity_id, "a" + repeat("\u00e9", 127));
  EXPECT_EQ(written[1].details, "bb" + repeat("\u20ac", 1364));
  // Short values are kept whole.
  http::write_audit_log(server_->pool(), "acme", "probe", "item", repeat("\u00e9", 128), std::string(4096, 'd'));
  written = rows();
  EXPECT_EQ(written[2].entity_id, repeat("\u00e9", 128));
  EXPECT_EQ(written[2].details, std::string(4096, 'd'));
}

// A request that changes data commits its row with the change: the row is in the file as soon as
// the reply is, without a flush, in the company the body named; a change followed by an error
// answer keeps its row too. A request that changed nothing gathers its row as before.
TEST_F(Audit, ARowCommitsWithTheChangeItRecords) {
  const auto alice = session(alice_);
  auto stored_now = [&](const std::string& details) {
    auto count = server_->pool().with_connection([&](storage::Connection& c) {
      return c.query_int("SELECT COUNT(*) FROM audit_log WHERE company_id = 'acme' AND user_id = ?1 AND details = ?2",
                         alice_, details);
    });
    return count && *count ? **count : -1;
  };
  const std::string body = R"({"company_id":"acme"})";
  struct Case {
    std::string target;
    int status;
    std::int64_t rows_before_flush;
  };
  const std::vector<Case> cases = {
      {"/api/v1/probe/write/1?note=shared", 200, 1},
      {"/api/v1/probe/write/2?mode=autocommit", 200, 1},
      {"/api/v1/probe/write/3?then=refuse", 400, 1},
      {"/api/v1/probe/write/4?mode=autocommit&then=refuse", 400, 1},
      {"/api/v1/probe/write/5?mode=twice", 200, 1},  // the first write that commits carries it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client_.post(c.target, body, alice).status, c.status) << c.target;
    EXPECT_EQ(stored_now("POST " + c.target), c.rows_before_flush) << c.target;
  }
  // A write that changed nothing leaves the row to the gathered road: after a 200 it comes with a
  // later commit, after a refusal there is none.
  EXPECT_EQ(client_.post("/api/v1/probe/write/1?mode=nothing", body, alice).status, 200);
  EXPECT_EQ(client_.post("/api/v1/probe/write/6?mode=nothing&then=refuse", body, alice).status, 400);
  const auto written = rows();
  ASSERT_EQ(written.size(), 6u);
  EXPECT_EQ(written[5].details, "POST /api/v1/probe/write/1?mode=nothing");
  for (const auto& row : written) EXPECT_EQ(row.company_id, "acme") << row.details;
}

TEST_F(Audit, RecordsEveryWriteMethodWithTheDecodedCompany) {
  const auto admin = session(admin_);
  const std::string long_query = "company%5Fid=acme&pad=" + std::string(300, 'q');
  client_.put("/api/v1/probe/items/7?" + long_query, "", admin);
  client_.patch("/api/v1/probe/items/8", "", admin);
  client_.del("/api/v1/probe/items/9", admin);
  const auto key = server_->add_api_key(alice_, "acme");
  client_.post("/api/v1/probe/items/10?company_id=acme", "", {{"authorization", "Bearer " + key}});

  auto written = rows();
  ASSERT_EQ(written.size(), 4u);
  EXPECT_EQ(written[0].company_id, "acme");
  EXPECT_EQ(written[0].details, "PUT /api/v1/probe/items/7?" + long_query.substr(0, 120));
  EXPECT_EQ(written[1].action, "PATCH");
  EXPECT_EQ(written[1].company_id, "default");
  EXPECT_EQ(written[1].details, "PATCH /api/v1/probe/items/8?");
  EXPECT_EQ(written[2].action, "DELETE");
  EXPECT_EQ(written[3].user_id, "api-or-anon");
}

TEST_F(Audit, ListsACompanysRowsNewestFirstWithFiltersAndPages) {
  server_->db().exec(
      "INSERT INTO audit_log (company_id, timestamp, user_id, action, entity_type, entity_id, details) VALUES "
      "('acme', '2024-01-01 10:00:00', '" + alice_ + "', 'POST', 'journals', 'book', 'first'),"
      "('acme', '2024-01-02 10:00:00', NULL, 'booked', 'transaction', '17', NULL),"
      "('acme', '2024-01-03 10:00:00', 'api-or-anon', 'DELETE', 'journals', 'MEM', 'third'),"
      "('default', '2024-01-04 10:00:00', NULL, 'other', 'x', 'y', NULL)");
  http::write_audit_log(server_->pool(), "acme", "closed", "period", "2024-03", std::nullopt);
  const auto alice = session(alice_);

  auto all = client_.get("/api/v1/audit?company_id=acme", alice).json();
  EXPECT_EQ(all["total"].as_int64(), 4);
  EXPECT_EQ(all["page"].as_int64(), 1);
  EXPECT_EQ(all["per_page"].as_int64(), 50);
  ASSERT_EQ(all["items"].size(), 4u);
  EXPECT_EQ(*all["items"][0]["action"].as_string(), "closed");  // written now: the newest
  EXPECT_TRUE(all["items"][0]["user_id"].is_null());
  const auto& first = all["items"][3];
  EXPECT_EQ(first.dump(),
            R"({"id":1,"timestamp":"2024-01-01 10:00:00","user_id":")" + alice_ +
                R"(","username":"alice","display_name":"alice Display","action":"POST","entity_type":"journals",)"
                R"("entity_id":"book","details":"first"})");
  EXPECT_TRUE(all["items"][1]["username"].is_null());  // "api-or-anon" names no user

  auto journals = client_.get("/api/v1/audit?company_id=acme&entity_type=journals&entity_id=MEM", alice).json();
  EXPECT_EQ(journals["total"].as_int64(), 1);
  EXPECT_EQ(client_.get("/api/v1/audit?company_id=acme&entity_type=", alice).json()["total"].as_int64(), 0);

  auto second_page = client_.get("/api/v1/audit?company_id=acme&page=2&per_page=3", alice).json();
  EXPECT_EQ(second_page["items"].size(), 1u);
  EXPECT_EQ(second_page["total"].as_int64(), 4);
  for (const char* empty : {"page=0", "per_page=0", "page=9"}) {
    auto page = client_.get(std::string("/api/v1/audit?company_id=acme&") + empty, alice).json();
    EXPECT_EQ(page["items"].size(), 0u) << empty;
    EXPECT_EQ(page["total"].as_int64(), 4) << empty;
  }
  EXPECT_EQ(client_.get("/api/v1/audit?company_id=acme&per_page=100000", alice).json()["per_page"].as_int64(),
            http::kAuditPageSizeMax);

  auto bad = client_.get("/api/v1/audit?company_id=acme&page=-1", alice);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Failed to deserialize query string: invalid digit found in string");
}

TEST_F(Audit, ListAndExportNeedTheAuditPermission) {
  struct Case {
    std::string what;
    HeaderList headers;
    std::string key;
  };
  const Case cases[] = {
      {"read-only user", session(reader_), "error.permission_denied"},
      {"API key alone", {{"authorization", "Bearer " + server_->add_api_key(admin_, "")}}, "error.unauthorized"},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/api/v1/audit", "/api/v1/audit/export"}) {
      auto reply = client_.get(path, c.headers);
      EXPECT_EQ(reply.status, 400) << c.what << " " << path;
      EXPECT_EQ(*reply.json()["error_key"].as_string(), c.key) << c.what << " " << path;
    }
  }
}

TEST_F(Audit, ExportsEveryFieldSafelyForSpreadsheets) {
  server_->db().exec(
      "INSERT INTO users (id, username, password_hash, display_name, role) VALUES "
      "('evil', 'evil;name', 'x', '=HYPERLINK(\"http://x\")', 'Boekhouder')");
  server_->db().exec(
      "INSERT INTO audit_log (company_id, timestamp, user_id, action, entity_type, entity_id, details) VALUES "
      "('default', '2024-01-01 10:00:00', NULL, 'plain', 'journal', 'MEM', NULL),"
      "('default', '2024-01-02 10:00:00', 'evil', '@SUM(A1)', 'rel;ation', '-5', 'say \"hi\"\nnext line'),"
      "('default', '2024-01-03 10:00:00', NULL, '+cmd', 'x', 'y', '=1+1')");
  auto reply = client_.get("/api/v1/audit/export?format=anything", session(admin_));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "text/csv; charset=utf-8");
  EXPECT_EQ(reply.header("content-disposition"), "attachment; filename=\"audit_log.csv\"");
  EXPECT_EQ(reply.body,
            "\xEF\xBB\xBFtimestamp;user_id;username;display_name;action;entity_type;entity_id;details\n"
            "2024-01-03 10:00:00;;;;\"'+cmd\";x;y;\"'=1+1\"\n"
            "2024-01-02 10:00:00;evil;\"evil;name\";\"'=HYPERLINK(\"\"http://x\"\")\";\"'@SUM(A1)\";\"rel;ation\";\"'-5\";"
            "\"say \"\"hi\"\"\nnext line\"\n"
            "2024-01-01 10:00:00;;;;plain;journal;MEM;\"\"\n");

  // A company without rows: the byte-order mark and the header alone.
  auto empty = client_.get("/api/v1/audit/export?company_id=acme", session(alice_));
  EXPECT_EQ(empty.body, "\xEF\xBB\xBFtimestamp;user_id;username;display_name;action;entity_type;entity_id;details\n");
}

TEST_F(Audit, TheExportIsRateLimitedPerCaller) {
  const auto admin = session(admin_);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(client_.get("/api/v1/audit/export", admin).status, 200) << i;
  auto limited = client_.get("/api/v1/audit/export", admin);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body,
            R"({"error":"error.export.rate_limited","error_key":"error.rate_limited","error_params":{}})");
  // The first of the twenty leaves the five-minute window a little under 300 s from now.
  const auto wait = limited.header("retry-after");
  ASSERT_TRUE(wait);
  EXPECT_GE(std::stoi(*wait), 240) << *wait;
  EXPECT_LE(std::stoi(*wait), 300) << *wait;
  // Another session of the same user is the same caller; another user is not; the list is never limited.
  EXPECT_EQ(client_.get("/api/v1/audit/export", session(admin_)).status, 429);
  EXPECT_EQ(client_.get("/api/v1/audit/export?company_id=acme", session(alice_)).status, 200);
  EXPECT_EQ(client_.get("/api/v1/audit", admin).status, 200);
}

}  // namespace

namespace {

// Rows that queue up while the writer is busy share one commit; a row the database refuses costs
// only itself, and the row of a request whose company is gone (a purge) lands under "system".
TEST(AuditWriterBatches, QueuedRowsAreWrittenTogetherAndARefusedRowLosesOnlyItself) {
  testing_support::TestDatabase db;
  db.add_company("acme");
  db.exec("CREATE TRIGGER refuse_seven BEFORE INSERT ON audit_log WHEN NEW.entity_id = '7' "
          "BEGIN SELECT RAISE(ABORT, 'row seven is refused'); END");
  {
    http::AuditWriter writer(db.shared_pool());
    // Hold the writer lock so that every submitted row queues behind the first.
    auto held = db.pool().write([&](storage::Connection&) -> core::Result<void> {
      for (int i = 0; i < 50; ++i) {
        writer.submit({i == 8 ? "ghost" : "acme", "", "POST", "ledger", std::to_string(i), "POST /api/v1/ledger?"});
      }
      return {};
    });
    ASSERT_TRUE(held);
    writer.flush();
  }
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM audit_log WHERE company_id = 'acme'"), 48);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM audit_log WHERE entity_id = '7'"), 0);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM audit_log WHERE entity_id = '8' AND company_id = 'system'"), 1);
}

}  // namespace

// The integrity area over loopback HTTP: who may read and run the check, what the status shows
// for a company that was never checked, and what a check stores.
#include <gtest/gtest.h>

#include "fixtures/api_server.hpp"
#include "integrity/routes.hpp"
#include "storage/settings.hpp"

namespace {

using testing_support::ApiServer;
using testing_support::HeaderList;

class IntegrityRoutes : public ::testing::Test {
 protected:
  static ApiServer::Options options() {
    ApiServer::Options o;
    o.mount = [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
      routes.nest("/api/v1/integrity", integrity::integrity_router(state));
    };
    return o;
  }

  void SetUp() override {
    server.add_company("acme");
    server.add_company("other");
    admin = server.add_session(server.add_user({"root", {{"default", "Admin"}}, {"default"}}));
    // Boekhouder of acme only: may read acme's reports, holds no installation-wide key.
    bookkeeper = server.add_session(server.add_user({"bk", {{"acme", "Boekhouder"}}, {"acme"}}));
    // Linked to acme but in no group there: may address it, may read nothing.
    outsider = server.add_session(server.add_user({"out", {}, {"acme"}}));
  }

  void book_line(const std::string& company, int id, const char* amount, const char* side) {
    server.db().exec(fmt::format(
        "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
        "VALUES ('{}', {}, 'MEMO', 'x', 1, 2024, '2024-01-01')",
        company, id));
    server.db().exec(fmt::format(
        "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
        "description, amount, debit_credit) VALUES ('{}', {}, 1, '4000', '2024-01-01', 'x', '{}', '{}')",
        company, id, amount, side));
  }

  static HeaderList as(const std::string& session) { return {{"x-session-id", session}}; }

  ApiServer server{options()};
  testing_support::HttpClient client = server.client();
  std::string admin;
  std::string bookkeeper;
  std::string outsider;
};

TEST_F(IntegrityRoutes, CheckNowStoresTheResultAndStatusShowsIt) {
  book_line("acme", 1, "100.00", "Debit");
  book_line("acme", 2, "99.50", "Credit");

  auto checked = client.post("/api/v1/integrity/check-now?company_id=acme", "", as(admin));
  ASSERT_EQ(checked.status, 200) << checked.body;
  EXPECT_EQ(checked.body,
            R"({"company_id":"acme","off_amount":"0.50","balanced":false,"reason":"debit and credit differ by 0.50"})");

  auto status = client.get("/api/v1/integrity/status?company_id=acme", as(bookkeeper));
  ASSERT_EQ(status.status, 200) << status.body;
  const auto json = status.json();
  EXPECT_EQ(json["company_id"], core::Json("acme"));
  EXPECT_EQ(json["off_amount"], core::Json("0.50"));
  EXPECT_EQ(json["balanced"], core::Json(false));
  const std::string* last_check = json["last_check"].as_string();
  ASSERT_NE(last_check, nullptr);
  EXPECT_TRUE(core::Timestamp::parse_rfc3339(*last_check).has_value()) << *last_check;

  // Without company_id the check runs on company "default".
  auto fallback = client.post("/api/v1/integrity/check-now", "", as(admin));
  ASSERT_EQ(fallback.status, 200) << fallback.body;
  EXPECT_EQ(fallback.body, R"({"company_id":"default","off_amount":"0","balanced":true,"reason":""})");
  EXPECT_EQ(storage::get_setting(server.pool(), "default", "integrity_off_amount", "<none>"), "0");
}

TEST_F(IntegrityRoutes, ACompanyNeverCheckedDoesNotShowAnotherCompanysFigures) {
  ASSERT_TRUE(storage::set_setting(server.pool(), "default", "integrity_off_amount", "5.00"));
  ASSERT_TRUE(storage::set_setting(server.pool(), "default", "integrity_last_check", "2024-05-01T10:00:00+00:00"));

  auto acme = client.get("/api/v1/integrity/status?company_id=acme", as(admin));
  ASSERT_EQ(acme.status, 200) << acme.body;
  EXPECT_EQ(acme.body, R"({"company_id":"acme","last_check":"","off_amount":"0","balanced":true,"reason":""})");

  auto fallback = client.get("/api/v1/integrity/status", as(admin));
  ASSERT_EQ(fallback.status, 200) << fallback.body;
  EXPECT_EQ(fallback.json()["off_amount"], core::Json("5.00"));
  EXPECT_EQ(fallback.json()["balanced"], core::Json(false));
}

TEST_F(IntegrityRoutes, StatusNeedsAccessToTheCompanyOnly) {
  // Another company than the bookkeeper's own: the company check refuses.
  auto foreign = client.get("/api/v1/integrity/status?company_id=other", as(bookkeeper));
  EXPECT_EQ(foreign.status, 403);
  // Linked to acme but holding no key there: the status is a read every user of the company has.
  auto no_key = client.get("/api/v1/integrity/status?company_id=acme", as(outsider));
  EXPECT_EQ(no_key.status, 200) << no_key.body;
  // No credentials at all: the authentication layer.
  EXPECT_EQ(client.get("/api/v1/integrity/status?company_id=acme").status, 401);
}

TEST_F(IntegrityRoutes, CheckNowNeedsTheAuditKeyOfCompanyDefaultBeforeItCountsAgainstTheLimit) {
  const auto key_user = server.add_user({"machine", {{"default", "Admin"}}, {}});
  const std::string api_key = server.add_api_key(key_user, "");
  struct Case {
    const char* what;
    HeaderList headers;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"bookkeeper", as(bookkeeper), 403, "error.access_denied.admin_only"},
      {"api key", {{"authorization", "Bearer " + api_key}}, 401, "error.auth.invalid_session"},
  };
  for (const auto& c : cases) {
    auto reply = client.post("/api/v1/integrity/check-now?company_id=acme", "", c.headers);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.json()["error"], core::Json(c.error)) << c.what;
  }
  EXPECT_EQ(server.db().count("SELECT COUNT(*) FROM settings WHERE key = 'integrity_last_check'"), 0);

  // Refused callers left no hits: the administrator gets the full allowance of 20.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(client.post("/api/v1/integrity/check-now?company_id=acme", "", as(admin)).status, 200) << i;
  }
  auto limited = client.post("/api/v1/integrity/check-now?company_id=acme", "", as(admin));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.json()["error_key"], core::Json("error.rate_limited"));
}

// A company that does not exist has no books to check: the check answers 404 and stores no
// result rows under its name.
TEST_F(IntegrityRoutes, CheckNowOfACompanyThatDoesNotExistIsNotFoundAndStoresNothing) {
  auto missing = client.post("/api/v1/integrity/check-now?company_id=nope", "", as(admin));
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_EQ(missing.json()["error_key"], core::Json("error.not_found"));
  EXPECT_EQ(missing.json()["error_params"]["id"], core::Json("nope"));
  EXPECT_EQ(server.db().count("SELECT COUNT(*) FROM settings WHERE company_id = 'nope'"), 0);
  EXPECT_EQ(client.post("/api/v1/integrity/check-now?company_id=acme", "", as(admin)).status, 200);
}

// A staged bank line marked booked by a booking that is gone (a database from before the mark
// followed its booking out) could never be booked again: the check puts it back among the lines
// to book, and leaves the lines whose booking stands.
TEST_F(IntegrityRoutes, CheckNowUnbooksStagedLinesWhoseBookingIsGone) {
  book_line("acme", 1, "10.00", "Debit");
  book_line("acme", 1000, "10.00", "Credit");
  server.db().exec(
      "INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, status, "
      "booked_transaction_id, booked_at, dedup_hash) VALUES "
      "('acme', '2024-01-01', '10.00', 'Credit', 'booked', 1, '2024-01-02', 'a'), "
      "('acme', '2024-01-01', '10.00', 'Credit', 'booked', 2, '2024-01-02', 'b'), "
      "('other', '2024-01-01', '10.00', 'Credit', 'booked', 3, '2024-01-02', 'c'), "
      "('acme', '2024-01-01', '10.00', 'Credit', 'dismissed', NULL, NULL, 'd')");
  auto checked = client.post("/api/v1/integrity/check-now?company_id=acme", "", as(admin));
  ASSERT_EQ(checked.status, 200) << checked.body;
  auto lines = [&] {
    std::string out;
    (void)server.pool().with_connection([&](storage::Connection& c) -> core::Result<void> {
      auto rows = TRY(c.prepare("SELECT dedup_hash, status, IFNULL(booked_transaction_id, '-'), "
                                "IFNULL(booked_at, '-') FROM bank_staging_lines ORDER BY dedup_hash"));
      while (TRY(rows.step())) {
        out += rows.text_at(0) + " " + rows.text_at(1) + " " + rows.text_at(2) + " " + rows.text_at(3) + "\n";
      }
      return {};
    });
    return out;
  };
  // Only acme was checked: the other company's line waits for its own check.
  EXPECT_EQ(lines(), "a booked 1 2024-01-02\nb unbooked - -\nc booked 3 2024-01-02\nd dismissed - -\n");
}

}  // namespace

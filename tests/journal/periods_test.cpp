// Fiscal periods: create a year's periods, list them, close one.
#include "journal/fixture.hpp"

namespace journal_test {
namespace {

// Walks fiscal periods through their life over HTTP: creating a year, listing it, closing one
// period and then trying to book in it. The first test fixes how the start month and the year
// parameter shape the twelve periods. The second fixes who may close a period, what the reply
// reports about mail and budget alerts, and that the close blocks bookings.
class Periods : public JournalApi {
 protected:
  HttpResponse post(const std::string& target) { return post_empty(target); }
};

TEST_F(Periods, CreateFollowsTheFiscalStartMonthAndListsTheYear) {
  EXPECT_EQ(client.get("/api/v1/periods?company_id=acme&year=2026").body, "[]");
  // Creating the same year twice gives the same reply, and the list below still holds 12 periods,
  // not 24.
  for (int i = 0; i < 2; ++i) {
    auto created = post("/api/v1/periods?company_id=acme&year=2026");
    ASSERT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(created.body, R"({"status":"created","year":2026})");
  }
  auto listed = client.get("/api/v1/periods?company_id=acme&year=2026").json();
  ASSERT_EQ(listed.size(), 12u);
  EXPECT_EQ(listed[0].dump(), R"({"company_id":"acme","fiscal_year":2026,"period_number":1,"description":"Periode 1",)"
                              R"("start_date":"2026-01-01","end_date":"2026-01-31","status":"Open"})");

  // The setting comes after 2026 was made, so that year keeps its calendar months. Fiscal year
  // 2027 now starts in April: period 1 begins on 2027-04-01 and period 12 ends on 2028-03-31.
  exec("INSERT INTO settings (company_id, key, value) VALUES ('acme', 'fiscal_year_start_month', '4')");
  ASSERT_EQ(post("/api/v1/periods?company_id=acme&year=2027").status, 200);
  auto shifted = client.get("/api/v1/periods?company_id=acme&year=2027").json();
  ASSERT_EQ(shifted.size(), 12u);
  EXPECT_EQ(shifted[0]["start_date"], Json("2027-04-01"));
  EXPECT_EQ(shifted[11]["end_date"], Json("2028-03-31"));

  // Without a year the list and the creation mean 2025.
  ASSERT_EQ(post("/api/v1/periods?company_id=acme").body, R"({"status":"created","year":2025})");
  EXPECT_EQ(client.get("/api/v1/periods?company_id=acme").json().size(), 12u);
  // The default year applies only when the parameter is absent; an unreadable one is refused.
  EXPECT_EQ(client.get("/api/v1/periods?company_id=acme&year=abc").status, 400);
}

TEST_F(Periods, CloseNamesAnExistingPeriodAndThenRefusesBookings) {
  ASSERT_EQ(post("/api/v1/periods?company_id=acme&year=2024").status, 200);

  // Missing parameters are reported one at a time, year before period, as plain text and not as a
  // JSON error.
  auto bare = post("/api/v1/periods/close?company_id=acme");
  EXPECT_EQ(bare.status, 400);
  EXPECT_EQ(bare.body, "Failed to deserialize query string: missing field `year`");
  EXPECT_EQ(post("/api/v1/periods/close?company_id=acme&year=2024").body,
            "Failed to deserialize query string: missing field `period`");
  // No periods were made for 2030: closing there gives 404 and creates nothing closed.
  auto absent = post("/api/v1/periods/close?company_id=acme&year=2030&period=1");
  EXPECT_EQ(absent.status, 404);
  EXPECT_EQ(count("SELECT COUNT(*) FROM fiscal_periods WHERE status = 'Closed'"), 0);

  // The period closes only for holders of booking.update.
  const std::string reader = server.add_user({"lezer", {{"acme", "Klant"}}, {"acme"}});
  HttpClient customer = server.client();
  customer.set_default_header("x-session-id", server.add_session(reader));
  EXPECT_EQ(post_empty("/api/v1/periods/close?company_id=acme&year=2024&period=3", &customer).json()["error_key"],
            Json("error.permission_denied"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM fiscal_periods WHERE status = 'Closed'"), 0);

  // The month's mail has no recipient here: the reply says so and the close stands. The budget
  // alert runs and finds no plan over budget, so it sends nothing.
  exec("INSERT INTO settings (company_id, key, value) VALUES ('acme', 'email_on_period_close', 'true'), "
       "('acme', 'budget_alert_enabled', 'true')");
  // The second literal needs the delimiter `j` because its text contains `)"`, which would end a
  // plain raw string early.
  const std::string closed_reply =
      R"({"status":"closed","year":2024,"period":3,"email_status":"failed: accountant_email is not configured",)"
      R"j("budget_alert_status":"nothing_to_alert (0 within budget)"})j";
  EXPECT_EQ(post("/api/v1/periods/close?company_id=acme&year=2024&period=3").body, closed_reply);
  // Closing a closed period again is accepted and gives the same reply.
  EXPECT_EQ(post("/api/v1/periods/close?company_id=acme&year=2024&period=3").body, closed_reply);

  auto listed = client.get("/api/v1/periods?company_id=acme&year=2024").json();
  // The list is ordered by period number from index 0: index 2 is March, just closed, and index 3
  // is April, still open.
  EXPECT_EQ(listed[2]["status"], Json("Closed"));
  EXPECT_EQ(listed[3]["status"], Json("Open"));

  // `force=true` does not get a booking past a closed period. The same flag works for April, so
  // the one stored transaction is April's.
  auto refused = book(simple_booking("2024-03-20", "10.00"), "&force=true");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json()["error_key"], Json("error.period_closed"));
  EXPECT_EQ(book(simple_booking("2024-04-20", "10.00"), "&force=true").status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 1);
}

}  // namespace
}  // namespace journal_test

// A bookkeeper's first month with budgets, over the real server: a year's plan in one bulk
// request, costs booked through the journal routes, the variance, the alert preview, an anomaly
// looked at and dismissed, then what the dashboard says is waiting and what changed.
#include "budgets/fixture.hpp"

namespace budgets_test {
namespace {

ApiServer::Options journey_options() {
  ApiServer::Options options = budget_options();
  auto rest = options.mount;
  options.mount = [rest](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    rest(routes, state);
    routes.nest("/api/v1/anomalies", reports::anomaly_router(state));
    routes.nest("/api/v1/action-items", reports::action_items_router(state));
    routes.nest("/api/v1/recap", reports::recap_router(state));
  };
  return options;
}

class Journey : public reports_test::ReportsApi {
 protected:
  Journey() : ReportsApi(journey_options()) {}
};

TEST_F(Journey, PlanBookCompareAndActOnTheDashboard) {
  add_periods(2025);
  exec("INSERT INTO relations (company_id, id, name) VALUES ('acme', 'L1', 'Verhuurder BV')");
  auto first_visit = client.get("/api/v1/recap?company_id=acme");
  EXPECT_EQ(first_visit.json()["first_visit"], Json(true)) << first_visit.body;

  // The whole year's rent and office costs in one request.
  Json items = Json::array();
  for (int month = 1; month <= 12; ++month) {
    items.push(Json::object({{"account_id", "4000"}, {"month", month}, {"amount", "1200.00"}, {"note", "huur"}}));
    items.push(Json::object({{"account_id", "4500"}, {"month", month}, {"amount", "150"}}));
  }
  auto planned = client.post_json("/api/v1/budgets/bulk?company_id=acme",
                                  Json::object({{"company_id", "acme"}, {"fiscal_year", 2025}, {"items", items}}));
  ASSERT_EQ(planned.status, 200) << planned.body;
  EXPECT_EQ(planned.json()["count"], Json(24));

  // January's rent, booked twice by mistake with the same invoice, and office costs above plan.
  const auto rent = book({"2025-01-05", 1, "INK", {{"4000", "1200.00", "Debit"}, {"1600", "1200.00", "Credit", "L1", "H-2025-01"}}});
  const auto again = book({"2025-01-06", 1, "INK", {{"4000", "1200.00", "Debit"}, {"1600", "1200.00", "Credit", "L1", "h-2025-01 "}}});
  book({"2025-01-20", 1, "MEMO", {{"4500", "180.50", "Debit"}, {"1100", "180.50", "Credit"}}});

  auto variance = client.get("/api/v1/budgets/variance?company_id=acme&year=2025");
  ASSERT_EQ(variance.status, 200) << variance.body;
  const Json listed = variance.json();
  const Json& rows = listed["items"];
  EXPECT_EQ(rows[2]["account_id"], Json("4000"));  // after the balance accounts 1100 and 1600
  EXPECT_EQ(rows[2]["months"][0]["variance"], Json("-1200.00"));
  EXPECT_EQ(rows[2]["variance_total"], Json("12000.00"));
  EXPECT_EQ(rows[3]["months"][0]["variance"], Json("-30.50"));

  auto preview = client.post_json("/api/v1/budgets/send-alerts?company_id=acme",
                                  Json::object({{"company_id", "acme"}, {"year", 2025}, {"through_month", 1}, {"dry_run", true}}));
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(preview.json()["items"][0]["account_id"], Json("4000"));
  EXPECT_EQ(preview.json()["items"][0]["pct_used"], Json("200"));
  EXPECT_EQ(preview.json()["items"][1]["pct_used"], Json("120.3"));

  auto anomalies = client.get("/api/v1/anomalies?company_id=acme");
  ASSERT_EQ(anomalies.json()["total"], Json(2)) << anomalies.body;
  EXPECT_EQ(anomalies.json()["items"][0]["transaction_id"], Json(again));
  auto items_before = client.get("/api/v1/action-items?company_id=acme").json();
  // The first quarter's VAT return is overdue in June; the two rent bookings come next.
  EXPECT_EQ(items_before["items"][0]["type"], Json("vat_not_filed")) << items_before.dump();
  EXPECT_EQ(items_before["items"][1]["type"], Json("anomaly_check"));
  EXPECT_EQ(items_before["items"][1]["count"], Json(2));

  // The first rent booking is right; the bookkeeper says so for that booking.
  auto dismissed = client.post_json("/api/v1/anomalies/dismiss?company_id=acme",
                                    Json::object({{"company_id", "acme"}, {"transaction_id", rent},
                                                  {"anomaly_type", "duplicate_invoice"}}));
  ASSERT_EQ(dismissed.status, 200) << dismissed.body;
  const Json items_after = client.get("/api/v1/action-items?company_id=acme").json();
  EXPECT_EQ(items_after["items"][1]["count"], Json(1)) << items_after.dump();

  auto recap = client.get("/api/v1/recap?company_id=acme").json();
  EXPECT_EQ(recap["first_visit"], Json(false)) << recap.dump();
  EXPECT_EQ(client.post("/api/v1/recap/seen?company_id=acme", "").json()["status"], Json("seen"));
}

}  // namespace
}  // namespace budgets_test

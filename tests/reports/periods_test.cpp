// Defaults and refusals of the report routes: which calendar each report takes its year and
// date from (pinned at New Year in Amsterdam), the query refusals, and missing bookings.
#include "reports/fixture.hpp"

namespace reports_test {
namespace {

class ReportDefaults : public ReportsApi {};

TEST_F(ReportDefaults, NewYearInAmsterdamSplitsLocalAndUtcDefaults) {
  // 00:30 on 1 January 2026 in Amsterdam is still 31 December 2025 in UTC.
  set_clock(utc("2025-12-31", 23, 30));
  // The local year, counted to its last day.
  EXPECT_EQ(report("trial-balance")["date"], Json("2026-12-31"));
  EXPECT_EQ(report("trial-balance")["company_id"], Json("default"));
  EXPECT_EQ(report("profit-loss")["from_date"], Json("2026-01-01"));
  EXPECT_EQ(report("stats")["fiscal_year"], Json(2026));
  EXPECT_EQ(report("debtors")["fiscal_year"], Json(2026));
  EXPECT_EQ(report("aging")["date"], Json("2026-01-01"));
  EXPECT_EQ(report("comparison")["year2"], Json(2026));
  EXPECT_EQ(report("annual-accounts")["generated_at"], Json("2026-01-01T00:30:00+01:00"));
  // These follow the UTC date.
  EXPECT_EQ(report("monthly-trend")["fiscal_year"], Json(2025));
  EXPECT_EQ(report("liquidity-trend")["fiscal_year"], Json(2025));
  EXPECT_EQ(report("missing-bookings")["year"], Json(2025));
  EXPECT_EQ(report("liquidity-forecast")["as_of"], Json("2025-12-31"));
}

TEST_F(ReportDefaults, DatesAreReadAsGivenAndAnUnreadableOneIsRefused) {
  const Json pl = report("profit-loss?company_id=acme&fiscal_year=2024&from=2024-12-31&to=2024-12-31");
  EXPECT_EQ(pl["from_date"], Json("2024-12-31"));
  EXPECT_EQ(pl["to_date"], Json("2024-12-31"));
  EXPECT_EQ(pl["total_revenue"], Json("0"));
  EXPECT_EQ(report("trial-balance?company_id=acme&fiscal_year=%2B2024&date=2024-02-29")["date"], Json("2024-02-29"));
  // Without a period of its own, a date's year is its calendar year.
  EXPECT_EQ(report("balance-sheet?company_id=acme&date=2023-05-01")["date"], Json("2023-05-01"));
  EXPECT_EQ(report("stats?company_id=acme&date=2023-05-01")["fiscal_year"], Json(2023));
  for (const char* query : {"date=2024-02-30", "from=2024-13-01"}) {
    auto reply = client.get(std::string("/api/v1/reports/balance-sheet?company_id=acme&") + query);
    EXPECT_EQ(reply.status, 400) << query;
    EXPECT_EQ(reply.json()["error_key"], Json("error.validation")) << reply.body;
  }
}

TEST_F(ReportDefaults, RefusedQueries) {
  for (const std::string query : {"fiscal_year=abc", "fiscal_year=2024&fiscal_year=2025", "fiscal_year=99999999999"}) {
    for (const char* route : {"trial-balance", "profit-loss", "annual-accounts", "liquidity-trend"}) {
      auto reply = client.get(std::string("/api/v1/reports/") + route + "?company_id=acme&" + query);
      EXPECT_EQ(reply.status, 400) << route << "?" << query;
      EXPECT_EQ(reply.body.rfind("Failed to deserialize query string: ", 0), 0u) << reply.body;
    }
  }
  // A year beyond the calendar: no statement can name its first day, whatever dates are given.
  for (const char* query : {"fiscal_year=300000", "fiscal_year=300000&from=2024-01-01",
                            "fiscal_year=300000&date=2024-01-01"}) {
    for (const char* route : {"profit-loss", "trial-balance", "balance-sheet", "debtors", "annual-accounts"}) {
      // The statements up to a date refuse a `from` before they look at the year.
      const bool up_to_date = std::string_view(route) != "profit-loss" && std::string_view(route) != "annual-accounts";
      if (up_to_date && std::string_view(query).find("from=") != std::string_view::npos) continue;
      auto far = client.get(std::string("/api/v1/reports/") + route + "?company_id=acme&" + query);
      EXPECT_EQ(far.status, 400) << route << "?" << query;
      EXPECT_EQ(far.json()["error_key"], Json("error.invalid_date")) << far.body;
      EXPECT_EQ(far.json()["error_params"]["year"], Json("300000")) << far.body;
      EXPECT_EQ(far.json()["error_params"]["month"], Json("1"));
      EXPECT_EQ(far.json()["error_params"]["day"], Json("1"));
    }
  }
}

TEST_F(ReportDefaults, AnotherCompanysReportsAreRefusedBeforeTheHandler) {
  server.add_company("beta");
  EXPECT_EQ(client.get("/api/v1/reports/trial-balance?company_id=beta").status, 403);
  const auto keyholder = server.add_user({"sleutel", {{"acme", "Boekhouder"}}, {"acme"}});
  HttpClient keyed = server.client();
  keyed.set_default_header("authorization", "Bearer " + server.add_api_key(keyholder, "acme"));
  EXPECT_EQ(keyed.get("/api/v1/reports/stats?company_id=acme").status, 200);
  EXPECT_EQ(keyed.get("/api/v1/reports/stats?company_id=beta").status, 403);
}

class MissingBookings : public ReportsApi {
 protected:
  void SetUp() override { add_periods(2025); }
};

TEST_F(MissingBookings, CompletedMonthsWithoutBookingsAndDormantJournals) {
  // Booked in June only; it is June (UTC), so May back to January are missing.
  book({"2025-06-03", 6, "VRK", {{"1300", "10.00", "Debit"}, {"8000", "10.00", "Credit"}}});
  // A memorial booking never counts, nor does an unposted bank booking.
  book({"2025-03-03", 3, "MEMO", {{"4000", "10.00", "Debit"}, {"1100", "10.00", "Credit"}}});
  const auto draft = book({"2025-02-03", 2, "BANK", {{"4000", "10.00", "Debit"}, {"1100", "10.00", "Credit"}}});
  exec_on_books("UPDATE transactions SET is_posted = 0 WHERE company_id = 'acme' AND id = " + std::to_string(draft));

  const Json missing = report("missing-bookings?company_id=acme");
  EXPECT_EQ(missing["year"], Json(2025));
  EXPECT_EQ(missing["count"], Json(7));
  const Json& items = missing["items"];
  ASSERT_EQ(items.size(), 7u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(items[static_cast<std::size_t>(i)]["period_number"], Json(5 - i));
    EXPECT_EQ(items[static_cast<std::size_t>(i)]["journal_type"], Json("Sales"));
  }
  EXPECT_EQ(items[0].dump(), R"({"type":"empty_month","journal_id":"VRK","journal_description":"Dagboek VRK",)"
                             R"("journal_type":"Sales","period_number":5,"year":2025})");
  EXPECT_EQ(items[5].dump(), R"({"type":"dormant_journal","journal_id":"BANK","journal_description":"Dagboek BANK",)"
                             R"("journal_type":"Bank","year":2025})");
  EXPECT_EQ(items[6]["journal_type"], Json("Purchase"));

  // A past year examines all twelve months; January and future years examine none.
  EXPECT_EQ(report("missing-bookings?company_id=acme&fiscal_year=2024")["count"], Json(3));
  EXPECT_EQ(report("missing-bookings?company_id=acme&fiscal_year=2026")["count"], Json(0));
  set_clock(utc("2025-01-20"));
  EXPECT_EQ(report("missing-bookings?company_id=acme")["items"], Json::array());
}

}  // namespace
}  // namespace reports_test

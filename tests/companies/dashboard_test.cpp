// The accountant dashboard on fixed dates: the VAT deadline, review counts and minutes per
// company, and only the companies the caller may work in.
#include "companies/dashboard.hpp"
#include "companies/fixture.hpp"

namespace companies_test {
namespace {

TEST(QuarterlyVatDeadlines, DaysToTheNextReturn) {
  struct Case {
    int year;
    unsigned month;
    unsigned day;
    std::int64_t days;
  };
  for (const auto& c : std::vector<Case>{{2026, 1, 1, 30},
                                         {2026, 1, 15, 16},
                                         {2026, 1, 31, 0},
                                         {2026, 2, 1, 88},
                                         {2024, 2, 1, 89},
                                         {2026, 4, 30, 0},
                                         {2026, 5, 1, 91},
                                         {2026, 10, 31, 0},
                                         {2026, 11, 1, 91},
                                         {2026, 12, 31, 31}}) {
    const auto date = *core::Date::from_ymd(c.year, c.month, c.day);
    EXPECT_EQ(companies::quarterly_vat_deadlines(date), c.days) << date.to_string();
  }
}

class DashboardApi : public CompaniesApi {
 protected:
  void SetUp() override {
    created("acme", "Acme BV");
    created("beta", "beta bv");
    created("gamma", "Gamma BV");
    for (const std::string company : {"acme", "beta"}) {
      add_account(company, "1100", "Bank", "Balance");
      add_account(company, "8000", "Omzet", "ProfitLoss");
    }
    for (int i = 0; i < 3; ++i) booked("acme", "2026-04-10", {{"1100", "10.00", "Debit"}, {"8000", "10.00", "Credit"}});
    booked("beta", "2026-04-10", {{"1100", "10.00", "Debit"}, {"8000", "10.00", "Credit"}});
    exec("UPDATE transactions SET review_status = 'question' WHERE company_id = 'acme' AND id = 1");
    exec("UPDATE transactions SET review_status = 'approved' WHERE company_id = 'acme' AND id = 2");
    exec("INSERT INTO time_entries (company_id, action, minutes, entry_date) VALUES "
         "('acme', 'boeken', 30, '2026-04-02'), ('acme', 'boeken', 45, '2026-04-30'), "
         "('acme', 'boeken', 60, '2026-03-31'), ('acme', 'boeken', 90, '2025-04-15')");
    exec("UPDATE companies SET is_scenario = 1 WHERE id = 'gamma'");
  }

  Json dashboard(HttpClient& client) {
    auto reply = client.get("/api/v1/companies/dashboard");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }
  std::vector<std::string> ids(const Json& reply) {
    std::vector<std::string> out;
    for (const auto& item : *reply["items"].as_array()) out.push_back(*item["id"].as_string());
    return out;
  }
};

TEST_F(DashboardApi, FiguresOnFixedDates) {
  clock.set(noon(2026, 4, 30));
  const Json reply = dashboard(admin_client);
  EXPECT_EQ(reply["as_of"], Json("2026-04-30"));
  // Names in byte order: capitals first; scenarios and "system" never.
  EXPECT_EQ(ids(reply), (std::vector<std::string>{"acme", "default", "beta"}));
  EXPECT_EQ(reply["items"][0],
            Json::object({{"id", "acme"},
                          {"name", "Acme BV"},
                          {"review", Json::object({{"open", 1}, {"question", 1}, {"approved", 1}, {"total", 3}})},
                          {"vat_deadline_days", 0},
                          {"workflow_status", "active"},
                          {"workflow_status_at", nullptr},
                          {"workflow_note", nullptr},
                          {"minutes_this_month", 75}}));
  EXPECT_EQ(reply["items"][1]["review"]["total"], Json(0));
  EXPECT_EQ(reply["items"][1]["minutes_this_month"], Json(0));

  clock.set(noon(2026, 5, 1));
  EXPECT_EQ(dashboard(admin_client)["items"][0]["vat_deadline_days"], Json(91));
  EXPECT_EQ(dashboard(admin_client)["items"][0]["minutes_this_month"], Json(0));
  clock.set(noon(2026, 1, 15));
  EXPECT_EQ(dashboard(admin_client)["items"][2]["vat_deadline_days"], Json(16));
}

TEST_F(DashboardApi, ShowsOnlyTheCompaniesTheCallerMayWorkIn) {
  const std::string linked = server.add_user({"boekhouder", {{"acme", "Boekhouder"}}, {"acme", "beta"}});
  HttpClient linked_client = as(linked);
  EXPECT_EQ(ids(dashboard(linked_client)), (std::vector<std::string>{"acme", "beta"}));

  const std::string unlinked = server.add_user({"nieuw", {}});
  HttpClient unlinked_client = as(unlinked);
  EXPECT_EQ(ids(dashboard(unlinked_client)), (std::vector<std::string>{"default"}));

  HttpClient key_client = server.client();
  key_client.set_default_header("authorization", "Bearer " + server.add_api_key(admin, ""));
  EXPECT_EQ(ids(dashboard(key_client)), (std::vector<std::string>{}));
  // The key decides who calls, also when a session id comes along with it.
  key_client.set_default_header("x-session-id", server.add_session(linked));
  EXPECT_EQ(ids(dashboard(key_client)), (std::vector<std::string>{}));
}

}  // namespace
}  // namespace companies_test

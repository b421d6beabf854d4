// A new installation used the way its first user uses it: set up, log in, apply a chart of
// accounts, open the year, book a sale and a purchase, and read the figures in three places.
#include "auth/routes.hpp"
#include "ledger/coa_routes.hpp"
#include "ledger/relation_routes.hpp"
#include "reports/fixture.hpp"

namespace reports_test {
namespace {

TEST(NewUser, SeesTheSameFiguresInTrialBalanceProfitAndLossAndStats) {
  pin_amsterdam();
  core::ManualClock clock(utc("2025-06-15"));
  core::set_default_clock(&clock);
  {
    ApiServer::Options options;
    options.mount = [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
      routes.nest("/api/v1/auth", auth::auth_router(state));
      routes.nest("/api/v1/coa-templates", ledger::coa_templates_router(state));
      routes.nest("/api/v1/periods", journal::periods_router(state));
      routes.nest("/api/v1/journals", journal::journals_router(state));
      routes.nest("/api/v1/relations", ledger::relations_router(state));
      routes.nest("/api/v1/reports", reports::report_router(state));
    };
    ApiServer server(options);
    HttpClient client = server.client();

    ASSERT_EQ(client.post_json("/api/v1/auth/setup", Json::object({{"username", "anna"}, {"password", "geheim-genoeg"}}))
                  .status,
              200);
    auto login = client.post_json("/api/v1/auth/login", Json::object({{"username", "anna"}, {"password", "geheim-genoeg"}}));
    ASSERT_EQ(login.status, 200) << login.body;
    client.set_default_header("x-session-id", *login.json()["session_id"].as_string());

    auto applied = client.post_json("/api/v1/coa-templates/apply?company_id=default",
                                    Json::object({{"company_id", "default"}, {"template_id", "algemeen"}}));
    ASSERT_EQ(applied.status, 200) << applied.body;
    ASSERT_EQ(client.post("/api/v1/periods?company_id=default&year=2025", "").status, 200);
    for (const auto& [id, name] : {std::pair{"K1", "Klant"}, std::pair{"L1", "Leverancier"}}) {
      auto added = client.post_json("/api/v1/relations?company_id=default",
                                    Json::object({{"company_id", "default"}, {"id", id}, {"name", name},
                                                  {"tax_registration_country", "NL"},
                                                  {"street_address", Json::object({{"street", ""}, {"city", ""},
                                                                                   {"postal_code", ""},
                                                                                   {"country", "NL"}})},
                                                  {"bank_accounts", Json::array()}}));
      ASSERT_EQ(added.status, 200) << added.body;
    }

    for (const Booking& b : {Booking{"2025-03-10", 3, "VERKOOP",
                                     {{"13000", "605.00", "Debit", "K1", "2025-001"},
                                      {"80000", "500.00", "Credit"},
                                      {"15010", "105.00", "Credit"}}},
                             Booking{"2025-03-12", 3, "INKOOP",
                                     {{"45200", "200.00", "Debit"},
                                      {"15200", "42.00", "Debit"},
                                      {"16000", "242.00", "Credit", "L1", "A-17"}}}}) {
      auto booked = client.post_json("/api/v1/journals/book?company_id=default&force=true", booking_body(b, "default"));
      ASSERT_EQ(booked.status, 200) << booked.body;
    }

    auto get = [&](const std::string& target) {
      auto reply = client.get("/api/v1/reports/" + target);
      EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
      return reply.json();
    };
    const Json trial = get("trial-balance?fiscal_year=2025");
    EXPECT_EQ(trial["lines"].size(), 6u);
    EXPECT_EQ(trial["total_debit"], Json("847.00"));
    EXPECT_EQ(trial["total_credit"], Json("847.00"));

    const Json pl = get("profit-loss");
    EXPECT_EQ(pl["revenue"][0]["account_id"], Json("80000"));
    EXPECT_EQ(pl["total_revenue"], Json("500.00"));
    EXPECT_EQ(pl["total_expenses"], Json("200.00"));
    EXPECT_EQ(pl["net_result"], Json("300.00"));

    const Json stats = get("stats");
    EXPECT_EQ(stats.dump(), R"({"fiscal_year":2025,"revenue":"500.00","expenses":"200.00","profit":"300.00",)"
                            R"("unbooked_transactions":0})");
  }
  core::set_default_clock(nullptr);
}

}  // namespace
}  // namespace reports_test

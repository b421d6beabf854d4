// The statements and the other year figures read the account totals kept per period and per
// month beside the lines. Whatever road wrote the lines or the posted flag, each reply must be
// byte for byte the reply computed from the lines themselves, and the kept totals exactly what
// the lines give (books_balance checks that).
#include <functional>

#include "analysis/report_routes.hpp"
#include "annual_report/routes.hpp"
#include "budgets/routes.hpp"
#include "domain/integrity.hpp"
#include "reports/fixture.hpp"
#include "reports/statements.hpp"
#include "storage/account_totals.hpp"
#include "vat/routes.hpp"

namespace reports_test {
namespace {

ApiServer::Options with_year_figures() {
  ApiServer::Options options = mount_options();
  options.mount = [books = options.mount](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    books(routes, state);
    routes.nest("/api/v1/annual-report", annual_report::annual_report_router(state));
    routes.nest("/api/v1/kor", vat::kor_router(state));
    routes.nest("/api/v1/budgets", budgets::budget_router(state));
    routes.nest("/api/v1/custom-reports", analysis::custom_report_router(state));
  };
  return options;
}

class TotalsAgainstLines : public ReportsApi {
 protected:
  TotalsAgainstLines() : ReportsApi(with_year_figures()) {}

  void SetUp() override {
    add_periods(2024);
    add_periods(2025);
    admin_client.set_default_header("x-session-id",
                                    server.add_session(server.add_user({"beheerder", {{"default", "Admin"}}})));
    // The report's sections, an account whose name asks to be moved, and a budget of the year.
    exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
         "('acme', '4100', 'Huur kantoor', 'ProfitLoss')");
    exec("INSERT INTO annual_report_sections (id, company_id, parent, sort_order, label) VALUES "
         "(901, 'acme', 'balance_assets', 1, 'Liquide middelen'), (902, 'acme', 'balance_liabilities', 2, "
         "'Eigen vermogen'), (903, 'acme', 'pl_revenue', 3, 'Omzet'), (904, 'acme', 'pl_expenses', 4, "
         "'Huisvestingskosten'), (905, 'acme', 'pl_expenses', 5, 'Overige kosten')");
    exec("INSERT INTO annual_report_section_accounts (section_id, company_id, account_id) VALUES "
         "(901, 'acme', '1100'), (901, 'acme', '1300'), (902, 'acme', '0500'), (902, 'acme', '1500'), "
         "(903, 'acme', '8000'), (904, 'acme', '4000'), (905, 'acme', '4100'), (905, 'acme', '4500')");
    exec("INSERT INTO budgets (company_id, fiscal_year, account_id, month, amount) VALUES "
         "('acme', 2025, '8000', 2, '150.00'), ('acme', 2025, '4000', 3, '80')");
  }

  // Every other year figure read from the account totals, as the route answers it (status and
  // body), next to the same route while the totals count as not yet built, when it folds the
  // lines. `answered` tells whether every figure is expected to answer 200.
  void expect_year_figures_as_from_lines(const std::string& step, bool answered = true) {
    SCOPED_TRACE(step);
    const std::vector<std::string> from_totals = year_figures(answered);
    exec("DELETE FROM account_period_totals_built");
    exec("DELETE FROM account_month_totals_built");
    exec("DELETE FROM account_day_totals_built");
    const std::vector<std::string> from_lines = year_figures(answered);
    exec("INSERT INTO account_period_totals_built (id) VALUES (1)");
    exec("INSERT INTO account_month_totals_built (id) VALUES (1)");
    exec("INSERT INTO account_day_totals_built (id) VALUES (1)");
    ASSERT_EQ(from_totals.size(), from_lines.size());
    for (std::size_t i = 0; i < from_totals.size(); ++i) EXPECT_EQ(from_totals[i], from_lines[i]) << "figure " << i;
  }

  std::vector<std::string> year_figures(bool answered = true) {
    std::vector<std::string> replies;
    auto keep = [&](const HttpResponse& reply, std::string_view what) {
      if (answered) {
        EXPECT_EQ(reply.status, 200) << what << ": " << reply.body;
      }
      replies.push_back(std::to_string(reply.status) + " " + reply.body);
    };
    auto get = [&](const std::string& target) { keep(client.get(target), target); };
    get("/api/v1/annual-report/generate?company_id=acme&fiscal_year=2025");
    get("/api/v1/annual-report/multi-year?company_id=acme&fiscal_year=2025&years=3");
    get("/api/v1/annual-report/reclassify-suggestions?company_id=acme&fiscal_year=2025");
    get("/api/v1/kor/status?company_id=acme&year=2025");
    get("/api/v1/budgets/variance?company_id=acme&year=2025");
    get("/api/v1/budgets/variance?company_id=acme&year=2025&account_id=8000");
    get("/api/v1/reports/liquidity-trend?company_id=acme&fiscal_year=2025");
    for (const char* config : {
             R"({"rows":{"type":"account"},"columns":{"type":"period","granularity":"month"},)"
             R"("filter":{"date_range":{"from":"2025-01-01","to":"2025-12-31"}}})",
             R"({"rows":{"type":"account"},"columns":{"type":"period","granularity":"quarter"},)"
             R"("measure":"credit_minus_debit","sort":{"by":"total","direction":"desc"},)"
             R"("filter":{"account_range":["1000","4999"],"date_range":{"from":"2024-10-01","to":"2025-06-30"}}})",
             R"({"rows":{"type":"account"},"columns":{"type":"comparison","current_year":2025,"previous_year":2024,)"
             R"("include_variance":true},"measure":"debit_total","sort":{"by":"code","direction":"desc"}})",
             R"({"rows":{"type":"account"},"columns":{"type":"total"},"measure":"credit_total",)"
             R"("filter":{"account_ids":["1100","8000","4500"],"date_range":{"from":"2025-01-01","to":"2025-05-31"}}})",
         }) {
      keep(client.post("/api/v1/custom-reports/preview?company_id=acme", std::string(R"({"config":)") + config + "}",
                       {{"content-type", "application/json"}}),
           config);
    }
    return replies;
  }

  // Every statement built from the account totals, as the route answers it, next to the same
  // statement computed from the lines: of the whole year, and of ranges that end on a period's
  // last day, inside a period, before the year or before its first booking, hold one day, or
  // leave out the year's first day. The statements up to a date get `date`, the profit and loss
  // and the stats `from` and `to`.
  void expect_statements_as_from_lines(const std::string& step) {
    SCOPED_TRACE(step);
    EXPECT_TRUE(testing_support::books_balance(server.pool(), "acme"));
    const reports::ReportContext from_lines{server.pool(), "acme", clock, true};
    struct Dates {
      std::optional<std::string> date;
      std::optional<std::string> from;
      std::optional<std::string> to;
    };
    const std::vector<Dates> ranges = {
        {},
        {"-03-31", "-02-01", "-04-30"},
        {"-07-15", "-02-10", "-07-31"},
        {"-06-30", "-06-01", "-06-30"},
        {"-01-01", "-01-01", "-01-01"},
        {"-01-31", "-01-02", "-03-10"},
    };
    for (const int year : {2024, 2025}) {
      for (const Dates& dates : ranges) {
        decode::ReportPeriodQuery up_to_date;
        decode::ReportPeriodQuery from_to;
        up_to_date.fiscal_year = from_to.fiscal_year = year;
        const std::string suffix = "?company_id=acme&fiscal_year=" + std::to_string(year);
        std::string date_suffix = suffix;
        std::string range_suffix = suffix;
        for (const auto& [name, value, field, text] :
             {std::tuple{"date", dates.date, &up_to_date.date, &date_suffix},
              {"from", dates.from, &from_to.from, &range_suffix}, {"to", dates.to, &from_to.to, &range_suffix}}) {
          if (!value) continue;
          *field = std::to_string(year) + *value;
          *text += std::string("&") + name + "=" + **field;
        }
        SCOPED_TRACE(date_suffix + " and " + range_suffix);
        EXPECT_EQ(client.get("/api/v1/reports/trial-balance" + date_suffix).body,
                  reports::compute_trial_balance(from_lines, up_to_date)->dump());
        EXPECT_EQ(client.get("/api/v1/reports/balance-sheet" + date_suffix).body,
                  reports::compute_balance_sheet(from_lines, up_to_date)->dump());
        EXPECT_EQ(client.get("/api/v1/reports/profit-loss" + range_suffix).body,
                  reports::compute_profit_loss(from_lines, from_to)->dump());
        EXPECT_EQ(client.get("/api/v1/reports/stats" + range_suffix).body,
                  reports::compute_report_stats(from_lines, from_to)->dump());
      }
    }
    decode::ComparisonQuery years;
    years.year1 = 2024;
    years.year2 = 2025;
    EXPECT_EQ(client.get("/api/v1/reports/comparison?company_id=acme&year1=2024&year2=2025").body,
              reports::compute_comparison(from_lines, years)->dump());
  }

  HttpResponse update(std::int64_t id, const Booking& b) {
    Json body = booking_body(b);
    body.set("id", id);
    return client.put("/api/v1/transactions/update?company_id=acme&force=true", body.dump(),
                      {{"content-type", "application/json"}});
  }

  std::string trial_line(const std::string& account, const std::string& key) {
    const Json trial = report("trial-balance?company_id=acme&fiscal_year=2025");
    for (std::size_t i = 0; i < trial["lines"].size(); ++i) {
      const Json& line = trial["lines"][i];
      if (line["account_id"] == Json(account)) return *line[key].as_string();
    }
    return "no line";
  }

  HttpClient admin_client{server.client()};
};

TEST_F(TotalsAgainstLines, EveryRoadKeepsTheStatementsAsTheLinesGiveThem) {
  exec("INSERT INTO exchange_rates (from_currency, to_currency, rate, date) VALUES ('USD', 'EUR', '1.10', "
       "'2025-04-01')");
  book({"2025-01-01", 0, "BEG", {{"1100", "1000.00", "Debit"}, {"0500", "1000.00", "Credit"}}});
  const auto sale = book({"2025-02-10", 2, "VRK",
                          {{"1300", "121.00", "Debit", "R10", "F1"},
                           {"8000", "100.00", "Credit"},
                           {"1500", "21.00", "Credit"}}});
  book({"2025-04-15", 4, "MEMO", {{"4500", "100.00", "Debit"}, {"1100", "100.00", "Credit"}}, "USD"});
  book({"2024-06-01", 6, "MEMO", {{"4000", "999.00", "Debit"}, {"1100", "999.00", "Credit"}}});
  const auto small = book({"2025-05-20", 5, "VRK", {{"1300", "12.5", "Debit"}, {"8000", "12.5", "Credit"}}});
  // A booking whose date lies in another month than the period it names.
  book({"2025-07-31", 6, "MEMO", {{"4100", "300.00", "Debit"}, {"1100", "300.00", "Credit"}}});
  // An opening-period booking dated mid-year: it counts on its date.
  book({"2025-03-15", 0, "MEMO", {{"4500", "25.00", "Debit"}, {"0500", "25.00", "Credit"}}});
  // An opening of 2025 dated in the year before, as the books may hold it from before such a date
  // was refused: booked on the year's first day, then dated back by hand.
  const auto early = book({"2025-01-01", 0, "BEG", {{"1100", "50.5", "Debit"}, {"0500", "50.5", "Credit"}}});
  exec_on_books("UPDATE transactions SET date = '2024-12-31' WHERE company_id = 'acme' AND id = " +
                std::to_string(early));
  expect_statements_as_from_lines("bookings");
  expect_year_figures_as_from_lines("bookings");

  // Changed in amount, account, period and year: the cells it leaves and those it enters.
  auto changed = update(sale, {"2024-11-10", 11, "VRK", {{"1300", "242.00", "Debit"}, {"4000", "242.00", "Credit"}}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  expect_statements_as_from_lines("update");
  expect_year_figures_as_from_lines("update");

  // A reversal is a new booking of the opposite sides.
  auto reversed = client.post_json("/api/v1/transactions/reverse?company_id=acme",
                                   Json::object({{"company_id", "acme"}, {"id", small}, {"reason", "fout"}}));
  ASSERT_EQ(reversed.status, 200) << reversed.body;
  expect_statements_as_from_lines("reversal");
  expect_year_figures_as_from_lines("reversal");

  auto deleted = admin_client.del("/api/v1/transactions/delete?company_id=acme&id=" + std::to_string(sale));
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  expect_statements_as_from_lines("delete");
  expect_year_figures_as_from_lines("delete");

  // A hard approval rule takes a booking out of the posted figures, and an edit that no longer
  // matches puts it back.
  exec("INSERT INTO approval_rules (id, company_id, name, trigger_json, mode, enabled, sort_order, approver_group_id) "
       "VALUES ('r_large', 'acme', 'Groot', '{\"type\":\"amount_over\",\"amount\":\"1000\",\"side\":\"debit\"}', "
       "'hard', 1, 0, 'grp_none')");
  const auto held = book({"2025-03-01", 3, "MEMO", {{"4000", "5000.00", "Debit"}, {"1100", "5000.00", "Credit"}}});
  EXPECT_EQ(trial_line("4000", "debit"), "no line");
  expect_statements_as_from_lines("held by approval");
  expect_year_figures_as_from_lines("held by approval");
  ASSERT_EQ(update(held, {"2025-03-01", 3, "MEMO", {{"4000", "50.00", "Debit"}, {"1100", "50.00", "Credit"}}}).status,
            200);
  EXPECT_EQ(trial_line("4000", "debit"), "50.00");
  expect_statements_as_from_lines("released by an edit");
  expect_year_figures_as_from_lines("released by an edit");

  auto batch = client.post_json(
      "/api/v1/journals/book-batch?company_id=acme",
      Json::object({{"items", Json::array({Json::object({{"date", "2025-06-01"},
                                                         {"journal_id", "INK"},
                                                         {"description", "Papier"},
                                                         {"expense_account_id", "4000"},
                                                         {"counter_account_id", "1100"},
                                                         {"amount", "7.25"}})})},
                    {"company_id", "acme"}}));
  ASSERT_EQ(batch.status, 200) << batch.body;
  EXPECT_EQ(batch.json()["items"][0]["status"], Json("ok")) << batch.body;
  expect_statements_as_from_lines("batch");
  expect_year_figures_as_from_lines("batch");
}

// The year figures count what the totals hold: a booking written around the storage routine stays
// out of them until the totals are rebuilt from the lines, and then counts.
TEST_F(TotalsAgainstLines, TheYearFiguresCountWhatTheTotalsHold) {
  book({"2025-02-01", 2, "VRK", {{"1300", "121.00", "Debit"}, {"8000", "121.00", "Credit"}}});
  const std::vector<std::string> before = year_figures();
  exec("INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
       "VALUES ('acme', 900, 'MEMO', 'Met de hand', 3, 2025, '2025-03-10')");
  exec("INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, description, "
       "amount, debit_credit) VALUES ('acme', 900, 1, '1100', '2025-03-10', 'x', '500.00', 'Debit'), "
       "('acme', 900, 2, '8000', '2025-03-10', 'x', '500.00', 'Credit')");
  EXPECT_EQ(year_figures(), before);

  ASSERT_TRUE(server.pool().transaction_alone([](storage::Connection& c) {
    return storage::write_booking_lines(c, "acme", storage::LinesChange::Company, {},
                                        [] { return core::Result<void>{}; });
  }));
  const std::vector<std::string> after = year_figures();
  ASSERT_EQ(after.size(), before.size());
  // The reclassification lists the housing account only, which the booking does not touch.
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (i != 2) {
      EXPECT_NE(after[i], before[i]) << "figure " << i;
    }
  }
  expect_year_figures_as_from_lines("rebuilt");
}

// Amounts the totals cannot read as plain decimal text, and dates that are not plain days, are
// left to the figures' own fold of the lines: the figures answer as the lines give them.
TEST_F(TotalsAgainstLines, TextTheTotalsCannotStandForSendsTheFiguresToTheLines) {
  book({"2025-02-01", 2, "VRK", {{"1300", "121.00", "Debit"}, {"8000", "121.00", "Credit"}}});
  exec("INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
       "VALUES ('acme', 900, 'MEMO', 'Exponent', 3, 2025, '2025-03-10'), "
       "('acme', 901, 'MEMO', 'Tijdstip', 3, 2025, '2025-03-15T09:00')");
  exec("INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, description, "
       "amount, debit_credit) VALUES ('acme', 900, 1, '1100', '2025-03-10', 'x', '1.5e2', 'Debit'), "
       "('acme', 900, 2, '8000', '2025-03-10', 'x', '1.5e2', 'Credit'), "
       "('acme', 901, 1, '4500', '2025-03-15', 'x', '7.00', 'Debit'), "
       "('acme', 901, 2, '1100', '2025-03-15', 'x', '7.00', 'Credit')");
  ASSERT_TRUE(server.pool().transaction_alone([](storage::Connection& c) {
    return storage::write_booking_lines(c, "acme", storage::LinesChange::Company, {},
                                        [] { return core::Result<void>{}; });
  }));
  // The custom report refuses an amount that is no plain decimal, whichever it reads.
  expect_year_figures_as_from_lines("an exponent and a time in the stored text", false);
  exec("DELETE FROM transactions WHERE company_id = 'acme' AND id = 900");
  ASSERT_TRUE(server.pool().transaction_alone([](storage::Connection& c) {
    return storage::write_booking_lines(c, "acme", storage::LinesChange::Company, {},
                                        [] { return core::Result<void>{}; });
  }));
  expect_year_figures_as_from_lines("a time in the stored date");
}

// A booking held back by a hard approval rule counts in the figures that count every line of
// the year (reclassification, multi-year) and in none of those that count posted lines only;
// once it is posted every figure counts it. Each figure answers the same from the kept totals as
// from the lines, whichever reason sends it to the lines.
TEST_F(TotalsAgainstLines, AHeldBookingCountsOnlyWhereTheFigureCountsEveryLine) {
  exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
       "('acme', '4900', 'Automatiseringskosten', 'ProfitLoss')");
  exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES ('acme', 'KAS', 'Kas', 'Cash')");
  // "auto" in the account's name proposes the transport section.
  exec("INSERT INTO annual_report_sections (id, company_id, parent, sort_order, label) VALUES "
       "(906, 'acme', 'pl_expenses', 6, 'Automatisering'), (907, 'acme', 'pl_expenses', 7, 'Vervoerskosten')");
  exec("INSERT INTO annual_report_section_accounts (section_id, company_id, account_id) VALUES "
       "(906, 'acme', '4900')");
  exec("INSERT INTO budgets (company_id, fiscal_year, account_id, month, amount) VALUES "
       "('acme', 2025, '4900', 3, '60.00')");
  exec("INSERT INTO approval_rules (id, company_id, name, trigger_json, mode, enabled, sort_order, approver_group_id) "
       "VALUES ('r_kas', 'acme', 'Kas', '{\"type\":\"journal\",\"journal_id\":\"KAS\"}', 'hard', 1, 0, "
       "'grp_none')");
  // Besides the 75.00 on 4900 the booking takes 75.00 in cash and as revenue, so that the cash
  // trend and the small-business scheme have a line of it to count or to leave out.
  const Booking day = {"2025-03-10", 3, "KAS",
                       {{"4900", "75.00", "Debit"},
                        {"1600", "75.00", "Credit"},
                        {"1000", "75.00", "Debit"},
                        {"8000", "75.00", "Credit"}}};
  const auto held = book(day);
  const auto posted_flag = [&] {
    return server.db().count("SELECT is_posted FROM transactions WHERE company_id = 'acme' AND id = " +
                             std::to_string(held));
  };
  ASSERT_EQ(posted_flag(), 0);

  // Items of a JSON array by the value of one member.
  auto item = [](const Json& list, std::string_view key, std::string_view value) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i][key] == Json(value)) return list[i];
    }
    return Json();
  };
  auto get = [&](const std::string& target) {
    auto reply = client.get(target);
    EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
    return reply.json();
  };
  struct Figure {
    std::string name;
    bool counts_held;
    std::function<Json()> value;  // the figure's amount of the booking; null where it has none
  };
  const std::vector<Figure> figures = {
      {"reclassification", true,
       [&] {
         return item(get("/api/v1/annual-report/reclassify-suggestions?company_id=acme&fiscal_year=2025")["items"],
                     "account_id", "4900")["net_balance"];
       }},
      {"multi-year", true,
       [&] {
         const Json groups = get("/api/v1/annual-report/multi-year?company_id=acme&fiscal_year=2025&years=3");
         return item(item(groups["parents"], "parent", "pl_expenses")["sections"], "label", "Automatisering")
             ["values"][2];
       }},
      {"annual report data", false,
       [&] {
         const Json report = get("/api/v1/annual-report/generate?company_id=acme&fiscal_year=2025");
         return item(report["profit_loss"]["expenses"]["sections"], "label", "Automatisering")["current_total"];
       }},
      {"small-business scheme", false,
       [&] { return get("/api/v1/kor/status?company_id=acme&year=2025")["ytd_revenue"]; }},
      {"budget actuals", false,
       [&] {
         return item(get("/api/v1/budgets/variance?company_id=acme&year=2025&account_id=4900")["items"], "account_id",
                     "4900")["actual_total"];
       }},
      {"cash trend", false,
       [&] {
         return get("/api/v1/reports/liquidity-trend?company_id=acme&fiscal_year=2025")["series"][0]["values"][2];
       }},
      {"custom report", false,
       [&] {
         auto reply = client.post(
             "/api/v1/custom-reports/preview?company_id=acme",
             R"({"config":{"rows":{"type":"account"},"columns":{"type":"total"},"filter":{"account_ids":["4900"],)"
             R"("date_range":{"from":"2025-01-01","to":"2025-12-31"}}}})",
             {{"content-type", "application/json"}});
         EXPECT_EQ(reply.status, 200) << reply.body;
         return item(reply.json()["rows"], "code", "4900")["cells"][0];
       }},
      {"trial balance", false,
       [&] {
         return item(report("trial-balance?company_id=acme&fiscal_year=2025")["lines"], "account_id", "4900")["debit"];
       }},
  };

  const auto rebuild = [this] {
    ASSERT_TRUE(server.pool().transaction_alone([](storage::Connection& c) {
      return storage::write_booking_lines(c, "acme", storage::LinesChange::Company, {},
                                          [] { return core::Result<void>{}; });
    }));
  };
  // A booking written around the routes, by default posted and on two accounts outside the
  // chart: the trial balance lists the chart's accounts only (and refuses such an amount on one).
  const auto write_by_hand = [&](const std::string& date, const std::string& amount, bool posted = true,
                                 const std::string& debit = "9998", const std::string& credit = "9999") {
    exec("INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date, "
         "is_posted) VALUES ('acme', 900, 'MEMO', 'Met de hand', 2, 2025, '" + date + "', " + (posted ? "1" : "0") +
         ")");
    exec("INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
         "description, amount, debit_credit) VALUES ('acme', 900, 1, '" + debit + "', '2025-02-15', 'x', '" +
         amount + "', 'Debit'), ('acme', 900, 2, '" + credit + "', '2025-02-15', 'x', '" + amount + "', 'Credit')");
    rebuild();
  };
  const auto remove_by_hand = [&] {
    exec("DELETE FROM transactions WHERE company_id = 'acme' AND id = 900");
    rebuild();
  };
  // The roads to each figure: the kept totals, and the lines for each reason the figures leave
  // the totals. A road's second step puts the books back as they were.
  struct Road {
    std::string name;
    std::function<void()> enter;
    std::function<void()> leave;
  };
  const std::vector<Road> roads = {
      {"the kept totals", [] {}, [] {}},
      {"the lines, totals not built",
       [&] {
         exec("DELETE FROM account_period_totals_built");
         exec("DELETE FROM account_month_totals_built");
       },
       [&] {
         exec("INSERT INTO account_period_totals_built (id) VALUES (1)");
         exec("INSERT INTO account_month_totals_built (id) VALUES (1)");
       }},
      {"the lines, an amount that is no plain decimal", [&] { write_by_hand("2025-02-15", "1.5e2"); }, remove_by_hand},
      {"the lines, a date that is no plain day", [&] { write_by_hand("2025-02-15T09:00", "4.00"); }, remove_by_hand},
  };

  // A figure's amount without its scale; no amount at all is nothing.
  const auto amount = [](const Json& value) -> std::string {
    if (value.is_null()) return "0";
    if (!value.is_string()) return value.dump();
    auto parsed = core::Decimal::parse_plain(*value.as_string());
    return parsed ? parsed->normalized().to_string() : *value.as_string();
  };
  const auto expect_figures = [&](bool posted) {
    for (const Road& road : roads) {
      road.enter();
      for (const Figure& figure : figures) {
        SCOPED_TRACE(figure.name + " by " + road.name + (posted ? ", posted" : ", held"));
        const Json value = figure.value();
        EXPECT_EQ(amount(value), posted || figure.counts_held ? "75" : "0") << value.dump();
      }
      road.leave();
    }
  };
  expect_figures(false);
  expect_year_figures_as_from_lines("held");

  // A held line whose amount the cells cannot read sends the figures that count held lines to the
  // lines as well, which read "1.5e2" as 150.
  write_by_hand("2025-02-15", "1.5e2", false, "4100", "1100");
  EXPECT_EQ(amount(item(get("/api/v1/annual-report/reclassify-suggestions?company_id=acme&fiscal_year=2025")["items"],
                        "account_id", "4100")["net_balance"]),
            "150");
  expect_year_figures_as_from_lines("a held amount that is no plain decimal");
  remove_by_hand();

  // An edit into another journal no longer matches the rule: the booking is posted.
  ASSERT_EQ(update(held, {day.date, day.period, "MEMO", day.lines}).status, 200);
  ASSERT_EQ(posted_flag(), 1);
  expect_figures(true);
}

// A removed line takes its scale with it: 1.5 and 2.00 booked, the 2.00 deleted, leaves 1.5, as
// the sum of the remaining line gives it, not 1.50.
TEST_F(TotalsAgainstLines, ADeletedLineLeavesTheScaleOfTheLinesThatRemain) {
  book({"2025-02-01", 2, "MEMO", {{"4000", "1.5", "Debit"}, {"1100", "1.5", "Credit"}}});
  const auto wide = book({"2025-02-02", 2, "MEMO", {{"4000", "2.00", "Debit"}, {"1100", "2.00", "Credit"}}});
  EXPECT_EQ(trial_line("4000", "debit"), "3.50");
  ASSERT_EQ(admin_client.del("/api/v1/transactions/delete?company_id=acme&id=" + std::to_string(wide)).status, 200);
  EXPECT_EQ(trial_line("4000", "debit"), "1.5");
  EXPECT_EQ(trial_line("1100", "credit"), "1.5");
  expect_statements_as_from_lines("after the delete");
}

// Totals that a write around the storage routine left wrong are found by the integrity check,
// which rebuilds them from the lines; the statements answer right again.
TEST_F(TotalsAgainstLines, TheIntegrityCheckFindsAndRebuildsTotalsThatDifferFromTheLines) {
  book({"2025-02-01", 2, "MEMO", {{"4000", "10.00", "Debit"}, {"1100", "10.00", "Credit"}}});
  exec("UPDATE account_period_totals SET debit = '10.0' WHERE company_id = 'acme' AND account_id = '4000'");
  EXPECT_FALSE(testing_support::books_balance(server.pool(), "acme"));
  auto checked = domain::run_integrity_check(server.pool(), "acme", clock);
  ASSERT_TRUE(checked) << checked.error().display();
  ASSERT_TRUE(checked->totals_difference.has_value());
  EXPECT_NE(checked->totals_difference->find("account 4000 year 2025 period 2"), std::string::npos)
      << *checked->totals_difference;
  EXPECT_TRUE(checked->balanced());
  expect_statements_as_from_lines("rebuilt");

  // A month cell that differs is found and rebuilt the same way.
  exec("UPDATE account_month_totals SET credit = '10.0' WHERE company_id = 'acme' AND account_id = '1100'");
  checked = domain::run_integrity_check(server.pool(), "acme", clock);
  ASSERT_TRUE(checked) << checked.error().display();
  ASSERT_TRUE(checked->totals_difference.has_value());
  EXPECT_NE(checked->totals_difference->find("account 1100 month 2025-02"), std::string::npos)
      << *checked->totals_difference;
  expect_year_figures_as_from_lines("month cells rebuilt");

  // And a day cell, which the statements of a part of the year read.
  exec("UPDATE account_day_totals SET debit = '10.0' WHERE company_id = 'acme' AND account_id = '4000'");
  checked = domain::run_integrity_check(server.pool(), "acme", clock);
  ASSERT_TRUE(checked) << checked.error().display();
  ASSERT_TRUE(checked->totals_difference.has_value());
  EXPECT_NE(checked->totals_difference->find("account 4000 year 2025 period 2 date 2025-02-01"), std::string::npos)
      << *checked->totals_difference;
  expect_statements_as_from_lines("day cells rebuilt");

  // Lines written around the routine: a cell missing altogether is found as well.
  exec("INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
       "VALUES ('acme', 900, 'MEMO', 'Met de hand', 7, 2025, '2025-07-01')");
  exec("INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, description, "
       "amount, debit_credit) VALUES ('acme', 900, 1, '4500', '2025-07-01', 'x', '3.00', 'Debit'), "
       "('acme', 900, 2, '1100', '2025-07-01', 'x', '3.00', 'Credit')");
  checked = domain::run_integrity_check(server.pool(), "acme", clock);
  ASSERT_TRUE(checked);
  ASSERT_TRUE(checked->totals_difference.has_value());
  EXPECT_EQ(trial_line("4500", "debit"), "3.00");
  expect_statements_as_from_lines("rebuilt after a hand-written booking");
}

// A database from before the totals (or an older backup put back) has them built at the start.
TEST_F(TotalsAgainstLines, TotalsMissingFromAnOlderDatabaseAreBuiltAtTheStart) {
  book({"2025-02-01", 2, "MEMO", {{"4000", "4.50", "Debit"}, {"1100", "4.50", "Credit"}}});
  // Dated in July, booked in June's period: once built, a range counts it by its date.
  book({"2025-07-10", 6, "MEMO", {{"4500", "8.25", "Debit"}, {"1100", "8.25", "Credit"}}});
  exec("DELETE FROM account_period_totals");
  exec("DELETE FROM account_period_totals_built");
  exec("DELETE FROM account_month_totals");
  exec("DELETE FROM account_month_totals_built");
  exec("DELETE FROM account_day_totals");
  exec("DELETE FROM account_day_totals_built");
  // Until built, the statements fold the lines: right, only slower.
  EXPECT_EQ(trial_line("4000", "debit"), "4.50");
  ASSERT_TRUE(storage::build_missing_account_totals(server.pool()));
  EXPECT_EQ(server.db().count("SELECT COUNT(*) FROM account_period_totals_built"), 1);
  EXPECT_EQ(server.db().count("SELECT COUNT(*) FROM account_month_totals_built"), 1);
  EXPECT_EQ(server.db().count("SELECT COUNT(*) FROM account_day_totals_built"), 1);
  expect_statements_as_from_lines("built at the start");
  expect_year_figures_as_from_lines("built at the start");
}

}  // namespace
}  // namespace reports_test

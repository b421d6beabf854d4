// Custom reports over the real server: the stored definition, its checks, the engine's worked
// values through /preview and /run, saved reports, visibility and the dashboard.
#include "analysis/engine.hpp"
#include "fixture.hpp"

namespace analysis_test {
namespace {

using Reports = AnalysisApi;

// Preview computes a definition straight from the request body. The checks test counts
// saved_reports after many previews, one of them successful, and expects no row.
const char* kPreview = "/api/v1/custom-reports/preview?company_id=acme";

// Builds the definition sent as "config". Rows and columns are always present; the other members
// are set on top, so a test that leaves out measure, filter, sort or insights relies on the
// defaults written out in the first test, such as debit_minus_credit and sort by label.
Json config(const Json& rows, const Json& columns, std::initializer_list<std::pair<std::string_view, Json>> more = {}) {
  Json result = Json::object({{"rows", rows}, {"columns", columns}});
  for (const auto& [key, value] : more) result.set(key, value);
  return result;
}
// Also used for columns: rows_of("total") is the plain column form, because both are an object
// with just a type.
Json rows_of(std::string_view type) { return Json::object({{"type", type}}); }
// The years go in unchecked, so the definition test can pass equal or out-of-range ones.
Json comparison(int current, int previous, bool variance) {
  return Json::object({{"type", "comparison"},
                       {"current_year", current},
                       {"previous_year", previous},
                       {"include_variance", variance}});
}

// Turns cells or column titles into plain strings so that a whole row is compared at once. The
// comparison is on text, so the number of decimals counts: "0" and "0.00" are different answers.
// An element that is not null must be a string.
std::vector<std::string> texts(const Json& array) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < array.size(); ++i) out.push_back(array[i].is_null() ? "null" : *array[i].as_string());
  return out;
}

// The row of a result with this code; a test failure when there is none.
Json row_with_code(const Json& result, const std::string& code) {
  // Returns the first row whose code matches, so a test does not depend on the sort order to find
  // its account.
  for (std::size_t i = 0; i < result["rows"].size(); ++i) {
    if (result["rows"][i]["code"] == Json(code)) return result["rows"][i];
  }
  // ADD_FAILURE records the failure without ending the test, so the caller goes on with the null
  // value returned below.
  ADD_FAILURE() << "no row " << code << " in " << result.dump();
  return Json();
}

// Sends the least a definition can hold and compares the stored text as a whole. Member order, the
// explicit nulls and the form of numbers (20.0 against 5) are therefore part of what is fixed
// here. The name goes in with spaces around it and must be stored without them.
TEST_F(Reports, SmallestDefinitionIsStoredWithEveryDefaultWrittenOut) {
  auto created = post_ok("/api/v1/custom-reports/create?company_id=acme",
                         Json::object({{"name", "  Per rekening  "}, {"config", config(rows_of("account"), rows_of("total"))}}));
  const std::string id = *created["id"].as_string();
  // The four characters of "rep_" leave 32 for the rest of the id. rfind with position 0 can match
  // at the start only, which makes the next line a prefix test.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id.rfind("rep_", 0), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM saved_reports WHERE name = 'Per rekening' AND report_type = 'ledger' AND "
                  "visibility = 'private' AND chart_type = 'none' AND pinned_dashboard = 0 AND owner_user_id IS NULL "
                  "AND description IS NULL AND config_json = '"
                  R"({"rows":{"type":"account"},"columns":{"type":"total"},"measure":"debit_minus_credit",)"
                  R"("filter":{"account_range":null,"account_ids":null,"journal_ids":null,"date_range":null,)"
                  R"("relation_ids":null,"dimension_filters":[]},"sort":{"by":"label","direction":"asc"},)"
                  R"("insights":{"enabled":false,"percent_threshold":20.0,"amount_threshold":100.0,"top_n":5}})"
                  "'"),
            1);
}

// Every definition here must be refused with one particular key. Where a definition breaks two
// rules, the key shows which rule is looked at first.
TEST_F(Reports, DefinitionChecksAnswerTheirKeysInOrderAndStoreNothing) {
  const Json account = rows_of("account");
  const Json total = rows_of("total");
  const Json insights_on = Json::object({{"enabled", true}});
  struct Case {
    Json definition;
    std::string key;
  };
  // The first entry has a bad level and equal years, and the row rule answers. The pair 1800 and
  // 1800 is equal and also too early, and equality answers; 2024 against 1899 then reaches the
  // year check. A dimension id of a space and a tab counts as empty, as does an empty bound of a
  // range.
  const Case cases[] = {
      {config(Json::object({{"type", "account_group"}, {"level", 6}}),
              comparison(2024, 2024, false)),  // the row rule comes first
       "error.report.invalid_account_group_level"},
      {config(Json::object({{"type", "dimension"}, {"dimension_id", " \t"}}), total), "error.report.empty_dimension_id"},
      {config(account, total, {{"filter", Json::object({{"account_range", Json::array({"", "4999"})}})}}),
       "error.report.invalid_account_range"},
      {config(account, total, {{"filter", Json::object({{"date_range", Json::object({{"from", "2024-01-01"}, {"to", ""}})}})}}),
       "error.report.invalid_date_range"},
      {config(account, total,
              {{"filter", Json::object({{"dimension_filters",
                                         Json::array({Json::object({{"dimension_id", "d"}, {"value_ids", Json::array()}})})}})}}),
       "error.report.invalid_dimension_filter"},
      {config(account, comparison(1800, 1800, false)), "error.report.comparison_years_equal"},
      {config(account, comparison(2024, 1899, false)), "error.report.invalid_comparison_year"},
      {config(account, total, {{"insights", Json::object({{"enabled", true}, {"percent_threshold", -1}})}}),
       "error.report.insight_percent_negative"},
      {config(account, total, {{"insights", Json::object({{"enabled", true}, {"amount_threshold", -0.5}})}}),
       "error.report.insight_amount_negative"},
      {config(account, total, {{"insights", Json::object({{"enabled", true}, {"top_n", 0}})}}),
       "error.report.insight_top_n_zero"},
  };
  for (const Case& c : cases) {
    // The same definition goes to preview and to create, since both must apply the same checks.
    // Create sends a valid name, so that name_required cannot answer in place of the definition's
    // key.
    auto previewed = post(kPreview, Json::object({{"config", c.definition}}));
    EXPECT_EQ(previewed.status, 400) << c.definition.dump();
    EXPECT_EQ(previewed.json()["error_key"], Json(c.key)) << c.definition.dump() << " -> " << previewed.body;
    auto created = post("/api/v1/custom-reports/create?company_id=acme",
                        Json::object({{"name", "R"}, {"config", c.definition}}));
    EXPECT_EQ(created.json()["error_key"], Json(c.key));
  }
  // Insight numbers are not checked while insights are off.
  EXPECT_EQ(post(kPreview, Json::object({{"config", config(account, total, {{"insights", Json::object({{"top_n", 0}})}})}}))
                .status,
            200);

  // One list of 1001 distinct ids is enough to be refused for its size; the rest of the definition
  // is valid.
  Json many = Json::array();
  for (int i = 0; i < 1001; ++i) many.push(std::to_string(i));
  auto large = post(kPreview, Json::object({{"config", config(account, total, {{"filter", Json::object({{"account_ids", many}})}})}}));
  EXPECT_EQ(large.json()["error_key"], Json("error.report.too_large"));
  // January 1970 through January 2100 is 130 × 12 + 1 = 1561 month columns, one more than the 1560
  // that the calendar test gets for 1970 through 2099.
  auto wide = post(kPreview, Json::object({{"config", config(account, Json::object({{"type", "period"}, {"granularity", "month"}}),
                                                            {{"filter", Json::object({{"date_range", Json::object({{"from", "1970-01-01"}, {"to", "2100-01-31"}})}})}})}}));
  EXPECT_EQ(wide.json()["error_key"], Json("error.report.too_large"));

  // A name of spaces is trimmed to nothing and so counts as missing.
  auto unnamed = post("/api/v1/custom-reports/create?company_id=acme",
                      Json::object({{"name", "   "}, {"config", config(account, total)}}));
  EXPECT_EQ(unnamed.json()["error_key"], Json("error.report.name_required"));
  // The chart type is case-sensitive: "Bar" is refused here, while the dashboard tests store
  // "bar".
  auto chart = post("/api/v1/custom-reports/create?company_id=acme",
                    Json::object({{"name", "R"}, {"config", config(account, total)}, {"chart_type", "Bar"}}));
  EXPECT_EQ(chart.json()["error_key"], Json("error.report.invalid_chart_type"));
  // Values the table does not allow are the caller's mistake, not a failed statement.
  const std::pair<const char*, const char*> outside_lists[] = {{"report_type", "error.report.invalid_report_type"},
                                                               {"visibility", "error.report.invalid_visibility"}};
  // "team" is in neither list. Each round sets one member to it and leaves the others out, so the
  // key must come from that member.
  for (const auto& [member, key] : outside_lists) {
    auto refused = post("/api/v1/custom-reports/create?company_id=acme",
                        Json::object({{"name", "R"}, {"config", config(account, total)}, {member, "team"}}));
    EXPECT_EQ(refused.status, 400) << member;
    EXPECT_EQ(refused.json()["error_key"], Json(key)) << refused.body;
  }

  // Forms the reader refuses, with its own texts.
  const std::pair<std::string, std::string> unreadable[] = {
      {R"({"config":{"rows":["account_group"],"columns":{"type":"total"}}})",
       "expected struct variant RowSpec::AccountGroup with 1 element"},
      {R"({"config":{"rows":{"type":"account"},"columns":{"type":"total"},"filter":{"date_range":["2024-01-01"]}}})",
       "expected struct DateRange with 2 elements"},
      {R"({"config":{"rows":"account","columns":{"type":"total"}}})", "expected internally tagged enum RowSpec"},
      {R"({"config":{"rows":{"type":"Account"},"columns":{"type":"total"}}})", "unknown variant `Account`"},
      {R"({"config":{"rows":{"type":"account"},"columns":{"type":"total"},"insights":{"top_n":5.0}}})", "expected u32"},
  };
  // These bodies go out as raw text because they fail while being read, before the definition
  // checks. That is why the status is 422 and not 400, and why the message is searched for in the
  // body instead of an error_key. Type names are case-sensitive, and top_n as 5.0 is refused
  // although its value is whole.
  for (const auto& [body, text] : unreadable) {
    auto reply = client.post(kPreview, body, {{"content-type", "application/json"}});
    EXPECT_EQ(reply.status, 422) << body;
    EXPECT_NE(reply.body.find(text), std::string::npos) << body << " -> " << reply.body;
  }
  // Counted after all the refused creates and all the previews, so neither a late check nor a
  // successful preview may leave a row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM saved_reports"), 0);
}

// The third argument of simple_booking is the account debited and the fourth the one credited.
// Counted as credit minus debit, 2024 gives 8000 +150, 1100 -150, 4000 -100 and 1300 +100; 2023
// gives 8000 +100, 1100 -100, 4000 +50 and 1300 -50. Both years add up to zero, which the totals
// below rely on.
TEST_F(Reports, EngineGivesTheWorkedValuesOverPostedLinesOfTheCompanyOnly) {
  // Revenue on 8000 (credit) and its bank side on 1100.
  booked(simple_booking("2024-05-01", "150.00", "1100", "8000", "Omzet 2024"));
  booked(simple_booking("2023-05-01", "100.00", "1100", "8000", "Omzet 2023"));
  // 4000: 100 in 2024 against -50 in 2023; 1300 only in 2023 (previous 0 for 2024 the other way).
  booked(simple_booking("2024-06-01", "100.00", "4000", "1300"));
  // Debit and credit change places compared with the 2024 booking, so 4000 and 1300 each go from
  // one sign to the other. That is the case where the sign of the percentage matters.
  booked(simple_booking("2023-06-01", "50.00", "1300", "4000"));
  // Never counted: an unposted booking and another company's.
  const auto unposted = booked(simple_booking("2024-07-01", "999.00", "4000", "8000"));
  // The booking is made the normal way and then marked as not posted in the table. If it were
  // still counted, its 999.00 would show up in the cells of 4000 and 8000.
  testing_support::exec_on_books(
      server.pool(), "acme", "UPDATE transactions SET is_posted = 0 WHERE company_id = 'acme' AND id = " + std::to_string(unposted));
  auto foreign = post("/api/v1/journals/book?company_id=beta&force=true",
                      [] {
                        // The company stands in the body as well as in the query, so the body must
                        // name beta too.
                        Json body = simple_booking("2024-05-01", "777.00", "1100", "8000");
                        body.set("company_id", "beta");
                        return body;
                      }(),
                      &beta_client);
  // Any answer other than a server error will do. Whether or not the booking is accepted, its
  // 777.00 must not reach acme's cells below.
  EXPECT_NE(foreign.status, 500);

  auto result = post_ok(kPreview, Json::object({{"config", config(rows_of("account"), comparison(2024, 2023, true),
                                                                   {{"measure", "credit_minus_debit"}})}}));
  // The order is current year, previous year, difference, percentage; the cells of each row follow
  // the same order.
  EXPECT_EQ(texts(result["columns"]), (std::vector<std::string>{"2024", "2023", "Δ", "%"}));
  // 150 - 100 = 50, and 50 / 100 is 50 percent.
  EXPECT_EQ(texts(row_with_code(result, "8000")["cells"]), (std::vector<std::string>{"150.00", "100.00", "50.00", "50.0"}));
  EXPECT_EQ(row_with_code(result, "8000")["label"], Json("Omzet"));
  // 4000 is debit_minus_credit 100 against -50: credit_minus_debit gives -100 against 50.
  EXPECT_EQ(texts(row_with_code(result, "4000")["cells"]), (std::vector<std::string>{"-100.00", "50.00", "-150.00", "-300"}));
  // The difference is 100 - (-50) = 150. It is divided by the size of the previous value, 50,
  // without its sign, so growth from a negative amount gives +300. For 4000 above, -100 - 50 =
  // -150 gives -300 in the same way.
  EXPECT_EQ(texts(row_with_code(result, "1300")["cells"]), (std::vector<std::string>{"100.00", "-50.00", "150.00", "300"}));
  // Both years balance to 0.00, so the previous total is zero and the percentage is null, as it is
  // for a row.
  EXPECT_EQ(texts(result["totals"]), (std::vector<std::string>{"0.00", "0.00", "0.00", "null"}));

  // A previous 0 gives a null percentage, not the largest decimal.
  auto debit = post_ok(kPreview, Json::object({{"config", config(rows_of("account"), comparison(2024, 2023, true),
                                                                  {{"measure", "debit_total"}})}}));
  // In 2023 account 4000 was only credited, so its debit total has nothing to add up and reads "0"
  // and not "0.00".
  EXPECT_EQ(texts(row_with_code(debit, "4000")["cells"]), (std::vector<std::string>{"100.00", "0", "100.00", "null"}));

  // Level-2 groups and journals.
  auto groups = post_ok(kPreview, Json::object({{"config", config(Json::object({{"type", "account_group"}, {"level", 2}}),
                                                                   comparison(2024, 2023, false))}}));
  std::vector<std::string> codes;
  for (std::size_t i = 0; i < groups["rows"].size(); ++i) codes.push_back(*groups["rows"][i]["code"].as_string());
  // At level 2 the group is the first two digits of the account code, so 1100, 1300, 4000 and 8000
  // become 11, 13, 40 and 80. The group has its code as label too.
  EXPECT_EQ(codes, (std::vector<std::string>{"11", "13", "40", "80"}));
  EXPECT_EQ(groups["rows"][0]["label"], Json("11"));

  // Sorted by total, descending, stable; an account id with a quote matches nothing.
  auto by_total = post_ok(kPreview, Json::object({{"config", config(rows_of("account"), comparison(2024, 2023, false),
                                                                     {{"sort", Json::object({{"by", "total"}, {"direction", "desc"}})}})}}));
  std::vector<std::string> order;
  for (std::size_t i = 0; i < by_total["rows"].size(); ++i) order.push_back(*by_total["rows"][i]["code"].as_string());
  // The default measure is debit minus credit, which gives for 2024: 1100 150, 4000 100, 1300
  // -100, 8000 -150. With 2023 added these become 250, 50, -50 and -250, in the same order.
  EXPECT_EQ(order, (std::vector<std::string>{"1100", "4000", "1300", "8000"}));
  // Written into the statement's text, this id would turn the filter into a condition that is true
  // for every account. The empty result shows that it is compared as one plain value.
  auto quoted = post_ok(kPreview, Json::object({{"config", config(rows_of("account"), rows_of("total"),
                                                                   {{"filter", Json::object({{"account_ids", Json::array({"8000' OR '1'='1"})}})}})}}));
  EXPECT_EQ(quoted["rows"].size(), 0u);
  // Four posted bookings and the unposted one. The tables are intact after the quoted id, and
  // beta's booking was not filed under acme.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme'"), 5);
}

// Checks the columns in two ways: through preview, where the amounts show which booking fell in
// which column, and by calling report_column_periods directly for labels, end dates and counts.
TEST_F(Reports, PeriodColumnsFollowTheCalendar) {
  // Each amount is twice the one before, so every sum tells exactly which bookings are in it.
  // January with the early booking would be 3.00, and March with the late one 24.00.
  booked(simple_booking("2024-01-10", "1.00"));   // before the range
  booked(simple_booking("2024-01-15", "2.00"));
  booked(simple_booking("2024-02-29", "4.00"));
  booked(simple_booking("2024-03-10", "8.00"));
  booked(simple_booking("2024-03-11", "16.00"));  // after the range
  // The range starts and ends inside a month. The columns are still named after whole months, but
  // the bookings are cut off at the range's own dates, both of them included.
  auto months = post_ok(kPreview, Json::object({{"config", config(rows_of("account"), Json::object({{"type", "period"}, {"granularity", "month"}}),
                                                                   {{"filter", Json::object({{"account_ids", Json::array({"4000"})},
                                                                                              {"date_range", Json::object({{"from", "2024-01-15"}, {"to", "2024-03-10"}})}})}})}}));
  // The month names are the Dutch abbreviations, hence "mrt" for March.
  EXPECT_EQ(texts(months["columns"]), (std::vector<std::string>{"jan-2024", "feb-2024", "mrt-2024"}));
  EXPECT_EQ(texts(row_with_code(months, "4000")["cells"]), (std::vector<std::string>{"2.00", "4.00", "8.00"}));

  // A fixed day keeps the expected columns independent of the clock.
  const core::Date today = *core::Date::from_ymd(2025, 6, 1);
  // November through February touches two quarters. The last column ends on 2024-03-31, past the
  // end of the requested range, because a column describes its whole calendar quarter.
  auto quarters = analysis::report_column_periods(analysis::ColumnPeriod{analysis::Granularity::Quarter},
                                                  {"2023-11-01", "2024-02-29"}, today);
  ASSERT_TRUE(quarters.has_value());
  ASSERT_EQ(quarters->size(), 2u);
  EXPECT_EQ((*quarters)[0].label, "Q4 2023");
  EXPECT_EQ((*quarters)[1].label, "Q1 2024");
  EXPECT_EQ((*quarters)[1].last, "2024-03-31");
  // 130 years of 12 months.
  EXPECT_EQ(analysis::report_column_periods(analysis::ColumnPeriod{analysis::Granularity::Month},
                                            {"1970-01-01", "2099-12-31"}, today)
                ->size(),
            1560u);
  // A range that ends the day before it starts gives a list without columns, not a missing result.
  EXPECT_TRUE(analysis::report_column_periods(analysis::ColumnPeriod{analysis::Granularity::Month},
                                              {"2024-05-01", "2024-04-30"}, today)
                  ->empty());

  // The end of February by the leap rule: 2024 and 2000 have the 29th, 2023 and 2100 the 28th.
  struct Case {
    int current;
    int previous;
    std::string current_end;
    std::string previous_end;
  };
  for (const Case& c : {Case{2024, 2023, "2024-02-29", "2023-02-28"}, Case{2100, 2000, "2100-02-28", "2000-02-29"}}) {
    for (bool variance : {false, true}) {
      // No date range is passed: the two years of the comparison determine the columns.
      auto columns = analysis::report_column_periods(
          analysis::ColumnPeriodComparison{analysis::Granularity::Month, c.current, c.previous, variance}, {}, today);
      ASSERT_TRUE(columns.has_value());
      // Twelve months with two columns each make 24; with the difference and the percentage added,
      // four each make 48.
      ASSERT_EQ(columns->size(), variance ? 48u : 24u);
      // January takes the first group of columns, so February starts at index 4 with variance and
      // at index 2 without.
      const std::size_t feb = variance ? 4 : 2;
      EXPECT_EQ((*columns)[feb].label, "feb-" + std::to_string(c.current));
      EXPECT_EQ((*columns)[feb].last, c.current_end);
      // The previous year's column follows directly after the current one of the same month, so
      // the years alternate instead of forming two blocks of twelve.
      EXPECT_EQ((*columns)[feb + 1].last, c.previous_end);
      if (variance) {
        // Indexes 2 and 3 close January's group. These columns carry the month without a year,
        // since they belong to both years.
        EXPECT_EQ((*columns)[2].label, "Δ-jan");
        EXPECT_EQ((*columns)[3].label, "%-jan");
      }
    }
  }
  booked(simple_booking("2000-02-29", "3.00"));
  auto leap = post_ok(kPreview, Json::object({{"config", config(rows_of("account"),
                                                                 Json::object({{"type", "period_comparison"}, {"granularity", "quarter"},
                                                                               {"current_year", 2000}, {"previous_year", 1999}}))}}));
  // Comparison columns are written "Q1-2000", unlike the plain quarter columns above, which read
  // "Q1 2024". The booking on the leap day must fall in the first quarter.
  EXPECT_EQ(texts(leap["columns"])[0], "Q1-2000");
  EXPECT_EQ(texts(row_with_code(leap, "4000")["cells"])[0], "3.00");
}

// Groups revenue by the tags on its lines and follows the same figures into the generated Dutch
// sentences. The bookings give one value with a change between the years, one that is new in 2024,
// and one booking without a tag.
TEST_F(Reports, BaseAmountsDimensionRowsAndInsightSentences) {
  const std::string kp = dimension("KP", "Kostenplaats");
  const std::string omzet = value(kp, "OMZ", "Omzet");
  const std::string nieuw = value(kp, "NW", "Nieuw");
  const auto y2024 = booked(simple_booking("2024-03-01", "1200.00", "1100", "8000"));
  const auto y2023 = booked(simple_booking("2023-03-01", "1000.00", "1100", "8000"));
  const auto fresh = booked(simple_booking("2024-04-01", "500.00", "1100", "8000"));
  booked(simple_booking("2024-04-02", "42.00", "1100", "8000"));  // untagged
  tag(y2024, 2, kp, omzet);
  tag(y2023, 2, kp, omzet);
  tag(fresh, 2, kp, nieuw);
  // A USD booking counts in euros: its lines' base amounts.
  const auto usd = booked(simple_booking("2024-05-01", "110.00", "1100", "8000"));
  // 110.00 × 0.9 = 99.00, which is written as the base amount. The line's own amount stays 110.00,
  // so the result shows which of the two is added up.
  exec("UPDATE transactions SET currency = 'USD', exchange_rate = '0.9' WHERE id = " + std::to_string(usd));
  testing_support::exec_on_books(server.pool(), "acme",
                                 "UPDATE transaction_lines SET base_amount = '99.00' WHERE transaction_id = " +
                                     std::to_string(usd));
  tag(usd, 2, kp, nieuw);

  const Json definition = config(Json::object({{"type", "dimension"}, {"dimension_id", kp}}), comparison(2024, 2023, true),
                                 {{"measure", "credit_minus_debit"},
                                  {"filter", Json::object({{"account_ids", Json::array({"8000"})}})},
                                  {"insights", Json::object({{"enabled", true}, {"percent_threshold", 10}, {"amount_threshold", 100}})}});
  auto result = post_ok(kPreview, Json::object({{"config", definition}}));
  EXPECT_EQ(texts(row_with_code(result, "OMZ")["cells"]), (std::vector<std::string>{"1200.00", "1000.00", "200.00", "20.0"}));
  // 500.00 + 99.00. Using the line's own amount would give 610.00.
  EXPECT_EQ(texts(row_with_code(result, "NW")["cells"])[0], "599.00");
  // Untagged lines are not dropped: they get a row of their own with a fixed code and a Dutch
  // label, so no revenue is missing from the report.
  auto none = row_with_code(result, "(none)");
  EXPECT_EQ(none["label"], Json("(geen tag)"));
  EXPECT_EQ(texts(none["cells"])[0], "42.00");
  const Json& insights = result["insights"];
  // Three rows but two insights: the untagged row went from nothing to 42.00, which is below the
  // amount threshold of 100.
  ASSERT_EQ(insights.size(), 2u) << result.dump();
  // The largest change comes first: 599 before 200. With a previous amount of 0 there is no
  // percentage, so the row gets the sentence for a new item. The null percentage does not stop it
  // from passing the percent threshold.
  EXPECT_EQ(insights[0]["sentence_nl"], Json("Nieuw heeft in jaar een nieuwe post van €599,00 (vorig jaar nog €0)."));
  EXPECT_TRUE(insights[0]["pct"].is_null());
  // 1200 - 1000 = 200, which is 20 percent of 1000. The sentence drops the trailing decimal of the
  // percentage and uses decimal commas, while the pct member keeps "20.0".
  EXPECT_EQ(insights[1]["sentence_nl"],
            Json("Omzet is in jaar €200,00 (20%) hoger dan vorig jaar (nu €1200,00, was €1000,00)."));
  EXPECT_EQ(insights[1]["direction"], Json("increase"));
  EXPECT_EQ(insights[1]["pct"], Json("20.0"));

  // A threshold equal to the change passes; top_n cuts after the largest.
  Json tight = definition;
  tight.set("insights", Json::object({{"enabled", true}, {"percent_threshold", 20}, {"amount_threshold", 200}, {"top_n", 1}}));
  auto cut = post_ok(kPreview, Json::object({{"config", tight}}));
  ASSERT_EQ(cut["insights"].size(), 1u);
  EXPECT_EQ(cut["insights"][0]["row_code"], Json("NW"));
  // The same thresholds without top_n, which then has its default of 5. Both insights come back,
  // so it was top_n that removed the second one above, not a threshold.
  tight.set("insights", Json::object({{"enabled", true}, {"percent_threshold", 20}, {"amount_threshold", 200}}));
  EXPECT_EQ(post_ok(kPreview, Json::object({{"config", tight}}))["insights"].size(), 2u);

  // Dimension filters: only the tagged lines with a listed value.
  Json filtered = config(rows_of("account"), rows_of("total"),
                         {{"filter", Json::object({{"date_range", Json::object({{"from", "2023-01-01"}, {"to", "2024-12-31"}})},
                                                   {"dimension_filters", Json::array({Json::object({{"dimension_id", kp},
                                                                                                    {"value_ids", Json::array({omzet})}})})}})}});
  auto only = post_ok(kPreview, Json::object({{"config", filtered}}));
  // The 1100 lines of the same bookings carry no tag and drop out, which leaves 8000 as the only
  // row. Its credits of 1200.00 and 1000.00 count as negative under the default
  // debit_minus_credit.
  ASSERT_EQ(only["rows"].size(), 1u);
  EXPECT_EQ(texts(only["rows"][0]["cells"]), (std::vector<std::string>{"-2200.00"}));
}

// Follows one private report through its life: run with other dates, kept from other callers,
// shared, damaged in the table and deleted. The steps build on each other, so their order matters.
TEST_F(Reports, SavedReportsRunWithDatesAndKeepPrivateReportsToTheirOwner) {
  for (const int year : {1970, 2099}) {
    ASSERT_TRUE(storage::create_fiscal_periods(server.pool(), "acme", year).has_value());
  }
  booked(simple_booking("1970-01-01", "1.00"));
  booked(simple_booking("2099-12-31", "2.00"));
  booked(simple_booking("2024-06-01", "4.00"));
  const std::string colleague = server.add_user({"collega", {{"acme", "Boekhouder"}}, {"acme"}});
  HttpClient colleague_client = server.client();
  colleague_client.set_default_header("x-session-id", server.add_session(colleague));
  // The key is added with the same user who owns the report. Even so, the loop below expects a
  // caller with this key to be treated as someone other than the owner.
  HttpClient key_client = server.client();
  key_client.set_default_header("authorization", "Bearer " + server.add_api_key(bookkeeper, "acme"));

  const Json definition = config(rows_of("account"), rows_of("total"),
                                 {{"filter", Json::object({{"account_ids", Json::array({"4000"})},
                                                           {"date_range", Json::object({{"from", "2024-01-01"}, {"to", "2024-12-31"}})}})}});
  const std::string mine = *post_ok("/api/v1/custom-reports/create?company_id=acme",
                                    Json::object({{"name", "Privé"}, {"owner_user_id", bookkeeper}, {"config", definition}}))["id"]
                                .as_string();
  // A caller cannot create a report in a colleague's name.
  auto not_me = post("/api/v1/custom-reports/create?company_id=acme",
                     Json::object({{"name", "Ander"}, {"owner_user_id", colleague}, {"config", definition}}));
  EXPECT_EQ(not_me.json()["error_key"], Json("error.permission_denied"));

  // Runs the saved report with the given overrides. Without a client the call is made as the
  // owner.
  auto run = [&](const Json& body, HttpClient* as = nullptr) {
    Json full = body;
    full.set("id", mine);
    return post("/api/v1/custom-reports/run?company_id=acme", full, as);
  };
  // The definition keeps account 4000 only, so the first row is the whole report.
  auto cells = [](const HttpResponse& reply) { return texts(reply.json()["rows"][0]["cells"]); };
  // Without dates in the request the stored range applies, and it holds just the 2024 booking.
  EXPECT_EQ(cells(run(Json::object())), (std::vector<std::string>{"4.00"}));
  // Both dates replace the stored range: 1.00 + 2.00 + 4.00.
  EXPECT_EQ(cells(run(Json::object({{"date_from", "1970-01-01"}, {"date_to", "2099-12-31"}}))),
            (std::vector<std::string>{"7.00"}));
  // A single date replaces its own end only. The start stays at the stored 2024-01-01, so 1970 is
  // left out: 4.00 + 2.00.
  EXPECT_EQ(cells(run(Json::object({{"date_to", "2099-12-31"}}))), (std::vector<std::string>{"6.00"}));
  // An empty date is not the same as an absent one: it does not fall back to the stored start but
  // is refused.
  EXPECT_EQ(run(Json::object({{"date_from", ""}})).json()["error_key"], Json("error.report.invalid_date_range"));

  // Only the owner sees, runs, changes or deletes a private report.
  for (HttpClient* other : {&colleague_client, &key_client}) {
    EXPECT_EQ(other->get("/api/v1/custom-reports/list?company_id=acme").json()["items"].size(), 0u);
    EXPECT_EQ(other->get("/api/v1/custom-reports/get?company_id=acme&id=" + mine).status, 404);
    EXPECT_EQ(run(Json::object(), other).json()["error_key"], Json("error.permission_denied"));
    EXPECT_EQ(post("/api/v1/custom-reports/update?company_id=acme", Json::object({{"id", mine}, {"name", "weg"}}), other)
                  .json()["error_key"],
              Json("error.permission_denied"));
    EXPECT_EQ(post("/api/v1/custom-reports/delete?company_id=acme", Json::object({{"id", mine}}), other)
                  .json()["error_key"],
              Json("error.permission_denied"));
  }
  auto own = get_ok("/api/v1/custom-reports/get?company_id=acme&id=" + mine);
  // The name is unchanged, so the refused updates in the loop wrote nothing.
  EXPECT_EQ(own["name"], Json("Privé"));
  EXPECT_EQ(own["config"]["columns"]["type"], Json("total"));
  EXPECT_EQ(own["owner_user_id"], Json(bookkeeper));

  // Shared, it is visible and runnable for the colleague, still changeable only by its owner.
  auto team = post("/api/v1/custom-reports/update?company_id=acme", Json::object({{"id", mine}, {"visibility", "team"}}));
  EXPECT_EQ(team.json()["error_key"], Json("error.report.invalid_visibility")) << team.body;
  post_ok("/api/v1/custom-reports/update?company_id=acme", Json::object({{"id", mine}, {"visibility", "shared"}, {"description", "D"}}));
  EXPECT_EQ(colleague_client.get("/api/v1/custom-reports/list?company_id=acme").json()["items"].size(), 1u);
  EXPECT_EQ(run(Json::object(), &colleague_client).status, 200);
  // An unknown id is answered with 404, whereas another owner's existing report gave a permission
  // error.
  EXPECT_EQ(post("/api/v1/custom-reports/update?company_id=acme", Json::object({{"id", "rep_none"}})).status, 404);

  // A stored definition that no longer reads.
  exec("UPDATE saved_reports SET config_json = '{\"rows\":{\"type\":\"account\"}}' WHERE id = '" + mine + "'");
  auto broken = run(Json::object());
  EXPECT_EQ(broken.status, 400);
  // The message starts by naming the stored configuration, so the reader can tell that the saved
  // report is at fault and not the run request.
  EXPECT_EQ(broken.json()["error"].as_string()->rfind("config JSON: missing field `columns`", 0), 0u) << broken.body;
  // Deleting does not need a readable definition, so a damaged report can still be removed. The
  // second attempt finds nothing and gives 404.
  EXPECT_EQ(post_ok("/api/v1/custom-reports/delete?company_id=acme", Json::object({{"id", mine}}))["status"], Json("deleted"));
  EXPECT_EQ(post("/api/v1/custom-reports/delete?company_id=acme", Json::object({{"id", mine}})).status, 404);
}

// One booking feeds several saved reports. The test looks at their order, at how a failing one is
// shown beside the others, and at how a list of ids is handled.
TEST_F(Reports, DashboardShowsPinnedReportsNewestFirstAndWidgetsCarryTheirErrors) {
  booked(simple_booking("2024-06-01", "4.00"));
  // No owner or visibility is given, so the reports are stored as private without an owner. The
  // caller still sees them on the dashboard and in the list.
  auto create = [&](const std::string& name, bool pinned) {
    return *post_ok("/api/v1/custom-reports/create?company_id=acme",
                    Json::object({{"name", name}, {"pinned_dashboard", pinned}, {"chart_type", "bar"},
                                   {"config", config(rows_of("account"), comparison(2024, 2023, false))}}))["id"]
                .as_string();
  };
  const std::string first = create("Eerste", true);
  const std::string second = create("Tweede", true);
  const std::string loose = create("Los", false);
  // The first is changed later on the same day: RFC 3339 text against the default's form.
  exec("UPDATE saved_reports SET updated_at = '2024-01-01 10:00:00' WHERE id = '" + second + "'");
  // 11:00 is an hour after the second report's 10:00, so the first leads although it was created
  // earlier. The T, the fraction and the offset must not disturb that order.
  exec("UPDATE saved_reports SET updated_at = '2024-01-01T11:00:00.5+00:00' WHERE id = '" + first + "'");
  exec("UPDATE saved_reports SET updated_at = '2023-12-31 23:00:00' WHERE id = '" + loose + "'");

  auto dashboard = get_ok("/api/v1/custom-reports/dashboard?company_id=acme")["items"];
  // The unpinned report is missing here but is part of the list below, where it comes last as the
  // oldest.
  ASSERT_EQ(dashboard.size(), 2u);
  EXPECT_EQ(dashboard[0]["id"], Json(first));
  EXPECT_EQ(dashboard[1]["id"], Json(second));
  EXPECT_EQ(dashboard[0]["chart_type"], Json("bar"));
  // There is no booking in 2023, so the previous cell is the bare "0".
  EXPECT_EQ(texts(row_with_code(dashboard[0]["result"], "4000")["cells"]), (std::vector<std::string>{"4.00", "0"}));
  auto list = get_ok("/api/v1/custom-reports/list?company_id=acme")["items"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], Json(first));
  EXPECT_EQ(list[2]["id"], Json(loose));

  // A definition that cannot be parsed must not take the whole dashboard down: the widget keeps
  // its place and has an error instead of a result, while the other still has its result.
  exec("UPDATE saved_reports SET config_json = 'niet json' WHERE id = '" + second + "'");
  auto with_error = get_ok("/api/v1/custom-reports/dashboard?company_id=acme")["items"];
  ASSERT_EQ(with_error.size(), 2u);
  EXPECT_EQ(with_error[1]["error"].as_string()->rfind("config JSON parse: ", 0), 0u);
  EXPECT_EQ(with_error[1].find("result"), nullptr);
  EXPECT_NE(with_error[0].find("result"), nullptr);

  // A statement that fails (here an amount that is no number) is the storage error, its text only
  // in the log; on the dashboard it is a widget's error beside the others. The amount is written
  // with the account totals kept, so that they too know it cannot be read.
  testing_support::exec_on_books(server.pool(), "acme",
                                 "UPDATE transaction_lines SET amount = 'x' WHERE company_id = 'acme' AND line_nr = 1");
  auto failed = client.post_json(kPreview, Json::object({{"config", config(rows_of("account"), rows_of("total"),
                                                                {{"filter", Json::object({{"date_range", Json::object({{"from", "2024-01-01"}, {"to", "2024-12-31"}})}})}})}}));
  EXPECT_EQ(failed.status, 500);
  // The word "decimal" would point to the reason for the failed read, which must not reach the
  // client.
  EXPECT_EQ(failed.body.find("decimal"), std::string::npos) << failed.body;
  auto failing = get_ok("/api/v1/custom-reports/dashboard?company_id=acme")["items"];
  ASSERT_EQ(failing.size(), 2u);
  // The first report's definition is still valid, so this error comes from reading the amounts. It
  // carries the general key, unlike the parse error above with its text.
  EXPECT_EQ(failing[0]["error"], Json("error.storage"));
  // Puts back the original amount, so that the calls below can compute their results again.
  testing_support::exec_on_books(server.pool(), "acme",
                                 "UPDATE transaction_lines SET amount = '4.00' WHERE company_id = 'acme' AND line_nr = 1");

  // Spaces around an id are trimmed and empty parts skipped. The order of the request is kept, a
  // repeated id is answered again, and the unknown id is left out without an error: that leaves
  // three items. Being pinned is not required, since "Los" is returned.
  auto data = get_ok("/api/v1/custom-reports/dashboard-data?company_id=acme&ids=%20" + loose + "%20,," + first + "," +
                     loose + ",rep_onbekend,")["items"];
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[0]["id"], Json(loose));
  EXPECT_EQ(data[1]["id"], Json(first));
  EXPECT_EQ(data[2].dump(), data[0].dump());
  // A list with nothing but commas and spaces is an empty request, not a mistake.
  EXPECT_EQ(get_ok("/api/v1/custom-reports/dashboard-data?company_id=acme&ids=,%20,")["items"].size(), 0u);
  std::string many;
  // The same id 51 times is too many, so repeats count towards the limit.
  for (int i = 0; i < 51; ++i) many += first + ",";
  auto too_many = client.get("/api/v1/custom-reports/dashboard-data?company_id=acme&ids=" + many);
  EXPECT_EQ(too_many.status, 400);
  EXPECT_EQ(too_many.json()["error_key"], Json("error.report.too_large"));
}

// The report is shared, so a refusal cannot come from its being private: it has to come from the
// company.
TEST_F(Reports, AnotherCompanysCallerIsRefusedAndChangesNothing) {
  const std::string id = *post_ok("/api/v1/custom-reports/create?company_id=acme",
                                  Json::object({{"name", "Gedeeld"}, {"visibility", "shared"},
                                                {"config", config(rows_of("account"), rows_of("total"))}}))["id"]
                              .as_string();
  const Json definition = config(rows_of("account"), rows_of("total"));
  // Each body names acme while the query below names beta, the caller's own company. The mismatch
  // must be refused on all five routes, so permission for the company in the query is not enough.
  const std::vector<std::pair<std::string, Json>> posts = {
      {"create", Json::object({{"company_id", "acme"}, {"name", "X"}, {"config", definition}})},
      {"update", Json::object({{"company_id", "acme"}, {"id", id}, {"name", "X"}})},
      {"delete", Json::object({{"company_id", "acme"}, {"id", id}})},
      {"run", Json::object({{"company_id", "acme"}, {"id", id}})},
      {"preview", Json::object({{"company_id", "acme"}, {"config", definition}})},
  };
  for (const auto& [route, body] : posts) {
    auto reply = post("/api/v1/custom-reports/" + route + "?company_id=beta", body, &beta_client);
    EXPECT_EQ(reply.status, 403) << route << " " << reply.body;
  }
  // These routes take the company from the query alone, so here acme is asked for directly.
  for (const std::string& target :
       {std::string("list?company_id=acme"), "get?company_id=acme&id=" + id, std::string("dashboard?company_id=acme"),
        "dashboard-data?company_id=acme&ids=" + id}) {
    EXPECT_EQ(beta_client.get("/api/v1/custom-reports/" + target).status, 403) << target;
  }
  // Asked in its own company, beta does not find acme's report.
  EXPECT_EQ(beta_client.get("/api/v1/custom-reports/get?company_id=beta&id=" + id).status, 404);
  // The old name shows that neither the update nor the delete went through. The total of one shows
  // that the refused create left no row, under either company.
  EXPECT_EQ(count("SELECT COUNT(*) FROM saved_reports WHERE name = 'Gedeeld' AND company_id = 'acme'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM saved_reports"), 1);
}

// Goes the whole way a user does: make a dimension with values, tag bookings, save a pinned report
// and read it back from the dashboard. The figures are computed when the dashboard is asked for,
// not sent with the report.
TEST_F(Reports, ANewUserBuildsAProjectReportForTheDashboard) {
  const std::string project = dimension("PRJ", "Project");
  const std::string bouw = value(project, "BOUW", "Bouw");
  const std::string web = value(project, "WEB", "Website");
  const auto one = booked(simple_booking("2024-02-01", "3000.00", "1100", "8000"));
  const auto two = booked(simple_booking("2023-02-01", "1000.00", "1100", "8000"));
  tag(one, 2, project, bouw);
  tag(two, 2, project, web);
  // Insights are only switched on, so the default thresholds of 20 percent and 100 apply. Both
  // changes, 3000 and 1000, are above them.
  const Json definition = config(Json::object({{"type", "dimension"}, {"dimension_id", project}}), comparison(2024, 2023, true),
                                 {{"measure", "credit_minus_debit"},
                                  {"filter", Json::object({{"account_ids", Json::array({"8000"})}})},
                                  {"sort", Json::object({{"by", "total"}, {"direction", "desc"}})},
                                  {"insights", Json::object({{"enabled", true}})}});
  post_ok("/api/v1/custom-reports/create?company_id=acme",
          Json::object({{"name", "Projecten"}, {"owner_user_id", bookkeeper}, {"chart_type", "bar"},
                        {"pinned_dashboard", true}, {"config", definition}}));
  auto widgets = get_ok("/api/v1/custom-reports/dashboard?company_id=acme")["items"];
  ASSERT_EQ(widgets.size(), 1u);
  const Json& result = widgets[0]["result"];
  ASSERT_EQ(result["rows"].size(), 2u);
  // Counted as credit minus debit, Bouw has 3000.00 and Website 1000.00, so the descending sort
  // puts Bouw first.
  EXPECT_EQ(result["rows"][0]["label"], Json("Bouw"));
  EXPECT_EQ(result["rows"][1]["label"], Json("Website"));
  ASSERT_EQ(result["insights"].size(), 2u);
  EXPECT_EQ(result["insights"][0]["sentence_nl"], Json("Bouw heeft in jaar een nieuwe post van €3000,00 (vorig jaar nog €0)."));
  // 0 - 1000 = -1000 is a fall of 100 percent. The sentence gives both figures without a sign and
  // lets "lager" and the direction member tell which way it went.
  EXPECT_EQ(result["insights"][1]["sentence_nl"],
            Json("Website is in jaar €1000,00 (100%) lager dan vorig jaar (nu €0,00, was €1000,00)."));
  EXPECT_EQ(result["insights"][1]["direction"], Json("decrease"));
}

}  // namespace
}  // namespace analysis_test

// The fixed-asset register, straight-line depreciation and its booking, the schedule of the
// report, the investment deduction, and the capital and stock corrections.
#include <gtest/gtest.h>

#include <thread>

#include "annual_report/report.hpp"
#include "fixture.hpp"

namespace annual_report_test {
namespace {

using core::Date;
using core::Decimal;

// The parse result is dereferenced unchecked, so the text must be a valid plain decimal; use it
// for literals of the test and for amounts a reply is known to carry as text.
Decimal dec(std::string_view text) { return *Decimal::parse_plain(text); }

// Each year's depreciation from the purchase year on, as text with the scale it carries.
std::vector<std::string> yearly(std::string_view price, std::string_view residual, const Date& bought,
                                std::int64_t years, int count) {
  // Every year is computed on its own from the same purchase data, not carried over from the year
  // before, so the list also shows that the separate answers add up. The purchase year counts as
  // the first of the years asked for.
  std::vector<std::string> amounts;
  for (int year = bought.year(); year < bought.year() + count; ++year) {
    auto figures = annual_report::compute_depreciation(dec(price), dec(residual), bought, std::nullopt, "linear",
                                                       years, year);
    // A calculation that gives no figures becomes the text "error", so the comparison fails with a
    // readable list instead of dereferencing an empty result.
    amounts.push_back(figures ? figures->depreciation_this_year.to_string() : "error");
  }
  return amounts;
}

// The 9000 to write off over 5 years is 1800 a year or 150 a month. April counts as a whole month
// although the purchase is on the 15th: 9 months give 1350 in 2024, four full years follow, and
// the 3 months left give 450 in 2029. The comparison is on text, so the scale matters too: "1350",
// not "1350.00".
TEST(Depreciation, StraightLineByWholeMonthsRoundedHalfToEven) {
  const Date april = *Date::from_ymd(2024, 4, 15);
  EXPECT_EQ(yearly("10000", "1000", april, 5, 7),
            (std::vector<std::string>{"1350", "1800", "1800", "1800", "1800", "450", "0"}));
  const auto last = *annual_report::compute_depreciation(dec("10000"), dec("1000"), april, std::nullopt, "linear", 5,
                                                         2030);
  // The months are those the asset was held in the year, not those charged: 2030 still reports 12
  // although its depreciation is 0.
  EXPECT_EQ(last.months_in_year, 12);
  EXPECT_TRUE(last.fully_depreciated);
  // Depreciation stops at the residual value, so a written-off asset stays in the books at 1000,
  // not at zero.
  EXPECT_EQ(last.book_value_end_of_year, dec("1000"));
  // 300.03 a year is 25.0025 a month; two months are 50.005, which rounds to 50.00.
  EXPECT_EQ(yearly("1500.15", "0", *Date::from_ymd(2024, 11, 30), 5, 1), (std::vector<std::string>{"50.00"}));
  // Three rounded years of 333.33 make 999.99, so a fourth year takes the remaining 0.01 and the
  // total is exactly the price.
  EXPECT_EQ(yearly("1000", "0", *Date::from_ymd(2024, 1, 1), 3, 5),
            (std::vector<std::string>{"333.33", "333.33", "333.33", "0.01", "0"}));

  // Disposed in a later year: months up to and including the disposal month, then nothing.
  const auto disposed = [&](int year) {
    // At 1200 over 10 years a month costs 10. The years 2023 and 2024 take 120 each and January to
    // March 2025 takes 30, together 270, which leaves 930.
    return *annual_report::compute_depreciation(dec("1200"), dec("0"), *Date::from_ymd(2023, 1, 10),
                                                Date::from_ymd(2025, 3, 2), "linear", 10, year);
  };
  EXPECT_EQ(disposed(2025).depreciation_this_year, dec("30.00"));
  EXPECT_EQ(disposed(2025).months_in_year, 3);
  EXPECT_EQ(disposed(2026).depreciation_this_year, Decimal{});
  // Disposal does not bring the calculated book value to zero: it stays at 1200 - 270. Whoever
  // reports on assets still held has to leave disposed ones out separately.
  EXPECT_EQ(disposed(2026).book_value_end_of_year, dec("930.00"));

  // No depreciation: method "none", no years, a year before the purchase, a residual at the price.
  for (const auto& [method, years, year, price, fully] :
       std::vector<std::tuple<std::string, int, int, std::string, bool>>{
           {"none", 5, 2025, "100", false}, {"linear", 0, 2025, "100", false}, {"linear", 5, 2023, "100", false},
           {"Linear", 5, 2025, "100", false}, {"linear", 5, 2025, "0", true}}) {
    // The method is matched by exact case, so "Linear" depreciates nothing here instead of giving
    // an error. The register refuses that spelling before it is stored.
    auto figures = *annual_report::compute_depreciation(dec(price), dec("0"), *Date::from_ymd(2024, 6, 1),
                                                        std::nullopt, method, years, year);
    EXPECT_TRUE(figures.depreciation_this_year.is_zero()) << method << years << year;
    // This holds for 2023 as well, the year before the purchase: the book value is then already
    // the full price, not zero.
    EXPECT_EQ(figures.book_value_end_of_year, dec(price));
    // An asset without depreciation is not thereby fully depreciated. The flag is set for the last
    // row alone, where price and residual are both 0 and nothing is left to write off.
    EXPECT_EQ(figures.fully_depreciated, fully) << method << years << year;
  }
  // Nine thousand years of a tiny asset end as soon as it is written off.
  auto long_run = *annual_report::compute_depreciation(dec("1.00"), dec("0"), *Date::from_ymd(1, 1, 1), std::nullopt,
                                                       "linear", 1, 9999);
  // The purchase in January of year 1 writes the whole 1.00 off in that year, yet the figures for
  // year 9999 still count 12 months held.
  EXPECT_EQ(long_run.months_in_year, 12);
  EXPECT_TRUE(long_run.fully_depreciated);
  EXPECT_EQ(long_run.accumulated_depreciation, dec("1.00"));
}

// The dash depends on the exact value, not on the printed one: 0.004 is not zero and prints as
// "0,00", and -0.004 keeps its parentheses. Digits after the second decimal are cut off, not
// rounded, as 999.999 giving "999,99" shows. Thousands take a point, the decimals a comma.
TEST(ReportAmounts, PdfAmountTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"0", "-"},           {"0.00", "-"},         {"-0", "-"},          {"5", "5,00"},
      {"1234.5", "1.234,50"}, {"-1234567.891", "(1.234.567,89)"}, {"0.004", "0,00"}, {"-0.004", "(0,00)"},
      {"999.999", "999,99"}, {"100000", "100.000,00"}};
  for (const auto& [amount, text] : cases) EXPECT_EQ(annual_report::format_report_amount(dec(amount)), text) << amount;
}

// Requests against the register go through two helpers: one adds an asset and hands back its id,
// the other posts and returns the parsed reply after checking the status.
class FixedAssets : public AnnualReportApi {
 protected:
  // The fields are passed as bare JSON members without the surrounding braces, because the company
  // is put in front of them and the closing brace after. The session is that of a user with access
  // to both companies, so the company argument may be either.
  std::string add_asset(const std::string& fields, const std::string& company = "acme") {
    auto reply = post(ar("/fixed-assets"), R"({"company_id":")" + company + "\"," + fields + "}", session_of(both_));
    // A fatal assertion cannot be used in a function that returns a value, so a refused request is
    // recorded here and the test goes on.
    EXPECT_EQ(reply.status, 200) << reply.body;
    const Json body = reply.json();
    // Without an id in the reply the result is an empty string, so a failed request does not end
    // in a null dereference.
    return body["id"].as_string() ? *body["id"].as_string() : "";
  }
  // Posts as the default user. The body is parsed whatever the status, and a status other than the
  // expected one is reported with the path and the body.
  Json post_json(const std::string& path, const std::string& body = "{}", int status = 200) {
    auto reply = post(ar(path), body);
    EXPECT_EQ(reply.status, status) << path << " " << reply.body;
    return reply.json();
  }
};

TEST_F(FixedAssets, RegisterChecksStoresListsAndChanges) {
  // The blanks around the description are there on purpose: they must come back unchanged in the
  // list below.
  const std::string id = add_asset(R"("description":" Laptop ","purchase_date":"2024-04-15","purchase_price":"1500.10")");
  auto list = get(ar("/fixed-assets?company_id=acme")).json();
  ASSERT_EQ(list.size(), 1u);
  // Comparing the whole text fixes the order of the members, the amounts as strings with the scale
  // they were sent in, and the defaults for what was left out: "linear", 5 years, a residual of
  // "0" and null elsewhere.
  EXPECT_EQ(list[0].dump(),
            R"({"id":")" + id + R"(","company_id":"acme","description":" Laptop ","category":null,)"
            R"("purchase_date":"2024-04-15","purchase_price":"1500.10","depreciation_method":"linear",)"
            R"("depreciation_years":5,"asset_account_id":null,"accumulated_depreciation_account_id":null,)"
            R"("expense_account_id":null,"disposed_date":null,"residual_value":"0","notes":null})");

  // Each row has one wrong field and the exact message for it. A description of blanks alone is
  // refused although blanks around a real one are kept, and dates need two-digit months and must
  // exist in the calendar.
  const std::pair<const char*, const char*> refusals[] = {
      {R"("description":"  ","purchase_date":"2024-01-01","purchase_price":"1")", "description is required"},
      {R"("description":"x","purchase_date":"2024-1-01","purchase_price":"1")", "Invalid date: 2024-1-01"},
      {R"("description":"x","purchase_date":"2024-02-30","purchase_price":"1")", "Invalid date: 2024-02-30"},
      {R"("description":"x","purchase_date":"2024-01-01","purchase_price":"1,5")",
       "Invalid decimal for 'purchase_price': 1,5"},
      {R"("description":"x","purchase_date":"2024-01-01","purchase_price":"1","depreciation_method":"Linear")",
       "Invalid depreciation_method 'Linear' (must be 'linear' or 'none')"},
      {R"("description":"x","purchase_date":"2024-01-01","purchase_price":"1","depreciation_years":0)",
       "depreciation_years must be >= 1"},
      {R"("description":"x","purchase_date":"2024-01-01","purchase_price":"1","disposed_date":"")", "Invalid date: "}};
  for (const auto& [fields, message] : refusals) {
    auto reply = post(ar("/fixed-assets"), std::string(R"({"company_id":"acme",)") + fields + "}");
    EXPECT_EQ(reply.status, 400) << fields;
    EXPECT_EQ(error_text(reply), message) << fields;
  }
  // A price sent as a JSON number is a wrong type and gives 422; a text that is no decimal, as in
  // the rows above, gives 400.
  EXPECT_EQ(post(ar("/fixed-assets"), R"({"company_id":"acme","description":"x","purchase_date":"2024-01-01","purchase_price":1})")
                .status,
            422);

  // The year filter keeps what was held at some time in the year.
  add_asset(R"("description":"Oud","purchase_date":"2020-01-01","purchase_price":"10","disposed_date":"2024-12-31")");
  // These two lie on either side of a year boundary: bought on 1 January 2026 is outside 2025,
  // bought on 31 December 2025 is inside it.
  add_asset(R"("description":"Nieuw","purchase_date":"2026-01-01","purchase_price":"10")");
  add_asset(R"("description":"Eind","purchase_date":"2025-12-31","purchase_price":"10","category":"")");
  // Laptop and Eind remain. Oud was disposed of on the last day of 2024 and Nieuw is bought after
  // 2025.
  EXPECT_EQ(get(ar("/fixed-assets?company_id=acme&year=2025")).json().size(), 2u);
  // An empty category in the query is a filter on the empty text, not the absence of a filter. It
  // finds Eind, stored with "", and not the assets whose category is null.
  EXPECT_EQ(get(ar("/fixed-assets?company_id=acme&category=")).json().size(), 1u);
  EXPECT_EQ(error_text(get(ar("/fixed-assets?company_id=acme&year=12000"))), "Invalid year: 12000");

  // An update changes the members it is sent and keeps the others, which the unchanged description
  // in the query below confirms.
  auto updated = put(ar("/fixed-assets/update"), R"({"company_id":"acme","id":")" + id +
                                                     R"(","disposed_date":"2025-06-30","notes":"verkocht"})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM fixed_assets WHERE disposed_date = '2025-06-30' AND notes = 'verkocht' "
                  "AND description = ' Laptop '"),
            1);
  // An empty date clears the disposal in an update, whereas the same empty text is refused when an
  // asset is created. The notes set before must survive.
  put(ar("/fixed-assets/update"), R"({"company_id":"acme","id":")" + id + R"(","disposed_date":""})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM fixed_assets WHERE disposed_date IS NULL AND notes = 'verkocht'"), 1);
  EXPECT_EQ(put(ar("/fixed-assets/update"), R"({"company_id":"acme","id":"nope"})").status, 404);

  // Another company neither sees nor deletes it.
  EXPECT_EQ(get(ar("/fixed-assets?company_id=beta"), session_of(both_)).json().size(), 0u);
  // The caller may address both companies, so the 404 comes from the asset not belonging to beta,
  // not from a missing right. The asset must still exist for the deletion under acme that follows.
  EXPECT_EQ(del(ar("/fixed-assets/delete?company_id=beta&id=" + id), session_of(both_)).status, 404);
  EXPECT_EQ(del(ar("/fixed-assets/delete?company_id=acme&id=" + id)).json()["status"], Json("deleted"));
  // A client of the company may look but not change.
  EXPECT_EQ(post(ar("/fixed-assets"), R"({"company_id":"acme","description":"x","purchase_date":"2024-01-01","purchase_price":"1"})",
                 session_of(klant_))
                .status,
            400);
}

TEST_F(FixedAssets, PostingDepreciationBooksOncePerYearIntoOpenPeriodsOnly) {
  // The default depreciation accounts and the one the laptop names.
  add_account("acme", "44400", "Afschrijvingskosten", "ProfitLoss");
  add_account("acme", "00400", "Cumulatieve afschrijvingen", "Balance");
  add_account("acme", "4410", "Afschrijving computers", "ProfitLoss");
  add_asset(R"("description":"Bus","purchase_date":"2024-04-15","purchase_price":"10000","residual_value":"1000")");
  add_asset(R"("description":"Grond","purchase_date":"2024-01-01","purchase_price":"50000","depreciation_method":"none")");
  // Only the expense account is the asset's own here; for accumulated depreciation the pc falls
  // back on the default.
  add_asset(R"("description":"Pc","purchase_date":"2024-11-03","purchase_price":"1500.15","expense_account_id":"4410")");

  const Json calculated = post_json("/fixed-assets/calculate-depreciation?company_id=acme&year=2024");
  EXPECT_EQ(calculated["total_depreciation"], Json("1400.00"));
  // All three assets are counted here, the land included, while the booking below reports the two
  // it has booked.
  EXPECT_EQ(calculated["asset_count"], Json(3));
  // Entry 0 is the land, added second but bought first, and entry 1 is the bus, held from April to
  // December.
  EXPECT_EQ(calculated["schedule"][0]["depreciation_this_year"], Json("0"));
  EXPECT_EQ(calculated["schedule"][1]["months_in_year"], Json(9));

  // Into a closed period: refused, nothing stored.
  exec("INSERT INTO fiscal_periods (company_id, fiscal_year, period_number, description, start_date, end_date, status) "
       "VALUES ('acme', 2024, 12, 'December', '2024-12-01', '2024-12-31', 'Closed')");
  // The year is booked on 31 December in period 12, so closing that single period is enough to
  // refuse it.
  auto closed = post(ar("/fixed-assets/post-depreciation?company_id=acme&year=2024"), "{}");
  EXPECT_EQ(closed.status, 403) << closed.body;
  EXPECT_EQ(error_key(closed), "error.period_closed") << closed.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme'"), 0);
  // The period has to be open again before the requests below, or both would be refused.
  exec("UPDATE fiscal_periods SET status = 'Open'");

  // Two requests at once book the year once.
  std::vector<Json> replies(2);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      // The index is captured by value because the loop variable changes while the threads run.
      // Each thread writes its own element of a vector that is already at full size, so no lock is
      // needed.
      threads.emplace_back([&, i] { replies[i] = post(ar("/fixed-assets/post-depreciation?company_id=acme&year=2024"), "{}").json(); });
    }
    // Both threads must have ended before the replies are read.
    for (auto& t : threads) t.join();
  }
  // Either request may win, so the statuses are compared as a set and the reply that booked is
  // looked up by its status.
  std::set<std::string> statuses{*replies[0]["status"].as_string(), *replies[1]["status"].as_string()};
  EXPECT_EQ(statuses, (std::set<std::string>{"posted", "already_posted"}));
  const Json& posted = replies[0]["status"] == Json("posted") ? replies[0] : replies[1];
  EXPECT_EQ(posted["total_depreciation"], Json("1400.00"));
  EXPECT_EQ(posted["asset_count"], Json(2));
  EXPECT_EQ(posted["journal_id"], Json("MEMO"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme' AND journal_id = 'MEMO' "
                  "AND description = 'Afschrijving 2024 - vaste activa' AND period_number = 12 AND date = '2024-12-31'"),
            1);
  // Amounts are stored as text and compared as text. The credit on 00400 must be found as 1350,
  // the bus alone, so the assets are not summed into one credit of 1400. The three alternatives
  // match one line each.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'acme' AND ((account_id = '44400' AND "
                  "debit_credit = 'Debit' AND amount = '1350') OR (account_id = '00400' AND debit_credit = 'Credit' "
                  "AND amount = '1350') OR (account_id = '4410' AND amount = '50.00'))"),
            3);
  EXPECT_EQ(post_json("/fixed-assets/post-depreciation?company_id=acme&year=2024")["status"], Json("already_posted"));
  // In 2023 no asset had been bought yet. That is a normal answer with status 200, not an error.
  EXPECT_EQ(post_json("/fixed-assets/post-depreciation?company_id=acme&year=2023")["status"], Json("no_depreciation"));
  auto bad_year = post(ar("/fixed-assets/post-depreciation?company_id=acme&year=0"), "{}");
  EXPECT_EQ(bad_year.status, 400);
  EXPECT_EQ(error_key(bad_year), "error.invalid_date");
  // A client may not book.
  EXPECT_EQ(post(ar("/fixed-assets/post-depreciation?company_id=acme&year=2025"), "{}", session_of(klant_)).status, 400);
}

// The depreciation books on the accounts its settings name unless an asset names its own; a chart
// that lacks one is refused naming the setting, and nothing is booked until the chart holds both.
TEST_F(FixedAssets, DepreciationOnAccountsTheChartLacksNamesTheirSettings) {
  add_asset(R"("description":"Bus","purchase_date":"2024-04-15","purchase_price":"10000","residual_value":"1000")");
  // The order of the rows matters: with both accounts missing, the expense setting is the one
  // named first.
  const std::pair<const char*, const char*> missing[] = {{"depreciation_expense_account", "44400"},
                                                         {"depreciation_accumulated_account", "00400"}};
  for (const auto& [setting, account] : missing) {
    auto refused = post(ar("/fixed-assets/post-depreciation?company_id=acme&year=2024"), "{}");
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(error_key(refused), "error.settings.account_missing") << refused.body;
    EXPECT_EQ(refused.json()["error_params"].dump(),
              std::string(R"({"setting":")") + setting + R"(","account_id":")" + account + R"("})");
    EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme'"), 0);
    // Adding the account just reported lets the next round get as far as the second setting; after
    // the last round the chart holds both.
    add_account("acme", account, setting, "ProfitLoss");
  }
  EXPECT_EQ(post_json("/fixed-assets/post-depreciation?company_id=acme&year=2024")["status"], Json("posted"));
}

// The chair of 450 stays below what qualifies: it is in neither the total nor the count, so the
// figures follow the price of the machine alone.
TEST_F(FixedAssets, InvestmentDeductionByTheBracketsOfTheYear) {
  const std::string id = add_asset(R"("description":"Machine","purchase_date":"2026-03-01","purchase_price":"2900")");
  add_asset(R"("description":"Stoel","purchase_date":"2026-03-02","purchase_price":"450")");
  // Both carts are disposed of on the same day in 2026. The one bought in 2022 is a candidate, the
  // one bought in 2021 is too old.
  add_asset(R"("description":"Kar","purchase_date":"2022-03-02","purchase_price":"100","disposed_date":"2026-01-05")");
  add_asset(R"("description":"Oude kar","purchase_date":"2021-03-02","purchase_price":"100","disposed_date":"2026-01-05")");
  // The prices sit on and just beside the edges: 2900 still gives nothing and a cent more gives
  // 812, while 398236 still gives 1 and a cent more nothing. The results are whole amounts. From
  // 2900.01 to 71683 they fit 28 percent: 2937.50 gives 822.50, which becomes 822.
  const std::pair<const char*, const char*> brackets[] = {
      {"2900", "0"},       {"2900.01", "812"},     {"2937.50", "822"},       {"71683", "20071"},
      {"71683.01", "20072"}, {"133996", "19978"}, {"398236", "1"},          {"398236.01", "0"}};
  for (const auto& [price, deduction] : brackets) {
    // The same asset is repriced for each row, so there is one machine throughout and the count
    // stays 1.
    put(ar("/fixed-assets/update"), R"({"company_id":"acme","id":")" + id + R"(","purchase_price":")" + price + "\"}");
    auto reply = get(ar("/fixed-assets/kia?company_id=acme&year=2026"));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Json kia = reply.json();
    EXPECT_EQ(kia["kia"]["kia_amount"], Json(deduction)) << price;
    EXPECT_EQ(kia["total_investment"], Json(price));
    EXPECT_EQ(kia["qualifying_count"], Json(1));
    ASSERT_EQ(kia["disposal_candidates"].size(), 1u);
    EXPECT_EQ(kia["disposal_candidates"][0]["description"], Json("Kar"));
  }
  const Json other_year = get(ar("/fixed-assets/kia?company_id=acme&year=2025")).json();
  // A year without brackets gives null, not a deduction of 0, so a reader can tell "not known"
  // from "nothing due".
  EXPECT_EQ(other_year["kia"], Json());
  EXPECT_EQ(other_year["kia_available"], Json(false));
}

// Opening depreciation is two years of 2400 for the bus and 2000 for the car, 8800. In 2025 the
// bus takes 2400, the car 1000 for January to June and the van 2400 for half a year, 5800. At the
// end the bus (7200) and the van (2400) remain: 9600.
TEST_F(FixedAssets, ScheduleFootsWithADisposalInTheYear) {
  add_asset(R"("description":"Bus","category":"Vervoer","purchase_date":"2023-01-01","purchase_price":"12000")");
  add_asset(R"("description":"Auto","category":"Vervoer","purchase_date":"2023-01-01","purchase_price":"6000",)"
            R"("disposed_date":"2025-06-15","depreciation_years":3)");
  add_asset(R"("description":"Bestelwagen","category":"Vervoer","purchase_date":"2025-07-01","purchase_price":"24000")");
  // An asset without a category is reported under "Overig", which comes before "Vervoer" in the
  // list.
  add_asset(R"("description":"Kast","purchase_date":"2024-01-01","purchase_price":"500")");
  const Json doc = get(ar("/generate?company_id=acme&fiscal_year=2025")).json();
  const Json& categories = doc["fixed_assets"]["categories"];
  ASSERT_EQ(categories.size(), 2u);
  EXPECT_EQ(categories[0]["name"], Json("Overig"));
  const Json& transport = categories[1];
  EXPECT_EQ(transport.dump(),
            R"({"name":"Vervoer","opening_cost":"18000","opening_depreciation":"-8800.00",)"
            R"("opening_book_value":"9200.00","additions":"24000","disposals":"6000",)"
            R"("depreciation_this_year":"-5800.00","closing_cost":"36000","closing_depreciation":"-9600.00",)"
            R"("closing_book_value":"26400.00","depreciation_pct":"25"})");
  const auto amount = [&](const char* key) { return dec(*transport[key].as_string()); };
  // Cost foots over the year; the closing book value is that of the assets still held.
  EXPECT_EQ(*amount("opening_cost").checked_add(amount("additions"))->checked_sub(amount("disposals")),
            amount("closing_cost"));
  Decimal held;
  for (const auto& asset : *doc["fixed_assets"]["assets"].as_array()) {
    // The car is skipped by name since it was disposed of in the year. The bus at 4800 and the van
    // at 21600 make 26400.
    if (asset["category"] == Json("Vervoer") && asset["description"] != Json("Auto")) {
      held = *held.checked_add(dec(*asset["book_value_end_of_year"].as_string()));
    }
  }
  EXPECT_EQ(amount("closing_book_value"), held);
  // Depreciation carries a minus sign in the schedule, so it is added to the cost, not subtracted.
  EXPECT_EQ(*amount("closing_cost").checked_add(amount("closing_depreciation")), amount("closing_book_value"));
}

TEST_F(FixedAssets, CapitalAndStockCorrections) {
  add_account("acme", "0500", "Kapitaal", "Balance");
  add_account("acme", "0600", "Privé", "Balance");
  add_account("acme", "3000", "Voorraad", "Balance");
  add_account("acme", "7000", "Kostprijs", "ProfitLoss");
  add_account("acme", "1100", "Bank", "Balance");
  // The stakeholder's capital account is what the correction books on; the request names the
  // stakeholder and the offset account, not this account.
  auto jan = post(ar("/stakeholders"), R"({"company_id":"acme","name":"Jan","capital_account_id":"0500"})");
  const std::string jan_id = *jan.json()["id"].as_string();
  book("acme", "2025-01-01", {{"1100", "10000.00", "Debit"}, {"0500", "10000.00", "Credit"}});
  // Period 0 makes the booking of 1 January part of the opening balance. This has to run before
  // the purchase in May is booked, as it changes each transaction of the company.
  testing_support::exec_on_books(server_->pool(), "acme",
                                 "UPDATE transactions SET period_number = 0 WHERE company_id = 'acme'");
  book("acme", "2025-05-01", {{"3000", "8000.00", "Debit"}, {"1100", "8000.00", "Credit"}});

  const std::string correction = R"({"company_id":"acme","fiscal_year":2025,"stakeholder_id":")" + jan_id +
                                 R"(","target_opening_balance":"12500.00","offset_account_id":"0600"})";
  const Json booked = post_json("/capital-mutations/book-correction", correction);
  EXPECT_EQ(booked["status"], Json("booked"));
  EXPECT_EQ(booked["correction_amount"], Json("2500.00"));
  EXPECT_EQ(booked["current_opening_balance_before"], Json("10000.00"));
  const std::string tx = std::to_string(*booked["transaction_id"].as_int64());
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme' AND id = " + tx +
                  " AND journal_id = 'BEGIN' AND period_number = 0 AND date = '2025-01-01'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'acme' AND transaction_id = " + tx +
                  " AND ((line_nr = 1 AND account_id = '0500' AND debit_credit = 'Credit' AND amount = '2500.00' "
                  "AND description = 'Correctie opening 1-1-2025') OR (line_nr = 2 AND account_id = '0600' "
                  "AND debit_credit = 'Debit'))"),
            2);
  // The first correction counts in the opening balance, so sending the same request again finds
  // the target reached and books nothing.
  const Json again = post_json("/capital-mutations/book-correction", correction);
  EXPECT_EQ(again.dump(), R"({"status":"no-op","current_opening_balance":"12500.00",)"
                          R"("target_opening_balance":"12500.00","correction_amount":"0"})");
  // 0500 is Jan's own capital account, so as offset it would be both sides of the booking.
  auto same = post(ar("/capital-mutations/book-correction"),
                   R"({"company_id":"acme","fiscal_year":2025,"stakeholder_id":")" + jan_id +
                       R"(","target_opening_balance":"1","offset_account_id":"0500"})");
  EXPECT_EQ(error_text(same), "target_account_id en offset_account_id moeten verschillend zijn");
  EXPECT_EQ(post(ar("/capital-mutations/book-correction"),
                 R"({"company_id":"acme","fiscal_year":2025,"stakeholder_id":"nobody","target_opening_balance":"1","offset_account_id":"0600"})")
                .status,
            404);

  // The closing brace is left off so that each request below can add its own members.
  const std::string stock = R"({"company_id":"acme","fiscal_year":2025,"voorraad_account_id":"3000",)"
                            R"("kostprijs_account_id":"7000","target_closing_balance":"7500")";
  const Json mutation = post_json("/capital-mutations/book-voorraadmutation", stock + "}");
  // Stock stands at 8000.00 and should end at 7500, so the correction is negative. Repeating it is
  // a no-op because the closing balance then matches.
  EXPECT_EQ(mutation["correction_amount"], Json("-500.00"));
  EXPECT_EQ(mutation["current_closing_balance_before"], Json("8000.00"));
  EXPECT_EQ(post_json("/capital-mutations/book-voorraadmutation", stock + "}")["status"], Json("no-op"));
  // A period outside 1 to 12 is stored as sent: 13 (a year-end correction) dated 28 December,
  // 0 dated 28 January.
  for (const auto& [period, date] : {std::pair{13, "2025-12-28"}, std::pair{0, "2025-01-28"}}) {
    // The fragment already holds a target balance that has been reached. The booking still goes
    // through because the amount given takes precedence over the target.
    const Json booked = post_json("/capital-mutations/book-voorraadmutation",
                                  stock + R"(,"mutation_amount":"10","period_number":)" + std::to_string(period) + "}");
    ASSERT_EQ(booked["status"], Json("booked")) << period;
    EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme' AND id = " +
                    std::to_string(*booked["transaction_id"].as_int64()) + " AND period_number = " +
                    std::to_string(period) + " AND date = '" + date + "'"),
              1);
  }
  const Json given = post_json("/capital-mutations/book-voorraadmutation",
                               stock + R"(,"mutation_amount":"250","period_number":3})");
  // With the amount given, no closing balance is worked out and the member is null. The amount
  // also keeps the scale it was sent in, "250".
  EXPECT_EQ(given["current_closing_balance_before"], Json());
  EXPECT_EQ(given["correction_amount"], Json("250"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme' AND date = '2025-03-28' "
                  "AND period_number = 3 AND journal_id = 'MEMO'"),
            1);
  // One of the two, an amount or a target, has to be present; with neither there is nothing to
  // derive a correction from.
  EXPECT_EQ(error_text(post(ar("/capital-mutations/book-voorraadmutation"),
                            R"({"company_id":"acme","fiscal_year":2025,"voorraad_account_id":"3000","kostprijs_account_id":"7000"})")),
            "Geef mutation_amount óf target_closing_balance mee");
}

}  // namespace
}  // namespace annual_report_test

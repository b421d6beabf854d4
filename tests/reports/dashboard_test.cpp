// The dashboard beside the reports, over the real server: anomalies and their dismissal, the
// action items with the clock in April, the recap since the last visit, and the quick search.
#include "reports/fixture.hpp"

namespace reports_test {
namespace {

using core::Decimal;

// Builds the server options by wrapping the mount function that mount_options() supplies. The
// inherited routes are mounted first, then four more routers are nested under /api/v1, sharing one
// application state.
ApiServer::Options dashboard_options() {
  ApiServer::Options options = mount_options();
  // The old mount function has to be copied out before options.mount is replaced. The lambda holds
  // that copy by value, so it neither calls itself nor refers to the local options after this
  // function has returned.
  auto books = options.mount;
  options.mount = [books](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    books(routes, state);
    routes.nest("/api/v1/anomalies", reports::anomaly_router(state));
    routes.nest("/api/v1/action-items", reports::action_items_router(state));
    routes.nest("/api/v1/search", reports::search_router(state));
    routes.nest("/api/v1/recap", reports::recap_router(state));
  };
  return options;
}

// Base fixture for the tests below: it starts ReportsApi with the extended routes and adds
// shortcuts for reading JSON, counting rows and filing VAT quarters.
class DashboardApi : public ReportsApi {
 protected:
  DashboardApi() : ReportsApi(dashboard_options()) {}

  // For requests that must succeed. A status other than 200 is recorded as a failure with target
  // and body, but the test goes on and still parses the reply. Tests that expect a refusal use
  // client directly.
  Json get(const std::string& target) {
    auto reply = client.get(target);
    EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
    return reply.json();
  }
  // Reads the database past the API. A failed query first becomes an empty optional, and an empty
  // optional becomes -1, so neither can pass for a real count of 0.
  std::int64_t count_rows(const std::string& sql) {
    return server.pool()
        .with_connection([&](storage::Connection& c) { return c.query_int(sql); })
        .value_or(std::optional<std::int64_t>())
        .value_or(-1);
  }
  // Stores one filing row for quarters 1 to 4 of the year, always for acme. The anomaly tests call
  // it for 2024, whose bookings then serve as the history that 2025 is compared with.
  void file_quarters(int year) {
    for (int q = 1; q <= 4; ++q) {
      exec("INSERT INTO vat_return_status (company_id, fiscal_year, period_type, period_number) VALUES ('acme', " +
           std::to_string(year) + ", 'quarter', " + std::to_string(q) + ")");
    }
  }
};

// ---- anomalies -------------------------------------------------------------------------------

class AnomaliesApi : public DashboardApi {
 protected:
  // Lays out one filed year of regular amounts and three bookings in 2025 that each show a
  // different mix of findings. The tests rely on the exact amounts and dates, so a change here
  // shifts the bounds and the order they expect.
  void SetUp() override {
    add_periods(2024);
    add_periods(2025);
    exec("INSERT INTO relations (company_id, id, name) VALUES ('acme', 'K1', 'Klant Een')");
    // The filed year: twelve amounts 100.00..111.00 on 4000, eleven on 4500.
    for (int i = 0; i < 12; ++i) {
      // With i = 0 this gives 100.00 on 2024-01-10 in period 1, with i = 11 it gives 111.00 on
      // 2024-12-10 in period 12. The zero is added up to i = 8, which is month 09.
      const std::string amount = std::to_string(100 + i) + ".00";
      const std::string date = "2024-" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1) + "-10";
      std::vector<Line> lines = {{"4000", amount, "Debit"}, {"1100", amount, "Credit"}};
      // The first eleven bookings also debit 4500, and the credit doubles to keep them balanced:
      // for i = 0, 100.00 + 100.00 against 200.00. December leaves 4500 out, which keeps that
      // account one amount short of twelve.
      if (i < 11) lines = {{"4000", amount, "Debit"}, {"4500", amount, "Debit"}, {"1100", std::to_string(2 * (100 + i)) + ".00", "Credit"}};
      book({date, i + 1, "MEMO", lines});
    }
    file_quarters(2024);
    // The same 10000.00 goes to both cost accounts, so the one finding on 4000 shows that 4500 was
    // skipped for lack of history and not for its amount.
    outlier_only = book({"2025-04-10", 4, "MEMO",
                         {{"4000", "10000.00", "Debit"}, {"4500", "10000.00", "Debit"}, {"1100", "20000.00", "Credit"}}});
    // This booking and the next carry one invoice reference in two spellings, "INV-1" and " inv-1
    // ". They match once case and outer spaces are ignored. The amounts differ, 50.00 and 60.00,
    // so the match rests on relation and reference.
    invoice = book({"2025-05-01", 5, "VRK", {{"1300", "50.00", "Debit", "K1", "INV-1"}, {"8000", "50.00", "Credit"}}});
    // Carries two findings at once: the repeated invoice reference, and 5000.00 on 4000, far above
    // the upper bound of 123.2912.
    both = book({"2025-05-03", 5, "VRK",
                 {{"1300", "60.00", "Debit", "K1", " inv-1 "}, {"8000", "60.00", "Credit"},
                  {"4000", "5000.00", "Debit"}, {"1100", "5000.00", "Credit"}}});
  }

  // Returns the raw response, unlike get(), so a test can look at refusals too. The company is
  // named in the query as well as in the body.
  HttpResponse dismiss(const Json& body) { return client.post_json("/api/v1/anomalies/dismiss?company_id=acme", body); }

  // Booking ids filled in by SetUp. The tests compare them with the transaction_id values in the
  // replies.
  std::int64_t outlier_only = 0, invoice = 0, both = 0;
};

TEST_F(AnomaliesApi, FindsOutliersFromTwelveHistoryAmountsAndDuplicateInvoicesNewestFirst) {
  const Json list = get("/api/v1/anomalies?company_id=acme");
  // The total counts bookings, not findings: there are four findings here on three bookings. It is
  // an ASSERT because the lines below index into the list.
  ASSERT_EQ(list["total"], Json(3)) << list.dump();
  EXPECT_EQ(list["items"][0]["transaction_id"], Json(both));
  EXPECT_EQ(list["items"][1]["transaction_id"], Json(invoice));
  EXPECT_EQ(list["items"][2]["transaction_id"], Json(outlier_only));

  // 4000 has twelve history amounts: median 105.50, MAD 3.00, bounds 105.50 -/+ 4 x 1.4826 x 3.00.
  // 4500 has eleven and gets no bounds, so the same 10000.00 there is no finding.
  const Json& outlier = list["items"][2]["anomalies"];
  // The bounds follow from 100 to 111: the median lies between 105 and 106, and the distances to
  // it run from 0.5 to 5.5 in pairs, with 3.00 in the middle. 4 x 1.4826 x 3.00 is 17.7912, which
  // gives 87.7088 and 123.2912.
  ASSERT_EQ(outlier.size(), 1u) << outlier.dump();
  EXPECT_EQ(outlier[0]["type"], Json("amount_outlier"));
  EXPECT_EQ(outlier[0]["account_id"], Json("4000"));
  EXPECT_EQ(outlier[0]["account_description"], Json("Huisvesting"));
  EXPECT_EQ(outlier[0]["amount"], Json("10000.00"));
  // Both sides are parsed to Decimal, so the check is on the value and not on how the reply writes
  // the number.
  EXPECT_EQ(*Decimal::parse(*outlier[0]["typical_low"].as_string()), *Decimal::parse("87.7088"));
  EXPECT_EQ(*Decimal::parse(*outlier[0]["typical_high"].as_string()), *Decimal::parse("123.2912"));

  // Compares the whole item as text, which also pins the names and order of its keys. The
  // reference is reported as "inv-1" although this booking was entered with "INV-1".
  EXPECT_EQ(list["items"][1].dump(),
            R"({"transaction_id":)" + std::to_string(invoice) + R"(,"date":"2025-05-01","description":"Boeking 2025-05-01",)"
            R"("journal_id":"VRK","anomalies":[{"type":"duplicate_invoice","relation_id":"K1","relation_name":"Klant Een",)"
            R"("invoice_ref":"inv-1","other_transaction_id":)" + std::to_string(both) + "}]}");
  // Within one booking the outlier comes before the duplicate. The duplicate points back at the
  // partner, so the pair is reported from both sides.
  const Json& two = list["items"][0]["anomalies"];
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0]["type"], Json("amount_outlier"));
  EXPECT_EQ(two[1]["type"], Json("duplicate_invoice"));
  EXPECT_EQ(two[1]["other_transaction_id"], Json(invoice));

  // Another company sees none of it.
  server.add_company("other");
  EXPECT_EQ(get("/api/v1/anomalies?company_id=default").dump(), R"({"items":[],"total":0})");
}

// Follows a dismissal from the request through the stored row to the list, then sends requests
// that must be refused and checks that the table has not grown.
TEST_F(AnomaliesApi, DismissalHidesOneTypeOfOneBookingAndRefusalsStoreNothing) {
  auto dismissed = dismiss(Json::object({{"company_id", "acme"}, {"transaction_id", both}, {"anomaly_type", "duplicate_invoice"}}));
  ASSERT_EQ(dismissed.status, 200) << dismissed.body;
  EXPECT_EQ(dismissed.json().dump(), R"({"status":"dismissed"})");
  // Again: one row, holding the latest dismissal and its user.
  EXPECT_EQ(dismiss(Json::array({"acme", both, "duplicate_invoice"})).status, 200);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM anomaly_dismissals WHERE dismissed_by = '" + user + "'"), 1);

  // The booking stays in the list because its outlier is still open, so the total remains 3 while
  // its findings drop from two to one.
  const Json list = get("/api/v1/anomalies?company_id=acme");
  ASSERT_EQ(list["total"], Json(3));
  EXPECT_EQ(list["items"][0]["anomalies"].size(), 1u);
  EXPECT_EQ(list["items"][0]["anomalies"][0]["type"], Json("amount_outlier"));
  EXPECT_EQ(list["items"][1]["anomalies"][0]["type"], Json("duplicate_invoice"));  // the partner keeps its own

  // With its second type dismissed the booking has no findings left and drops out of the list,
  // which brings the total from 3 to 2.
  dismiss(Json::object({{"company_id", "acme"}, {"transaction_id", both}, {"anomaly_type", "amount_outlier"}}));
  EXPECT_EQ(get("/api/v1/anomalies?company_id=acme")["total"], Json(2));

  server.add_company("other");
  // One refused request: the body as sent, the expected status, and a text that must occur in the
  // reply.
  struct Case {
    std::string body;
    int status;
    std::string fragment;
  };
  // The anomaly type must match exactly, so a capital letter or a leading space is refused. The
  // query names acme for all of these, so the 403 for "other" comes from the company in the body.
  // An array of two values is refused because three are needed.
  for (const auto& c : std::vector<Case>{
           {R"({"company_id":"acme","transaction_id":)" + std::to_string(invoice) + R"(,"anomaly_type":"Duplicate_invoice"})", 400,
            "error.invalid_anomaly_type"},
           {R"({"company_id":"acme","transaction_id":)" + std::to_string(invoice) + R"(,"anomaly_type":" duplicate_invoice"})", 400,
            "error.invalid_anomaly_type"},
           {R"({"company_id":"acme","transaction_id":99999,"anomaly_type":"duplicate_invoice"})", 404, "error.not_found"},
           {R"({"company_id":"other","transaction_id":)" + std::to_string(invoice) + R"(,"anomaly_type":"duplicate_invoice"})", 403,
            "error.access_denied.company"},
           {R"({"company_id":"acme","transaction_id":)" + std::to_string(invoice) + "}", 422, "anomaly_type"},
           {R"(["acme",)" + std::to_string(invoice) + "]", 422, "struct DismissBody with 3 elements"},
           {R"({"company_id":"acme",)", 400, ""},
       }) {
    auto reply = client.post("/api/v1/anomalies/dismiss?company_id=acme", c.body, {{"content-type", "application/json"}});
    // For 400 and 422 just the class is compared, so either one passes for the other. The 403 and
    // 404 are checked exactly in the block below.
    EXPECT_EQ(reply.status / 100, c.status / 100) << c.body << " -> " << reply.status << " " << reply.body;
    if (c.status != 422 && c.status != 400) {
      EXPECT_EQ(reply.status, c.status) << reply.body;
    }
    EXPECT_NE(reply.body.find(c.fragment), std::string::npos) << reply.body;
  }
  // The two rows are the dismissals of both types for the booking in both. None of the refused
  // requests added one.
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM anomaly_dismissals"), 2);

  // A client may read the list but not dismiss: dismissing is reviewing bookings.
  const std::string klant = server.add_user({"klant", {{"acme", "Klant"}}, {"acme"}});
  HttpClient client_user = server.client();
  client_user.set_default_header("x-session-id", server.add_session(klant));
  auto denied = client_user.post_json("/api/v1/anomalies/dismiss?company_id=acme",
                                      Json::object({{"company_id", "acme"}, {"transaction_id", invoice},
                                                    {"anomaly_type", "duplicate_invoice"}}));
  EXPECT_NE(denied.body.find("error.permission_denied"), std::string::npos) << denied.body;
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM anomaly_dismissals"), 2);
}

// A new VAT account on a cost account, two bookings of one relation with the same total three
// days apart, and a reversed pair that must count for nothing: the names in each finding come
// from the ledger and the relations, the booking's texts from the booking itself.
TEST_F(DashboardApi, FindsUnusualVatSetsAndPossibleDuplicatesButNeverAReversedPair) {
  add_periods(2024);
  add_periods(2025);
  exec("INSERT INTO relations (company_id, id, name) VALUES ('acme', 'K1', 'Klant Een')");
  exec("INSERT INTO vat_codes (company_id, id, description, rate, to_pay_account_id) "
       "VALUES ('acme', 'H', 'Hoog', '21', '1500')");
  // Eight bookings from January to August put 50.00 to 57.00 on 4500 without a VAT account, so its
  // usual VAT set is empty. Eight amounts are too few for bounds, which is why the 100.00 booked
  // later on 4500 is no outlier.
  for (int i = 0; i < 8; ++i) {
    const std::string amount = std::to_string(50 + i) + ".00";
    book({"2024-0" + std::to_string(i + 1) + "-12", i + 1, "MEMO", {{"4500", amount, "Debit"}, {"1100", amount, "Credit"}}});
  }
  file_quarters(2024);
  // 21.00 is 21% of 100.00, and the credit of 121.00 balances both. Account 1500 counts as a VAT
  // account through the vat_codes row inserted above.
  const std::vector<Line> with_vat = {{"4500", "100.00", "Debit"}, {"1500", "21.00", "Debit"}, {"1100", "121.00", "Credit"}};
  const auto combo = book({"2025-04-08", 4, "INK", with_vat});
  // Has the same lines as combo and would show the same unusual VAT set if it were not reversed.
  // The total of 3 below proves that neither it nor its reversal is reported.
  const auto reversed = book({"2025-04-20", 4, "INK", with_vat});
  auto reversal = client.post_json("/api/v1/transactions/reverse?company_id=acme",
                                   Json::object({{"company_id", "acme"}, {"id", reversed}, {"reason", "fout"}}));
  ASSERT_EQ(reversal.status, 200) << reversal.body;
  // The relation stands on the revenue line here and there is no invoice reference. That leaves
  // relation, total and dates to match on, and gives possible_duplicate instead of
  // duplicate_invoice.
  const auto first = book({"2025-05-02", 5, "VRK", {{"1300", "75.00", "Debit"}, {"8000", "75.00", "Credit", "K1"}}});
  const auto second = book({"2025-05-05", 5, "VRK", {{"1300", "75.00", "Debit"}, {"8000", "75.00", "Credit", "K1"}}});

  const Json list = get("/api/v1/anomalies?company_id=acme");
  ASSERT_EQ(list["total"], Json(3)) << list.dump();
  // Builds the expected item for one side of the pair. days_apart is 3 in both directions, from 2
  // May to 5 May, so it carries no sign.
  const auto duplicate = [](std::int64_t id, std::int64_t other, const std::string& date) {
    return R"({"transaction_id":)" + std::to_string(id) + R"(,"date":")" + date + R"(","description":"Boeking )" + date +
           R"(","journal_id":"VRK","anomalies":[{"type":"possible_duplicate","relation_id":"K1","relation_name":"Klant Een",)"
           R"("amount":"75.00","other_transaction_id":)" + std::to_string(other) + R"(,"days_apart":3}]})";
  };
  EXPECT_EQ(list["items"][0].dump(), duplicate(second, first, "2025-05-05"));
  EXPECT_EQ(list["items"][1].dump(), duplicate(first, second, "2025-05-02"));
  EXPECT_EQ(list["items"][2].dump(),
            R"({"transaction_id":)" + std::to_string(combo) + R"(,"date":"2025-04-08","description":"Boeking 2025-04-08",)"
            R"("journal_id":"INK","anomalies":[{"type":"account_vat_combo","account_id":"4500",)"
            R"("account_description":"Kantoorkosten","vat_accounts":["1500 )" "\u2014" R"( BTW af te dragen"],)"
            R"("usual_vat_accounts":[]}]})");

  // The dashboard counts the same bookings.
  const Json items = get("/api/v1/action-items?company_id=acme")["items"];
  // Without this flag the loop would pass silently if the list held no anomaly_check item at all.
  bool counted = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i]["type"] != Json("anomaly_check")) continue;
    counted = true;
    EXPECT_EQ(items[i]["count"], Json(3));
  }
  EXPECT_TRUE(counted) << items.dump();
}

// ---- action items ----------------------------------------------------------------------------

TEST_F(DashboardApi, ActionItemsInAprilPutTheUnfiledFourthQuarterFirstAndCountDormantBankDays) {
  // The clock is fixed because quarters due and days of silence depend on today. Without bookings
  // there is nothing to report, as the first reply shows.
  set_clock(utc("2026-04-15"));
  EXPECT_EQ(get("/api/v1/action-items?company_id=acme").dump(), R"({"items":[],"total":0})");
  add_periods(2025);
  add_periods(2026);
  // One booking in the fourth quarter of 2025 and one in the first of 2026 give both quarters
  // something to file.
  book({"2025-11-10", 11, "MEMO", {{"4000", "10.00", "Debit"}, {"1100", "10.00", "Credit"}}});
  book({"2026-02-10", 2, "MEMO", {{"4000", "10.00", "Debit"}, {"1100", "10.00", "Credit"}}});
  // The last bank booking 45 days before today.
  book({"2026-03-01", 3, "BANK", {{"1100", "10.00", "Debit"}, {"8000", "10.00", "Credit"}}});
  // Three open lines make the count of 3. The line inserted after them has status 'booked' and
  // must stay out of it.
  for (int i = 0; i < 3; ++i) {
    exec("INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, dedup_hash) VALUES "
         "('acme', '2026-04-01', '5.00', 'Debit', 'h" + std::to_string(i) + "')");
  }
  exec("INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, dedup_hash, status) VALUES "
       "('acme', '2026-04-01', '5.00', 'Debit', 'done', 'booked')");

  // From 1 March to 15 April is 45 days, and that does not yet give a dormant_bank item. The VAT
  // item names the fourth quarter alone, although the first quarter of 2026 is not filed either.
  EXPECT_EQ(get("/api/v1/action-items?company_id=acme").dump(),
            R"({"items":[{"type":"vat_not_filed","severity":"urgent","title_key":"action.vat_not_filed.title",)"
            R"("title_params":{"year":2025,"quarter":4},"action_url":"/ob-aangifte.html","expandable":false},)"
            R"({"type":"bank_staging","severity":"attention","count":3,"title_key":"action.bank_staging.title",)"
            R"("title_params":{"count":3},"action_url":"/bank.html","expandable":true}],"total":2})");

  // With the fourth quarter filed the first quarter is due, still "attention" in April; a day
  // later the bank has been quiet for 46 days.
  exec("INSERT INTO vat_return_status (company_id, fiscal_year, period_type, period_number) VALUES ('acme', 2025, 'quarter', 4)");
  set_clock(utc("2026-04-16"));
  const Json later = get("/api/v1/action-items?company_id=acme");
  ASSERT_EQ(later["total"], Json(3)) << later.dump();
  // The VAT item is now "attention" as well and falls behind bank_staging, which has the same
  // severity. The "info" item comes last.
  EXPECT_EQ(later["items"][0]["type"], Json("bank_staging"));
  EXPECT_EQ(later["items"][1].dump(),
            R"({"type":"vat_not_filed","severity":"attention","title_key":"action.vat_not_filed.title",)"
            R"("title_params":{"year":2026,"quarter":1},"action_url":"/ob-aangifte.html","expandable":false})");
  EXPECT_EQ(later["items"][2].dump(),
            R"({"type":"dormant_bank","severity":"info","title_key":"action.dormant_bank.title",)"
            R"("title_params":{"days":46,"date":"2026-03-01"},"action_url":"/bank.html","expandable":false})");
}

TEST_F(DashboardApi, ActionItemsCountQuestionsAnomaliesAndOldOpenYears) {
  set_clock(utc("2026-06-15"));
  add_periods(2024);
  add_periods(2025);
  exec("INSERT INTO relations (company_id, id, name) VALUES ('acme', 'K1', 'Klant Een')");
  // "F-1" and "f-1" for one relation make a duplicate pair. The pair counts as two bookings in
  // anomaly_check, and the first of them also becomes the open question for the review item.
  const auto first = book({"2024-05-01", 5, "VRK", {{"1300", "50.00", "Debit", "K1", "F-1"}, {"8000", "50.00", "Credit"}}});
  book({"2024-05-02", 5, "VRK", {{"1300", "50.00", "Debit", "K1", "f-1"}, {"8000", "50.00", "Credit"}}});
  exec("UPDATE transactions SET review_status = 'question' WHERE company_id = 'acme' AND id = " + std::to_string(first));
  // 2023 is closed and 2024 is open, so the reminder must name 2024. OR IGNORE lets the insert
  // pass over a year that already has a conflicting row.
  exec("INSERT OR IGNORE INTO fiscal_years (company_id, year, start_date, end_date, closed) VALUES "
       "('acme', 2023, '2023-01-01', '2023-12-31', 1), ('acme', 2024, '2024-01-01', '2024-12-31', 0)");
  for (int q = 1; q <= 4; ++q) {
    exec("INSERT INTO vat_return_status (company_id, fiscal_year, period_type, period_number) VALUES ('acme', 2024, "
         "'month', " + std::to_string(q) + ")");  // monthly filings leave the quarters unfiled
  }
  const Json items = get("/api/v1/action-items?company_id=acme");
  std::vector<std::string> types;
  for (const auto& item : *items["items"].as_array()) types.push_back(*item["type"].as_string());
  // The exact list also shows what is absent: there is no vat_not_filed item, although no quarter
  // of 2024 is filed.
  EXPECT_EQ(types, (std::vector<std::string>{"year_not_closed", "anomaly_check", "review"})) << items.dump();
  EXPECT_EQ(items["items"][0]["title_params"].dump(), R"({"year":2024})");
  EXPECT_EQ(items["items"][1]["count"], Json(2));
}

// ---- recap -----------------------------------------------------------------------------------

TEST_F(DashboardApi, RecapCountsWhatWasStoredStrictlyAfterTheMarker) {
  // Flushed first, so that audit entries from the setup do not turn up later among the rows
  // counted after the marker.
  server.flush_audit();
  // Asking for the changes before a first visit returns nothing and stores no marker. The recap
  // call after it does store one, and that is the marker read back below.
  EXPECT_EQ(get("/api/v1/recap/changes?company_id=acme").dump(), R"({"items":[]})");
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM user_recap_state"), 0);
  EXPECT_EQ(get("/api/v1/recap?company_id=acme").dump(), R"({"first_visit":true,"items":[]})");
  const std::string marker = *server.pool()
                                  .with_connection([&](storage::Connection& c) {
                                    return c.query_text("SELECT last_seen_at FROM user_recap_state WHERE user_id = ?1", user);
                                  })
                                  .value();
  // Returns an SQL expression, not a value, so it is joined into the statements without quotes.
  // at(1) is the moment one second after the marker.
  auto at = [&](int seconds) { return "datetime('" + marker + "', '+" + std::to_string(seconds) + " seconds')"; };
  // One line is imported exactly at the marker and one a second later. The count of 1 shows that
  // the boundary itself is excluded.
  exec("INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, dedup_hash, imported_at) VALUES "
       "('acme', '2025-06-01', '1', 'Debit', 'same', '" + marker + "'), "
       "('acme', '2025-06-01', '1', 'Debit', 'later', " + at(1) + ")");
  // Imported long ago but booked after the marker, so it adds to bank_booked and not to
  // bank_imported.
  exec("INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, dedup_hash, imported_at, status, "
       "booked_at) VALUES ('acme', '2025-06-01', '1', 'Debit', 'old', '2000-01-01 00:00:00', 'booked', " + at(1) + ")");
  // The rows R0 to R149 lie one second apart, from 2 to 151 seconds after the marker, which gives
  // the list of changes a definite order.
  for (int i = 0; i < 150; ++i) {
    exec("INSERT INTO audit_log (company_id, timestamp, action, entity_type, entity_id) VALUES ('acme', " + at(2 + i) +
         ", 'update', 'relation', 'R" + std::to_string(i) + "')");
  }
  // This creation of a journal must not raise other_changes, which stays at 150.
  exec("INSERT INTO audit_log (company_id, timestamp, action, entity_type, entity_id) VALUES ('acme', " + at(3) +
       ", 'create', 'journals', 'J')");
  // Bookings count whatever their journal, a journal id without a row among them; bank bookings
  // are counted as bank lines instead.
  exec("INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date, created_at) "
       "VALUES ('acme', 9001, 'XX', 'zonder dagboek', 6, 2025, '2025-06-01', " + at(1) + "), "
       "('acme', 9002, 'BANK', 'bank', 6, 2025, '2025-06-01', " + at(1) + "), "
       "('acme', 9003, 'XX', 'eerder', 6, 2025, '2025-06-01', '" + marker + "')");

  // The reply still gives the stored marker as "since", and the changes requested after it are
  // still found, so reading the recap again does not move the marker.
  EXPECT_EQ(get("/api/v1/recap?company_id=acme").dump(),
            R"({"first_visit":false,"since":")" + marker + R"(","items":[{"type":"bank_imported","count":1},)"
            R"({"type":"bank_booked","count":1},{"type":"bookings_created","count":1},{"type":"other_changes","count":150}]})");
  exec("DELETE FROM transactions WHERE company_id = 'acme' AND id IN (9001, 9002, 9003)");  // they have no lines
  const Json changes = get("/api/v1/recap/changes?company_id=acme");
  // The list stops at 100 of the newest changes: it starts with R149, and the hundredth is R50.
  ASSERT_EQ(changes["items"].size(), 100u);
  EXPECT_EQ(changes["items"][0]["entity_id"], Json("R149"));
  EXPECT_EQ(changes["items"][99]["entity_id"], Json("R50"));

  // Callers without a session share the marker "unknown": an API key starts its own recap.
  HttpClient keyed = server.client();
  // The key is made for the same user, who already has a marker. That first_visit is true again
  // shows that the user's own marker is not used for it.
  keyed.set_default_header("authorization", "Bearer " + server.add_api_key(user, "acme"));
  EXPECT_EQ(keyed.get("/api/v1/recap?company_id=acme").json()["first_visit"], Json(true));
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM user_recap_state WHERE user_id = 'unknown'"), 1);
  auto seen = keyed.post("/api/v1/recap/seen?company_id=acme", "");
  EXPECT_EQ(seen.json().dump(), R"({"status":"seen"})") << seen.body;
  server.add_company("other");
  EXPECT_EQ(client.get("/api/v1/recap?company_id=other").status, 403);
}

// ---- search ----------------------------------------------------------------------------------

TEST_F(DashboardApi, SearchFindsTextInFourPlacesOfOneCompanyOnly) {
  add_periods(2024);
  exec("INSERT INTO relations (company_id, id, name) VALUES ('acme', 'K1', 'abc'), ('acme', 'K50', 'Vijftig')");
  server.add_company("other");
  exec("INSERT INTO relations (company_id, id, name) VALUES ('other', 'K9', 'abc bij een ander')");
  const auto id = book({"2024-03-01", 3, "MEMO", {{"4000", "10.00", "Debit"}, {"1100", "10.00", "Credit"}}});
  exec("UPDATE transactions SET description = 'Huur abc' WHERE company_id = 'acme' AND id = " + std::to_string(id));
  // This sets the text on both lines of the booking, yet the search below returns a single
  // transaction_line result, with the booking's id.
  exec("UPDATE transaction_lines SET description = 'Huur maart abc' WHERE company_id = 'acme' AND transaction_id = " +
       std::to_string(id));

  // The capitals find text stored in lower case, while the links repeat the search text as it was
  // typed.
  const Json found = get("/api/v1/search?company_id=acme&q=ABC");
  // The labels contain a parenthesis followed by a quote, which would end a plain raw string
  // early. The delimiter j prevents that.
  EXPECT_EQ(found.dump(),
            R"({"results":[{"type":"relation","id":"K1","label":"abc","url":"/relaties.html?search=ABC"},)"
            R"({"type":"transaction","id":")" + std::to_string(id) + R"j(","label":"MEMO - Huur abc (2024-03-01)",)j"
            R"("url":"/boekingen.html?search=ABC"},{"type":"transaction_line","id":")" + std::to_string(id) +
                R"j(","label":"Line: Huur maart abc (2024-03-01)","url":"/boekingen.html?search=ABC"}],"total":3})j");

  // "_" stays a wildcard; the text in the links is percent-encoded.
  const Json spaced = get("/api/v1/search?company_id=acme&q=a%20b");
  EXPECT_EQ(spaced["total"], Json(0));
  // "m_art" matches "maart" in the line text, since "_" stands for one character. The booking's
  // own description is "Huur abc" and does not match, so the total is 1.
  const Json underscore = get("/api/v1/search?company_id=acme&q=Huur%20m_art");
  ASSERT_EQ(underscore["total"], Json(1)) << underscore.dump();
  EXPECT_EQ(underscore["results"][0]["url"], Json("/boekingen.html?search=Huur%20m_art"));
  const Json quoted = get("/api/v1/search?company_id=acme&q=%22%3E%3Cscript%3E");
  EXPECT_EQ(quoted["total"], Json(0));

  // Another company's relation holds the text; the search of acme never shows it.
  EXPECT_EQ(get("/api/v1/search?company_id=acme&q=bij%20een").dump(), R"({"results":[],"total":0})");
  EXPECT_EQ(client.get("/api/v1/search?company_id=other&q=abc").status, 403);
  // An empty text matches everything: the two relations inserted here, the booking, its lines as
  // one result, and nine rows in the remaining place, which this test does not fill itself.
  const Json everything = get("/api/v1/search?company_id=acme&q=");
  EXPECT_EQ(everything["total"], Json(2 + 9 + 1 + 1)) << everything.dump();

  // Leaving q out is an error, unlike passing it empty. The upper limit is 200 characters: 201 is
  // refused and 200 is accepted.
  auto missing = client.get("/api/v1/search?company_id=acme");
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.body.find("q"), std::string::npos);
  auto too_long = client.get("/api/v1/search?company_id=acme&q=" + std::string(201, 'a'));
  EXPECT_EQ(too_long.status, 400) << too_long.body;
  EXPECT_EQ(client.get("/api/v1/search?company_id=acme&q=" + std::string(200, 'a')).status, 200);
}

}  // namespace
}  // namespace reports_test

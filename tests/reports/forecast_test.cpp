// The cash forecast: today's balance, open invoices by due date, recurring templates by run.
#include "reports/fixture.hpp"

namespace reports_test {
namespace {

class Forecast : public ReportsApi {
 protected:
  void SetUp() override {
    add_periods(2025);
    book({"2025-01-01", 0, "BEG", {{"1100", "1000.00", "Debit"}, {"0500", "1000.00", "Credit"}}});
  }
  void add_template(const std::string& id, const std::string& lines, const std::string& interval,
                    const std::string& next_run) {
    exec("INSERT INTO booking_templates (id, company_id, name, journal_id, lines, is_recurring, "
         "recurrence_interval, next_run_date) VALUES ('" + id + "', 'acme', '" + id + "', 'MEMO', '" + lines +
         "', 1, '" + interval + "', '" + next_run + "')");
  }
};

constexpr const char* kRentLines =
    R"([{"account_id":"4000","amount":"50.00","debit_credit":"Debit"},)"
    R"({"account_id":"1100","amount":"50.00","debit_credit":"Credit"}])";

TEST_F(Forecast, OpenInvoicesAndTemplateRunsLandInTheirWeeks) {
  // Due 30 days after 6 May: 5 June, already past, so this week.
  book({"2025-05-06", 5, "VRK", {{"1300", "121.00", "Debit", "R1", "F9"}, {"8000", "121.00", "Credit"}}});
  // Due 1 July: 16 days on, the third week.
  book({"2025-06-01", 6, "INK", {{"4000", "200.00", "Debit"}, {"1600", "200.00", "Credit", "C1", "I9"}}});
  // Paid within a cent: no open item.
  book({"2025-06-02", 6, "VRK", {{"1300", "10.00", "Debit", "R2", "F10"}, {"8000", "10.00", "Credit"}}});
  book({"2025-06-03", 6, "BANK", {{"1100", "9.995", "Debit"}, {"1300", "9.995", "Credit", "R2", "F10"}}});
  // Weekly from today: 13 runs within 12 weeks, two of them in the last week.
  add_template("rent", kRentLines, "weekly", "2025-06-15");
  // Touches no cash or bank: left out.
  add_template("memo", R"([{"account_id":"4000","amount":"5.00","debit_credit":"Debit"}])", "weekly", "2025-06-15");

  const Json forecast = report("liquidity-forecast?company_id=acme");
  EXPECT_EQ(forecast["starting_balance"], Json("1009.995"));
  EXPECT_EQ(forecast["as_of"], Json("2025-06-15"));
  EXPECT_EQ(forecast["weeks"], Json(12));
  EXPECT_EQ(forecast["payment_days"], Json(30));
  const Json& items = forecast["items"];
  ASSERT_EQ(items.size(), 12u);
  EXPECT_EQ(items[0].dump(), R"({"week":1,"week_ending":"2025-06-22","inflow":"121.00","outflow":"50.00",)"
                             R"("net":"71.00","balance":"1080.995"})");
  EXPECT_EQ(items[1]["outflow"], Json("50.00"));
  EXPECT_EQ(items[2]["outflow"], Json("250.00"));
  for (std::size_t week = 3; week < 11; ++week) EXPECT_EQ(items[week]["outflow"], Json("50.00")) << week;
  EXPECT_EQ(items[11].dump(), R"({"week":12,"week_ending":"2025-09-07","inflow":"0","outflow":"100.00",)"
                              R"("net":"-100.00","balance":"280.995"})");
  // 1009.995 + 121.00 - 200.00 - 13 x 50.00
}

TEST_F(Forecast, WeeksAndPaymentDaysAreBounded) {
  EXPECT_EQ(report("liquidity-forecast?company_id=acme&weeks=0")["items"].size(), 1u);
  EXPECT_EQ(report("liquidity-forecast?company_id=acme&weeks=100")["items"].size(), 52u);
  EXPECT_EQ(report("liquidity-forecast?company_id=acme&weeks=3")["items"][2]["balance"], Json("1000.00"));

  auto negative = client.get("/api/v1/reports/liquidity-forecast?company_id=acme&weeks=-1");
  EXPECT_EQ(negative.status, 400);
  EXPECT_EQ(negative.body.rfind("Failed to deserialize query string: ", 0), 0u) << negative.body;

  // A term that takes every due date off the calendar is refused before any date is computed.
  auto far = client.get("/api/v1/reports/liquidity-forecast?company_id=acme&payment_days=9000000000000");
  EXPECT_EQ(far.status, 400) << far.body;
  EXPECT_EQ(far.json()["error_key"], Json("error.validation")) << far.body;

  // With a long term an invoice still lands in the last week.
  book({"2025-06-10", 6, "VRK", {{"1300", "80.00", "Debit", "R1", "F1"}, {"8000", "80.00", "Credit"}}});
  const Json late = report("liquidity-forecast?company_id=acme&payment_days=365");
  EXPECT_EQ(late["payment_days"], Json(365));
  EXPECT_EQ(late["items"][11]["inflow"], Json("80.00"));
}

TEST_F(Forecast, OldTemplatesRunOutOfTheirHundredRuns) {
  // More than 100 weeks back: every run counted before reaching today.
  add_template("old", kRentLines, "weekly", "2023-06-01");
  const Json forecast = report("liquidity-forecast?company_id=acme");
  for (const auto& item : *forecast["items"].as_array()) EXPECT_EQ(item["outflow"], Json("0"));
}

}  // namespace
}  // namespace reports_test

namespace reports_test {
namespace {

// The direction of an open item comes from its account: a receivable paid 20.00 too much
// still shows as money coming in.
TEST_F(Forecast, AReceivableWithACreditSurplusStillCountsAsInflow) {
  book({"2025-06-01", 6, "VRK", {{"1300", "100.00", "Debit", "R3", "F3"}, {"8000", "100.00", "Credit"}}});
  book({"2025-06-02", 6, "BANK", {{"1100", "120.00", "Debit"}, {"1300", "120.00", "Credit", "R3", "F3"}}});
  const Json forecast = report("liquidity-forecast?company_id=acme&weeks=12");
  EXPECT_EQ(forecast["starting_balance"], Json("1120.00"));
  // Dated by its latest line, 2 June: due 2 July, 17 days on, the third week.
  EXPECT_EQ(forecast["items"][2]["inflow"], Json("20.00"));
  EXPECT_EQ(forecast["items"][11]["balance"], Json("1140.00"));
}

}  // namespace
}  // namespace reports_test

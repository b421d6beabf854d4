// A report over dates counts a booking on its date, whatever period the booking names (the
// opening period 0 among them); a report over periods counts it in its period. Bookings on the
// year's first day, mid-year and its last day, each in period 0, in a period that does not hold
// its date and in its own, with January open and with January closed: every figure is a sum made
// here from the bookings that were stored, never read from the code under test.
#include <fmt/format.h>

#include <functional>

#include "reports/fixture.hpp"
#include "storage/repositories.hpp"

namespace reports_test {
namespace {

struct Dated {
  std::string date;
  int period;
};

// The table: the first booking of each date in period 0, the last in its own period, the one
// between in a period that does not hold the date (mid-year in January's, so that a closed
// January refuses it by the period it names).
const std::vector<Dated> kTable = {
    {"2026-01-01", 0}, {"2026-01-01", 5}, {"2026-01-01", 1},  {"2026-06-15", 0}, {"2026-06-15", 1},
    {"2026-06-15", 6}, {"2026-12-31", 0}, {"2026-12-31", 3}, {"2026-12-31", 12},
};

// A stored booking: a sale of `sale` to D1 and a cost of `cost` owed to C1.
struct Stored {
  Dated dated;
  core::Decimal sale;
  core::Decimal cost;
};

// An amount as a report writes it, without its scale ("0" for none), so that sums compare by value.
std::string amount_of(const Json& value) {
  if (value.is_null()) return "0";
  auto parsed = core::Decimal::parse_plain(value.as_string() ? *value.as_string() : value.dump());
  return parsed ? parsed->normalized().to_string() : value.dump();
}

std::string text_of(const core::DecimalSum& sum) { return sum.result()->normalized().to_string(); }

class DatedBookings : public ReportsApi, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    add_periods(2026);
    exec("INSERT INTO relations (company_id, id, name) VALUES ('acme', 'D1', 'Klant'), ('acme', 'C1', 'Leverancier')");
    if (january_closed()) {
      ASSERT_TRUE(server.pool().transaction(
          [](storage::Connection& c) { return storage::close_fiscal_period(c, "acme", 2026, 1); }));
    }
    for (std::size_t k = 0; k < kTable.size(); ++k) {
      // Powers of two: no two sets of bookings add up to the same figure.
      const int units = 1 << k;
      const core::Decimal sale = *core::Decimal::parse_plain(fmt::format("{}.00", units));
      const core::Decimal cost = *core::Decimal::parse_plain(fmt::format("{}.{:02}", units / 4, units % 4 * 25));
      const Dated& dated = kTable[k];
      const Json body = booking_body({dated.date, dated.period, "MEMO",
                                      {{"1300", sale.to_string(), "Debit", "D1", "F" + std::to_string(k)},
                                       {"8000", sale.to_string(), "Credit"},
                                       {"4000", cost.to_string(), "Debit"},
                                       {"1600", cost.to_string(), "Credit", "C1", "I" + std::to_string(k)}}});
      const std::int64_t before = server.db().count("SELECT COUNT(*) FROM transactions");
      auto reply = client.post_json("/api/v1/journals/book?company_id=acme&force=true", body);
      SCOPED_TRACE(dated.date + " period " + std::to_string(dated.period));
      if (january_closed() && (dated.date.starts_with("2026-01") || dated.period == 1)) {
        // The period of its date or the period it names is closed: refused, nothing stored.
        EXPECT_EQ(reply.status, 403) << reply.body;
        EXPECT_EQ(reply.json()["error_key"], Json("error.period_closed")) << reply.body;
        EXPECT_EQ(server.db().count("SELECT COUNT(*) FROM transactions"), before);
        continue;
      }
      ASSERT_EQ(reply.status, 200) << reply.body;
      ASSERT_EQ(reply.json()["status"], Json("created")) << reply.body;
      expect_period_warning(reply.json()["warnings"], dated);
      stored.push_back({dated, sale, cost});
    }
    ASSERT_EQ(stored.size(), january_closed() ? 5u : kTable.size());
  }

  bool january_closed() const { return GetParam(); }

  // The misfit booking, and it alone, carries the warning naming both periods.
  void expect_period_warning(const Json& warnings, const Dated& dated) {
    const int holding = std::stoi(dated.date.substr(5, 2));
    std::vector<const Json*> found;
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      if (warnings[i]["message_key"] == Json("warning.booking.period_differs")) found.push_back(&warnings[i]);
    }
    if (dated.period == 0 || dated.period == holding) {
      EXPECT_TRUE(found.empty()) << warnings.dump();
      return;
    }
    EXPECT_EQ(found.size(), 1u) << warnings.dump();
    if (found.empty()) return;
    EXPECT_EQ((*found[0])["params"].dump(),
              Json::object({{"fiscal_year", 2026},
                            {"period_number", dated.period},
                            {"date", dated.date},
                            {"date_fiscal_year", 2026},
                            {"date_period_number", holding}})
                  .dump());
  }

  struct Expected {
    core::DecimalSum sale;
    core::DecimalSum cost;
  };
  Expected sum_of(const std::function<bool(const Dated&)>& counts) const {
    Expected sums;
    for (const Stored& booking : stored) {
      if (!counts(booking.dated)) continue;
      sums.sale.add(booking.sale);
      sums.cost.add(booking.cost);
    }
    return sums;
  }
  // The bookings dated from `first` to `last`, as text: how the test counts by date.
  Expected dated_from(const std::string& first, const std::string& last) const {
    return sum_of([&](const Dated& d) { return first <= d.date && d.date <= last; });
  }

  // A line of a report's list by its account.
  static Json line_of(const Json& lines, std::string_view account) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i]["account_id"] == Json(account)) return lines[i];
    }
    return Json();
  }

  std::vector<Stored> stored;
};

TEST_P(DatedBookings, EveryReportOverDatesEqualsTheSumByDate) {
  const std::vector<std::string> dates = {"2026-01-01", "2026-01-31", "2026-06-14", "2026-06-15",
                                          "2026-06-30", "2026-12-30", "2026-12-31"};
  for (const std::string& date : dates) {
    SCOPED_TRACE("up to " + date);
    const Expected sums = dated_from("2026-01-01", date);
    const std::string sale = text_of(sums.sale);
    const std::string cost = text_of(sums.cost);
    const std::string query = "?company_id=acme&fiscal_year=2026&date=" + date;

    const Json trial = report("trial-balance" + query);
    EXPECT_EQ(trial["date"], Json(date));
    EXPECT_EQ(amount_of(line_of(trial["lines"], "1300")["debit"]), sale) << trial.dump();
    EXPECT_EQ(amount_of(line_of(trial["lines"], "8000")["credit"]), sale) << trial.dump();
    EXPECT_EQ(amount_of(line_of(trial["lines"], "4000")["debit"]), cost) << trial.dump();
    EXPECT_EQ(amount_of(line_of(trial["lines"], "1600")["credit"]), cost) << trial.dump();
    EXPECT_EQ(amount_of(trial["total_debit"]), text_of([&] {
                core::DecimalSum total;
                total.add(*sums.sale.result());
                total.add(*sums.cost.result());
                return total;
              }()));

    const Json sheet = report("balance-sheet" + query);
    EXPECT_EQ(amount_of(line_of(sheet["assets"], "1300")["amount"]), sale) << sheet.dump();
    EXPECT_EQ(amount_of(line_of(sheet["liabilities"], "1600")["amount"]), cost) << sheet.dump();
    EXPECT_EQ(amount_of(sheet["total_assets"]), sale) << sheet.dump();
    EXPECT_EQ(amount_of(sheet["total_liabilities"]), sale) << sheet.dump();

    const Json debtors = report("debtors" + query);
    EXPECT_EQ(debtors["date"], Json(date));
    EXPECT_EQ(amount_of(debtors["total_open"]), sale) << debtors.dump();
    const Json creditors = report("creditors" + query);
    EXPECT_EQ(creditors["date"], Json(date));
    EXPECT_EQ(amount_of(creditors["total_open"]), cost) << creditors.dump();
  }

  const std::vector<std::pair<std::string, std::string>> ranges = {
      {"2026-01-01", "2026-01-31"}, {"2026-01-02", "2026-12-30"}, {"2026-06-01", "2026-06-30"},
      {"2026-06-15", "2026-06-15"}, {"2026-12-01", "2026-12-31"}, {"2026-01-01", "2026-12-31"}};
  for (const auto& [from, to] : ranges) {
    SCOPED_TRACE("from " + from + " to " + to);
    const Expected sums = dated_from(from, to);
    const std::string query = "?company_id=acme&from=" + from + "&to=" + to;
    const Json pl = report("profit-loss" + query);
    EXPECT_EQ(amount_of(line_of(pl["revenue"], "8000")["amount"]), text_of(sums.sale)) << pl.dump();
    EXPECT_EQ(amount_of(line_of(pl["expenses"], "4000")["amount"]), text_of(sums.cost)) << pl.dump();
    const Json stats = report("stats" + query);
    EXPECT_EQ(amount_of(stats["revenue"]), text_of(sums.sale)) << stats.dump();
    EXPECT_EQ(amount_of(stats["expenses"]), text_of(sums.cost)) << stats.dump();
    const Json annual = report("annual-accounts" + query);
    EXPECT_EQ(annual["profit_loss"].dump(), pl.dump());
  }
}

TEST_P(DatedBookings, EveryReportOverPeriodsEqualsTheSumByPeriod) {
  for (const int last : {0, 1, 5, 6, 11, 12}) {
    SCOPED_TRACE("up to period " + std::to_string(last));
    const Expected sums = sum_of([&](const Dated& d) { return d.period <= last; });
    auto reply = client.get("/api/v1/ledger/balance?company_id=acme&id=4000&fiscal_year=2026&up_to_period=" +
                            std::to_string(last));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(amount_of(reply.json()["debit"]), text_of(sums.cost)) << reply.body;
  }
  // The monthly trend counts each of periods 1 to 12 by its number; the opening period is none.
  const Json trend = report("monthly-trend?company_id=acme&fiscal_year=2026&kind=revenue");
  for (int period = 1; period <= 12; ++period) {
    const Expected sums = sum_of([&](const Dated& d) { return d.period == period; });
    EXPECT_EQ(amount_of(trend["series"][0]["values"][static_cast<std::size_t>(period - 1)]), text_of(sums.sale))
        << "period " << period << ": " << trend.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(January, DatedBookings, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Closed" : "Open"; });

class DateRefusals : public ReportsApi {
 protected:
  void SetUp() override { add_periods(2026); }
};

// A statement up to a date takes no range, and a range runs forward: each is refused, naming the
// fields, where it used to answer another figure than the one asked.
TEST_F(DateRefusals, ARangeOnAStatementUpToADateAndARangeThatRunsBackAreRefused) {
  struct Case {
    std::string route;
    std::string query;
    std::string field;
    std::string reason;
    std::string other_field;
  };
  std::vector<Case> cases;
  for (const char* route : {"trial-balance", "balance-sheet", "debtors", "creditors"}) {
    cases.push_back({route, "from=2026-01-01&to=2026-01-31", "from", "not_taken", "date"});
    cases.push_back({route, "date=2026-03-31&to=2026-01-31", "to", "not_taken", "date"});
    // Refused for what it is, whatever it holds.
    cases.push_back({route, "to=morgen", "to", "not_taken", "date"});
  }
  for (const char* route : {"profit-loss", "stats", "annual-accounts"}) {
    cases.push_back({route, "from=2026-03-31&to=2026-01-01", "from", "after", "to"});
    cases.push_back({route, "fiscal_year=2026&from=2026-01-02&to=2026-01-01", "from", "after", "to"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route + "?" + c.query);
    auto reply = client.get("/api/v1/reports/" + c.route + "?company_id=acme&" + c.query);
    EXPECT_EQ(reply.status, 400) << reply.body;
    const Json body = reply.json();
    EXPECT_EQ(body["error_key"], Json("error.validation")) << reply.body;
    EXPECT_EQ(body["error_params"]["field"], Json(c.field)) << reply.body;
    EXPECT_EQ(body["error_params"]["reason"], Json(c.reason)) << reply.body;
    EXPECT_EQ(body["error_params"]["other_field"], Json(c.other_field)) << reply.body;
  }
  // A range of one day still counts that day.
  EXPECT_EQ(report("profit-loss?company_id=acme&from=2026-03-31&to=2026-03-31")["from_date"], Json("2026-03-31"));
}

class YearWithoutPeriods : public ReportsApi {};

// A year the company made no periods for runs as its months give it: a calendar year by default,
// from July where the company's year starts in July. A booking dated outside its year is refused
// and stores nothing; one inside stands in its year's reports.
TEST_F(YearWithoutPeriods, ABookingDatedOutsideItsYearIsRefused) {
  add_periods(2026);
  struct Case {
    std::string start_month;
    int fiscal_year;
    std::string date;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"1", 2025, "2026-04-15", false}, {"1", 2025, "2024-12-31", false}, {"1", 2025, "2025-12-31", true},
      {"7", 2024, "2025-06-30", true},  {"7", 2024, "2025-07-01", false}, {"7", 2024, "2024-06-30", false},
      {"7", 2024, "2024-07-01", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fiscal_year) + " " + c.date + " from month " + c.start_month);
    exec("INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('acme', 'fiscal_year_start_month', '" +
         c.start_month + "')");
    const std::int64_t before = server.db().count("SELECT COUNT(*) FROM transactions");
    Booking booking{c.date, 0, "MEMO", {{"4000", "10.00", "Debit"}, {"1100", "10.00", "Credit"}}};
    booking.fiscal_year = c.fiscal_year;
    auto reply = client.post_json("/api/v1/journals/book?company_id=acme&force=true", booking_body(booking));
    if (!c.stored) {
      EXPECT_EQ(reply.status, 400) << reply.body;
      EXPECT_EQ(reply.json()["error_key"], Json("error.validation")) << reply.body;
      EXPECT_EQ(reply.json()["error"].dump().rfind(
                    "\"date " + c.date + " lies outside fiscal year " + std::to_string(c.fiscal_year), 0),
                0u)
          << reply.body;
      EXPECT_EQ(server.db().count("SELECT COUNT(*) FROM transactions"), before);
      continue;
    }
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(server.db().count("SELECT COUNT(*) FROM transactions"), before + 1);
  }
  // The year from July holds its booking of 30 June 2025 and is labelled with that day.
  const Json year = report("profit-loss?company_id=acme&fiscal_year=2024");
  EXPECT_EQ(year["from_date"], Json("2024-07-01"));
  EXPECT_EQ(year["to_date"], Json("2025-06-30"));
  EXPECT_EQ(year["total_expenses"], Json("20.00"));
  EXPECT_EQ(report("profit-loss?company_id=acme&fiscal_year=2024&from=2025-01-01")["total_expenses"], Json("10.00"));
}

class BookedPeriods : public ReportsApi {
 protected:
  void SetUp() override { add_periods(2026); }
};

// The update route names the misfit as the booking route does, and a fitting update says nothing.
TEST_F(BookedPeriods, AnUpdateIntoAPeriodThatDoesNotHoldItsDateIsWarnedOf) {
  const std::int64_t id = book({"2026-04-15", 4, "MEMO", {{"4000", "10.00", "Debit"}, {"1100", "10.00", "Credit"}}});
  auto update = [&](int period) {
    Json body = booking_body({"2026-04-15", period, "MEMO", {{"4000", "10.00", "Debit"}, {"1100", "10.00", "Credit"}}});
    body.set("id", id);
    auto reply = client.put("/api/v1/transactions/update?company_id=acme", body.dump(),
                            {{"content-type", "application/json"}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json()["warnings"];
  };
  const Json misfit = update(5);
  ASSERT_EQ(misfit.size(), 1u) << misfit.dump();
  EXPECT_EQ(misfit[0].dump(),
            R"({"check_name":"booking_period","severity":"warning","message_key":"warning.booking.period_differs",)"
            R"("params":{"fiscal_year":2026,"period_number":5,"date":"2026-04-15","date_fiscal_year":2026,)"
            R"("date_period_number":4}})");
  EXPECT_EQ(update(4), Json::array());
  EXPECT_EQ(update(0), Json::array());
}

}  // namespace
}  // namespace reports_test

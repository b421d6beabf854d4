// A booking whose debit total needs more digits than a decimal holds (999999999999999.9999999999999
// plus 1E-28) would balance only once rounded. Every road that stores bookings from amounts it
// is given refuses it with the validation error and stores nothing, and the integrity pass and
// the trial balance go on showing the books as they are.
#include <functional>

#include "roads/fixture.hpp"

namespace roads_test {
namespace {

constexpr const char* kLong = "999999999999999.9999999999999";
constexpr const char* kTiny = "0.0000000000000000000000000001";

class InexactSumRoads : public BookingRoads {
 protected:
  // Everything a booking writes: the books, the totals kept beside them, the numbers drawn.
  std::string books() {
    return rows_of(server.pool(), {"SELECT * FROM transactions ORDER BY company_id, id",
                                   "SELECT * FROM transaction_lines ORDER BY company_id, transaction_id, line_nr",
                                   "SELECT * FROM account_period_totals ORDER BY 1, 2, 3, 4, 5",
                                   "SELECT * FROM account_month_totals ORDER BY 1, 2, 3, 4",
                                   "SELECT * FROM sequences ORDER BY 1, 2", "SELECT * FROM journals ORDER BY 1, 2"});
  }
  HttpResponse trial_balance() { return admin.get("/api/v1/reports/trial-balance?company_id=acme&fiscal_year=2026"); }
  Json integrity_check() {
    auto checked = admin.post("/api/v1/integrity/check-now?company_id=acme", "");
    EXPECT_EQ(checked.status, 200) << checked.body;
    return checked.json();
  }
  // An audit file of one booking with three lines, its control figures as a reader that rounds
  // would find them.
  static std::string three_line_audit_file() {
    std::string xml = audit_file({{"1100", "Bank", "B"}, {"8000", "Omzet", "P"}}, "1100", "8000", kLong);
    const std::string extra = std::string("<trLine><nr>3</nr><accID>1100</accID><docRef/><effDate>2026-05-04</effDate>"
                                          "<amnt>") + kTiny + "</amnt><amntTp>D</amntTp></trLine>";
    xml.insert(xml.find("</transaction>"), extra);
    const std::string two = "<linesCount>2</linesCount>";
    xml.replace(xml.find(two), two.size(), "<linesCount>3</linesCount>");
    return xml;
  }
};

TEST_F(InexactSumRoads, EveryRoadRefusesATotalThatWouldBeRounded) {
  const auto ordinary = book(bookkeeper, booking("2026-06-01", {{"1100", "50.00", "Debit"}, {"8000", "50.00", "Credit"}}));
  ASSERT_EQ(ordinary.status, 200) << ordinary.body;
  const std::int64_t stored = ordinary.json()["id"].as_int64().value_or(0);
  const std::vector<Line> inexact = {{"1100", kLong, "Debit"}, {"1100", kTiny, "Debit"}, {"8000", kLong, "Credit"}};
  const std::string before = books();
  const std::string balance_before = trial_balance().body;

  struct Case {
    const char* name;
    std::function<HttpResponse()> send;
    int status = 400;  // the import of entries answers its problems in a reply of its own
  };
  const std::vector<Case> cases = {
      {"journal booking", [&] { return book(bookkeeper, booking("2026-06-02", inexact)); }},
      {"booking update",
       [&] {
         Json changed = booking("2026-06-02", inexact);
         changed.set("id", stored);
         return bookkeeper.put("/api/v1/transactions/update?company_id=acme", changed.dump(),
                               {{"content-type", "application/json"}});
       }},
      {"import of entries",
       [&] {
         Json lines = Json::array({Json::object({{"account_id", "1100"}, {"debit", kLong}}),
                                   Json::object({{"account_id", "1100"}, {"debit", kTiny}}),
                                   Json::object({{"account_id", "8000"}, {"credit", kLong}})});
         return bookkeeper.post_json(
             "/api/v1/journals/import-entries?company_id=acme",
             Json::object({{"company_id", "acme"},
                           {"entries", Json::array({Json::object({{"date", "2026-06-04"},
                                                                  {"description", "Memo"},
                                                                  {"lines", lines}})})}}));
       },
       200},
      {"audit file import", [&] { return upload_audit_file(three_line_audit_file()); }},
  };
  for (const Case& road : cases) {
    SCOPED_TRACE(road.name);
    const HttpResponse reply = road.send();
    EXPECT_EQ(reply.status, road.status) << reply.body;
    EXPECT_NE(reply.body.find("makes the debit total leave the decimal range"), std::string::npos)
        << reply.body;
    EXPECT_EQ(books(), before);
  }

  const Json integrity = integrity_check();
  EXPECT_EQ(integrity["balanced"], Json(true));
  EXPECT_EQ(integrity["off_amount"], Json("0.00"));
  EXPECT_EQ(trial_balance().body, balance_before);
}

// Each booking on its own is exact, but the second would make the stored totals of account 1100
// (and the company's debit total) need more digits than a decimal holds: it is refused too.
TEST_F(InexactSumRoads, ABookingThatWouldMakeAStoredTotalInexactIsRefused) {
  ASSERT_EQ(book(bookkeeper, booking("2026-06-01", {{"1100", kLong, "Debit"}, {"8000", kLong, "Credit"}})).status, 200);
  const std::string before = books();
  const std::string balance_before = trial_balance().body;
  const auto reply = book(bookkeeper, booking("2026-06-02", {{"1100", kTiny, "Debit"}, {"8000", kTiny, "Credit"}}));
  EXPECT_EQ(reply.status, 400) << reply.body;
  EXPECT_NE(reply.body.find("decimal range"), std::string::npos) << reply.body;
  EXPECT_EQ(books(), before);
  EXPECT_EQ(trial_balance().body, balance_before);
  const Json integrity = integrity_check();
  EXPECT_EQ(integrity["balanced"], Json(true)) << integrity.dump();
}

// Each booking is exact on its own accounts, but the company's debit total over both is not: the
// integrity pass and the trial balance say they cannot make it rather than show a rounded one
// (which would be balanced, or leave 1E-28 out of the total).
TEST_F(InexactSumRoads, ACompanyTotalThatCannotBeExactIsReportedNotRounded) {
  ASSERT_EQ(book(bookkeeper, booking("2026-06-01", {{"1100", kLong, "Debit"}, {"8000", kLong, "Credit"}})).status, 200);
  ASSERT_EQ(book(bookkeeper, booking("2026-06-02", {{"1300", kTiny, "Debit"}, {"4000", kTiny, "Credit"}})).status, 200);
  auto checked = admin.post("/api/v1/integrity/check-now?company_id=acme", "");
  EXPECT_EQ(checked.status, 500) << checked.body;
  EXPECT_EQ(checked.body.find("balanced"), std::string::npos) << checked.body;
  auto balance = trial_balance();
  EXPECT_EQ(balance.status, 500) << balance.body;
  EXPECT_EQ(balance.body.find(kLong), std::string::npos) << balance.body;
}

}  // namespace
}  // namespace roads_test

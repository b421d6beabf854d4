// Closing a year over the real server: the result to equity, the periods, an opening balance
// that equals the ledger's balances and balances itself, reruns that book nothing, refusals that
// leave nothing behind, and the status of the years afterwards.
#include "storage/account_totals.hpp"
#include "yearend/fixture.hpp"

namespace yearend_test {
namespace {

class YearClose : public YearEndApi {
 protected:
  std::int64_t opening_id(int next_year, const std::string& journal = "BEGIN") {
    return count_rows("SELECT id FROM transactions WHERE company_id = 'acme' AND journal_id = '" + journal +
                      "' AND fiscal_year = " + std::to_string(next_year));
  }
  std::string ledger_balance(const std::string& account, int year) {
    auto reply = client.get("/api/v1/ledger/balance?company_id=acme&id=" + account +
                            "&fiscal_year=" + std::to_string(year));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return *reply.json()["balance"].as_string();
  }
  std::int64_t bookings() { return count_rows("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme'"); }
};

TEST_F(YearClose, ProfitGoesToEquityAndTheOpeningBalanceIsTheLedgersBalances) {
  add_periods(2025);
  book_profitable_year(2025);

  auto reply = close(2025);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body,
            R"({"status":"closed","year":2025,"reused_memo":false,"reused_opening":false,"net_result":"700.00",)"
            R"("result_booking_id":)" + std::to_string(reply.json()["result_booking_id"].as_int64().value_or(-1)) +
                R"(,"next_year":2026,"opening_balance_generated":true})");
  const std::int64_t closing = reply.json()["result_booking_id"].as_int64().value_or(0);
  EXPECT_EQ(lines_of(closing), (std::vector<std::string>{"99998 Debit 700.00", "99997 Credit 700.00"}));
  EXPECT_EQ(text("SELECT date || ' ' || period_number || ' ' || description FROM transactions WHERE company_id = "
                 "'acme' AND id = " + std::to_string(closing)),
            "2025-12-31 12 Year-end closing 2025 - result to equity");
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM fiscal_periods WHERE company_id = 'acme' AND fiscal_year = 2025 AND "
                       "status = 'Closed'"),
            12);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM fiscal_periods WHERE company_id = 'acme' AND fiscal_year = 2026 AND "
                       "status = 'Open'"),
            12);
  EXPECT_EQ(text("SELECT journal_type FROM journals WHERE company_id = 'acme' AND id = 'BEGIN'"), "Opening");

  // Each balance-sheet account opens 2026 at its 2025 balance; the result account's balance is
  // the closing entry alone, which the opening takes back, so it gets no line.
  const std::int64_t opening = opening_id(2026);
  ASSERT_GT(opening, 0);
  EXPECT_EQ(text("SELECT date || ' ' || period_number || ' ' || description FROM transactions WHERE company_id = "
                 "'acme' AND id = " + std::to_string(opening)),
            "2026-01-01 0 Opening balance 2026");
  const auto lines = lines_of(opening);
  EXPECT_EQ(lines, (std::vector<std::string>{"1100 Credit 300.00", "1300 Debit 1210.00", "1500 Credit 210.00",
                                             "99997 Credit 700.00"}));
  for (const std::string account : {"1100", "1300", "1500", "99997"}) {
    const std::string balance = ledger_balance(account, 2025);
    const bool credit = balance.starts_with("-");
    const std::string expected = account + (credit ? " Credit " : " Debit ") + balance.substr(credit ? 1 : 0);
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
  }
  EXPECT_EQ(ledger_balance("99998", 2025), "700.00");

  // A rerun finds both bookings, books nothing and reports the same result.
  const std::int64_t before = bookings();
  auto again = close(2025);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json()["status"], Json("already_closed"));
  EXPECT_EQ(again.json()["net_result"], Json("700.00"));
  EXPECT_EQ(again.json()["result_booking_id"], Json(closing));
  EXPECT_EQ(again.json()["reused_opening"], Json(true));
  EXPECT_EQ(again.json()["opening_balance_generated"], Json(false));
  EXPECT_EQ(bookings(), before);
  server.flush_audit();
  EXPECT_EQ(text("SELECT details FROM audit_log WHERE company_id = 'acme' AND action = 'year_close_rerun'"),
            "Result: 700.00; memo-reused: true; opening-reused: true");
  EXPECT_EQ(text("SELECT details FROM audit_log WHERE company_id = 'acme' AND action = 'year_close'"),
            "Result: 700.00; memo-reused: false; opening-reused: false");

  auto status = client.get("/api/v1/yearend/status?company_id=acme");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.body,
            R"({"years":[{"year":2025,"open_periods":0,"closed_periods":12,"is_closed":true,"net_result":"700.00"},)"
            R"({"year":2026,"open_periods":12,"closed_periods":0,"is_closed":false,"net_result":"0"}]})");
}

// The close reads the year from the account totals; an amount they could not read ("3.0e2", which
// the lines' own reader takes as 300) sends it back to the lines, so the figures stay the lines'.
TEST_F(YearClose, AnAmountTheTotalsCannotReadIsCountedAsTheLinesSayIt) {
  add_periods(2025);
  book_profitable_year(2025);
  // Rewritten behind the journal's back, the totals then rebuilt as the integrity pass does; the
  // books invariant refuses such an amount, so it is put back before the end.
  auto rewrite = [&](const std::string& from, const std::string& to) {
    exec("UPDATE transaction_lines SET amount = '" + to + "' WHERE company_id = 'acme' AND amount = '" + from + "'");
    ASSERT_TRUE(server.pool().transaction_alone([](storage::Connection& c) {
      return storage::write_booking_lines(c, "acme", storage::LinesChange::Company, {},
                                          [] { return core::Result<void>{}; });
    }));
  };
  rewrite("300.00", "3.0e2");
  auto reply = client.post_json("/api/v1/yearend/2025/close?company_id=acme", Json::object({}));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["net_result"], Json("700.00"));
  EXPECT_EQ(lines_of(opening_id(2026)), (std::vector<std::string>{"1100 Credit 300", "1300 Debit 1210.00",
                                                                  "1500 Credit 210.00", "99997 Credit 700.00"}));
  auto status = client.get("/api/v1/yearend/status?company_id=acme");
  EXPECT_EQ(status.json()["years"][0]["net_result"], Json("700.00")) << status.body;
  rewrite("3.0e2", "300.00");
}

TEST_F(YearClose, LossZeroResultAndALaterOpening) {
  add_periods(2025);
  book({"2025-02-01", 2, "INK", {{"4000", "1500.00", "Debit"}, {"1100", "1500.00", "Credit"}}});
  auto skipped = close(2025, "&skip_opening_balance=true");
  ASSERT_EQ(skipped.status, 200) << skipped.body;
  EXPECT_EQ(skipped.json()["net_result"], Json("-1500.00"));
  EXPECT_EQ(skipped.json()["opening_balance_generated"], Json(false));
  EXPECT_EQ(lines_of(skipped.json()["result_booking_id"].as_int64().value_or(0)),
            (std::vector<std::string>{"99997 Debit 1500.00", "99998 Credit 1500.00"}));
  EXPECT_EQ(opening_id(2026), -1);

  auto later = close(2025);
  ASSERT_EQ(later.status, 200) << later.body;
  EXPECT_EQ(later.json()["status"], Json("already_closed"));
  EXPECT_EQ(later.json()["net_result"], Json("-1500.00"));
  EXPECT_EQ(later.json()["opening_balance_generated"], Json(true));
  EXPECT_EQ(lines_of(opening_id(2026)), (std::vector<std::string>{"1100 Credit 1500.00", "99997 Debit 1500.00"}));

  // 2026 moved only money between balance-sheet accounts: a result of 0 still books its entry.
  book({"2026-03-01", 3, "MEMO", {{"1100", "500.00", "Debit"}, {"0500", "500.00", "Credit"}}});
  auto zero = close(2026);
  ASSERT_EQ(zero.status, 200) << zero.body;
  EXPECT_EQ(zero.json()["status"], Json("closed"));
  EXPECT_EQ(zero.json()["net_result"], Json("0"));
  EXPECT_EQ(lines_of(zero.json()["result_booking_id"].as_int64().value_or(0)),
            (std::vector<std::string>{"99998 Debit 0", "99997 Credit 0"}));
  EXPECT_EQ(lines_of(opening_id(2027)),
            (std::vector<std::string>{"0500 Credit 500.00", "1100 Credit 1000.00", "99997 Debit 1500.00"}));
}

// Balances below 0.001 get no line of their own; their sum opens on the capital account, so the
// opening keeps every cent and passes the journal's balance check. Closed at once, and closed
// first without an opening that a later close books: both give the same opening, and a rerun
// books nothing more.
TEST_F(YearClose, BalancesBelowAThousandthOpenOnTheCapitalAccount) {
  for (const bool skip_first : {false, true}) {
    SCOPED_TRACE(skip_first ? "opening booked by a later close" : "opening booked by the close");
    exec_on_books("DELETE FROM transaction_lines WHERE company_id = 'acme'");
    exec_on_books("DELETE FROM transactions WHERE company_id = 'acme'");
    exec("DELETE FROM fiscal_periods WHERE company_id = 'acme'");
    add_periods(2025);
    book({"2025-03-10", 3, "MEMO", {{"1000", "0.0009", "Debit"}, {"8000", "0.0009", "Credit"}}});
    book({"2025-03-11", 3, "MEMO", {{"1300", "0.001", "Debit"}, {"8000", "0.001", "Credit"}}});

    if (skip_first) {
      auto skipped = close(2025, "&skip_opening_balance=true");
      ASSERT_EQ(skipped.status, 200) << skipped.body;
      EXPECT_EQ(opening_id(2026), -1);
    }
    auto reply = close(2025);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json()["net_result"], Json("0.0019"));
    EXPECT_EQ(reply.json()["opening_balance_generated"], Json(true));
    // 1300 opens at its balance; 1000's 0.0009 goes to the capital account, which took the
    // result of 0.0019 and so opens at 0.0019 - 0.0009.
    const std::int64_t opening = opening_id(2026);
    EXPECT_EQ(lines_of(opening), (std::vector<std::string>{"1300 Debit 0.001", "99997 Credit 0.0010"}));

    const std::int64_t before = bookings();
    auto again = close(2025);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.json()["reused_opening"], Json(true));
    EXPECT_EQ(again.json()["opening_balance_generated"], Json(false));
    EXPECT_EQ(bookings(), before);
  }

  // A capital account without a balance of its own gets a line for the left-out sum alone.
  add_periods(2026);
  book({"2026-02-01", 2, "MEMO",
        {{"1000", "0.0009", "Debit"}, {"1100", "0.9991", "Debit"}, {"0500", "1.0000", "Credit"}}});
  exec_on_books("DELETE FROM transaction_lines WHERE company_id = 'acme' AND transaction_id IN (SELECT id FROM "
                "transactions WHERE company_id = 'acme' AND fiscal_year = 2026 AND journal_id = 'BEGIN')");
  exec_on_books("DELETE FROM transactions WHERE company_id = 'acme' AND fiscal_year = 2026 AND journal_id = 'BEGIN'");
  auto next = close(2026);
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(next.json()["net_result"], Json("0"));
  EXPECT_EQ(lines_of(opening_id(2027)),
            (std::vector<std::string>{"0500 Credit 1.0000", "1100 Debit 0.9991", "99997 Debit 0.0009"}));
}

TEST_F(YearClose, FiscalYearFromJulyAndAProfitAndLossResultAccount) {
  exec("INSERT INTO settings (company_id, key, value) VALUES ('acme', 'fiscal_year_start_month', '7')");
  add_account("8990", "Resultaat", "ProfitLoss");
  add_periods(2025);  // July 2025 to June 2026
  book({"2025-08-10", 2, "VRK", {{"1300", "400.00", "Debit"}, {"8000", "400.00", "Credit"}}, std::nullopt, 2025});

  auto reply = close(2025, "&result_account_id=8990");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["net_result"], Json("400.00"));
  const std::int64_t closing = reply.json()["result_booking_id"].as_int64().value_or(0);
  EXPECT_EQ(text("SELECT date FROM transactions WHERE company_id = 'acme' AND id = " + std::to_string(closing)),
            "2026-06-30");
  EXPECT_EQ(text("SELECT date FROM transactions WHERE company_id = 'acme' AND id = " +
                 std::to_string(opening_id(2026))),
            "2026-07-01");
  EXPECT_EQ(text("SELECT start_date FROM fiscal_periods WHERE company_id = 'acme' AND fiscal_year = 2026 AND "
                 "period_number = 1"),
            "2026-07-01");
  // The closing entry moved the profit into 8990, which does not carry forward.
  EXPECT_EQ(lines_of(opening_id(2026)), (std::vector<std::string>{"1300 Debit 400.00", "99997 Credit 400.00"}));

  auto again = close(2025, "&result_account_id=8990");
  EXPECT_EQ(again.json()["net_result"], Json("400.00")) << again.body;
  auto status = client.get("/api/v1/yearend/status?company_id=acme");
  EXPECT_EQ(status.json()["years"][0]["net_result"], Json("400.00")) << status.body;
}

TEST_F(YearClose, RefusalsLeaveTheBooksAsTheyWere) {
  add_periods(2025);
  add_periods(2026);
  book_profitable_year(2025);
  const std::int64_t before = bookings();

  // The opening cannot go into a closed first period of the next year: nothing of the close stays.
  exec("UPDATE fiscal_periods SET status = 'Closed' WHERE company_id = 'acme' AND fiscal_year = 2026 AND "
       "period_number = 1");
  auto refused = close(2025);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(refused.json()["error_key"], Json("error.period_closed")) << refused.body;
  EXPECT_EQ(bookings(), before);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM fiscal_periods WHERE company_id = 'acme' AND fiscal_year = 2025 AND "
                       "status = 'Closed'"),
            0);

  auto bad_flag = close(2025, "&skip_opening_balance=yes");
  EXPECT_EQ(bad_flag.status, 400) << bad_flag.body;

  // A client of the company may look but not close.
  const auto klant = server.add_user({"klant", {{"acme", "Klant"}}, {"acme"}});
  auto as_klant = server.client();
  as_klant.set_default_header("x-session-id", server.add_session(klant));
  auto denied = as_klant.post_json("/api/v1/yearend/2025/close?company_id=acme", Json::object({}));
  EXPECT_EQ(denied.status, 400) << denied.body;
  EXPECT_EQ(denied.json()["error_key"], Json("error.permission_denied"));
  EXPECT_EQ(bookings(), before);
}

// The result and capital accounts come from the company's settings unless the request names
// them: one the chart lacks is refused naming the setting that gave it, and one the request named
// as the id it names. Either way nothing of the close stays.
TEST_F(YearClose, AnAccountTheChartLacksIsRefusedNamingWhereItCameFrom) {
  add_periods(2025);
  book_profitable_year(2025);
  const std::int64_t before = bookings();
  struct Case {
    const char* setting;  // set to 99990 for the close, else none
    const char* query;
    int status;
    const char* params;
  };
  const Case cases[] = {
      {"result_account", "", 400, R"({"setting":"result_account","account_id":"99990"})"},
      {"capital_account", "", 400, R"({"setting":"capital_account","account_id":"99990"})"},
      {nullptr, "&result_account_id=99990", 404, R"({"entity":"LedgerAccount","id":"99990"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : c.query);
    exec("DELETE FROM settings WHERE company_id = 'acme' AND key IN ('result_account', 'capital_account')");
    if (c.setting) exec(std::string("INSERT INTO settings (company_id, key, value) VALUES ('acme', '") + c.setting + "', '99990')");
    auto refused = close(2025, c.query);
    EXPECT_EQ(refused.status, c.status) << refused.body;
    EXPECT_EQ(refused.json()["error_key"], Json(c.status == 400 ? "error.settings.account_missing" : "error.not_found"));
    EXPECT_EQ(refused.json()["error_params"].dump(), c.params);
    EXPECT_EQ(bookings(), before);
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM fiscal_periods WHERE company_id = 'acme' AND status = 'Closed'"), 0);
  }
  exec("DELETE FROM settings WHERE company_id = 'acme' AND key IN ('result_account', 'capital_account')");
  EXPECT_EQ(close(2025).status, 200);
}

}  // namespace
}  // namespace yearend_test

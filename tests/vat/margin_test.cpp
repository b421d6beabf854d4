// The margin scheme: registration, the sale with its five-line booking through the journal
// service, concurrent sales, refusals that leave nothing behind, the report and the totals.
#include <thread>

#include "vat/fixture.hpp"

namespace vat_test {
namespace {

// Drives the margin-goods routes over HTTP and checks both the replies and the rows left behind. A
// good enters stock through register_good, and the id it returns is what sell needs; lines_of then
// reads the booking behind a reply's transaction id straight from the tables. Registration without
// auto_book makes no transaction while each successful sale makes one, and the row counts in the
// tests rest on that. Amounts are sent and compared as strings, so trailing zeros matter.
class MarginScheme : public VatApi {
 protected:
  // Sales depend on the chart: with 13000 or 15030 gone from ledger_accounts, a sale is refused
  // with accounts_missing.
  void SetUp() override { add_chart(); }

  // A failed registration is reported with EXPECT, since gtest's ASSERT macros cannot be used in a
  // function that returns a value. The test then runs on, with an empty id if the reply had none,
  // so a later failure in sell may only echo this one.
  std::string register_good(const std::string& price, const std::string& date, bool auto_book = false,
                            const std::string& description = "Kast") {
    auto reply = post("/api/v1/margin/goods?company_id=acme", Json::object({{"company_id", "acme"},
                                                                            {"description", description},
                                                                            {"purchase_date", date},
                                                                            {"purchase_price", price},
                                                                            {"auto_book", auto_book}}));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json()["id"].as_string() ? *reply.json()["id"].as_string() : std::string();
  }
  // Hands back the reply unchecked, so one helper serves sales that must succeed and sales that
  // must be refused.
  HttpResponse sell(const std::string& id, const std::string& price, const std::string& date) {
    return post("/api/v1/margin/goods/sell?company_id=acme",
                Json::object({{"company_id", "acme"}, {"good_id", id}, {"sale_date", date}, {"sale_price", price}}));
  }
  // Gives one line of text per transaction line, ordered by line_nr, so a single comparison covers
  // a whole booking with its numbering. A database error comes back as its display text, which
  // fails the comparison and shows the cause.
  std::string lines_of(std::int64_t transaction) {
    std::string out;
    auto rows = server.pool().with_connection([&](storage::Connection& c) -> core::Result<std::string> {
      auto q = TRY(c.prepare("SELECT line_nr, account_id, debit_credit, amount, description FROM transaction_lines "
                             "WHERE company_id = 'acme' AND transaction_id = ?1 ORDER BY line_nr"));
      q.bind_all(transaction);
      std::string text;
      while (TRY(q.step())) {
        text += q.text_at(0) + " " + q.text_at(1) + " " + q.text_at(2) + " " + q.text_at(3) + " " + q.text_at(4) + "\n";
      }
      return text;
    });
    return rows ? *rows : rows.error().display();
  }
};

TEST_F(MarginScheme, SellingBooksTheWorkedExampleExactly) {
  const std::string id = register_good("100.00", "2025-02-01", true);
  const Json good = get_json("/api/v1/margin/goods/get?company_id=acme&id=" + id);
  // A missing id becomes 0, and the ASSERT below stops the test before lines_of looks for a
  // transaction that was never made.
  const auto purchase = good["purchase_transaction_id"].as_int64().value_or(0);
  ASSERT_GT(purchase, 0) << good.dump();
  // The purchase goes onto 30000 for its full price with no VAT line; the sale below takes the
  // same 100.00 off again.
  EXPECT_EQ(lines_of(purchase), "1 30000 Debit 100.00 Inkoop margegoed: Kast\n"
                                "2 11000 Credit 100.00 Inkoop margegoed: Kast\n");

  auto sold = sell(id, "150.00", "2025-03-10");
  ASSERT_EQ(sold.status, 200) << sold.body;
  const auto sale = sold.json()["transaction_id"].as_int64().value_or(0);
  // The margin of 150.00 - 100.00 = 50.00 includes 21 % VAT: 50.00 / 1.21 rounds to 41.32 net,
  // which leaves 8.68.
  EXPECT_EQ(sold.body, R"({"status":"sold","id":")" + id + R"(","transaction_id":)" + std::to_string(sale) +
                           R"(,"margin":"50.00","vat_on_margin":"8.68"})");
  // Turnover is the price less the margin VAT, 150.00 - 8.68 = 141.32. Debits of 150.00 + 100.00
  // equal credits of 141.32 + 8.68 + 100.00, both 250.00.
  EXPECT_EQ(lines_of(sale), "1 13000 Debit 150.00 Verkoop margegoed: Kast\n"
                            "2 80000 Credit 141.32 Verkoop margegoed: Kast\n"
                            "3 15030 Credit 8.68 BTW marge: Kast\n"
                            "4 30000 Credit 100.00 Uitboeken voorraad: Kast\n"
                            "5 30100 Debit 100.00 Kostprijs margegoed: Kast\n");
  // The sale date, 10 March, decides the fiscal year and period of the booking.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme' AND id = " + std::to_string(sale) +
                  " AND fiscal_year = 2025 AND period_number = 3 AND journal_id = 'VERKOOP'"),
            1);

  // Sold once: a second sale and a write-off name the status; nothing more is booked.
  auto again = sell(id, "150.00", "2025-03-11");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json()["error"], Json("Good is not in stock (status: sold)"));
  auto write_off = post("/api/v1/margin/goods/write-off?company_id=acme",
                        Json::object({{"company_id", "acme"}, {"good_id", id}}));
  EXPECT_EQ(write_off.json()["error"], Json("Good is not in stock (status: sold)"));
  // The two are the purchase that auto_book made and the one sale that went through.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme'"), 2);
}

TEST_F(MarginScheme, MarginVatRoundsHalfToEvenAndZeroMarginBooksNoVatLine) {
  // The tie 2.145 goes to the even neighbour, as Python's decimal has it.
  EXPECT_EQ(run_python("from decimal import Decimal as D, ROUND_HALF_EVEN as E\n"
                       "m = D('112.345') - D('100.000')\n"
                       "n = (m / D('1.21')).quantize(D('0.01'), rounding=E)\n"
                       "print(m, (m - n).quantize(D('0.01'), rounding=E), end='')\n",
                       ""),
            "12.345 2.14");
  // 12.345 / 1.21 rounds to 10.20, and 12.345 - 10.20 = 2.145 lies exactly between 2.14 and 2.15.
  // Rounding half up would give 2.15, so the third decimal in these prices is what tells the two
  // rules apart.
  const std::string tie = register_good("100.000", "2025-01-05");
  auto sold = sell(tie, "112.345", "2025-01-06");
  ASSERT_EQ(sold.status, 200) << sold.body;
  // The margin keeps its three decimals; the VAT is rounded to cents.
  EXPECT_EQ(sold.json()["margin"], Json("12.345"));
  EXPECT_EQ(sold.json()["vat_on_margin"], Json("2.14"));

  // Bought and sold for the same 80.00, so the margin is zero and the VAT reads "0", without
  // decimals.
  const std::string even = register_good("80.00", "2025-01-05");
  auto loss = sell(even, "80.00", "2025-01-07");
  ASSERT_EQ(loss.status, 200) << loss.body;
  EXPECT_EQ(loss.json()["vat_on_margin"], Json("0"));
  const auto booking = loss.json()["transaction_id"].as_int64().value_or(0);
  // Without a VAT line the numbering closes up: the stock line is number 3 here and not 4, and
  // turnover takes the full 80.00.
  EXPECT_EQ(lines_of(booking), "1 13000 Debit 80.00 Verkoop margegoed: Kast\n"
                               "2 80000 Credit 80.00 Verkoop margegoed: Kast\n"
                               "3 30000 Credit 80.00 Uitboeken voorraad: Kast\n"
                               "4 30100 Debit 80.00 Kostprijs margegoed: Kast\n");
}

TEST_F(MarginScheme, OfTwoConcurrentSalesOfOneGoodOneSucceeds) {
  const std::string id = register_good("10.00", "2025-05-01");
  std::vector<int> statuses(2);
  std::vector<std::thread> sellers;
  for (int i = 0; i < 2; ++i) {
    // Each thread has its own client and session, as two separate users' programs would. The index
    // is captured by value because the loop variable changes while the threads run, and each
    // thread writes its own element of statuses, so no lock is needed.
    sellers.emplace_back([&, i] {
      HttpClient own = server.client();
      own.set_default_header("x-session-id", server.add_session(bookkeeper));
      statuses[i] = own.post_json("/api/v1/margin/goods/sell?company_id=acme",
                                  Json::object({{"company_id", "acme"},
                                                {"good_id", id},
                                                {"sale_date", "2025-05-02"},
                                                {"sale_price", std::to_string(20 + i) + ".00"}}))
                        .status;
    });
  }
  for (auto& t : sellers) t.join();
  // Either thread may win, so the order of the statuses is not fixed. Reading them is sound only
  // after both joins.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 400}));
  // The good was registered without auto_book, so the winner's sale is the only transaction. A
  // second one would mean that the loser booked despite its 400.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme'"), 1);
}

TEST_F(MarginScheme, RefusalsStoreNothing) {
  struct Case {
    Json body;
    int status;
    // A null error means that only the status is checked, as for the category "cars". Otherwise
    // the whole error text is compared, including the parameters after the bar.
    const char* error;
  } registrations[] = {
      {Json::object({{"company_id", "acme"}, {"description", "A"}, {"purchase_date", "2025-02-30"}, {"purchase_price", "5"}}),
       400, "error.margin.invalid_date"},
      {Json::object({{"company_id", "acme"}, {"description", "A"}, {"purchase_date", "2025-02-03"}, {"purchase_price", "abc"}}),
       400, "Invalid purchase_price"},
      {Json::object({{"company_id", "acme"}, {"description", "A"}, {"purchase_date", "2025-02-03"}, {"purchase_price", "-5"}}),
       400, "Invalid purchase_price"},
      {Json::object({{"company_id", "acme"}, {"description", "A"}, {"purchase_date", "2025-02-03"}, {"purchase_price", "5"},
                     {"category", "cars"}}),
       500, nullptr},
      {Json::object({{"company_id", "acme"}, {"description", "A"}, {"purchase_date", "2025-02-03"}, {"purchase_price", "5"},
                     {"auto_book", true}, {"payment_account", "99999"}}),
       400, "error.margin.accounts_missing|accounts=payment_account=99999"},
      {Json::object({{"company_id", "beta"}, {"description", "A"}, {"purchase_date", "2025-02-03"}, {"purchase_price", "5"}}),
       403, "error.access_denied.company"},
  };
  for (const auto& c : registrations) {
    auto reply = post("/api/v1/margin/goods?company_id=acme", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body.dump() << " " << reply.body;
    if (c.error) {
      EXPECT_EQ(reply.json()["error"], Json(c.error)) << reply.body;
    }
  }
  // A price sent as a JSON number gives 422, whereas a string that is no valid amount gives 400.
  EXPECT_EQ(post_text("/api/v1/margin/goods?company_id=acme",
                      R"({"company_id":"acme","description":"A","purchase_date":"2025-02-03","purchase_price":5})")
                .status,
            422);
  // This covers the auto_book case too: when the payment account is missing, the good itself must
  // not be stored either.
  EXPECT_EQ(count("SELECT COUNT(*) FROM margin_goods"), 0);

  // A sale with two of its accounts missing names both, payment account first.
  const std::string id = register_good("10.00", "2025-05-01");
  // No booking line refers to these accounts yet, because the good was registered without
  // auto_book.
  exec("DELETE FROM ledger_accounts WHERE company_id = 'acme' AND id IN ('13000', '15030')");
  auto missing = sell(id, "30.00", "2025-05-03");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.json()["error_key"], Json("error.margin.accounts_missing"));
  EXPECT_EQ(missing.json()["error_params"]["accounts"], Json("payment_account=13000,margin_vat_account=15030"));
  // The two accounts are still missing, yet the answers concern the price, the date and the
  // unknown good, so those checks come before the one on accounts.
  EXPECT_EQ(sell(id, "-1", "2025-05-03").json()["error"], Json("Invalid sale_price"));
  EXPECT_EQ(sell(id, "30.00", "2025-13-03").json()["error"], Json("error.margin.invalid_date"));
  EXPECT_EQ(sell("nope", "30.00", "2025-05-03").status, 404);
  const Json good = get_json("/api/v1/margin/goods/get?company_id=acme&id=" + id);
  EXPECT_EQ(good["status"], Json("in_stock"));
  EXPECT_TRUE(good["sale_date"].is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 0);

  // A client of the firm may read the register but not sell.
  auto klant = client_in("klant", "Klant")
                   .post("/api/v1/margin/goods/sell?company_id=acme",
                         R"({"company_id":"acme","good_id":")" + id + R"(","sale_date":"2025-05-03","sale_price":"9"})");
  // A missing permission answers 400 with its own key, unlike the 403 for another company above.
  EXPECT_EQ(klant.status, 400) << klant.body;
  EXPECT_EQ(klant.json()["error_key"], Json("error.permission_denied"));
}

TEST_F(MarginScheme, ReportAndPeriodTotalsFollowTheExamples) {
  // Two goods of one quarter: margins 50.00 and -20.00. Both bought and sold in April.
  const std::string gain = register_good("100.00", "2025-04-02");
  const std::string loss = register_good("70.00", "2025-04-03");
  const std::string march = register_good("40.00", "2025-03-31");  // bought in March, sold in April
  const std::string stock = register_good("5.00", "2025-06-01");
  ASSERT_EQ(sell(gain, "150.00", "2025-04-10").status, 200);
  ASSERT_EQ(sell(loss, "50.00", "2025-04-11").status, 200);
  // Bought the day before the second quarter and sold the day after it, this good tests both of
  // its edges.
  ASSERT_EQ(sell(march, "40.00", "2025-07-01").status, 200);  // first day of the next quarter

  const Json q2 = get_json("/api/v1/margin/report?company_id=acme&fiscal_year=2025&quarter=2");
  EXPECT_EQ(q2["period"], Json("Q2 2025"));
  EXPECT_EQ(q2["method"], Json("per_article"));
  // Purchases are counted through the goods sold in the quarter, 100.00 + 70.00. The 5.00 good
  // bought in June is left out because it is unsold, and the 40.00 one because it was sold in
  // July.
  EXPECT_EQ(q2["total_purchases"], Json("170.00"));
  EXPECT_EQ(q2["total_sales"], Json("200.00"));
  EXPECT_EQ(q2["total_margin"], Json("30.00"));
  // VAT is worked out per good and a loss does not offset a gain: 8.68 on 50.00 and 0 on -20.00,
  // although the margins themselves add up to 30.00.
  EXPECT_EQ(q2["total_vat"], Json("8.68"));
  EXPECT_EQ(q2["goods_in_stock"], Json(1));
  EXPECT_EQ(q2["goods_sold"], Json(2));
  EXPECT_EQ(q2["items"][1]["margin"], Json("-20.00"));
  EXPECT_EQ(q2["items"][1]["vat_on_margin"], Json("0"));
  EXPECT_EQ(q2["items"][0].size(), 16u);

  const Json year = get_json("/api/v1/margin/report?company_id=acme&fiscal_year=2025");
  EXPECT_EQ(year["period"], Json("2025"));
  EXPECT_EQ(year["goods_sold"], Json(3));

  // Per calendar month: April bought 170.00 and sold 200.00, margin 30.00, VAT 5.21.
  const Json totals = get_json("/api/v1/margin/period-totals?company_id=acme&fiscal_year=2025");
  ASSERT_EQ(totals.size(), 12u);
  // Here the VAT comes from the month's net margin: 200.00 - 170.00 = 30.00, and 30.00 / 1.21
  // rounds to 24.79, leaving 5.21 where the per-article report has 8.68. The array starts at
  // January, so index 3 is period 4.
  EXPECT_EQ(totals[3].dump(), R"({"fiscal_year":2025,"period_number":4,"total_purchases":"170.00",)"
                              R"("total_sales":"200.00","margin":"30.00","vat_on_margin":"5.21"})");
  // A purchase counts in the month of buying and a sale in the month of selling, so the 40.00 good
  // shows in March and again in July. March has a purchase and no sale, and its VAT stays at 0
  // instead of going negative.
  EXPECT_EQ(totals[2]["total_purchases"], Json("40.00"));
  EXPECT_EQ(totals[2]["vat_on_margin"], Json("0"));
  EXPECT_EQ(totals[6]["total_sales"], Json("40.00"));
  EXPECT_EQ(totals[0].dump(), R"({"fiscal_year":2025,"period_number":1,"total_purchases":"0",)"
                              R"("total_sales":"0","margin":"0","vat_on_margin":"0"})");
  EXPECT_EQ(get_json("/api/v1/margin/goods?company_id=acme&status=in_stock").size(), 1u);
  // The range applies to the purchase date and includes its last day: the goods of 2 and 3 April
  // match, though they were sold on 10 and 11 April.
  EXPECT_EQ(get_json("/api/v1/margin/goods?company_id=acme&date_from=2025-04-01&date_to=2025-04-03").size(), 2u);

  // Every quarter other than 1 to 3 covers October to December, named as it was asked for.
  ASSERT_EQ(sell(stock, "25.00", "2025-11-20").status, 200);
  // The November sale is the only one in these three months, so equal figures for all three values
  // show that they cover the same period.
  for (const char* quarter : {"4", "0", "9"}) {
    const Json last = get_json(std::string("/api/v1/margin/report?company_id=acme&fiscal_year=2025&quarter=") + quarter);
    EXPECT_EQ(last["period"], Json(std::string("Q") + quarter + " 2025"));
    EXPECT_EQ(last["goods_sold"], Json(1)) << quarter;
    EXPECT_EQ(last["total_sales"], Json("25.00")) << quarter;
  }
}

}  // namespace
}  // namespace vat_test

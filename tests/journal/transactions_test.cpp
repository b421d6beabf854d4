// The bookings of a company: list, detail, update, delete and reversal.
#include "core/time.hpp"
#include "journal/fixture.hpp"

namespace journal_test {
namespace {

// Sends requests about company acme through the HTTP routes and compares the replies with the
// tables, which the tests also read and change directly with count and exec. Bookings are numbered
// from 1 in the order they are booked, and the tests rely on that when they write a number
// literally.
class Transactions : public JournalApi {
 protected:
  // The numbers of the listed bookings, in reply order.
  std::vector<std::int64_t> listed(const std::string& query) {
    // The text is appended after company_id, so it must be empty or start with an ampersand.
    auto reply = client.get("/api/v1/transactions?company_id=acme" + query);
    EXPECT_EQ(reply.status, 200) << reply.body;
    std::vector<std::int64_t> ids;
    const Json body = reply.json();
    // value() is taken without a check, so each listed item must carry an integer id.
    for (std::size_t i = 0; i < body["items"].size(); ++i) ids.push_back(body["items"][i]["id"].as_int64().value());
    return ids;
  }
  // Gives the parsed body whatever the status was. For a booking that is not found that is the
  // error object, so tests that care about the status call the route themselves.
  Json detail(std::int64_t id) {
    return client.get("/api/v1/transactions/get?company_id=acme&id=" + std::to_string(id)).json();
  }
};

// The four bookings are entered so that number, date and amount give different orders: by date
// they run 2, 3, 1, 4, by amount 10, 20, 30, 30. A sort on the wrong column therefore shows up in
// the expected lists.
TEST_F(Transactions, ListFiltersSortsAndPages) {
  booked(simple_booking("2024-03-15", "10.00", "4000", "1100", "Huur kantoor"));
  auto second = simple_booking("2024-01-10", "20.00", "4000", "1100", "Abcde");
  second.set("journal_id", "BANK");
  booked(second);
  booked(simple_booking("2024-02-20", "30.00", "8000", "1300", "Verkoop"));
  booked(simple_booking("2025-02-20", "30.00", "8000", "1300", "Volgend jaar"));

  // Without sort parameters the highest number comes first. Descending by date would give 4, 1, 3,
  // 2 instead.
  EXPECT_EQ(listed(""), (std::vector<std::int64_t>{4, 3, 2, 1}));
  EXPECT_EQ(listed("&sort_by=date&sort_dir=asc"), (std::vector<std::int64_t>{2, 3, 1, 4}));
  // The direction is matched by case: "ASC" is not taken as ascending and gives the descending
  // order, without an error.
  EXPECT_EQ(listed("&sort_by=date&sort_dir=ASC"), (std::vector<std::int64_t>{4, 1, 3, 2}));
  // Bookings 3 and 4 are both 30.00, and the lower number is expected first.
  EXPECT_EQ(listed("&sort_by=amount&sort_dir=asc"), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(listed("&search=huur"), (std::vector<std::int64_t>{1}));
  // The underscore works as a wildcard for one character, as in SQL LIKE: "a_c" finds the "Abc" of
  // "Abcde", although no description contains that text itself.
  EXPECT_EQ(listed("&search=a_c"), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(listed("&journal_id=BANK"), (std::vector<std::int64_t>{2}));
  // An empty journal is a filter like another one and matches no booking; leaving the parameter
  // out is what turns the filter off.
  EXPECT_EQ(listed("&journal_id="), (std::vector<std::int64_t>{}));
  // Bookings 3 and 4 are both in February, so the year is what keeps 4 out.
  EXPECT_EQ(listed("&fiscal_year=2024&period_number=2"), (std::vector<std::int64_t>{3}));

  // Four bookings at three per page leave one for page 2. The total counts the matches over the
  // pages together, not the items on this one.
  auto page = client.get("/api/v1/transactions?company_id=acme&per_page=3&page=2").json();
  EXPECT_EQ(page["total"], Json(4));
  EXPECT_EQ(page["page"], Json(2));
  EXPECT_EQ(page["per_page"], Json(3));
  ASSERT_EQ(page["items"].size(), 1u);
  EXPECT_EQ(page["items"][0]["lines"].size(), 2u);
  EXPECT_EQ(page["items"][0]["lines"][0]["doc_ref"], Json());

  // Pages count from 1. Page 0 is answered with an empty list and the full total, not with an
  // error or the first page.
  auto page_zero = client.get("/api/v1/transactions?company_id=acme&page=0").json();
  EXPECT_EQ(page_zero["items"].size(), 0u);
  EXPECT_EQ(page_zero["total"], Json(4));
  // A page size beyond the cap is cut to it, and the reply says so.
  EXPECT_EQ(client.get("/api/v1/transactions?company_id=acme&per_page=100000").json()["per_page"], Json(1000));

  // A number out of range, text for a number and a repeated parameter are refused while the query
  // is read. The text after the prefix differs per case, so just the prefix is compared.
  for (const char* bad : {"&period_number=300", "&fiscal_year=abc", "&page=2&page=3"}) {
    auto refused = client.get(std::string("/api/v1/transactions?company_id=acme") + bad);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_TRUE(refused.body.starts_with("Failed to deserialize query string: ")) << refused.body;
  }
  // Another company's bookings never show.
  EXPECT_EQ(admin_client.get("/api/v1/transactions").json()["total"], Json(0));
}

// The body is compared as text, which fixes the key order and the nulls that are written out. It
// also shows that an ordinary booking has no reverses_id or currency key, which the detail of a
// foreign reversal does have.
TEST_F(Transactions, DetailCarriesTheReviewKeys) {
  const auto id = booked(simple_booking("2024-03-15", "10.00"));
  EXPECT_EQ(client.get("/api/v1/transactions/get?company_id=acme&id=" + std::to_string(id)).body,
            R"({"company_id":"acme","id":1,"journal_id":"MEMO","description":"Huur kantoor","period_number":3,)"
            R"("fiscal_year":2024,"date":"2024-03-15","lines":[)"
            R"({"line_nr":1,"account_id":"4000","doc_ref":null,"effective_date":"2024-03-15","description":"Huur",)"
            R"("amount":"10.00","debit_credit":"Debit","relation_id":null,"invoice_ref":null},)"
            R"({"line_nr":2,"account_id":"1100","doc_ref":null,"effective_date":"2024-03-15","description":"Bank",)"
            R"("amount":"10.00","debit_credit":"Credit","relation_id":null,"invoice_ref":null}],)"
            R"("review_status":"open","review_note":null,"reviewed_at":null,"reviewed_by":null,)"
            R"("reviewed_by_name":null})");

  // A reviewer who no longer exists is named by the id that was stored.
  exec("UPDATE transactions SET review_status = 'approved', reviewed_by = 'gone-user' WHERE id = 1");
  EXPECT_EQ(detail(id)["reviewed_by_name"], Json("gone-user"));

  // A missing id is read as 0 and then not found, so the reply is 404 with "0" as the id, not a
  // 400 for the query.
  auto missing = client.get("/api/v1/transactions/get?company_id=acme");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["error_params"], Json::object({{"entity", "Transaction"}, {"id", "0"}}));
  // The same number in company default is another booking, which does not exist.
  EXPECT_EQ(admin_client.get("/api/v1/transactions/get?id=1").status, 404);
}

TEST_F(Transactions, UpdateReplacesHeaderAndLinesAndKeepsTheRest) {
  const auto id = booked(simple_booking("2024-03-15", "10.00"));
  // Both rows are set up outside the update route: the review status must survive the update,
  // while the dismissed anomaly must be gone after it.
  exec("UPDATE transactions SET review_status = 'question' WHERE id = 1");
  exec("INSERT INTO anomaly_dismissals (company_id, transaction_id, anomaly_type) VALUES ('acme', 1, 'Vat')");

  // The lines balance, 70.00 against 50.00 + 20.00. Three lines in place of two show that the old
  // ones were replaced, and the April date moves the booking from period 3 to 4.
  Json changed = booking("2024-04-02",
                         {{"4000", "70.00", "Debit"}, {"1600", "50.00", "Credit"}, {"1100", "20.00", "Credit"}},
                         "Huur april");
  changed.set("id", id);
  // Blanks around the company in the body are ignored, so this still agrees with the acme of the
  // query.
  changed.set("company_id", " acme ");
  auto reply = put_json("/api/v1/transactions/update?company_id=acme", changed);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"status":"updated","warnings":[],"approval":{"count":0,"hard_locked":false}})");
  const Json now = detail(id);
  EXPECT_EQ(now["description"], Json("Huur april"));
  EXPECT_EQ(now["period_number"], Json(4));
  EXPECT_EQ(now["lines"].size(), 3u);
  EXPECT_EQ(now["review_status"], Json("question"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM anomaly_dismissals"), 0);

  // An update of a number that does not exist changes nothing and says so.
  changed.set("id", 99);
  auto missing = put_json("/api/v1/transactions/update?company_id=acme", changed);
  EXPECT_EQ(missing.status, 404);
  // A count of 1 shows that number 99 was not inserted instead of updated.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 1);

  // Unbalanced lines leave the booking as it was.
  Json unbalanced = simple_booking("2024-04-02", "1.00");
  // Swaps the balanced lines for a single debit of 1.00 without a credit.
  unbalanced.set("lines", booking("2024-04-02", {{"4000", "1.00", "Debit"}})["lines"]);
  unbalanced.set("id", id);
  EXPECT_EQ(put_json("/api/v1/transactions/update?company_id=acme", unbalanced).status,
            400);
  // Still the three lines of the successful update: the refusal left neither the new line nor an
  // emptied booking behind.
  EXPECT_EQ(detail(id)["lines"].size(), 3u);
}

TEST_F(Transactions, UpdateCannotMoveABookingIntoOrOutOfAClosedPeriod) {
  add_periods(2024);
  // Both bookings are made while their periods are open; March is closed afterwards, so that one
  // booking lies inside a closed period and one outside.
  const auto in_march = booked(simple_booking("2024-03-15", "10.00"));
  const auto in_may = booked(simple_booking("2024-05-15", "10.00"));
  close_period(2024, 3);

  Json into_march = simple_booking("2024-03-20", "12.00");
  // The stored date is in open May and the new one in closed March, so this refusal depends on
  // checking the new date.
  into_march.set("id", in_may);
  auto into = put_json("/api/v1/transactions/update?company_id=acme", into_march);
  EXPECT_EQ(into.status, 403);

  Json out_of_march = simple_booking("2024-06-01", "12.00");
  // The other direction: June is open, so the refusal has to come from the stored date. The reply
  // accordingly names period 3, not 6.
  out_of_march.set("id", in_march);
  auto out = put_json("/api/v1/transactions/update?company_id=acme", out_of_march);
  EXPECT_EQ(out.status, 403);
  EXPECT_EQ(out.json()["error_params"], Json::object({{"year", 2024}, {"period", 3}}));
  EXPECT_EQ(detail(in_march)["date"], Json("2024-03-15"));
  EXPECT_EQ(detail(in_may)["date"], Json("2024-05-15"));
}

TEST_F(Transactions, UpdateStartsTheApprovalOver) {
  add_rule("r_large", R"({"type":"amount_over","amount":"1000","side":"debit"})", "hard");
  const auto id = booked(simple_booking("2024-03-15", "5000.00"));
  // The rule holds debits over 1000, so 5000.00 must start out unposted; without that the release
  // below would prove nothing.
  ASSERT_EQ(count("SELECT is_posted FROM transactions WHERE id = 1"), 0);

  // 50.00 stays under the 1000 of the rule. The update cancels the pending request with an
  // automatic reason and posts the booking in the same go.
  Json smaller = simple_booking("2024-03-15", "50.00");
  smaller.set("id", id);
  auto released = put_json("/api/v1/transactions/update?company_id=acme", smaller);
  EXPECT_EQ(released.json()["approval"], Json::object({{"count", 0}, {"hard_locked", false}}));
  EXPECT_EQ(count("SELECT is_posted FROM transactions WHERE id = 1"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests WHERE status = 'cancelled' "
                  "AND decision_reason = 'auto: tx gewijzigd' AND decided_at IS NOT NULL"),
            1);

  // Over the limit again, the booking goes back to unposted under a new pending request; the
  // cancelled one is not counted among the pending.
  Json larger = simple_booking("2024-03-15", "7000.00");
  larger.set("id", id);
  auto held = put_json("/api/v1/transactions/update?company_id=acme", larger);
  EXPECT_EQ(held.json()["approval"], Json::object({{"count", 1}, {"hard_locked", true}}));
  EXPECT_EQ(count("SELECT is_posted FROM transactions WHERE id = 1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests WHERE status = 'pending'"), 1);

  // When the engine cannot run, the change is not made.
  add_rule("r_broken", "not a trigger", "hard");
  // The smaller amount would have been released, as before. The old amount and the request that is
  // still pending show that the lines and the cancelling are undone together when the engine
  // fails.
  auto failed = put_json("/api/v1/transactions/update?company_id=acme", smaller);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(detail(id)["lines"][0]["amount"], Json("7000.00"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests WHERE status = 'pending'"), 1);
}

TEST_F(Transactions, DeleteNeedsTheInstallationWideRight) {
  add_periods(2024);
  const auto open = booked(simple_booking("2024-04-15", "10.00"));
  const auto closed = booked(simple_booking("2024-03-15", "10.00"));
  close_period(2024, 3);

  // The bookkeeper of acme holds no booking.delete in company default.
  auto refused = del("/api/v1/transactions/delete?company_id=acme&id=" + std::to_string(open));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json()["error"], Json("error.access_denied.admin_only"));
  // A client without credentials gets 401, where a known caller without the right gets 403.
  auto anonymous = server.client().del("/api/v1/transactions/delete?company_id=acme&id=1");
  EXPECT_EQ(anonymous.status, 401);

  // The administrator does hold the right, so this 403 comes from the closed month of March.
  EXPECT_EQ(as_admin_del("/api/v1/transactions/delete?company_id=acme&id=" + std::to_string(closed)).status, 403);
  EXPECT_EQ(as_admin_del("/api/v1/transactions/delete?company_id=acme&id=" + std::to_string(open)).body,
            R"({"status":"deleted"})");
  EXPECT_EQ(as_admin_del("/api/v1/transactions/delete?company_id=acme&id=777").status, 404);
  EXPECT_EQ(as_admin_del("/api/v1/transactions/delete?company_id=acme&id=" + std::to_string(open)).status, 404);
  // The booking in the closed period is the one that remains. The deleted booking is really
  // removed, lines included, which is why deleting it again gives 404.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE transaction_id = " + std::to_string(open)), 0);
}

// One run of steps that build on each other: the original is 1, its mirror 2, and the mirror made
// after that one is deleted is 3.
TEST_F(Transactions, ReversalBooksTheMirrorOnceWithItsAuditRows) {
  Json foreign = booking("2023-11-03", {{"4000", "100.00", "Debit", "Huur"}, {"1100", "100.00", "Credit", "Bank"}});
  foreign.set("currency", "USD");
  foreign.set("exchange_rate", "0.9");
  const auto original = booked(foreign);

  auto reverse = [&](const Json& body) { return post_json("/api/v1/transactions/reverse?company_id=acme", body); };
  // The mirror is dated on the day of the reversal in UTC, not on 2023-11-03, so the expected
  // date, year and period are derived from today.
  const core::Date today = core::today_utc();
  // A reason of blanks counts as none, and a standard text with the number of the original takes
  // its place.
  auto reply = reverse(Json::object({{"company_id", "acme"}, {"id", original}, {"reason", "   "}}));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"status":"reversed","original_id":1,"reversal_id":2,"date":")" + today.to_string() +
                            R"(","reason":"Storno van boeking #1"})");
  const Json mirror = detail(2);
  EXPECT_EQ(mirror["reverses_id"], Json(1));
  EXPECT_EQ(mirror["fiscal_year"], Json(today.year()));
  EXPECT_EQ(mirror["period_number"], Json(today.month()));
  EXPECT_EQ(mirror["currency"], Json("USD"));
  // The rate is the original's, not one for today, so 100.00 at 0.9 gives a base amount of 90.00
  // on the mirror too.
  EXPECT_EQ(mirror["exchange_rate"], Json("0.9"));
  // The lines keep their order and accounts and swap sides: the debit on 4000 becomes a credit.
  EXPECT_EQ(mirror["lines"][0]["debit_credit"], Json("Credit"));
  EXPECT_EQ(mirror["lines"][0]["account_id"], Json("4000"));
  EXPECT_EQ(mirror["lines"][0]["description"], Json("Storno \u2014 Huur"));
  EXPECT_EQ(mirror["lines"][0]["base_amount"], Json("90.00"));
  EXPECT_EQ(mirror["lines"][1]["debit_credit"], Json("Debit"));
  EXPECT_EQ(mirror["lines"][1]["effective_date"], Json(today.to_string()));

  // Each of the two bookings gets its own audit row naming the other, so the link can be followed
  // from either side.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'reverse' AND entity_type = 'transaction' "
                  "AND entity_id = '1' AND details = 'Storno geboekt als #2: Storno van boeking #1'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'reversed_from' AND entity_id = '2' "
                  "AND details = 'Draait boeking #1 terug'"),
            1);

  auto again = reverse(Json::object({{"company_id", "acme"}, {"id", original}}));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json()["error_key"], Json("error.already_reversed"));
  EXPECT_EQ(reverse(Json::object({{"company_id", "acme"}, {"id", 2}})).json()["error_key"],
            Json("error.cannot_reverse_reversal"));
  EXPECT_EQ(reverse(Json::object({{"company_id", "acme"}, {"id", 42}})).status, 404);
  // Nor can a booking sent with a reversal link reverse it a second time.
  Json by_hand = simple_booking("2024-06-01", "100.00");
  by_hand.set("reverses_id", original);
  // The force flag does not lift this refusal.
  auto hand_made = book(by_hand, "&force=true");
  EXPECT_EQ(hand_made.status, 400);
  EXPECT_EQ(hand_made.json()["error_key"], Json("error.already_reversed"));

  // The original cannot be deleted while its reversal points at it; once the reversal is gone it
  // can be reversed again, with the reason given.
  auto linked = as_admin_del("/api/v1/transactions/delete?company_id=acme&id=1");
  EXPECT_EQ(linked.status, 400);
  EXPECT_EQ(linked.json()["error_params"], Json::object({{"reversal_id", "2"}}));
  EXPECT_EQ(as_admin_del("/api/v1/transactions/delete?company_id=acme&id=2").status, 200);
  auto with_reason = reverse(Json::object({{"company_id", "acme"}, {"id", original}, {"reason", "Dubbel geboekt"}}));
  EXPECT_EQ(with_reason.json()["reason"], Json("Dubbel geboekt"));
  // Number 2 is not handed out again after its delete, and the refused attempts used up no number,
  // so the new mirror is 3.
  EXPECT_EQ(detail(3)["description"], Json("Dubbel geboekt"));

  // The key of the books refuses a second reversal even past the route's own check.
  const auto second_mirror = server.pool().transaction([](storage::Connection& c) {
    return c.execute("INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, "
                     "date, reverses_id) VALUES ('acme', 50, 'MEMO', 'x', 1, 2024, '2024-01-01', 1)");
  });
  EXPECT_FALSE(second_mirror.has_value());
}

TEST_F(Transactions, ReversalIntoAClosedPeriodIsRefused) {
  const auto original = booked(simple_booking("2023-11-03", "10.00"));
  const core::Date today = core::today_utc();
  add_periods(today.year());
  // The month that counts is the current one, in which the mirror would be booked, not November
  // 2023. The count of 1 shows that no mirror was left behind.
  close_period(today.year(), static_cast<int>(today.month()));
  auto reply = post_json("/api/v1/transactions/reverse?company_id=acme",
                         Json::object({{"company_id", "acme"}, {"id", original}}));
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 1);
}

}  // namespace
}  // namespace journal_test

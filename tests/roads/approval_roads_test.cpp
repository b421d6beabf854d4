// Every road by which a booking enters the books, under one hard rule: what a user books is held
// with a request that names the user (nobody for a background pass), what the system derives is
// not; and whoever raised a request may decide it, also the one user of a single-user installation.
#include <functional>

#include "roads/fixture.hpp"
#include "templates/booking.hpp"

namespace roads_test {
namespace {

// One row of the table in the first test. The loop there runs prepare, then book, and makes the
// same checks after each, so a new road needs no checks of its own.
struct Road {
  const char* name;
  // Empty for roads that need no setup, so the loop tests it first; calling an empty std::function
  // throws. It returns void because ASSERT_EQ, used in some of these lambdas, leaves the function
  // with a plain return.
  std::function<void()> prepare;       // runs before the road; what it books is not looked at
  std::function<HttpResponse()> book;  // the road itself
  // Chooses the condition on requested_by: the bookkeeper's id when true, NULL when false. Rows
  // that leave it out get true.
  bool names_requester = true;         // false: a background pass, no user behind it
};

// The recurring pass answers no request, so this gives the loop a 200 to check. That it booked
// something is then shown by the rise in last_booking() alone.
HttpResponse ok() {
  HttpResponse reply;
  reply.status = 200;
  return reply;
}

class ApprovalRoads : public BookingRoads {};

// The rule is in place before the first road runs, and the amounts written out in the table are
// 500, over its limit of 100. The roads share one set of books and run in the order listed, so
// each is measured by the ids it adds.
TEST_F(ApprovalRoads, EveryBookingAUserMakesIsHeldWithItsRequester) {
  add_hard_rule();
  // These three are filled by a prepare step and read by the book step of the same road. The
  // lambdas capture them by reference, so they must be declared before the table; a copy would
  // still hold the empty text or the 0.
  std::string good;
  std::string partner;
  std::int64_t original = 0;
  const std::vector<Road> roads = {
      {"journal booking", nullptr,
       [&] { return book(bookkeeper, booking("2026-06-01", {{"4000", "500.00", "Debit"}, {"1100", "500.00", "Credit"}})); }},
      {"quick booking", nullptr,
       [&] {
         return bookkeeper.post_json("/api/v1/transactions/quick-book?company_id=acme",
                                     Json::object({{"company_id", "acme"},
                                                   {"kind", "expense"},
                                                   {"amount_inc_vat", "500"},
                                                   {"vat_rate", 0},
                                                   {"date", "2026-06-02"},
                                                   {"category_account_id", "4000"},
                                                   {"payment_account_id", "1100"}}));
       }},
      {"batch", nullptr,
       [&] {
         return bookkeeper.post_json("/api/v1/journals/book-batch?company_id=acme",
                                     Json::object({{"company_id", "acme"},
                                                   {"items", Json::array({Json::object({{"date", "2026-06-03"},
                                                                                        {"journal_id", "INKOOP"},
                                                                                        {"description", "Papier"},
                                                                                        {"expense_account_id", "4000"},
                                                                                        {"counter_account_id", "1100"},
                                                                                        {"amount", "500"}})})}}));
       }},
      {"import of entries", nullptr,
       [&] {
         return bookkeeper.post_json(
             "/api/v1/journals/import-entries?company_id=acme",
             Json::object({{"company_id", "acme"},
                           {"entries", Json::array({Json::object(
                                           {{"date", "2026-06-04"},
                                            {"description", "Memo"},
                                            {"lines", Json::array({Json::object({{"account_id", "4000"}, {"debit", "500"}}),
                                                                   Json::object({{"account_id", "1100"},
                                                                                 {"credit", "500"}})})}})})}}));
       }},
      {"reversal",
       [&] {
         // The admin makes the original and the bookkeeper the reversal, so a request that names
         // the bookkeeper can only come from the reversal.
         original = book(admin, booking("2026-06-05", {{"4000", "500.00", "Debit"}, {"1100", "500.00", "Credit"}}))
                        .json()["id"]
                        .as_int64()
                        .value_or(0);
       },
       [&] {
         return bookkeeper.post_json("/api/v1/transactions/reverse?company_id=acme",
                                     Json::object({{"company_id", "acme"}, {"id", original}, {"reason", "Fout"}}));
       }},
      {"bank booking", nullptr,
       [&] {
         return bookkeeper.post_json(
             "/api/v1/bank/book?company_id=acme",
             Json::object({{"company_id", "acme"},
                           {"journal_id", "BANK"},
                           {"bank_account_id", "1100"},
                           {"fiscal_year", 2026},
                           {"entries", Json::array({Json::object({{"date", "2026-06-06"},
                                                                  {"amount", "500.00"},
                                                                  {"credit_debit", "Debit"},
                                                                  {"description", "Huur juni"},
                                                                  {"counter_account_id", "4000"}})})}}));
       }},
      {"template run by hand", [&] { ASSERT_EQ(save_template("huur", "4000", false).status, 200); },
       [&] {
         return bookkeeper.post_json("/api/v1/templates/run-one?company_id=acme",
                                     Json::object({{"company_id", "acme"}, {"id", "huur"}}));
       }},
      {"due templates run by hand", [&] { ASSERT_EQ(save_template("maand", "4000", true).status, 200); },
       [&] {
         return bookkeeper.post_json("/api/v1/templates/run-recurring?company_id=acme",
                                     Json::object({{"company_id", "acme"}}));
       }},
      {"recurring pass", [&] { ASSERT_EQ(save_template("pass", "4000", true).status, 200); },
       [&] {
         // Called directly and not over HTTP, so no session stands behind it and its request must
         // have no requester.
         templates::recurring_pass(server.pool(), clock);
         return ok();
       },
       false},
      {"margin purchase", nullptr,
       [&] { return buy_margin_good_booked("500.00", "1100"); }},
      {"margin sale", [&] { good = add_margin_good(); },
       [&] { return sell_margin_good(good, "1300"); }},
      {"depreciation", [&] { add_fixed_asset(""); },
       [&] { return post_depreciation(); }},
      {"capital correction", [&] { partner = add_stakeholder(); },
       [&] { return book_capital_correction(partner, "0600"); }},
      {"stock correction", nullptr,
       [&] { return book_stock_correction("7000"); }},
      {"confirmed draft", [&] { add_draft("evt-1", "4000"); },
       [&] { return confirm_draft("evt-1"); }},
  };

  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    // Has to come before the id is read: what prepare books, such as the original of the reversal,
    // then falls at or below `before` and stays out of the counts.
    if (road.prepare) road.prepare();
    const std::int64_t before = last_booking();
    const HttpResponse reply = road.book();
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::int64_t after = last_booking();
    // A road that answers 200 and books nothing must fail here, since the check for posted rows
    // below would pass on an empty set.
    ASSERT_GT(after, before) << reply.body;
    const std::string made = "company_id = 'acme' AND id > " + std::to_string(before);
    const std::string asked = "company_id = 'acme' AND transaction_id > " + std::to_string(before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE is_posted = 1 AND " + made), 0);
    // One request for each new booking. The difference serves as a count because the ids follow
    // each other: from 7 to 9 is two bookings, and both must be held.
    EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests WHERE status = 'pending' AND mode = 'hard' AND " + asked),
              after - before);
    // In SQL a comparison with = NULL matches no row, so the background pass needs IS NULL.
    const std::string requester = road.names_requester ? "requested_by = '" + bookkeeper_id + "'" : "requested_by IS NULL";
    EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests WHERE " + requester + " AND " + asked), after - before);
  }

  // The bookkeeper is a member of the deciding group and releases a booking of their own.
  const std::string request = *server.db()
                                   .pool()
                                   .with_connection([](storage::Connection& c) {
                                     // The oldest request belongs to the journal booking: that
                                     // road runs first and has no prepare step, so the bookkeeper
                                     // raised it.
                                     return c.query_text(
                                         "SELECT id FROM approval_requests WHERE company_id = 'acme' ORDER BY rowid "
                                         "LIMIT 1");
                                   })
                                   .value();
  // count() returns the one number a query selects, here a booking id and further down the posted
  // flag.
  const std::int64_t first = count("SELECT transaction_id FROM approval_requests WHERE id = '" + request + "'");
  auto approved = bookkeeper.post_json("/api/v1/approvals/decide?company_id=acme",
                                       Json::object({{"id", request}, {"decision", "approve"}}));
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(approved.body, R"({"status":"approved"})");
  EXPECT_EQ(count("SELECT is_posted FROM transactions WHERE company_id = 'acme' AND id = " + std::to_string(first)), 1);
}

// The counterpart of the test above, under the same rule. The sale and the invoice are booked
// before the rule exists, so they raise no request, and `before` is read after them, so the
// difference covers derived bookings alone.
TEST_F(ApprovalRoads, BookingsTheSystemDerivesStayOutsideTheRules) {
  // Books made before the rule: a sale for the year's result and an invoice in dollars.
  ASSERT_EQ(book(admin, booking("2026-03-01", {{"1300", "2000.00", "Debit"}, {"8000", "2000.00", "Credit"}})).status,
            200);
  add_foreign_invoice(admin);
  add_hard_rule();
  const std::int64_t before = last_booking();

  auto revalued =
      admin.post_json("/api/v1/currency/revalue/apply?company_id=acme&year=2026&period=6", Json::object({}));
  ASSERT_EQ(revalued.status, 200) << revalued.body;
  EXPECT_EQ(revalued.json()["total_gain"], Json("150.00"));
  auto seeded = admin.post_json("/api/v1/demo/seed", Json::object({{"company_id", "acme"}}));
  ASSERT_EQ(seeded.status, 200) << seeded.body;
  EXPECT_EQ(seeded.json()["transactions"], Json(9));
  auto imported = upload_audit_file(audit_file({{"4000", "Kosten", "P"}, {"1100", "Bank", "B"}}, "4000", "1100", "500"));
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.json()["transactions"], Json(1));
  // Closing comes last, after the other bookings are in, and makes two itself: the closing entry
  // and the opening.
  auto closed = admin.post_json("/api/v1/yearend/2026/close?company_id=acme", Json::object({}));
  ASSERT_EQ(closed.status, 200) << closed.body;

  // Revaluation, nine demonstration bookings, the imported one, the closing entry and the opening.
  EXPECT_EQ(last_booking() - before, 13);
  // Covers the whole company, the bookings from before the rule included, while the requests are
  // counted over all companies.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme' AND is_posted = 0"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests"), 0);
  // The rule would have held eight of them: the revaluation, four demonstration bookings, the
  // imported one, the closing entry and the opening each have a debit over 100.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT transaction_id) FROM transaction_lines WHERE company_id = 'acme' AND "
                  "transaction_id > " + std::to_string(before) +
                  " AND debit_credit = 'Debit' AND CAST(amount AS REAL) > 100"),
            8);
}

// Differs from ApprovalRoads in the flag passed to BookingRoads, for an installation with one
// user.
class SingleUserRoads : public BookingRoads {
 protected:
  SingleUserRoads() : BookingRoads(true) {}
};

// Follows one booking from held to released within a single session, so requester and approver are
// the same user.
TEST_F(SingleUserRoads, TheOneUserReleasesWhatAHardRuleHeld) {
  // The installation's one user signs in without a password and holds the approver group.
  exec("INSERT INTO user_groups (company_id, user_id, group_id) VALUES ('acme', '" + admin_id + "', 'grp_controller')");
  HttpClient owner = server.client();
  auto signed_in = owner.post_json("/api/v1/auth/auto-login", Json::object({}));
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  const std::string session = *signed_in.json()["session_id"].as_string();
  // Set only after signing in, since the login itself goes out without a session; each later call
  // of this client then acts as that user.
  owner.set_default_header("x-session-id", session);
  add_hard_rule();

  auto booked = book(owner, booking("2026-06-01", {{"4000", "750.00", "Debit"}, {"1100", "750.00", "Credit"}}));
  ASSERT_EQ(booked.status, 200) << booked.body;
  const std::string id = std::to_string(booked.json()["id"].as_int64().value_or(0));
  // The reply was 200 and the booking has an id, yet it is not posted: held, not refused.
  EXPECT_EQ(count("SELECT is_posted FROM transactions WHERE company_id = 'acme' AND id = " + id), 0);
  const std::string request = *server.pool()
                                   .with_connection([&](storage::Connection& c) {
                                     // Searching by admin_id also shows that auto-login signed in
                                     // the very user who was put in the approver group.
                                     return c.query_text("SELECT id FROM approval_requests WHERE requested_by = ?1",
                                                         admin_id);
                                   })
                                   .value();
  auto approved = owner.post_json("/api/v1/approvals/decide?company_id=acme",
                                  Json::object({{"id", request}, {"decision", "approve"}}));
  ASSERT_EQ(approved.status, 200) << approved.body;
  // The decision itself posts the booking; no other call comes in between.
  EXPECT_EQ(count("SELECT is_posted FROM transactions WHERE company_id = 'acme' AND id = " + id), 1);
}

}  // namespace
}  // namespace roads_test

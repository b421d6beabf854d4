// The review mark of bookings, one at a time and in bulk.
#include "core/time.hpp"
#include "journal/fixture.hpp"
#include "journal/review.hpp"

namespace journal_test {
namespace {

// Covers the review mark on bookings, set singly through `review` or for a list of ids through
// `bulk`, and read back through `detail` or by counting rows. A mark carries a status, a note, a
// time and a reviewer; going back to open clears the time and the reviewer. The bulk endpoint also
// deletes, and there closed periods and a separate right come into play. Bookings are addressed by
// number, counted from 1 in the order a test makes them.
class Review : public JournalApi {
 protected:
  HttpResponse review(std::int64_t id, const std::string& status, std::optional<std::string> note = std::nullopt) {
    Json body = Json::object({{"company_id", "acme"}, {"id", id}, {"status", status}});
    // Without a note the key is left out altogether, so a missing note and an empty one stay
    // different requests.
    if (note) body.set("note", *note);
    return post_json("/api/v1/transactions/review?company_id=acme", body);
  }
  Json detail(std::int64_t id) {
    return client.get("/api/v1/transactions/get?company_id=acme&id=" + std::to_string(id)).json();
  }
  HttpResponse bulk(const Json& body, HttpClient* as = nullptr) {
    return post_json("/api/v1/transactions/bulk?company_id=acme", body, as);
  }
  static Json ids(std::initializer_list<std::int64_t> numbers) {
    Json list = Json::array();
    for (auto n : numbers) list.push(n);
    return list;
  }
};

TEST_F(Review, MarkCarriesTheVerifiedReviewer) {
  add_periods(2024);
  const auto id = booked(simple_booking("2024-03-15", "10.00"));
  close_period(2024, 3);  // reviewing never changes the books, so a closed period allows it

  // Taken before the request, so it is a lower bound for the stored review time.
  const core::Timestamp before = core::now();
  auto asked = review(id, "question", "Privé of zakelijk?");
  ASSERT_EQ(asked.status, 200) << asked.body;
  EXPECT_EQ(asked.body, R"({"status":"ok","review_status":"question"})");
  Json marked = detail(id);
  EXPECT_EQ(marked["review_note"], Json("Privé of zakelijk?"));
  EXPECT_EQ(marked["reviewed_by"], Json(bookkeeper));
  EXPECT_EQ(marked["reviewed_by_name"], Json("boekhouder Display"));
  auto at = core::Timestamp::parse_rfc3339(*marked["reviewed_at"].as_string());
  ASSERT_TRUE(at.has_value());
  // The bound is cut to whole seconds, so a stamp without fractions still passes: with `before` at
  // 10:00:05.7, a stored 10:00:05 is accepted.
  EXPECT_GE(*at, core::Timestamp::from_unix_seconds(before.unix_seconds()));
  EXPECT_TRUE(marked["reviewed_at"].as_string()->ends_with("+00:00"));

  // Reopening without a note wipes the earlier note as well as the signature; each field must read
  // as null.
  EXPECT_EQ(review(id, "open").status, 200);
  marked = detail(id);
  EXPECT_EQ(marked["review_status"], Json("open"));
  for (const char* key : {"review_note", "reviewed_at", "reviewed_by", "reviewed_by_name"}) {
    EXPECT_EQ(marked[key], Json()) << key;
  }
}

// The session's user signs a review; a request by API key alone, or one no caller was found for
// (logins switched off), is signed by "system". Which sessions count is the frame's to decide: a
// header is never read here.
TEST(Reviewer, OnlyASessionsUserSignsTheReview) {
  // A session header without a resolved caller counts for nothing.
  http::Request request;
  request.headers.add("x-session-id", "made-up");
  EXPECT_EQ(journal::reviewer_of(request), "system");
  http::Caller caller;
  caller.user_id = "u-1";
  request.caller = caller;
  EXPECT_EQ(journal::reviewer_of(request), "u-1");
  // The user id stays u-1, so the kind alone decides here. `request.caller` holds a copy, which is
  // why it is assigned again after the change.
  caller.kind = http::Caller::Kind::ApiKey;
  request.caller = caller;
  EXPECT_EQ(journal::reviewer_of(request), "system");
}

TEST_F(Review, RefusesUnknownStatusesAndBookings) {
  booked(simple_booking("2024-03-15", "10.00"));
  // Statuses match exactly: no capitals and no trailing space. "approve" is the name of the bulk
  // action; the status is "approved".
  for (const char* status : {"Approved", "approve", "open "}) {
    auto refused = review(1, status);
    EXPECT_EQ(refused.status, 400) << status;
    EXPECT_EQ(refused.json()["error_key"], Json("error.review.invalid_status"));
  }
  auto missing = review(9, "approved");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["error_params"], Json::object({{"entity", "Transaction"}, {"id", "9"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE review_status <> 'open'"), 0);
}

TEST_F(Review, BulkActionsReportEachNumber) {
  // Makes bookings 1 to 5, dated 10 to 14 April with amounts 10.00 to 14.00.
  for (int i = 0; i < 5; ++i) booked(simple_booking("2024-04-1" + std::to_string(i), "1" + std::to_string(i) + ".00"));

  struct Refusal {
    Json body;
    std::string key;
  };
  Json too_many = Json::array();
  // Numbers 0 to 500 make 501 entries, one over the limit.
  for (int i = 0; i < 501; ++i) too_many.push(i);
  // The first body breaks two rules, an empty list and an action that does not exist. The reply
  // names the empty list, so that check comes first.
  const std::vector<Refusal> refusals = {
      {Json::object({{"company_id", "acme"}, {"ids", Json::array()}, {"action", "approved"}}), "error.bulk.no_ids"},
      {Json::object({{"company_id", "acme"}, {"ids", too_many}, {"action", "approve"}}), "error.bulk.too_many"},
      {Json::object({{"company_id", "acme"}, {"ids", ids({1})}, {"action", "approved"}}), "error.bulk.invalid_action"},
  };
  for (const auto& refusal : refusals) {
    auto reply = bulk(refusal.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.json()["error_key"], Json(refusal.key));
  }
  EXPECT_EQ(bulk(refusals[1].body).json()["error_params"], Json::object({{"max", "500"}}));

  // The unknown 999 sits between two real bookings to show that a failure does not stop the ones
  // after it. Both result lists keep the order of the request.
  auto approved = bulk(Json::object({{"company_id", "acme"}, {"ids", ids({1, 999, 2})}, {"action", "approve"}}));
  EXPECT_EQ(approved.body, R"({"status":"ok","action":"approve","succeeded":[1,2],)"
                           R"("failed":[{"id":999,"error":"not_found"}],)"
                           R"("succeeded_count":2,"failed_count":1})");
  // One distinct value over both rows means that a bulk action stamps its bookings with a single
  // time and reviewer.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT reviewed_at || reviewed_by) FROM transactions "
                  "WHERE review_status = 'approved'"),
            1);

  // 500 numbers are allowed, repeats included.
  Json five_hundred = Json::array();
  // Even positions repeat booking 5, odd ones run from 1001 to 1499 and name no booking. Repeats
  // are not merged, so 5 counts as 250 successes beside 250 failures.
  for (int i = 0; i < 500; ++i) five_hundred.push(i % 2 == 0 ? 5 : 1000 + i);
  auto many = bulk(Json::object({{"company_id", "acme"}, {"ids", five_hundred}, {"action", "question"},
                                 {"note", "Bon ontbreekt"}})).json();
  EXPECT_EQ(many["succeeded_count"], Json(250));
  EXPECT_EQ(many["failed_count"], Json(250));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE id = 5 AND review_note = 'Bon ontbreekt'"), 1);

  // Reopening with a note keeps that note, while the time and the reviewer are still cleared.
  auto opened =
      bulk(Json::object({{"company_id", "acme"}, {"ids", ids({1, 2})}, {"action", "open"}, {"note", "terug"}}));
  EXPECT_EQ(opened.json()["succeeded_count"], Json(2));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE id IN (1, 2) AND review_status = 'open' "
                  "AND review_note = 'terug' AND reviewed_at IS NULL AND reviewed_by IS NULL"),
            2);
}

TEST_F(Review, BulkDeleteNeedsTheRightAndKeepsClosedPeriods) {
  add_periods(2024);
  booked(simple_booking("2024-03-15", "10.00"));
  booked(simple_booking("2024-04-15", "11.00"));
  booked(simple_booking("2024-04-16", "12.00"));
  close_period(2024, 3);

  // Booking 1 lies in closed March, 2 and 3 in open April, and 404 names no booking, so one
  // request covers every outcome.
  const Json body = Json::object({{"company_id", "acme"}, {"ids", ids({1, 2, 404, 3})}, {"action", "delete"}});
  // Lacking the right to delete refuses the whole request, not item by item. This runs before the
  // admin's call, while all three bookings can still be counted.
  auto refused = bulk(body);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 3);

  // With the right, the reply is 200 even though two of the four items fail; the reasons stand per
  // item.
  auto deleted = bulk(body, &admin_client);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  // A number that names no booking is a failed item, as it is for the review actions.
  EXPECT_EQ(deleted.body, R"({"status":"ok","action":"delete","succeeded":[2,3],)"
                          R"("failed":[{"id":1,"error":"Period 3 of year 2024 is closed - no mutations allowed"},)"
                          R"({"id":404,"error":"not_found"}],"succeeded_count":2,"failed_count":2})");
  // The booking left is number 1, kept by its closed period.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 1);
}

}  // namespace
}  // namespace journal_test
